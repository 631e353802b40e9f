// fuzz-links: tarvex_core_http
// The per-viewer DASH rewriters: the MPD rewriter (libxml2) with and
// without a new location, and the one-pass session marker expansion of
// generated manifests, which must stay linear in its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/http/manifest_rewriters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const std::string query = (flags & 1) != 0 ? "tarvexsessionid=7&k=1" : std::string();
  const std::string location = (flags & 2) != 0 ? "http://h/vod/movie.mp4/manifest.mpd" : std::string();
  std::string out = "untouched";
  MpdManifestInfo info;
  if (!RewriteMpdManifest(text, length, query, location, out, info, (flags & 4) != 0) && out != "untouched") {
    std::abort();
  }
  const std::string expanded =
      ExpandDashSessionMarkers(std::string(text, length), "<Location>L</Location>", "?tarvexsessionid=0&amp;k=1");
  if (expanded.size() > length * 2 + 64) std::abort();
  return 0;
}
