#pragma once
// The DVR settings of one stream (or of a whole application when `stream` is
// empty), as the panel's "DvrSettings" section gives them. The manager keeps
// the list; every archive and writer context holds a copy.
#include <cstdint>
#include <string>

struct DvrStreamSettings {
  std::string app;
  std::string stream;
  std::string path;
  std::string thread_name;
  uint64_t max_size = 0;                 // bytes, 0: none
  uint64_t min_free_space_mb = 0;        // held in bytes
  uint64_t min_free_space_percents = 0;  // at most 100
  int32_t priority = 0;
  uint32_t max_duration = 0;  // minutes
  uint16_t segment_duration = 6;  // seconds
  bool read_only = false;
  bool drop_invalid_segments = false;
  bool keep_proto_timestamps = false;
  bool check_segment_sizes_on_load = false;
  int32_t storage_format = 1;  // 1 or 2
  uint64_t max_bucket_size = 0;  // bytes
  uint64_t max_file_size = 67108864;  // bytes
  bool jpg_thumbnails = false;
  uint32_t jpg_thumbnail_width = 0;
  uint32_t jpg_thumbnail_height = 0;
  bool scte35_markers = false;
  bool iframe_playlist = false;
  uint64_t cleanup_older_than = 0;  // seconds
  bool id3_info = false;
  bool dvb_subtitles = false;
};
