#pragma once
// One pending item of a response in an HTTP client session's output list:
// either a block of bytes or a range of an open file.
#include <cstdint>
#include <memory>

struct OutputBufferItem {
  std::unique_ptr<uint8_t[]> data;  // may be null
  int32_t file = -1;                // below 1: the item is the data block
  int64_t file_offset = 0;          // 64-bit: cache and DVR files pass 2 GiB
  uint64_t size = 0;                // bytes
};

// Frees the data block and closes the file (when above 0), leaving -1.
void ReleaseOutputBufferItem(OutputBufferItem& item);
