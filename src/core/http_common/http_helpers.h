#pragma once
// Helpers that every HTTP responder and client of the server shares.
#include <cstddef>
#include <ctime>
#include <string>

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
