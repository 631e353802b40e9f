#include "vod/subtitle_track.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>

#include "core/base/config.h"
#include "core/base/language_table.h"
#include "core/base/string_utils.h"
#include "core/base/text_line.h"
#include "core/base/xml_helpers.h"
#include "vod/vod_playlist_structure.h"
#include "vod/vod_ts_writer.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Two digits at text[at], at+1 (the caller made sure they exist).
bool TwoDigits(const char* text, size_t at, uint64_t& value) {
  if (!IsDigit(text[at]) || !IsDigit(text[at + 1])) return false;
  value = uint64_t(text[at] - '0') * 10 + uint64_t(text[at + 1] - '0');
  return true;
}

// The cut of cues into segments for one reading (one TTML div).
class Segmenter {
 public:
  Segmenter(SubtitleTrack& track, bool aligned, const VodPlaylistStructure* playlist)
      : track_(track), playlist_(playlist) {
    const Config& config = GetConfig();
    int64_t seconds = aligned ? config.GetVodChunkDuration() : config.GetVodSubtitleChunkDurationSec();
    // vod_chunk_duration may be 0, which would leave the slots without a
    // size: one second is the least a slot can be.
    if (seconds < 1) seconds = 1;
    slot_ms_ = uint64_t(seconds) * 1000;
  }

  // From time 0 and chunk 0; false when a structure has no chunks.
  bool Reset(const std::string& language) {
    language_ = language;
    pending_.clear();
    if (playlist_ != nullptr) {
      if (playlist_->GetChunkCount() == 0) return false;
      index_ = 0;
      start_ = 0;
      end_ = ChunkMs(0);
    } else {
      index_ = -1;
      start_ = end_ = 0;
    }
    return true;
  }

  // Before a cue of [cue_start, cue_end] is collected; false when the
  // structure's chunks ran out (nothing more may be added).
  bool Advance(uint64_t cue_start, uint64_t cue_end) {
    if (playlist_ != nullptr) {
      if (cue_start > end_) {
        Flush();
        ++index_;
        if (uint64_t(index_) >= playlist_->GetChunkCount()) return false;
        start_ = end_;
        end_ = start_ + ChunkMs(size_t(index_));
      }
      return true;
    }
    const uint64_t slot = cue_end / slot_ms_;
    if (index_ == -1) index_ = int64_t(std::min<uint64_t>(slot, uint64_t(INT64_MAX)));
    if (uint64_t(index_) != slot) {
      index_ = int64_t(std::min<uint64_t>(slot, uint64_t(INT64_MAX)));
      Flush();
      start_ = end_;
    }
    return true;
  }

  void Collect(SubtitleCue cue) {
    if (playlist_ == nullptr) end_ = cue.end;
    pending_.push_back(std::move(cue));
  }

  // At the end of a reading: what is pending becomes the last segment.
  void Finish() {
    if (!pending_.empty()) Flush();
  }

 private:
  uint64_t ChunkMs(size_t n) const {
    DecimalSeconds duration;
    duration.SetFrom90kHz(playlist_->GetChunks()[n].duration);
    return duration.TotalMs();
  }

  void Flush() {
    track_.AddSegment(language_, start_, end_, std::move(pending_));
    pending_.clear();
  }

  SubtitleTrack& track_;
  const VodPlaylistStructure* playlist_;
  uint64_t slot_ms_ = 1000;
  std::string language_;
  int64_t index_ = -1;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  std::vector<SubtitleCue> pending_;
};

bool NameIs(const xmlNode* node, const char* name) {
  return node->name != nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The text of a p element: its own text nodes, and a line break for each
// br; nested elements (spans), CDATA and comments are left out.
std::string TtmlCueText(const xmlNode* p) {
  std::string text;
  for (const xmlNode* child = p->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE) {
      if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
    } else if (child->type == XML_ELEMENT_NODE && NameIs(child, "br")) {
      text += "\n";
    }
  }
  return text;
}

bool ParseTtmlTime(const std::string& text, uint64_t& ms) { return ParseSubtitleTime(text.data(), text.size(), ms); }

const char* KindSuffix(int kind) {
  switch (kind) {
    case kSubtitleKindFmp4:
      return "_fmp4.webvtt";
    case kSubtitleKindMpegts:
      return "_mpegts.webvtt";
    default:
      return ".webvtt";
  }
}

// Cue text as a WebVTT chunk can carry it: a blank line would end the cue
// early and "-->" would read as a timing line, so such lines are dropped
// or escaped (TTML text keeps the indentation of its source).
void WriteCueText(std::ostream& out, const std::string& text) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      size_t arrow = 0;
      while ((arrow = line.find("-->", arrow)) != std::string::npos) {
        line.replace(arrow + 2, 1, "&gt;");
        arrow += 5;
      }
      out << line << "\n";
    }
    begin = end + 1;
  }
}

}  // namespace

bool ParseSubtitleTime(const char* text, size_t length, uint64_t& ms) {
  if (text == nullptr) return false;
  const void* found = std::memchr(text, ':', length);
  if (found == nullptr) return false;
  const size_t colon = size_t(static_cast<const char*>(found) - text);
  if (colon == 0) return false;
  // The first field may be hours of any length: accumulated with a check,
  // so that 30 digits fail instead of wrapping.
  uint64_t first = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsDigit(text[i])) return false;
    const uint64_t digit = uint64_t(text[i] - '0');
    if (first > (UINT64_MAX - digit) / 10) return false;
    first = first * 10 + digit;
  }
  size_t at = colon + 1;
  uint64_t second = 0;
  if (length < at + 2 || !TwoDigits(text, at, second) || second >= 60) return false;
  at += 2;
  if (length < at + 2) return false;
  uint64_t hours = 0;
  uint64_t minutes = 0;
  uint64_t seconds = 0;
  if (text[at] == '.' || text[at] == ',') {
    if (first >= 60) return false;
    minutes = first;
    seconds = second;
  } else if (text[at] == ':') {
    hours = first;
    minutes = second;
    if (length < at + 3 || !TwoDigits(text, at + 1, seconds) || seconds >= 60) return false;
    at += 3;
  } else {
    return false;
  }
  if (at >= length || (text[at] != '.' && text[at] != ',')) return false;
  ++at;
  const size_t digits = length - at;
  if (digits < 1 || digits > 3) return false;
  uint64_t fraction = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (!IsDigit(text[at + i])) return false;
    fraction = fraction * 10 + uint64_t(text[at + i] - '0');
  }
  if (digits == 1) fraction *= 100;
  if (digits == 2) fraction *= 10;
  const uint64_t rest = minutes * 60000 + seconds * 1000 + fraction;
  if (hours > (UINT64_MAX - rest) / 3600000) return false;
  ms = hours * 3600000 + rest;
  return true;
}

bool ParseCueTimingLine(const std::string& line, uint64_t& start, uint64_t& end) {
  size_t blank = 0;
  while (blank < line.size() && !IsBlank(line[blank])) ++blank;
  if (!ParseSubtitleTime(line.data(), blank, start)) return false;
  if (blank >= line.size()) return false;
  size_t from = blank;
  while (from < line.size() && !IsDigit(line[from])) ++from;
  size_t to = from;
  while (to < line.size() && !IsBlank(line[to])) ++to;
  return ParseSubtitleTime(line.data() + from, to - from, end);
}

bool ParseSubtitleChunkName(const std::string& name, uint32_t& chunk, std::string& language, int& kind) {
  size_t suffix = 7;
  kind = kSubtitleKindPlain;
  if (Utils::EndsWith(name, "_fmp4.webvtt")) {
    suffix = 12;
    kind = kSubtitleKindFmp4;
  } else if (Utils::EndsWith(name, "_mpegts.webvtt")) {
    suffix = 14;
    kind = kSubtitleKindMpegts;
  } else if (!Utils::EndsWith(name, ".webvtt")) {
    return false;
  }
  const std::string rest = name.substr(0, name.size() - suffix);
  if (rest.size() <= 2 || rest.compare(0, 2, "n_") != 0) return false;
  size_t at = 2;
  if (IsDigit(rest[2])) {
    language.clear();
  } else {
    if (rest.size() < 7) return false;
    for (size_t i = 2; i < 5; ++i) {
      if (rest[i] < 'a' || rest[i] > 'z') return false;
    }
    if (rest[5] != '_') return false;
    language = rest.substr(2, 3);
    at = 6;
  }
  if (at >= rest.size() || !IsDigit(rest[at])) return false;
  uint64_t value = 0;
  for (; at < rest.size() && IsDigit(rest[at]); ++at) {
    value = value * 10 + uint64_t(rest[at] - '0');
    if (value > uint64_t(INT32_MAX)) return false;
  }
  chunk = uint32_t(value);
  return true;
}

std::string FormatWebVttTime(uint64_t ms) {
  char text[48];
  std::snprintf(text, sizeof(text), "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

void SubtitleTrack::AddSegment(const std::string& language, uint64_t start, uint64_t end,
                               std::vector<SubtitleCue> cues) {
  SubtitleSegment segment;
  segment.start = start;
  segment.end = end;
  const uint64_t duration = end >= start ? end - start : 0;
  segment.duration.Set(duration / 1000, duration % 1000);
  segment.cues = std::move(cues);
  const uint64_t rounded = duration / 1000 + (duration % 1000 != 0 ? 1 : 0);
  target_duration_ = uint32_t(std::max<uint64_t>(target_duration_, std::min<uint64_t>(rounded, UINT32_MAX)));
  segments_[language].push_back(std::move(segment));
}

void SubtitleTrack::ParseSrt(const std::string& content, bool aligned, const VodPlaylistStructure* playlist) {
  std::istringstream in(content);
  ReadTextCues(in, aligned, playlist);
}

void SubtitleTrack::ParseWebVtt(const std::string& content, bool aligned, const VodPlaylistStructure* playlist) {
  std::istringstream in(content);
  std::string line;
  if (!ReadTextLine(in, line)) return;
  Utils::StripUtf8Bom(line);
  if (line != "WEBVTT") return;
  if (!ReadTextLine(in, line) || !line.empty()) return;
  ReadTextCues(in, aligned, playlist);
}

void SubtitleTrack::ReadTextCues(std::istream& in, bool aligned, const VodPlaylistStructure* playlist) {
  Segmenter segmenter(*this, aligned, playlist);
  if (!segmenter.Reset(std::string())) return;
  std::string line;
  bool in_text = false;
  SubtitleCue cue;
  while (ReadTextLine(in, line)) {
    if (!in_text) {
      uint64_t start = 0;
      uint64_t end = 0;
      if (!ParseCueTimingLine(line, start, end)) continue;
      if (!segmenter.Advance(start, end)) return;
      cue = SubtitleCue();
      cue.start = start;
      cue.end = end;
      in_text = true;
      continue;
    }
    if (!line.empty()) {
      if (!cue.text.empty()) cue.text += "\n";
      cue.text += line;
      continue;
    }
    segmenter.Collect(std::move(cue));
    in_text = false;
  }
  segmenter.Finish();
}

void SubtitleTrack::ParseTtml(const std::string& content, bool aligned, const VodPlaylistStructure* playlist) {
  if (content.empty() || content.size() > size_t(INT_MAX)) return;
  // libxml2 sets up its globals on first use; transmuxer threads may read
  // their first TTML files at the same moment.
  static std::once_flag parser_ready;
  std::call_once(parser_ready, xmlInitParser);
  // The file may come from a remote origin: no network, no external DTD,
  // no entity substitution, and libxml2's size and amplification limits
  // stay on (no XML_PARSE_HUGE).
  xmlDoc* doc = xmlReadMemory(content.data(), static_cast<int>(content.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return;
  struct DocFree {
    xmlDoc* doc;
    ~DocFree() { xmlFreeDoc(doc); }
  } free_doc{doc};
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || !NameIs(root, "tt")) return;
  const xmlNode* body = Utils::XmlFindChild(root, "body");
  if (body == nullptr) return;
  const std::string& default_language = GetConfig().GetVodSubtitleDefaultLanguageId();
  Segmenter segmenter(*this, aligned, playlist);
  for (const xmlNode* div = body->children; div != nullptr; div = div->next) {
    if (div->type != XML_ELEMENT_NODE) continue;
    if (!NameIs(div, "div")) return;
    std::string language = Utils::XmlGetProp(div, "lang");
    if (!IsKnownLanguageCode(language) || language == default_language) language.clear();
    if (!segmenter.Reset(language)) return;
    bool chunks_left = true;
    for (const xmlNode* p = div->children; p != nullptr && chunks_left; p = p->next) {
      if (p->type != XML_ELEMENT_NODE) continue;
      if (!NameIs(p, "p")) return;
      SubtitleCue cue;
      if (!ParseTtmlTime(Utils::XmlGetProp(p, "begin"), cue.start) ||
          !ParseTtmlTime(Utils::XmlGetProp(p, "end"), cue.end)) {
        return;
      }
      if (!segmenter.Advance(cue.start, cue.end)) {
        chunks_left = false;
        break;
      }
      cue.text = TtmlCueText(p);
      segmenter.Collect(std::move(cue));
    }
    if (chunks_left) segmenter.Finish();
  }
}

std::vector<std::string> SubtitleTrack::GetLanguages() const {
  std::vector<std::string> languages;
  for (const auto& entry : segments_) languages.push_back(entry.first);
  return languages;
}

const std::vector<SubtitleSegment>* SubtitleTrack::GetSegments(const std::string& language) const {
  auto found = segments_.find(language);
  return found == segments_.end() ? nullptr : &found->second;
}

void SubtitleTrack::WritePlaylist(const std::string& language, const std::string& prefix, std::ostream& out,
                                  int kind) const {
  out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << std::max<uint32_t>(target_duration_, 1)
      << "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  if (const std::vector<SubtitleSegment>* segments = GetSegments(language)) {
    const std::string middle = language.empty() ? std::string("n_") : "n_" + language + "_";
    const char* suffix = KindSuffix(kind);
    for (size_t i = 0; i < segments->size(); ++i) {
      out << "#EXTINF:" << (*segments)[i].duration.Text() << ",\n";
      if (!prefix.empty()) out << prefix << "-";
      out << middle << i << suffix << "\n";
    }
  }
  out << "#EXT-X-ENDLIST\n";
}

bool SubtitleTrack::WriteChunk(const std::string& language, uint32_t n, std::ostream& out, int kind) const {
  const std::vector<SubtitleSegment>* segments = GetSegments(language);
  if (segments == nullptr || n >= segments->size()) return false;
  // fMP4 chunks carry the media times unshifted, so cue time 0 is
  // timestamp 0; MPEG-TS chunks start kVodTsTimeOffset90k later.
  if (kind == kSubtitleKindPlain) {
    out << "WEBVTT\n\n";
  } else {
    out << "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:"
        << (kind == kSubtitleKindMpegts ? kVodTsTimeOffset90k : 0) << "\n\n";
  }
  for (const SubtitleCue& cue : (*segments)[n].cues) {
    out << FormatWebVttTime(cue.start) << " --> " << FormatWebVttTime(cue.end) << "\n";
    WriteCueText(out, cue.text);
    out << "\n";
  }
  return true;
}
