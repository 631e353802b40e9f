#pragma once
// Stored segment bytes for the chunks and previews a dvrtmux thread makes,
// read into buffers the thread keeps across requests. A mapping per request
// cost a page fault per page touched and an unmapping that flushes the TLBs
// of every CPU the process runs on; a read into a warm buffer costs a copy
// out of the page cache.
//
// One reader belongs to one thread. The bytes handed out stay valid until
// the next Begin: each read of a request takes its own buffer, so the
// earlier ones are never moved by a later, larger read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/dvr_segment_ref.h"

class DvrSegmentReader {
 public:
  // A buffer larger than this is given back at the next Begin rather than
  // kept for a segment of that size that may never come again.
  static constexpr size_t kMaxKeptBufferBytes = size_t{32} << 20;
  // Buffers beyond this many are given back at the next Begin.
  static constexpr size_t kMaxKeptBuffers = 16;

  DvrSegmentReader() = default;
  ~DvrSegmentReader();
  DvrSegmentReader(const DvrSegmentReader&) = delete;
  DvrSegmentReader& operator=(const DvrSegmentReader&) = delete;

  // Starts a request: the bytes handed out before are given up and their
  // buffers are reused.
  void Begin();
  // Closes the files the request opened (Begin and the destructor do it
  // too); the buffers stay for the next request.
  void End();

  // The size bytes at offset of the file, or null (logged) when the file
  // cannot be opened or ends before them: a file cut shorter than the
  // archive recorded is refused here, before a chunk maker could step past
  // its end. A file read twice in a request is opened once.
  const uint8_t* Read(const IDvrSegmentFile& file, uint64_t offset, uint64_t size);
  // The whole stored segment of ref; null for an absent ref (no file or no
  // size) too.
  const uint8_t* Read(const DvrSegmentRef& ref);

  size_t GetBufferCount() const { return buffers_.size(); }
  size_t GetOpenFileCount() const { return files_.size(); }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  struct OpenFile {
    std::string path;
    int fd = -1;
  };

  int OpenFor(const std::string& path);

  std::vector<Buffer> buffers_;
  size_t used_ = 0;
  std::vector<OpenFile> files_;
};

// One request's reads: Begin on entry, End (the files closed) on exit.
class DvrSegmentReadScope {
 public:
  explicit DvrSegmentReadScope(DvrSegmentReader& reader) : reader_(reader) { reader_.Begin(); }
  ~DvrSegmentReadScope() { reader_.End(); }
  DvrSegmentReadScope(const DvrSegmentReadScope&) = delete;
  DvrSegmentReadScope& operator=(const DvrSegmentReadScope&) = delete;

 private:
  DvrSegmentReader& reader_;
};
