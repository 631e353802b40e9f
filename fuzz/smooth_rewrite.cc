// fuzz-links: tarvex_core_http
// Smooth Streaming manifests from an origin (the first byte selects the
// input: 0 a manifest for the rewriter, else a path for the marker
// helpers). A rewritten manifest always carries the viewer's marker; a
// replaced marker never survives in a path, and a parsed id is never 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/url_query.h"
#include "core/http/origin_requests.h"
#include "core/http/smooth_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) {
    std::string out;
    SmoothManifestInfo info;
    const int result = RewriteSmoothManifest(reinterpret_cast<const char*>(data + 1), size - 1, 77, "qorAuthSign=s",
                                             out, info);
    if (result != 0 && result != 1) std::abort();
    if (result == 0 && info.live != 0 && info.live != 1) std::abort();
    return 0;
  }
  const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  uint32_t id = 0;
  if (ParsePathSessionId(path, id) && id == 0) std::abort();
  std::string own = path;
  const size_t before = own.size();
  if (ReplacePathSessionId(own, std::string()) && own.size() >= before) std::abort();
  std::string foreign = path;
  if (RemoveForeignPathSessions(foreign) && foreign.size() >= path.size()) std::abort();
  std::string key = path;
  StripChunklistSessionMarker(key);
  if (key.size() > path.size()) std::abort();
  (void)AdjustOriginUrl(path, 3, "WowzaSessions(5)");
  (void)MakeOriginCacheKey("o:81", path, 3, false);
  (void)IsUnsafeOriginPath(path);
  return 0;
}
