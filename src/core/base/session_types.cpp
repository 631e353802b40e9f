#include "core/base/session_types.h"

const char* SessionTypeName(int32_t type) {
  static const char* const kNames[] = {"unknown", "HLS",  "PD",   "SMOOTH", "HDS",       "MPEGTS",    "ICECAST",
                                       "DASH",    "RTMP", "RTSP", "KWIQ",   "SRT",       "Advertise", "WhipWebRTC"};
  if (type < 0 || type >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "unknown";
  return kNames[type];
}

const char* StatisticsProtocolName(int32_t type) {
  static const char* const kNames[] = {"",    "HLS",  "PD",   "SMO",  "SAN", "MGH",
                                       "ICE", "DASH", "RTMP", "RTSP", "KWIQ", "SRT"};
  if (type < 0 || type >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[type];
}
