#pragma once
// Machine facts the control panel is told in every sync request.
#include <string>
#include <string_view>

namespace Utils {

// The machine's IPv4 interface addresses in dotted form, joined by ","
// in the order the system lists them, without 127.0.0.x. Empty when the
// interfaces cannot be listed (logged "getaddrinfo failed error=%d").
std::string ListLocalIpv4Addresses();

// The text split at ",", each item trimmed of blanks, tabs, CR and LF, empty
// items dropped, the rest joined by ",".
std::string NormalizeList(std::string_view text);

// seconds_west: the C run time's `timezone`. "-0500" for UTC-5, "0530"
// for UTC+5:30, "0000" for UTC.
std::string FormatTimeZoneOffset(long seconds_west);
// The local zone's offset after tzset (TZ is read again).
std::string LocalTimeZoneOffset();

}  // namespace Utils
