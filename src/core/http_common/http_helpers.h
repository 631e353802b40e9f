#pragma once
// Helpers that every HTTP responder and client of the server shares.
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>

// "%a, %d %b %Y %H:%M:%S GMT" in UTC with English names whatever the
// locale; time 0 means now.
std::string FormatHttpDate(time_t time);

// The Server header value: "Tarvex/" and the version.
const std::string& GetServerName();

// The User-Agent of outgoing requests: the user_agent setting, or the
// Server value when that is empty.
const std::string& GetUserAgent();

// The offset just after the first CR LF CR LF or LF LF within length
// bytes; 0 when neither occurs (CR LF LF and LF CR LF end nothing).
size_t FindHeaderEnd(const char* buffer, size_t length);

// The Location of the redirect that gives a progressive-download viewer
// its session id: the request's own target as a relative reference
// (RFC 9110 §10.2.2, RFC 3986 §4.2) with "tarvexsessionid=" added. It
// names no host, so the client goes back the way it came (through NAT or
// a port-mapping proxy) and a forged Host steers nothing. An absolute-form
// target keeps only its path and query; leading slashes (and backslashes,
// which browsers take for slashes there) collapse to one, since
// "//host/..." would read as another authority.
std::string SessionRedirectLocation(std::string_view target, uint64_t session_id);
