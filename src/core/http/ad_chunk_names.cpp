#include "core/http/ad_chunk_names.h"

#include "core/base/hls_fmp4_names.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsContentId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (IsSpace(c)) return false;
  }
  return true;
}

// A whole field of decimal digits, at most 2147483647.
bool ReadNumber(std::string_view field, int32_t& value) {
  if (field.empty()) return false;
  int64_t number = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > 2147483647) return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits the last "_"-separated field off rest; false when rest has no "_".
bool PopField(std::string_view& rest, std::string_view& field) {
  const size_t at = rest.rfind('_');
  if (at == std::string_view::npos) return false;
  field = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return true;
}

bool ParseInitName(std::string_view body, AdChunkName& out) {
  // body: the name after "ad_" and without its extension.
  for (const bool video : {true, false}) {
    const std::string_view suffix = video ? "_video" : "_audio";
    if (!EndsWith(body, suffix)) continue;
    const std::string_view id = body.substr(0, body.size() - suffix.size());
    if (!IsContentId(id)) return false;
    out.content_id.assign(id);
    out.duration = 0;
    out.index = 0;
    out.kind = video ? kAdChunkVideoInit : kAdChunkAudioInit;
    out.cache_key = MakeAdFmp4InitName(id, video);
    return true;
  }
  return false;
}

bool ParseFmp4SegmentName(std::string_view body, AdChunkName& out) {
  std::string_view rest = body;
  std::string_view counter, index, track, duration;
  if (!PopField(rest, counter) || !PopField(rest, index) || !PopField(rest, track) || !PopField(rest, duration)) {
    return false;
  }
  if (track != "v" && track != "a") return false;
  int32_t n = 0, i = 0, s = 0;
  if (!ReadNumber(duration, n) || !ReadNumber(index, i) || !ReadNumber(counter, s)) return false;
  if (!IsContentId(rest)) return false;
  out.content_id.assign(rest);
  out.duration = n;
  out.index = i;
  out.kind = track == "v" ? kAdChunkVideoFmp4 : kAdChunkAudioFmp4;
  out.cache_key = "ad_";
  out.cache_key.append(rest).append("_").append(std::to_string(n)).append("_").append(track).append("_");
  out.cache_key.append(std::to_string(i)).append(kHlsFmp4Extension);
  return true;
}

// "t" and up to 15 digits: a live time in ms.
bool ReadLiveTime(std::string_view field, int64_t& value) {
  if (field.size() < 2 || field.size() > 16 || field[0] != 't') return false;
  int64_t number = 0;
  for (char c : field.substr(1)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  value = number;
  return true;
}

bool ParseChunkName(std::string_view body, std::string_view extension, AdChunkName& out) {
  std::string_view rest = body;
  std::string_view counter, index, duration;
  int64_t live_ms = -1;
  if (extension == "ts") {
    std::string_view last = rest;
    std::string_view field;
    if (PopField(last, field) && ReadLiveTime(field, live_ms)) rest = last;
  }
  if (!PopField(rest, counter) || !PopField(rest, index) || !PopField(rest, duration)) return false;
  int32_t n = 0, i = 0, s = 0;
  if (!ReadNumber(duration, n) || !ReadNumber(index, i) || !ReadNumber(counter, s)) return false;
  if (!IsContentId(rest)) return false;
  out.content_id.assign(rest);
  out.duration = n;
  out.index = i;
  out.kind = extension == "aac" ? kAdChunkAac : extension == "mp3" ? kAdChunkMp3 : kAdChunkMpegts;
  out.live_ms = live_ms;
  out.cache_key = "ad_";
  out.cache_key.append(rest).append("_").append(std::to_string(n)).append("_").append(std::to_string(i));
  if (live_ms >= 0) out.cache_key.append("_t").append(std::to_string(live_ms));
  out.cache_key.append(".").append(extension);
  return true;
}

}  // namespace

std::string MakeAdChunkName(std::string_view content_id, int32_t duration, uint32_t index, uint64_t counter,
                            std::string_view extension, int64_t live_ms) {
  std::string name = "ad_";
  name.append(content_id).append("_").append(std::to_string(duration)).append("_").append(std::to_string(index));
  name.append("_").append(std::to_string(counter));
  if (live_ms >= 0) name.append("_t").append(std::to_string(live_ms));
  name.append(extension);
  return name;
}

std::string MakeAdFmp4InitName(std::string_view content_id, bool video) {
  std::string name = "ad_";
  name.append(content_id).append(video ? "_video" : "_audio").append(kHlsFmp4Extension);
  return name;
}

std::string MakeAdFmp4SegmentName(std::string_view content_id, int32_t duration, bool video, uint32_t index,
                                  uint64_t counter) {
  std::string name = "ad_";
  name.append(content_id).append("_").append(std::to_string(duration)).append(video ? "_v_" : "_a_");
  name.append(std::to_string(index)).append("_").append(std::to_string(counter)).append(kHlsFmp4Extension);
  return name;
}

std::string MakeAdPlaylistKeyText(std::string_view content_id, int64_t number, std::string_view kind_text) {
  std::string key(content_id);
  key.append("_").append(std::to_string(number)).append(kind_text);
  return key;
}

bool MakeAdContentKey(std::string_view content_id, int32_t duration, int32_t kind, std::string& key) {
  std::string_view text;
  switch (kind) {
    case kAdPlaylistAudio: text = "audio"; break;
    case kAdPlaylistTs: text = "ts"; break;
    case kAdPlaylistVideo: text = "video"; break;
    default: return false;
  }
  key = MakeAdPlaylistKeyText(content_id, duration, text);
  return true;
}

bool ParseAdChunkName(std::string_view name, AdChunkName& out) {
  static constexpr std::string_view kPrefix = "ad_";
  if (name.size() < kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view after = name.substr(kPrefix.size());
  // fMP4 names end ".mp4", or ".fmp4" as older lists named them; either
  // gives the ".mp4" cache key.
  if (const size_t extension = HlsFmp4ExtensionSize(after); extension != 0) {
    const std::string_view body = after.substr(0, after.size() - extension);
    return ParseInitName(body, out) || ParseFmp4SegmentName(body, out);
  }
  const size_t dot = after.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = after.substr(dot + 1);
  if (extension != "ts" && extension != "aac" && extension != "mp3") return false;
  return ParseChunkName(after.substr(0, dot), extension, out);
}

std::string MakeAdChunkCacheKey(const AdChunkName& name, std::string_view app, bool aes128) {
  if (!aes128) return name.cache_key;
  std::string key;
  key.reserve(app.size() + name.cache_key.size() + 9);
  key.append("/").append(app).append("/").append(name.cache_key).append("_aes128");
  return key;
}
