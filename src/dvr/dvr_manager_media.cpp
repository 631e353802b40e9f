#include "live/closed_caption_settings.h"
#include "dvr/dvr_manager.h"

std::string DvrManager::GetDashManifest(const std::string& app, const std::string& stream, const std::string& path) {
  const std::string key = app + "/" + stream;
  bool live = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    live = IsStreamLiveLocked(key);
  }
  // Asked before the archive's mutex: the settings take their own lock.
  const std::string accessibility = GetClosedCaptionSettings().GetDashAccessibility(app, stream);
  std::string text;
  WithReadyArchive(key, [&](DvrArchive& archive) {
    text = archive.GetDashManifest(path, live, accessibility);
    return true;
  });
  return text;
}

bool DvrManager::GetDvrSegmentsForHlsChunk(const std::string& key, const std::string& name,
                                           DvrHlsChunkSegments& out) {
  return WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetDvrSegmentsForHlsChunk(name, &out); });
}
