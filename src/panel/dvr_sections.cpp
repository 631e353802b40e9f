#include "panel/dvr_sections.h"

#include <json-c/json.h>

#include <climits>
#include <cstdint>

#include "core/base/json_values.h"
#include "core/base/logger.h"

namespace {

constexpr uint64_t kMebibyte = 1048576;

// A size in mebibytes, held in bytes.
void ReadMebibytes(json_object* value, uint64_t& bytes) {
  uint64_t mebibytes = bytes / kMebibyte;
  if (Utils::JsonReadIntField(value, 0, INT64_MAX / kMebibyte, mebibytes)) bytes = mebibytes * kMebibyte;
}

DvrStreamSettings ReadEntry(json_object* element) {
  using Utils::JsonMember;
  DvrStreamSettings entry;
  static constexpr std::pair<const char*, std::string DvrStreamSettings::*> kTexts[] = {
      {"app", &DvrStreamSettings::app},
      {"stream", &DvrStreamSettings::stream},
      {"path", &DvrStreamSettings::path},
      {"thread_name", &DvrStreamSettings::thread_name}};
  Utils::JsonReadTexts(element, kTexts, entry);
  struct Size {
    const char* key;
    uint64_t DvrStreamSettings::*field;
  };
  static constexpr Size kSizes[] = {{"max_size", &DvrStreamSettings::max_size},
                                    {"min_free_space_mb", &DvrStreamSettings::min_free_space_mb},
                                    {"max_bucket_size", &DvrStreamSettings::max_bucket_size},
                                    {"max_file_size", &DvrStreamSettings::max_file_size}};
  for (const Size& size : kSizes) ReadMebibytes(JsonMember(element, size.key), entry.*size.field);
  Utils::JsonReadIntField(JsonMember(element, "min_free_space_percents"), 0, 100, entry.min_free_space_percents);
  Utils::JsonReadIntField(JsonMember(element, "priority"), INT32_MIN, INT32_MAX, entry.priority);
  // Minutes; 0 keeps everything.
  Utils::JsonReadIntField(JsonMember(element, "max_duration"), 0, INT32_MAX, entry.max_duration);
  // Seconds of a segment: the recorder cuts by it.
  Utils::JsonReadIntField(JsonMember(element, "segment_duration"), 1, 65535, entry.segment_duration);
  Utils::JsonReadIntField(JsonMember(element, "storage_format"), 1, 2, entry.storage_format);
  Utils::JsonReadIntField(JsonMember(element, "jpg_thumbnail_width"), 0, 65535, entry.jpg_thumbnail_width);
  Utils::JsonReadIntField(JsonMember(element, "jpg_thumbnail_height"), 0, 65535, entry.jpg_thumbnail_height);
  // Hours, held in seconds; 0 cleans nothing up.
  uint64_t hours = entry.cleanup_older_than / 3600;
  if (Utils::JsonReadIntField(JsonMember(element, "cleanup_older_than"), 0, INT32_MAX, hours)) {
    entry.cleanup_older_than = hours * 3600;
  }
  struct Switch {
    const char* key;
    bool DvrStreamSettings::*field;
  };
  static constexpr Switch kSwitches[] = {
      {"read_only", &DvrStreamSettings::read_only},
      {"drop_invalid_segments", &DvrStreamSettings::drop_invalid_segments},
      {"keep_proto_timestamps", &DvrStreamSettings::keep_proto_timestamps},
      {"check_segment_sizes_on_load", &DvrStreamSettings::check_segment_sizes_on_load},
      {"jpg_thumbnails", &DvrStreamSettings::jpg_thumbnails},
      {"scte35_markers", &DvrStreamSettings::scte35_markers},
      {"iframe_playlist", &DvrStreamSettings::iframe_playlist},
      {"id3_info", &DvrStreamSettings::id3_info},
      {"dvb_subtitles", &DvrStreamSettings::dvb_subtitles},
  };
  for (const Switch& flag : kSwitches) {
    if (json_object* value = JsonMember(element, flag.key)) entry.*flag.field = Utils::JsonGetBool(value);
  }
  return entry;
}

}  // namespace

std::vector<DvrStreamSettings> ReadDvrSettingsList(json_object* settings, const std::string& log_text) {
  std::vector<DvrStreamSettings> list;
  if (settings == nullptr || !json_object_is_type(settings, json_type_array)) return list;
  const size_t count = json_object_array_length(settings);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(settings, i);
    if (element == nullptr) continue;
    if (!json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
      continue;
    }
    DvrStreamSettings entry = ReadEntry(element);
    if (!entry.app.empty()) list.push_back(std::move(entry));
  }
  return list;
}
