// fuzz-links: tarvex_rtmp
// The client side of RTMP: a pull client (RTMPPlayer) or a push client
// (RTMPPublisher), chosen by the input's first byte, on the in-memory seam.
// The target answers the client's C0C1 itself (S2 echoing C1); the rest of
// the input is what the remote server sends: replies to connect,
// createStream, play or publish, challenges, status and, for a pull,
// media into a registered stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_player.h"
#include "rtmp/rtmp_publisher.h"

namespace {

class FuzzSeam : public RtmpIoSeam {
 public:
  Result Read(uint8_t* out, size_t room, size_t& got) override {
    got = 0;
    if (slices.empty()) return kClosed;
    std::vector<uint8_t>& slice = slices.front();
    got = std::min(room, slice.size());
    std::memcpy(out, slice.data(), got);
    slice.erase(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(got));
    if (slice.empty()) slices.pop_front();
    return kData;
  }
  Result Write(const uint8_t* bytes, size_t length, size_t& sent) override {
    // Only the handshake is kept: C0C1 is answered from it.
    if (written.size() < 1 + kRtmpHandshakeSize) {
      const size_t keep = std::min(length, 1 + kRtmpHandshakeSize - written.size());
      written.insert(written.end(), bytes, bytes + keep);
    }
    sent = length;
    return kData;
  }
  std::deque<std::vector<uint8_t>> slices;
  std::vector<uint8_t> written;
};

void Drive(RTMPBaseClass& client, FuzzSeam& seam, const uint8_t* data, size_t size, size_t read_size) {
  client.SetIoSeam(&seam);
  client.OnWritable();
  if (seam.written.size() < 1 + kRtmpHandshakeSize) return;
  std::vector<uint8_t> reply(1 + 2 * kRtmpHandshakeSize, 0);
  reply[0] = kRtmpVersion;
  std::memcpy(reply.data() + 1 + kRtmpHandshakeSize, seam.written.data() + 1, kRtmpHandshakeSize);
  seam.slices.push_back(std::move(reply));
  for (size_t at = 0; at < size; at += read_size) {
    seam.slices.emplace_back(data + at, data + std::min(size, at + read_size));
  }
  for (int i = 0; i < 100000 && !client.IsClosed() && !seam.slices.empty(); ++i) {
    switch (client.GetState()) {
      case RtmpConnectionState::ClientSendingC2:
      case RtmpConnectionState::ClientSendingConnect:
      case RtmpConnectionState::ClientSendingCreateStream:
      case RtmpConnectionState::ClientSendingPlay:
      case RtmpConnectionState::ClientSendingPublish:
      case RtmpConnectionState::Sending: client.OnWritable(); break;
      default: client.OnReadable(); break;
    }
  }
  client.OnTimer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(-1);
    LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    return true;
  }();
  (void)quiet;
  if (size < 3) return 0;
  const bool publisher = (data[0] & 1) != 0;
  const size_t read_size = 1 + ((size_t{data[1]} << 8) | data[2]) % 8192;
  FuzzSeam seam;
  if (publisher) {
    LivePublishRouteConfig route;
    route.id = "r";
    route.src_app = "live";
    route.dest_addr = "127.0.0.1";
    route.dest_port = 1935;
    route.dest_login = "u";
    route.dest_password = "p";
    // The schema from the first byte: the replies each one reads differ.
    route.auth_schema = static_cast<PublishAuthSchema>((data[0] >> 1) % 7);
    auto ring = std::make_shared<RtmpStreamBuffer>("live", "t", "", false, 1, LiveRingSettings());
    auto config = std::make_shared<LivePublisherConfig>(ring, route);
    RTMPPublisher client(nullptr, 1000, config, 1);
    if ((data[0] & 0x10) != 0) client.SetLlnwAuthState(1);
    Drive(client, seam, data + 3, size - 3, read_size);
    if (client.GetState() == RtmpConnectionState::Streaming) client.SendLoop();
  } else {
    LiveStreamInfoPtr live;
    if ((data[0] & 2) != 0) {
      live = LiveStreamManager::GetInstance().registerStream("pulled", "t", 0, false, true, "", "", "rtmp://fuzz");
    }
    {
      RTMPPlayer client(nullptr, 1000, live, "rtmp://127.0.0.1:1935/live/t", "127.0.0.1", 1935, "live", "t",
                        "pulled", "t", nullptr);
      live.reset();
      Drive(client, seam, data + 3, size - 3, read_size);
    }
  }
  return 0;
}
