// fuzz-links: tarvex_mpegts
// The HLS pull player's playlist parser, chunk choice and url resolution
// over a fixed base url. The first byte picks cue-tag processing and how
// many times the text is loaded (a reload walks the chunk choice again; a
// master playlist is followed to its renditions with the same text). Every
// chosen chunk must be an absolute url, at most 3 are queued per load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "mpegts/mpeg2ts_hls_player.h"

namespace {

class NullListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnPesPacket(const std::string&, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t, bool) override {}
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
};

bool IsAbsolute(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static NullListener listener;
  const uint8_t flags = data[0];
  static int cues = -1;
  if (cues != (flags & 1)) {
    cues = flags & 1;
    std::istringstream in(cues != 0 ? "scte35_processing_enabled = true\n" : "scte35_processing_enabled = false\n");
    LoadConfigFile(in, GetConfig());
  }
  UDPCameraInfo settings;
  settings.id = "fuzz";
  settings.protocol = CameraProtocol::kHls;
  settings.url = (flags & 2) != 0 ? "https://u:p@origin.example:8443/live/sub/i.m3u8?t=1"
                                  : "http://127.0.0.1:8080/live/i.m3u8";
  Mpeg2tsHlsPlayer player(settings, nullptr, settings.url, nullptr, &listener);
  const int loads = 1 + ((flags >> 2) & 3);
  for (int i = 0; i < loads; ++i) {
    if (player.GetRequestKind() != Mpeg2tsHlsPlayer::kPlaylist) {
      // Answer what it asked for with an empty body, then load again.
      player.DeliverWholeBody(data, 0);
      if (player.GetRequestKind() != Mpeg2tsHlsPlayer::kPlaylist) break;
    }
    const size_t before = player.GetChunkQueue().size();
    player.DeliverWholeBody(data + 1, static_cast<uint32_t>(size - 1));
    if (player.GetChunkQueue().size() > before + Mpeg2tsHlsPlayer::kMaxChunksPerLoad) std::abort();
    for (const auto& chunk : player.GetChunkQueue()) {
      if (!IsAbsolute(chunk.url)) std::abort();
    }
    if (!player.GetNextUrl().empty() && !IsAbsolute(player.GetNextUrl())) std::abort();
  }
  return 0;
}
