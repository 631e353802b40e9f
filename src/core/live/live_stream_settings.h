#pragma once
// The live settings that the control panel sends in its "RtmpSettings"
// section: what every new live stream of an application is packaged with,
// and the RTMP listening interfaces. Plain records, copied freely.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Where a live stream comes from (registration argument and status JSON).
enum LiveStreamProtocol : uint32_t {
  kLiveProtocolRtmp = 0,
  kLiveProtocolRtsp = 1,
  kLiveProtocolIcecast = 2,
  kLiveProtocolMpegts = 3,
  kLiveProtocolEncoder = 4,  // transcoder output
  kLiveProtocolNdi = 5,
  kLiveProtocolPlaylist = 6,
  kLiveProtocolWebrtc = 7,
  kLiveProtocolDante = 8,
};

// The name of a source protocol in the status JSON; "RTMP" for 0 and for
// any value without a name of its own.
const char* LiveStreamProtocolName(uint32_t protocol);

// The outputs packaged for a stream (LiveStreamSettings::protocols).
namespace LiveProtocolFlags {
inline constexpr uint32_t kHls = 1;
inline constexpr uint32_t kHlsMpegts = 2;
inline constexpr uint32_t kHlsFmp4 = 4;
inline constexpr uint32_t kHds = 8;      // read, never written back
inline constexpr uint32_t kSmooth = 16;  // read, never written back
inline constexpr uint32_t kRtmp = 32;
inline constexpr uint32_t kMpeg2ts = 64;
inline constexpr uint32_t kIcecast = 128;
inline constexpr uint32_t kDash = 256;
inline constexpr uint32_t kRtsp = 512;
inline constexpr uint32_t kKwiq = 1024;
}  // namespace LiveProtocolFlags

// DASH segment templates.
inline constexpr uint32_t kDashTemplateNumber = 0;
inline constexpr uint32_t kDashTemplateTime = 1;

// One RTMP listening address.
struct RtmpInterface {
  std::string ip;
  int32_t port = 0;
  bool ssl = false;

  bool operator==(const RtmpInterface&) const = default;
};

// Interleaving of audio and video before packaging; on when the panel sent
// the object at all.
struct InterleavedCompensation {
  bool enabled = false;
  uint32_t min_delay_ms = 1000;
  uint32_t max_delay_ms = 2500;
  uint32_t max_queue_items = 100;

  bool operator==(const InterleavedCompensation&) const = default;
};

struct LiveStreamSettings {
  std::string login;
  std::string password;
  uint32_t chunk_duration = 6;  // seconds, at least 1
  uint64_t chunk_count = 4;     // 1..1024
  uint32_t protocols = 0;       // LiveProtocolFlags
  uint32_t dash_template = kDashTemplateTime;
  InterleavedCompensation interleaving;
  bool icecast_metadata = false;
  uint32_t part_duration = 0;  // low-latency HLS part, ms; 0: no parts
  uint32_t mp4_thumbnail_interval = 0;
  uint32_t jpg_thumbnail_interval = 0;
  uint32_t jpg_thumbnail_width = 0;
  uint32_t jpg_thumbnail_height = 0;

  bool operator==(const LiveStreamSettings&) const = default;
};

using LiveAppSettingsMap = std::map<std::string, LiveStreamSettings>;
using RtmpInterfaceList = std::vector<RtmpInterface>;
