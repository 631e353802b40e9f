#include "dvr/dvr_segment_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <limits>

#include "core/base/logger.h"

namespace {

// Buffers grow in these steps, so segments a little larger than the last
// one do not each bring a new allocation.
constexpr size_t kGrowthStep = size_t{64} << 10;

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

DvrSegmentReader::~DvrSegmentReader() { End(); }

void DvrSegmentReader::Begin() {
  End();
  used_ = 0;
  if (buffers_.size() > kMaxKeptBuffers) buffers_.resize(kMaxKeptBuffers);
  for (Buffer& buffer : buffers_) {
    if (buffer.capacity > kMaxKeptBufferBytes) {
      buffer.bytes.reset();
      buffer.capacity = 0;
    }
  }
}

void DvrSegmentReader::End() {
  for (OpenFile& file : files_) {
    if (file.fd >= 0 && close(file.fd) != 0) LogError("failed to close file='%s' error=%d", file.path.c_str(), errno);
  }
  files_.clear();
}

int DvrSegmentReader::OpenFor(const std::string& path) {
  for (const OpenFile& file : files_) {
    if (file.path == path) return file.fd;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogError("failed to open file='%s' error=%d", path.c_str(), errno);
    return -1;
  }
  files_.push_back({path, fd});
  return fd;
}

const uint8_t* DvrSegmentReader::Read(const IDvrSegmentFile& file, uint64_t offset, uint64_t size) {
  if (size == 0 || size > std::numeric_limits<size_t>::max() - kGrowthStep ||
      offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) {
    return nullptr;
  }
  const std::string path = file.GetPath();
  const int fd = OpenFor(path);
  if (fd < 0) return nullptr;
  if (used_ == buffers_.size()) buffers_.emplace_back();
  Buffer& buffer = buffers_[used_];
  if (buffer.capacity < size) {
    const size_t capacity = (static_cast<size_t>(size) + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
    buffer.bytes.reset();  // the old bytes are not needed: give them back first
    buffer.bytes.reset(new (std::nothrow) uint8_t[capacity]);
    buffer.capacity = buffer.bytes ? capacity : 0;
    if (!buffer.bytes) {
      LogError("failed to allocate %llu bytes to read file='%s'", U(capacity), path.c_str());
      return nullptr;
    }
  }
  uint8_t* out = buffer.bytes.get();
  uint64_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, out + done, static_cast<size_t>(size - done), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LogError("failed to read file='%s' offset=%llu size=%llu error=%d", path.c_str(), U(offset), U(size), errno);
      return nullptr;
    }
    if (got == 0) {
      LogError("file='%s' ends before offset=%llu size=%llu", path.c_str(), U(offset), U(size));
      return nullptr;
    }
    done += static_cast<uint64_t>(got);
  }
  ++used_;
  return out;
}

const uint8_t* DvrSegmentReader::Read(const DvrSegmentRef& ref) {
  if (ref.file == nullptr || ref.size == 0) return nullptr;
  return Read(*ref.file, ref.offset, ref.size);
}
