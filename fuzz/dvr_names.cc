// fuzz-links: tarvex_dvr
// DVR request names as viewers send them: classification, the window of a
// playlist or manifest suffix, the media lists and masters written for the
// name, and the segment and thumbnail lookups by name (numbers that do not
// fit 64 bits included). The archive has no periods; the names reach every
// parser before the lookups find nothing.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "dvr/dvr_archive.h"
#include "dvr/dvr_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DvrArchive* archive = [] {
    auto* made = new DvrArchive("live", "cam", "/nonexistent/dvr-fuzz", DvrStreamSettings());
    made->SetClock([] { return uint64_t{1600000100}; });
    return made;
  }();
  const std::string name(reinterpret_cast<const char*>(data), size);
  for (const std::string& path : {name, "/live/cam/" + name}) {
    std::string suffix;
    const DvrUrlType type = ClassifyDvrUrl(path, &suffix);
    DvrWindow window;
    ParseDvrWindow(suffix.empty() ? name : suffix, true, 1600000100000, window);
    ParseDvrWindow(name, false, 1600000100000, window);
    (void)GetDvrWindowStart(name, 1600000100000);
    std::lock_guard<std::mutex> guard(archive->GetMutex());
    (void)archive->GetHlsMasterPlaylist("q=1", "", path);
    (void)archive->GetHlsChunklist("", path, true, static_cast<int>(type));
  }
  std::lock_guard<std::mutex> guard(archive->GetMutex());
  DvrSegmentRef ref;
  (void)archive->GetSegmentByChunkName(name, ref);
  DvrHlsChunkSegments chunk;
  (void)archive->GetDvrSegmentsForHlsChunk(name, &chunk);
  DvrPreviewRef preview;
  (void)archive->GetThumbnailSegment(name, &preview);
  uint64_t time = 0;
  (void)archive->GetThumbnailJpg(name, &ref, &time);
  int64_t number = 0;
  (void)ParseDvrNameNumber(name, number);
  return 0;
}
