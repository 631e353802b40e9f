#include "platform/mapped_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace Platform {

uint64_t AllocationGranularity() {
  static const uint64_t page = [] {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
  }();
  return page;
}

int OpenFileForMapping(const char* path, bool writable) {
  return open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

int CreateFileForMapping(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

bool GetFileSize(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SetFileSize(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EFBIG;
    return false;
  }
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void* MapFileView(int fd, uint64_t offset, uint64_t length, bool writable) {
  if (length == 0 || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return nullptr;
  }
  void* view = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                    fd, static_cast<off_t>(offset));
  return view == MAP_FAILED ? nullptr : view;
}

bool UnmapFileView(void* view, uint64_t length) { return munmap(view, length) == 0; }

bool CloseFile(int fd) { return close(fd) == 0; }

}  // namespace Platform
