#pragma once
// Session type codes shared by the session registry, the connection
// statistics, the request-path splitter and every session owner.
#include <cstdint>

namespace SessionTypes {
inline constexpr int32_t kShared = 0;  // shared session of an HTTP-origin application
inline constexpr int32_t kHls = 1;
inline constexpr int32_t kPd = 2;  // progressive download
inline constexpr int32_t kSmooth = 3;
inline constexpr int32_t kHds = 4;
inline constexpr int32_t kMpegTs = 5;  // continuous MPEG-TS over HTTP
inline constexpr int32_t kIcecast = 6;
inline constexpr int32_t kDash = 7;
inline constexpr int32_t kRtmp = 8;
inline constexpr int32_t kRtsp = 9;
inline constexpr int32_t kKwiq = 10;
inline constexpr int32_t kSrt = 11;
inline constexpr int32_t kAdvertisement = 12;
inline constexpr int32_t kWhip = 13;
// Live and DVR thumbnails: never a session of their own (they open none),
// only the type the access rules check them as.
inline constexpr int32_t kThumbnail = 14;
}  // namespace SessionTypes

// The management API's name of a type ("HLS", "PD", ..., "unknown").
const char* SessionTypeName(int32_t type);
// The name in disconnection records and panel reports ("HLS", "PD", "SMO",
// ...); empty for a type without one.
const char* StatisticsProtocolName(int32_t type);
