#include "dvr/dvr_segment_db.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/base/base64.h"
#include "dvr/dvr_archive_index.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

json_object* Member(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, key, &value)) return nullptr;
  return value;
}

// json-c's integer conversion; numbers written by the archive are unsigned.
uint64_t U64(json_object* value) {
  if (value == nullptr) return 0;
  if (json_object_is_type(value, json_type_int)) return json_object_get_uint64(value);
  return static_cast<uint64_t>(json_object_get_int64(value));
}
uint32_t U32(json_object* value) { return static_cast<uint32_t>(U64(value)); }

// The decimal number a file name starts with; false on anything but digits
// before the first dot, or overflow.
bool ReadFileStart(std::string_view name, uint64_t& number, std::string_view& extension) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < dot; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    if (value > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  number = value;
  extension = name.substr(dot);
  return true;
}

void ReadProps(json_object* props, uint32_t type, DvrStreamProperties& out) {
  out.timescale = U32(Member(props, "timescale"));
  if (type == kDvrVideoInit) {
    out.width = static_cast<uint16_t>(U32(Member(props, "width")));
    out.height = static_cast<uint16_t>(U32(Member(props, "height")));
    json_object* object_type = Member(props, "object_type");
    out.object_type = object_type != nullptr ? static_cast<uint8_t>(U32(object_type)) : 1;
    out.avc_profile_indication = static_cast<uint8_t>(U32(Member(props, "avc_profile_indication")));
    out.avc_profile_compatibility = static_cast<uint8_t>(U32(Member(props, "avc_profile_compatibility")));
    out.avc_level_indication = static_cast<uint8_t>(U32(Member(props, "avc_level_indication")));
  } else {
    out.object_type = static_cast<uint8_t>(U32(Member(props, "object_type")));
    out.aac_object_type = static_cast<uint8_t>(U32(Member(props, "aac_object_type")));
    if (out.object_type == 0 && out.aac_object_type != 0) out.object_type = out.aac_object_type == 34 ? 2 : 1;
    out.sampling_rate = U32(Member(props, "sampling_rate"));
    out.channels = static_cast<uint16_t>(U32(Member(props, "channels")));
  }
  json_object* codec = Member(props, "codec");
  if (codec != nullptr && json_object_is_type(codec, json_type_string)) out.codec = json_object_get_string(codec);
}

// The first non-zero byte at or after pos (n: none). A container bucket's
// database is mostly filler, so it is passed over a word at a time.
size_t SkipZeros(const char* data, size_t pos, size_t n) {
  while (pos < n && (pos % 8) != 0 && data[pos] == '\0') ++pos;
  // A container's database ends in up to 512 KB of filler: 64 bytes a step
  // (one vector compare), then words.
  while (n - pos >= 64) {
    uint64_t words[8];
    std::memcpy(words, data + pos, 64);
    uint64_t any = 0;
    for (uint64_t word : words) any |= word;
    if (any != 0) break;
    pos += 64;
  }
  while (n - pos >= 8) {
    uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if (word != 0) break;
    pos += 8;
  }
  while (pos < n && data[pos] == '\0') ++pos;
  return pos;
}

// The members a record line may hold, found in one walk over its object.
enum RecordMember { kFile, kType, kTime, kOffset, kSize, kStartTime, kDuration, kPeriod, kCc, kProps, kScte35, kId3Offset,
                    kId3Size, kMemberCount, kOther = kMemberCount };

// key == name, compared inline: the names are short and a call per
// comparison costs more than the bytes.
template <size_t N>
bool Is(const char* key, const char (&name)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key[i] != name[i]) return false;
  }
  return true;
}

RecordMember MemberOfName(const char* key) {
  switch (key[0]) {
    case 'f':
      return Is(key, "file") ? kFile : kOther;
    case 't':
      if (Is(key, "time")) return kTime;
      return Is(key, "type") ? kType : kOther;
    case 'o':
      return Is(key, "offset") ? kOffset : kOther;
    case 's':
      if (Is(key, "size")) return kSize;
      if (Is(key, "start_time")) return kStartTime;
      return Is(key, "scte35_commands") ? kScte35 : kOther;
    case 'd':
      return Is(key, "duration") ? kDuration : kOther;
    case 'p':
      if (Is(key, "period")) return kPeriod;
      return Is(key, "props") ? kProps : kOther;
    case 'c':
      return Is(key, "cc") ? kCc : kOther;
    case 'i':
      if (Is(key, "id3_offset")) return kId3Offset;
      return Is(key, "id3_size") ? kId3Size : kOther;
    default:
      return kOther;
  }
}

// A section is at most 4096 bytes (12-bit section_length).
constexpr size_t kMaxSectionBytes = 4096;

}  // namespace

int DvrSegmentTypeOfExtension(std::string_view extension) {
  if (extension == ".m4a") return kDvrAudioSegment;
  if (extension == ".m4v") return kDvrVideoSegment;
  if (extension == ".m4ma") return kDvrAudioInit;
  if (extension == ".m4mv") return kDvrVideoInit;
  if (extension == ".jpg") return kDvrThumbnail;
  if (extension == ".sub") return kDvrSubtitles;
  if (extension == ".dat") return kDvrContainer;
  return -1;
}

DvrDbScan ScanSegmentDb(std::string_view db) {
  DvrDbScan scan;
  ScanSegmentDb(db, scan);
  return scan;
}

void ScanSegmentDb(std::string_view db, DvrDbScan& scan) {
  scan.records.clear();
  scan.invalid_offsets.clear();
  scan.end_offset = 0;
  scan.needs_break = false;
  scan.break_offset = 0;
  const size_t n = db.size();
  const char* data = db.data();
  size_t pos = 0;
  // The next zero byte at or after pos (n: none), and the next line break
  // before it (next_zero: none there). Both only move forward, so the whole
  // scan reads each byte a bounded number of times even for text of many
  // short pieces, and a break is not looked for across filler.
  auto find_from = [&](size_t from, size_t limit, char byte) -> size_t {
    if (from >= limit) return limit;
    const void* found = std::memchr(data + from, byte, limit - from);
    return found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : limit;
  };
  size_t next_zero = find_from(0, n, '\0');
  size_t next_break = find_from(0, next_zero, '\n');
  // The last line that held text: its kind and where its text ended.
  bool last_unterminated = false;
  bool last_is_record = false;
  size_t last_text_end = 0;
  while (pos < n) {
    if (data[pos] == '\0') {
      pos = SkipZeros(data, pos, n);
      continue;
    }
    const size_t start = pos;
    // A line's text ends at its line break or its first zero byte.
    if (next_zero < start) next_zero = find_from(start, n, '\0');
    if (next_break < start) next_break = find_from(start, next_zero, '\n');
    const size_t end = std::min(next_break, next_zero);
    const bool has_break = end < n && data[end] == '\n';
    const size_t next = has_break ? end + 1 : end;
    const std::string_view text = TrimRight(db.substr(start, end - start));
    pos = next;
    if (text.empty()) {
      // A blank line; one left without its break still needs one, or the
      // next appended record would not start its line with the four blanks.
      last_unterminated = !has_break;
      last_is_record = false;
      last_text_end = end;
      continue;
    }
    last_unterminated = !has_break;
    last_text_end = end;
    if (StartsWith(text, "//")) {
      scan.end_offset = next;
      last_is_record = true;
    } else if (StartsWith(text, "    {") && EndsWith(text, "},")) {
      scan.records.push_back({start, text});
      scan.end_offset = next;
      last_is_record = true;
    } else {
      scan.invalid_offsets.push_back(start);
      last_is_record = false;
    }
  }
  if (last_unterminated && (last_is_record || last_text_end == n)) {
    scan.needs_break = true;
    scan.break_offset = last_text_end;
    if (last_is_record) scan.end_offset = last_text_end + 1;
  }
}

std::string JoinRecordLines(const std::vector<DvrDbRecordLine>& records) {
  std::string text;
  JoinRecordLines(records, text);
  return text;
}

void JoinRecordLines(const std::vector<DvrDbRecordLine>& records, std::string& text) {
  size_t total = 4;
  for (const auto& line : records) total += line.text.size() + 1;
  text.clear();
  text.reserve(total);
  text += '[';
  for (const auto& line : records) {
    text.append(line.text);
    text += '\n';
  }
  text += "{}]";
}

json_object* ParseWholeJsonText(std::string_view text) {
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* value = ParseWholeJsonText(tokener, text);
  json_tokener_free(tokener);
  return value;
}

json_object* ParseWholeJsonText(json_tokener* tokener, std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  json_tokener_reset(tokener);
  json_object* value = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  size_t end = json_tokener_get_parse_end(tokener);
  if (value == nullptr || !complete) {
    json_object_put(value);
    return nullptr;
  }
  while (end < text.size() && IsTrimmed(text[end])) ++end;
  if (end != text.size()) {
    json_object_put(value);
    return nullptr;
  }
  return value;
}

json_object* ParseRecordLine(std::string_view line) {
  std::string_view text = TrimRight(line);
  if (!StartsWith(text, "    {") || !EndsWith(text, "},")) return nullptr;
  text = text.substr(4, text.size() - 5);
  json_object* value = ParseWholeJsonText(text);
  if (value != nullptr && !json_object_is_type(value, json_type_object)) {
    json_object_put(value);
    return nullptr;
  }
  return value;
}

bool ReadSegmentRecord(json_object* object, DvrSegmentRecord& record) {
  if (object == nullptr || !json_object_is_type(object, json_type_object)) return false;
  // One walk over the members instead of a hashed lookup per name; the first
  // of a repeated name counts, as a lookup would find it.
  json_object* m[kMemberCount] = {};
  bool seen[kMemberCount] = {};
  json_object_object_foreach(object, key, value) {
    const RecordMember member = MemberOfName(key);
    if (member != kOther && !seen[member]) {
      m[member] = value;
      seen[member] = true;
    }
  }
  if (m[kFile] == nullptr || !json_object_is_type(m[kFile], json_type_string)) return false;
  record.file.assign(json_object_get_string(m[kFile]));
  std::string_view extension;
  if (!ReadFileStart(record.file, record.file_start, extension)) return false;
  const int file_type = DvrSegmentTypeOfExtension(extension);
  if (file_type < 0) return false;
  if (file_type == static_cast<int>(kDvrContainer)) {
    if (m[kType] == nullptr || !json_object_is_type(m[kType], json_type_string)) return false;
    const int segment_type = DvrSegmentTypeOfExtension(json_object_get_string(m[kType]));
    if (segment_type < 0 || segment_type == static_cast<int>(kDvrContainer)) return false;
    record.container = true;
    record.type = static_cast<uint32_t>(segment_type);
  } else {
    record.container = false;
    record.type = static_cast<uint32_t>(file_type);
  }
  record.time = m[kTime] != nullptr ? U64(m[kTime]) : record.file_start;
  if (record.time == 0) return false;
  record.offset = U64(m[kOffset]);
  record.size = U32(m[kSize]);
  record.start_time = U64(m[kStartTime]);
  record.duration = U64(m[kDuration]);
  record.period = U32(m[kPeriod]);
  record.cc = static_cast<uint8_t>(U32(m[kCc]));
  record.props.reset();
  if (record.type == kDvrVideoInit || record.type == kDvrAudioInit) {
    if (m[kProps] == nullptr || !json_object_is_type(m[kProps], json_type_object)) return false;
    record.props = std::make_shared<DvrStreamProperties>();
    ReadProps(m[kProps], record.type, *record.props);
  }
  record.scte35.clear();
  if (record.type == kDvrVideoSegment || record.type == kDvrAudioSegment) {
    json_object* commands = m[kScte35];
    if (commands != nullptr && json_object_is_type(commands, json_type_array)) {
      const size_t count = json_object_array_length(commands);
      for (size_t i = 0; i < count; ++i) {
        json_object* command = json_object_array_get_idx(commands, i);
        if (command == nullptr || !json_object_is_type(command, json_type_object)) continue;
        json_object* data = Member(command, "data");
        if (data == nullptr || !json_object_is_type(data, json_type_string)) continue;
        const char* text = json_object_get_string(data);
        if (text == nullptr || *text == '\0') continue;
        std::string bytes = Utils::Base64Decode(text, kMaxSectionBytes);
        if (bytes.empty()) continue;
        record.scte35.emplace_back(std::move(bytes), U64(Member(command, "duration")));
      }
    }
  }
  record.id3_offset = U64(m[kId3Offset]);
  record.id3_size = U32(m[kId3Size]);
  return true;
}
