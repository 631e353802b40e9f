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

bool ReserveFileSpace(int fd, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = size == 0 ? EINVAL : EFBIG;
    return false;
  }
  // posix_fallocate returns its error rather than setting errno, and writes
  // the blocks itself where the filesystem has no fallocate of its own.
  int error = 0;
  do error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  while (error == EINTR);
  if (error == 0) return true;
  errno = error;
  return false;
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

bool CreateSharedMemory(uint64_t size, SharedMemory* memory) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return false;
  }
  const int fd = memfd_create("tarvex-cache", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (!SetFileSize(fd, size)) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  // Populated in one call: a fault per page is what fresh memory costs most,
  // in a virtual machine above all.
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (view == MAP_FAILED) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  memory->data = static_cast<uint8_t*>(view);
  memory->size = size;
  memory->fd = fd;
  return true;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
  uint64_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<uint64_t>(n);
  }
  return true;
}

// The descriptor of a file holding data, or -1 with the reason in errno.
int CopyInto(int fd, const uint8_t* data, uint64_t size) {
  if (fd < 0) return -1;
  if (WriteAll(fd, data, size)) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

int CreateFileCopy(const char* directory, const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  if (directory != nullptr && directory[0] != '\0') {
    const int fd = CopyInto(open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), data, size);
    if (fd >= 0) return fd;
  }
  return CopyInto(memfd_create("tarvex-send-copy", MFD_CLOEXEC), data, size);
}

bool ResizeSharedMemory(SharedMemory* memory, uint64_t size) {
  if (memory->fd < 0 || size == 0) {
    errno = EINVAL;
    return false;
  }
  if (size == memory->size) return true;
  // Grown, the file comes first so the view never reaches past its end;
  // shrunk, the view does.
  if (size > memory->size && !SetFileSize(memory->fd, size)) return false;
  void* view = mremap(memory->data, memory->size, size, MREMAP_MAYMOVE);
  if (view == MAP_FAILED) {
    const int error = errno;
    if (size > memory->size) SetFileSize(memory->fd, memory->size);
    errno = error;
    return false;
  }
  if (size < memory->size) SetFileSize(memory->fd, size);
  memory->data = static_cast<uint8_t*>(view);
  memory->size = size;
  return true;
}

void FreeSharedMemory(SharedMemory* memory) {
  if (memory->data != nullptr) munmap(memory->data, memory->size);
  if (memory->fd >= 0) close(memory->fd);
  *memory = SharedMemory();
}

}  // namespace Platform
