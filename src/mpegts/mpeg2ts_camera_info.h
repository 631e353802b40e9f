#pragma once
// The settings of one MPEG-TS input ("Cameras" entry) and the bitrate and
// state sample a camera hands to the camera manager.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace CameraProtocol {
inline constexpr int kUdp = 1;
inline constexpr int kHttp = 2;
inline constexpr int kHls = 4;
inline constexpr int kSrt = 8;
inline constexpr int kRist = 16;
}  // namespace CameraProtocol

struct CameraFallbackUrl {
  std::string url;
  int protocol = 0;  // 0: the camera's own protocol
  bool operator==(const CameraFallbackUrl&) const = default;
};

struct CameraRedundancyAddress {
  std::string address;
  int port = 0;
  bool operator==(const CameraRedundancyAddress&) const = default;
};

struct UDPCameraInfo {
  std::string id;
  std::string rid;
  int protocol = CameraProtocol::kUdp;
  std::string ip;
  std::string url;
  uint16_t port = 0;
  std::string miface;
  std::string sourceaddr;
  // "true", "false", or empty for the udp_socket_reuse default.
  std::string reuse;
  int receive_mode = 0;  // 0 listen, 1 pull, 2 rendezvous
  std::string rendezvous_ip;
  uint16_t rendezvous_port = 0;
  std::map<std::string, std::string> parameters;
  std::vector<CameraFallbackUrl> fallback_urls;
  std::vector<CameraRedundancyAddress> redundancy_addresses;
  // The fallback url in use (never in the settings text).
  std::string current_url;
  int probe_interval = 0;
  bool operator==(const UDPCameraInfo&) const = default;
};

struct Mpeg2tsCameraStatus {
  uint64_t bytes = 0;
  uint64_t bitrate = 0;  // bits per second
  int offline = 1;
  int64_t time = 0;
  std::string current_url;
};
