// fuzz-links: tarvex_vod
// DASH VOD of an MP4 file: the input as a whole file, cut for targets of 0,
// 1 and 6 seconds, both manifests for the first tracks and for tracks past
// the lists, and every segment of the 6-second cut (by time and by number)
// and the init segments into a 4 MiB buffer. Only the makers' own families
// may be thrown; anything else escapes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vod/dash_vod_index.h"
#include "vod/dash_vod_manifest.h"
#include "vod/mp4_loader.h"
#include "vod/vod_exceptions.h"

namespace {

constexpr uint32_t kCapacity = 4 << 20;
constexpr size_t kMaxSegments = 64;

template <class Make>
void Guarded(Make make) {
  try {
    make();
  } catch (const BaseMP4LoaderException&) {
  } catch (const DashTransmuxingException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCapacity]);
  MP4Loader loader;
  try {
    loader.LoadInit(MemoryMP4Source(data, size));
  } catch (const BaseMP4LoaderException&) {
    return 0;
  }
  uint32_t out = 0;
  for (uint32_t target : {0u, 1u}) {
    DashVodTrackIndex index;
    Guarded([&] { loader.BuildDashTrackIndex(index, target, target); });
  }
  DashVodTrackIndex index;
  bool built = false;
  Guarded([&] {
    loader.BuildDashTrackIndex(index, 6, 6);
    built = true;
  });
  if (!built) return 0;
  for (const bool by_number : {false, true}) {
    for (const uint64_t track : {uint64_t(0), uint64_t(1), uint64_t(7)}) {
      std::string text;
      Guarded([&] { WriteDashVodManifest(index, text, track, 0, 0, true, by_number, kDashSubtitlesTtml, 1000); });
      Guarded([&] { WriteDashVodManifest(index, text, 0, track, 0, false, by_number, kDashSubtitlesNone, 0); });
    }
  }
  DashSmilManifestBuilder builder;
  Guarded([&] { builder.AddMp4File(loader, {{-1, -1}, {1, 300}}, {{-1, {"", -1}}, {1, {"deu", 64}}}, "a.mp4", 6, 6); });
  std::string smil;
  builder.Write(smil, true, true);

  for (uint64_t i = 0; i < index.audio.size() || i < index.video.size(); ++i) {
    Guarded([&] { loader.MakeVideoInitSegment(i, buffer.get(), kCapacity, out); });
    Guarded([&] { loader.MakeAudioInitSegment(i, buffer.get(), kCapacity, out); });
    if (i < index.video.size() && index.video[i] != nullptr) {
      size_t n = 0;
      for (const Mp4SegmentSpan& span : index.video[i]->segments) {
        if (++n > kMaxSegments) break;
        const uint64_t start = span.start_time;
        const uint32_t number = span.number;
        Guarded([&] { loader.MakeDashVideoSegment(i, index, start, buffer.get(), kCapacity, out, false); });
        Guarded([&] { loader.MakeDashVideoSegment(i, index, number, buffer.get(), 200, out, true); });
      }
    }
    if (i < index.audio.size() && index.audio[i] != nullptr) {
      size_t n = 0;
      for (const Mp4SegmentSpan& span : index.audio[i]->segments) {
        if (++n > kMaxSegments) break;
        const uint64_t start = span.start_time;
        const uint32_t number = span.number;
        Guarded([&] { loader.MakeDashAudioSegment(i, index, start, buffer.get(), kCapacity, out, false); });
        Guarded([&] { loader.MakeDashAudioSegment(i, index, number, buffer.get(), 200, out, true); });
      }
    }
    // Keys that name no span.
    Guarded([&] { loader.MakeDashVideoSegment(i, index, 1, buffer.get(), kCapacity, out, false); });
    Guarded([&] { loader.MakeDashAudioSegment(i, index, UINT64_MAX, buffer.get(), kCapacity, out, true); });
  }
  return 0;
}
