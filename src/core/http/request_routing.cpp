#include "core/http/request_routing.h"

#include "core/base/config.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"

bool IsDashUrl(std::string_view path) { return Utils::EndsWith(path, ".mpd") || IsDashManifestFormatUrl(path); }

bool IsProgressiveDownloadUrl(std::string_view path) {
  static constexpr std::string_view kExtensions[] = {".mp3", ".mp4", ".flv", ".oga", ".ogv", ".wav", ".webm", ".mkv"};
  for (const std::string_view extension : kExtensions) {
    if (Utils::EndsWithIgnoringCase(path, extension)) return true;
  }
  return GetConfig().IsCustomPdExtension(path);
}

uint16_t GetDenyStatusCode(int32_t reason) {
  if (reason == 4) return GetConfig().GetQorauthGeoDenyErrorCode();
  if (reason == 5) return GetConfig().GetQorauthIpRangeDenyErrorCode();
  return 403;
}
