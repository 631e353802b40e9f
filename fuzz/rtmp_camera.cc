// fuzz-links: tarvex_rtmp
// A server-side RTMP connection fed from the fuzzer's input, cut into
// several reads by the input's own first bytes, through the in-memory seam:
// C0C1, C2, chunk parsing, protocol control, the commands and, with the
// registry making real packager streams, a publish's media, data and
// aggregates through the message stream's processor into the packager.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_camera.h"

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
  Result Write(const uint8_t*, size_t length, size_t& sent) override {
    sent = length;
    return kData;
  }
  std::deque<std::vector<uint8_t>> slices;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(-1);
    LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  // The first two bytes pick the read size, 1 to 8192 bytes: single bytes
  // split every header, large reads keep long inputs cheap.
  const size_t read_size = 1 + ((size_t{data[0]} << 8) | data[1]) % 8192;
  FuzzSeam seam;
  for (size_t at = 2; at < size; at += read_size) {
    seam.slices.emplace_back(data + at, data + std::min(size, at + read_size));
  }
  RTMPCamera camera(nullptr, 1000, 1);
  camera.SetIoSeam(&seam);
  for (int i = 0; i < 100000 && !camera.IsClosed() && !seam.slices.empty(); ++i) {
    const RtmpConnectionState state = camera.GetState();
    if (state == RtmpConnectionState::ServerSendingS0S1S2 || state == RtmpConnectionState::Sending) {
      camera.OnWritable();
    } else {
      camera.OnReadable();
    }
  }
  camera.OnTimer();
  return 0;
}
