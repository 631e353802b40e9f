#include "core/http/live_chunk_names.h"

#include <charconv>

#include "core/base/hls_fmp4_names.h"
#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"

namespace {

// Matches ".*/<stem>_(\d+)\.(mp4|fmp4)" on the whole path, by hand:
// several workers match every fMP4 request, and a hand-written matcher has
// no engine to fail on hostile paths.
bool MatchNumberedFmp4(std::string_view path, std::string_view stem, uint64_t& number) {
  const size_t extension = HlsFmp4ExtensionSize(path);
  if (extension == 0) return false;
  path.remove_suffix(extension);
  size_t digits_start = path.size();
  while (digits_start > 0 && path[digits_start - 1] >= '0' && path[digits_start - 1] <= '9') --digits_start;
  if (digits_start == path.size()) return false;
  std::string_view before = path.substr(0, digits_start);
  if (before.size() < stem.size() + 2 || before.back() != '_') return false;
  before.remove_suffix(1);
  if (before.substr(before.size() - stem.size()) != stem) return false;
  if (before[before.size() - stem.size() - 1] != '/') return false;
  uint64_t value = 0;
  const char* first = path.data() + digits_start;
  const char* last = path.data() + path.size();
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return false;
  number = value;
  return true;
}

}  // namespace

int64_t ReadLeadingInt64(std::string_view text) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end == first) return 0;
  return value;
}

std::string BuildLiveChunkPath(const LiveStreamManager& registry, const std::string& app, const std::string& stream,
                               const std::string& file, int32_t kind) {
  std::string key = "/";
  if (kind == kLiveHlsRouteKind) {
    std::string resolved;
    if (registry.ResolveStreamKey(app, stream, resolved)) key.append(resolved).append("/").append(file);
    // Segments are stored under their current name; an old link finds them.
    RenameOldHlsFmp4Name(key);
    return key;
  }
  if (kind == kLiveDashRouteKind) {
    // "<2-char prefix><id>_<number><4-char ending>".
    if (file.size() <= 6) return key;
    std::string_view middle = std::string_view(file).substr(2, file.size() - 6);
    int64_t id = ReadLeadingInt64(middle.substr(0, middle.find('_')));
    if (id <= 0 || id > UINT32_MAX) return key;
    const size_t bare = key.size();
    if (!registry.WriteStreamNameById(static_cast<uint32_t>(id), key)) {
      key.resize(bare);
      return key;
    }
    // Ids are a counter: a viewer admitted to one stream must not read
    // another by guessing its id. Served only for the requested stream or
    // a rendition of the group (or transcoded set) it names.
    const std::string_view owner = std::string_view(key).substr(bare);
    const bool same = owner.size() == app.size() + 1 + stream.size() && owner.substr(0, app.size()) == app &&
                      owner[app.size()] == '/' && owner.substr(app.size() + 1) == stream;
    if (!same && !registry.GetAbrSettings().ServesLiveStream(app + "/" + stream, app, stream, std::string(owner))) {
      key.resize(bare);
      return key;
    }
    key.append("/").append(file);
    return key;
  }
  key.append(app).append("/").append(stream).append("/").append(file);
  return key;
}

std::string BuildLiveChunkPath(const std::string& app, const std::string& stream, const std::string& file,
                               int32_t kind) {
  return BuildLiveChunkPath(LiveStreamManager::GetInstance(), app, stream, file, kind);
}

bool MatchVideoFmp4Name(std::string_view path, uint64_t& number) {
  return MatchNumberedFmp4(path, "video", number);
}

bool MatchAudioFmp4Name(std::string_view path, uint64_t& number) {
  return MatchNumberedFmp4(path, "audio", number);
}
