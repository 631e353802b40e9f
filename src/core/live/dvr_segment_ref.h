#pragma once
// What an HTTP session holds while it sends one stored DVR segment. The
// archive lives above the core, so the file is reached through a small
// interface; holding the pointer keeps the file on disk until the session
// lets it go (the archive's cleanup compares holder counts).
#include <cstdint>
#include <memory>
#include <string>

class IDvrSegmentFile {
 public:
  virtual ~IDvrSegmentFile() = default;
  // The file's full path.
  virtual std::string GetPath() const = 0;
};

struct DvrSegmentRef {
  std::shared_ptr<IDvrSegmentFile> file;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint32_t number = 0;
  uint32_t period = 0;
  uint32_t type = 127;  // no segment
  // Video segments: the period's codec (1 AVC, 2 HEVC, 3 MPEG-2 video).
  uint32_t video_codec = 0;
  uint64_t id3_offset = 0;
  uint32_t id3_size = 0;
};
