#include "panel/dvr_sections.h"

#include <json-c/json.h>

#include <cstring>

#include "core/base/json_values.h"
#include "core/base/logger.h"

namespace {

constexpr uint64_t kMebibyte = 1048576;

// json-c's 64-bit reading; a negative size would wrap into a huge one.
uint64_t Mebibytes(json_object* value) {
  const int64_t number = Utils::JsonGetInt64(value);
  return number <= 0 ? 0 : static_cast<uint64_t>(number) * kMebibyte;
}

DvrStreamSettings ReadEntry(json_object* element) {
  DvrStreamSettings entry;
  json_object_object_foreach(element, key, value) {
    if (std::strcmp(key, "app") == 0) {
      entry.app = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "stream") == 0) {
      entry.stream = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "path") == 0) {
      entry.path = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "thread_name") == 0) {
      entry.thread_name = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "max_size") == 0) {
      entry.max_size = Mebibytes(value);
    } else if (std::strcmp(key, "min_free_space_mb") == 0) {
      entry.min_free_space_mb = Mebibytes(value);
    } else if (std::strcmp(key, "min_free_space_percents") == 0) {
      const int64_t percents = Utils::JsonGetInt64(value);
      if (percents < 0 || percents > 100) Utils::LogJsonWrongType(value, "a share from 0 to 100", "100");
      entry.min_free_space_percents = percents < 0 || percents > 100 ? 100 : static_cast<uint64_t>(percents);
    } else if (std::strcmp(key, "priority") == 0) {
      entry.priority = Utils::JsonGetInt(value);
    } else if (std::strcmp(key, "max_duration") == 0) {
      entry.max_duration = static_cast<uint32_t>(Utils::JsonGetInt(value));
    } else if (std::strcmp(key, "segment_duration") == 0) {
      entry.segment_duration = static_cast<uint16_t>(Utils::JsonGetInt(value));
    } else if (std::strcmp(key, "read_only") == 0) {
      entry.read_only = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "drop_invalid_segments") == 0) {
      entry.drop_invalid_segments = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "keep_proto_timestamps") == 0) {
      entry.keep_proto_timestamps = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "check_segment_sizes_on_load") == 0) {
      entry.check_segment_sizes_on_load = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "storage_format") == 0) {
      entry.storage_format = Utils::JsonGetInt(value);
    } else if (std::strcmp(key, "max_bucket_size") == 0) {
      entry.max_bucket_size = Mebibytes(value);
    } else if (std::strcmp(key, "max_file_size") == 0) {
      entry.max_file_size = Mebibytes(value);
    } else if (std::strcmp(key, "jpg_thumbnails") == 0) {
      entry.jpg_thumbnails = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "jpg_thumbnail_width") == 0) {
      entry.jpg_thumbnail_width = static_cast<uint32_t>(Utils::JsonGetInt(value));
    } else if (std::strcmp(key, "jpg_thumbnail_height") == 0) {
      entry.jpg_thumbnail_height = static_cast<uint32_t>(Utils::JsonGetInt(value));
    } else if (std::strcmp(key, "scte35_markers") == 0) {
      entry.scte35_markers = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "iframe_playlist") == 0) {
      entry.iframe_playlist = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "cleanup_older_than") == 0) {
      const int64_t hours = Utils::JsonGetInt64(value);
      entry.cleanup_older_than = hours <= 0 ? 0 : static_cast<uint64_t>(hours) * 3600;
    } else if (std::strcmp(key, "id3_info") == 0) {
      entry.id3_info = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "dvb_subtitles") == 0) {
      entry.dvb_subtitles = Utils::JsonGetBool(value);
    }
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
