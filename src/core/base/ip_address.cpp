#include "core/base/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/system_info.h"

namespace Utils {

uint32_t ParseIpv4(const std::string& text) {
  int octets[4] = {};
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &octets[0], &octets[1], &octets[2], &octets[3]) < 4) return 0;
  uint32_t address = 0;
  for (int octet : octets) {
    // An octet outside a byte would spill into its neighbours.
    if (octet < 0 || octet > 255) return 0;
    address = address << 8 | static_cast<uint32_t>(octet);
  }
  return address;
}

uint32_t PrefixMask(int32_t n) {
  if (n <= 0) return n == 0 ? 0 : 0xFFFFFFFFu;
  if (n >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - n)) - 1);
}

std::string Ipv4ToString(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{};
  value.s_addr = address;
  inet_ntop(AF_INET, &value, text, sizeof(text));
  return text;
}

bool ResolveHostIpv4(const std::string& host, std::vector<uint32_t>& addresses, size_t maximum) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int code = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0 || results == nullptr) {
    LogError("failed to resolve '%s' h_errnop=%d", host.c_str(), code);
    if (results != nullptr) freeaddrinfo(results);
    return false;
  }
  size_t added = 0;
  for (addrinfo* item = results; item != nullptr && added < maximum; item = item->ai_next) {
    if (item->ai_family != AF_INET || item->ai_addr == nullptr) continue;
    addresses.push_back(reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr.s_addr);
    ++added;
  }
  freeaddrinfo(results);
  return true;
}

bool ResolveFirstAddress(const std::string& host, sockaddr_storage& address, socklen_t& length, int& code) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  code = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0 || results == nullptr) {
    if (code == 0) code = EAI_NONAME;
    if (results != nullptr) freeaddrinfo(results);
    return false;
  }
  length = std::min<socklen_t>(results->ai_addrlen, sizeof(address));
  std::memcpy(&address, results->ai_addr, length);
  freeaddrinfo(results);
  return true;
}

bool ResolveIpAddress(const std::string& host, bool numeric_only, sockaddr_in& ipv4, sockaddr_in6& ipv6,
                      bool& is_ipv4) {
  is_ipv4 = true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ipv4.sin_addr = v4;
    return true;
  }
  if (GetConfig().GetEnableIpv6()) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      ipv6.sin6_addr = v6;
      is_ipv4 = false;
      return true;
    }
    if (numeric_only) {
      LogError("failed to get ip address from %s", host.c_str());
      return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    int code = 0;
    if (!ResolveFirstAddress(host, address, length, code)) {
      LogError("failed to resolve ip address from %s ret=%d err='%s'", host.c_str(), code,
               GetSystemErrorText(code).c_str());
      return false;
    }
    bool ok = true;
    if (address.ss_family == AF_INET6) {
      ipv6.sin6_addr = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
      is_ipv4 = false;
    } else if (address.ss_family == AF_INET) {
      ipv4.sin_addr = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else {
      LogError("failed to resolve ip address from %s", host.c_str());
      ok = false;
    }
    return ok;
  }
  if (numeric_only) {
    LogError("failed to get ip address from %s", host.c_str());
    return false;
  }
  std::vector<uint32_t> found;
  if (!ResolveHostIpv4(host, found, 1) || found.size() != 1) {
    LogError("failed to resolve ip address from %s", host.c_str());
    return false;
  }
  ipv4.sin_addr.s_addr = found[0];
  return true;
}

bool NormalizeIpAddress(std::string_view text, std::string& normalized) {
  char literal[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof(literal)) return false;
  text.copy(literal, text.size());
  literal[text.size()] = '\0';
  char canonical[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, literal, &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, canonical, sizeof(canonical)) == nullptr) return false;
    normalized = canonical;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal, &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    if (inet_ntop(AF_INET, &v4, canonical, sizeof(canonical)) == nullptr) return false;
  } else if (inet_ntop(AF_INET6, &v6, canonical, sizeof(canonical)) == nullptr) {
    return false;
  }
  normalized = canonical;
  return true;
}

bool ReadListenAddress(std::string_view word, std::vector<std::string>& addresses, std::string& problem) {
  const std::string shown(word);
  if (word.find_first_of(" \t") != std::string_view::npos) {
    problem = "'" + shown + "' holds a blank: separate addresses with commas";
    return false;
  }
  if (word == "*" || word == "0.0.0.0") {
    addresses.emplace_back(word);
    return true;
  }
  if (EqualsIgnoringCase(word, "localhost")) {
    addresses.emplace_back("127.0.0.1");
    addresses.emplace_back("::1");
    return true;
  }
  std::string_view literal = word;
  const bool bracketed = literal.size() >= 2 && literal.front() == '[' && literal.back() == ']';
  if (bracketed) literal = literal.substr(1, literal.size() - 2);
  // A link-local address needs its zone ("fe80::1%eth0"); the zone is the
  // resolver's to read when the socket is bound.
  std::string_view zone;
  const size_t percent = literal.find('%');
  if (percent != std::string_view::npos) {
    zone = literal.substr(percent);
    literal = literal.substr(0, percent);
  }
  char text[INET6_ADDRSTRLEN + 1];
  char canonical[INET6_ADDRSTRLEN];
  if (!literal.empty() && literal.size() < sizeof(text)) {
    literal.copy(text, literal.size());
    text[literal.size()] = '\0';
    in_addr v4{};
    in6_addr v6{};
    if (!bracketed && zone.empty() && inet_pton(AF_INET, text, &v4) == 1) {
      inet_ntop(AF_INET, &v4, canonical, sizeof(canonical));
      addresses.emplace_back(canonical);
      return true;
    }
    if ((zone.empty() || zone.size() > 1) && inet_pton(AF_INET6, text, &v6) == 1) {
      inet_ntop(AF_INET6, &v6, canonical, sizeof(canonical));
      addresses.push_back(std::string(canonical) + std::string(zone));
      return true;
    }
  }
  problem = "'" + shown + "' is not an address (" + kListenAddressForms + ")";
  return false;
}

bool ReadListenAddressList(std::string_view text, std::vector<std::string>& addresses, std::string& problem) {
  std::vector<std::string> items, read;
  SplitTrimmed(text, ',', items);
  for (const std::string& item : items) {
    if (!ReadListenAddress(item, read, problem)) return false;
  }
  addresses.clear();
  for (const std::string& address : read) {
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
    if (IsListenAddressCovered(address, read)) continue;
    addresses.push_back(address);
  }
  return true;
}

bool IsListenAddressCovered(const std::string& address, const std::vector<std::string>& others) {
  if (address == "*") return false;
  const bool ipv6 = address.find(':') != std::string::npos;
  for (const std::string& other : others) {
    if (other == address) continue;
    if (other == "*") return true;
    if (other == "0.0.0.0" && !ipv6) return true;
    if (other == "::" && ipv6) return true;
  }
  return false;
}

bool IsLoopbackListenAddress(std::string_view address) {
  return address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace Utils
