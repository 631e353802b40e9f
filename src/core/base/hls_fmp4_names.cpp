#include "core/base/hls_fmp4_names.h"

namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<digits>" followed by "_<digits>" between min_more and max_more times.
bool IsNumberRun(std::string_view text, size_t min_more, size_t max_more) {
  size_t more = 0;
  for (;;) {
    const size_t underscore = text.find('_');
    if (!IsDigits(text.substr(0, underscore))) return false;
    if (underscore == std::string_view::npos) break;
    text.remove_prefix(underscore + 1);
    ++more;
  }
  return more >= min_more && more <= max_more;
}

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

size_t HlsFmp4ExtensionSize(std::string_view name) {
  if (EndsWith(name, kHlsFmp4Extension)) return kHlsFmp4Extension.size();
  if (EndsWith(name, kOldHlsFmp4Extension)) return kOldHlsFmp4Extension.size();
  return 0;
}

bool RenameOldHlsFmp4Name(std::string& name) {
  if (!EndsWith(name, kOldHlsFmp4Extension)) return false;
  name.replace(name.size() - kOldHlsFmp4Extension.size(), kOldHlsFmp4Extension.size(), kHlsFmp4Extension);
  return true;
}

bool IsHlsFmp4MediaPath(std::string_view path) {
  const size_t extension = HlsFmp4ExtensionSize(path);
  if (extension == 0) return false;
  const size_t slash = path.rfind('/');
  std::string_view stem = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  stem.remove_suffix(extension);
  // SMIL renditions put the rendition before a "-"; an ad's content id may
  // hold one itself (a UUID), so an ad name is read whole.
  const size_t dash = stem.rfind('-');
  if (dash != std::string_view::npos && !StartsWith(stem, "ad_")) stem.remove_prefix(dash + 1);
  if (stem == "video" || stem == "audio") {
    // A VOD init section sits under its source file ("clip.mp4/video.mp4");
    // anything else so named is a file of that name.
    if (slash == std::string_view::npos || slash == 0) return false;
    const size_t before = path.rfind('/', slash - 1);
    const std::string_view parent = path.substr(before == std::string_view::npos ? 0 : before + 1,
                                                slash - (before == std::string_view::npos ? 0 : before + 1));
    return parent.find('.') != std::string_view::npos;
  }
  if (StartsWith(stem, "video_")) return IsDigits(stem.substr(6));
  if (StartsWith(stem, "audio_")) return IsDigits(stem.substr(6));
  if (StartsWith(stem, "v_") || StartsWith(stem, "a_")) return IsNumberRun(stem.substr(2), 1, 4);
  if (StartsWith(stem, "dvr_v_p") || StartsWith(stem, "dvr_s_p")) return IsNumberRun(stem.substr(7), 1, 1);
  if (StartsWith(stem, "dvr_iv_p") || StartsWith(stem, "dvr_ia_p")) return IsDigits(stem.substr(8));
  if (StartsWith(stem, "ad_") && stem.size() > 3) {
    if (EndsWith(stem, "_video") || EndsWith(stem, "_audio")) return stem.size() > 9;
    // ad_<id>_<n>_<v|a>_<i>_<s>
    size_t underscores = 0;
    size_t cut = stem.size();
    while (underscores < 4 && cut > 0) {
      cut = stem.rfind('_', cut - 1);
      if (cut == std::string_view::npos) return false;
      ++underscores;
    }
    const std::string_view tail = stem.substr(cut + 1);  // <n>_<v|a>_<i>_<s>
    const size_t first = tail.find('_');
    if (first == std::string_view::npos || !IsDigits(tail.substr(0, first))) return false;
    const std::string_view rest = tail.substr(first + 1);
    return (StartsWith(rest, "v_") || StartsWith(rest, "a_")) && IsNumberRun(rest.substr(2), 1, 1) && cut > 3;
  }
  return false;
}
