// fuzz-links: tarvex_core_http
// An origin playlist on its way to a viewer: the per-viewer rewrite, then
// the absolute-URL pass (the first byte picks the absolute flag, a TLS
// origin, a prefix and kept queries). No entry leaves absolute except behind
// the prefix (the others became encrypted entries), and no line keeps a
// line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/http/manifest_rewriters.h"
#include "core/http/origin_requests.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"

namespace {

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

struct Sessions {
  FixedClock clock;
  Statistics statistics{&clock};
  SessionManager manager{&statistics, &clock, nullptr};
  uint32_t id = 0;
  Sessions() {
    int32_t status = 0;
    id = manager.OpenSession(SessionTypes::kHls, "10.0.0.1", "h", "/edge/list.m3u8", "UA", "", "", status, "", false,
                             nullptr, false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sessions* sessions = new Sessions();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  M3u8PlaylistInfo info;
  if (RewriteM3u8Playlist(text, "tarvexsessionid=7", out, info, (flags & 8) != 0, std::string()) != 0) return 0;
  const std::string prefix = (flags & 4) != 0 ? "http://e/edge" : std::string();
  if (!PostProcessRemoteM3U8Playlist(out, &sessions->manager, "o:81", "/a/b/list.m3u8?x=1", (flags & 1) != 0,
                                     (flags & 2) != 0, sessions->id, prefix)) {
    return 0;
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) std::abort();  // every line ends with "\n"
    const std::string line = out.substr(start, end - start);
    if (line.find('\r') != std::string::npos) std::abort();
    // Absolute entries only behind the configured prefix.
    const bool prefixed = !prefix.empty() && line.rfind(prefix + "/", 0) == 0;
    if (!prefixed && (line.rfind("http://", 0) == 0 || line.rfind("https://", 0) == 0)) std::abort();
    start = end + 1;
  }
  return 0;
}
