// fuzz-links: tarvex_mpegts
// The HLS pull player's packed-audio walk: ID3 tags and their frames, the
// rebuilt metadata tag, and MP3 frame grouping. The first byte picks AAC or
// MP3 (by the chunk's url) and whether the chunk is handed over twice (the
// second time compares the metadata with the first); the rest is the chunk.
// No PES handed on is larger than the chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mpegts/mpeg2ts_hls_player.h"

namespace {

class CheckingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnPesPacket(const std::string&, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts, int64_t,
                   bool) override {
    if (pid != Mpeg2tsHlsPlayer::kPackedAudioPid) std::abort();
    if (data == nullptr || size > limit) std::abort();
    if (pts < -1 || pts > (int64_t{1} << 33)) std::abort();
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap& extra,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& [pid, buffer] : extra) {
      if (buffer->Size() < 10) std::abort();
    }
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
  uint32_t limit = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CheckingListener listener;
  const uint8_t flags = data[0];
  UDPCameraInfo settings;
  settings.id = "fuzz";
  settings.protocol = CameraProtocol::kHls;
  settings.url = "http://127.0.0.1:8080/live/i.m3u8";
  Mpeg2tsHlsPlayer player(settings, nullptr, settings.url, nullptr, &listener);
  const std::string suffix = (flags & 1) != 0 ? ".mp3?x=1" : ".aac";
  const int rounds = (flags & 2) != 0 ? 2 : 1;
  // The chunk with "ID3" in front, so that it counts as packed audio.
  std::string chunk = "ID3";
  chunk.append(reinterpret_cast<const char*>(data + 1), size - 1);
  listener.limit = static_cast<uint32_t>(chunk.size());
  std::string playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (int round = 0; round < rounds; ++round) {
    // One more chunk each load: the newest is the one asked for.
    playlist += "#EXTINF:1,\na" + std::to_string(round) + suffix + "\n";
    player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(playlist.data()), static_cast<uint32_t>(playlist.size()));
    if (player.GetRequestKind() != Mpeg2tsHlsPlayer::kChunk) std::abort();
    player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()));
    if (player.GetRequestKind() != Mpeg2tsHlsPlayer::kPlaylist) std::abort();
  }
  return 0;
}
