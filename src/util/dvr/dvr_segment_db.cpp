#include "util/dvr/dvr_segment_db.h"

#include <cstring>
#include <limits>

#include "core/base/base64.h"
#include "util/dvr/dvr_archive_index.h"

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
  const size_t n = db.size();
  size_t pos = 0;
  // The last line that held text: its kind and where its text ended.
  bool last_unterminated = false;
  bool last_is_record = false;
  size_t last_text_end = 0;
  while (pos < n) {
    if (db[pos] == '\0') {
      while (pos < n && db[pos] == '\0') ++pos;
      continue;
    }
    const size_t start = pos;
    size_t end = start;
    while (end < n && db[end] != '\n' && db[end] != '\0') ++end;
    const bool has_break = end < n && db[end] == '\n';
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
  return scan;
}

std::string JoinRecordLines(const std::vector<DvrDbRecordLine>& records) {
  size_t total = 4;
  for (const auto& line : records) total += line.text.size() + 1;
  std::string text;
  text.reserve(total);
  text += '[';
  for (const auto& line : records) {
    text.append(line.text);
    text += '\n';
  }
  text += "{}]";
  return text;
}

json_object* ParseWholeJsonText(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* value = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  size_t end = json_tokener_get_parse_end(tokener);
  json_tokener_free(tokener);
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
  json_object* file = Member(object, "file");
  if (file == nullptr || !json_object_is_type(file, json_type_string)) return false;
  record.file = json_object_get_string(file);
  std::string_view extension;
  if (!ReadFileStart(record.file, record.file_start, extension)) return false;
  const int file_type = DvrSegmentTypeOfExtension(extension);
  if (file_type < 0) return false;
  if (file_type == static_cast<int>(kDvrContainer)) {
    json_object* type = Member(object, "type");
    if (type == nullptr || !json_object_is_type(type, json_type_string)) return false;
    const int segment_type = DvrSegmentTypeOfExtension(json_object_get_string(type));
    if (segment_type < 0 || segment_type == static_cast<int>(kDvrContainer)) return false;
    record.container = true;
    record.type = static_cast<uint32_t>(segment_type);
  } else {
    record.container = false;
    record.type = static_cast<uint32_t>(file_type);
  }
  json_object* time = Member(object, "time");
  record.time = time != nullptr ? U64(time) : record.file_start;
  if (record.time == 0) return false;
  record.offset = U64(Member(object, "offset"));
  record.size = U32(Member(object, "size"));
  record.start_time = U64(Member(object, "start_time"));
  record.duration = U64(Member(object, "duration"));
  record.period = U32(Member(object, "period"));
  record.cc = static_cast<uint8_t>(U32(Member(object, "cc")));
  record.props.reset();
  if (record.type == kDvrVideoInit || record.type == kDvrAudioInit) {
    json_object* props = Member(object, "props");
    if (props == nullptr || !json_object_is_type(props, json_type_object)) return false;
    record.props = std::make_shared<DvrStreamProperties>();
    ReadProps(props, record.type, *record.props);
  }
  record.scte35.clear();
  if (record.type == kDvrVideoSegment || record.type == kDvrAudioSegment) {
    json_object* commands = Member(object, "scte35_commands");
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
  record.id3_offset = U64(Member(object, "id3_offset"));
  record.id3_size = U32(Member(object, "id3_size"));
  return true;
}
