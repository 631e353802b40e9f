#pragma once
// Host-and-port texts and dotted IPv4 addresses. No state; re-entrant;
// nothing here logs: callers report what failed in their own words.
#include <cstdint>
#include <string>
#include <string_view>

// An HTTP proxy endpoint reached with CONNECT. An empty host means no proxy.
struct ProxySettings {
  std::string host;
  uint32_t port = 0;
  std::string user;
  std::string password;
};

namespace Utils {

// Splits "[user:password@]host[:port]". The port separator is the last ":"
// after any "@"; an IPv6 literal in brackets ("[::1]:8080") keeps its
// brackets in host. A port of 0 or without digits gives default_port; a port
// above 65535 or below 0, an empty text or an empty host fail. The
// credentials are split off only when both user and password are asked
// for, and only when they hold a ":".
bool SplitHostName(std::string_view text, std::string& host, uint32_t& port, uint32_t default_port,
                   std::string* user = nullptr, std::string* password = nullptr);

// SplitHostName into all four fields of record, default port 80.
bool ParseHostPortRecord(std::string_view text, ProxySettings& record);

}  // namespace Utils

// inet_addr conversion of a dotted IPv4 text into *address (network byte
// order). False, with *address untouched, when either argument is null, the
// text is no address, or it is 0.0.0.0 or 255.255.255.255.
bool ParseIPv4Address(const char* text, uint32_t* address);
