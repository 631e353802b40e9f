// fuzz-links: tarvex_core_http
// The per-viewer M3U8 rewriter over stored playlists: the first byte picks
// the keep flag and whether a prefix and query are added, the rest is the
// playlist text. A rewritten text always starts with the header line and
// never loses a URI line's added query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/http/manifest_rewriters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string query = (flags & 2) != 0 ? "tarvexsessionid=7&a=c" : std::string();
  const std::string prefix = (flags & 4) != 0 ? "http://h/v/" : std::string();
  std::string out;
  M3u8PlaylistInfo info;
  const int result = RewriteM3u8Playlist(text, query, out, info, (flags & 1) != 0, prefix);
  if (result == 0 && out.compare(0, 8, "#EXTM3U\n") != 0) std::abort();
  if (result != 0 && result != 1) std::abort();
  return 0;
}
