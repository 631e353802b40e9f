// fuzz-links: tarvex_mpegts
// The HLS pull player's chunk walks. The first byte picks the kind: bit 2
// set, an fMP4 media segment of a rendition whose fixed initialization
// segment (H.264, or AAC with bit 0) was loaded first; else packed audio
// (ID3 tags and their frames, the rebuilt metadata tag, MP3 frame grouping),
// AAC or MP3 by bit 0. Bit 1 hands the chunk over twice. The rest is the
// chunk. No PES or frame handed on is larger than the chunk (plus the
// parameter sets or the ADTS header in front).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mpegts/mpeg2ts_hls_player.h"

namespace {

class CheckingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnVideoFrame(const std::string&, uint16_t, const uint8_t* data, uint32_t size, int64_t, int64_t) override {
    if (data == nullptr || size > limit + 64) std::abort();
  }
  void OnAudioFrame(const std::string&, uint16_t, const uint8_t* data, uint32_t size, int64_t) override {
    if (data == nullptr || size > limit + 7) std::abort();
  }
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

// A box: 32-bit size, type, payload.
std::string Box(const char* type, const std::string& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size() + 8);
  std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
  return out + type + payload;
}

// moov with one track: H.264 (avc1 with an avcC of one SPS and one PPS) or
// AAC LC 48 kHz stereo (mp4a with its esds).
std::string FixedInit(bool audio) {
  const std::string full(4, '\0');  // version and flags
  std::string entry;
  if (audio) {
    const std::string asc("\x11\x90", 2);
    std::string decoder = std::string("\x40\x15", 2) + std::string(11, '\0') + "\x05" + static_cast<char>(asc.size()) + asc;
    std::string es = std::string("\x00\x01\x00", 3) + "\x04" + static_cast<char>(decoder.size()) + decoder;
    const std::string esds = Box("esds", full + "\x03" + static_cast<char>(es.size()) + es);
    entry = Box("mp4a", std::string(28, '\0') + esds);
  } else {
    const std::string avcc("\x01\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x02\x68\xee", 17);
    entry = Box("avc1", std::string(78, '\0') + Box("avcC", avcc));
  }
  const std::string stsd = Box("stsd", full + std::string("\x00\x00\x00\x01", 4) + entry);
  const std::string hdlr = Box("hdlr", full + std::string(4, '\0') + (audio ? "soun" : "vide") + std::string(12, '\0'));
  return Box("moov", Box("trak", Box("mdia", hdlr + Box("minf", Box("stbl", stsd)))));
}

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
  if ((flags & 4) != 0) {
    const std::string init = FixedInit((flags & 1) != 0);
    const std::string segment(reinterpret_cast<const char*>(data + 1), size - 1);
    listener.limit = static_cast<uint32_t>(segment.size());
    std::string playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (int round = 0; round < ((flags & 2) != 0 ? 2 : 1); ++round) {
      playlist += "#EXTINF:1,\ns" + std::to_string(round) + ".m4s\n";
      player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(playlist.data()), static_cast<uint32_t>(playlist.size()));
      if (player.GetRequestKind() == Mpeg2tsHlsPlayer::kInit) {
        player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(init.data()), static_cast<uint32_t>(init.size()));
      }
      if (player.GetRequestKind() != Mpeg2tsHlsPlayer::kChunk) std::abort();
      player.DeliverWholeBody(reinterpret_cast<const uint8_t*>(segment.data()), static_cast<uint32_t>(segment.size()));
    }
    return 0;
  }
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
