#include "core/base/mapped_file.h"

#include <cerrno>

#include "core/base/logger.h"
#include "platform/mapped_memory.h"

namespace {

void UnmapLogged(uint8_t* view, uint64_t length) {
  if (view != nullptr && !Platform::UnmapFileView(view, length)) {
    LogError("UnmapViewOfFile failed error=%d", errno);
  }
}

void CloseLogged(int fd) {
  if (fd >= 0 && !Platform::CloseFile(fd)) LogError("CloseHandle fd=%d failed error=%d", fd, errno);
}

// Maps all size bytes of the open file into out. An empty file has nothing
// to map; the file then stays open in out for Close.
bool MapWholeFile(int fd, uint64_t size, bool writable, MappedFile& out) {
  if (size == 0) {
    LogError("CreateFileMapping failed error=%d", EINVAL);
    return false;
  }
  void* view = Platform::MapFileView(fd, 0, size, writable);
  if (view == nullptr) {
    LogError("MapViewOfFile failed error=%d", errno);
    return false;
  }
  out.view = static_cast<uint8_t*>(view);
  out.size = size;
  return true;
}

}  // namespace

bool MappedFile::Open(const std::string& path, bool read_only, MappedFile& out) {
  out.file = -1;
  out.view = nullptr;
  int fd = Platform::OpenFileForMapping(path.c_str(), !read_only);
  if (fd < 0) {
    LogError("failed to open file='%s' error=%d", path.c_str(), errno);
    return false;
  }
  out.file = fd;
  uint64_t size = 0;
  if (!Platform::GetFileSize(fd, &size)) {
    LogError("failed to get file='%s' size error=%d", path.c_str(), errno);
    CloseLogged(fd);
    out.file = -1;
    return false;
  }
  return MapWholeFile(fd, size, !read_only, out);
}

void MappedFile::Close(MappedFile& file) {
  UnmapLogged(file.view, file.size);
  CloseLogged(file.file);
  file.view = nullptr;
  file.file = -1;
  file.size = 0;
}

bool CreateMappedFile(const std::string& path, uint64_t size, MappedFile& out) {
  out.file = -1;
  out.view = nullptr;
  int fd = Platform::CreateFileForMapping(path.c_str());
  if (fd < 0) return false;
  out.file = fd;
  if (!Platform::ReserveFileSpace(fd, size)) return false;
  return MapWholeFile(fd, size, true, out);
}

MappedRegion::~MappedRegion() { UnmapLogged(view_, view_length_); }

std::unique_ptr<MappedRegion> MapFileRegion(const std::string& path, MapLength length,
                                            MapOffset offset, uint64_t granularity) {
  int fd = Platform::OpenFileForMapping(path.c_str(), false);
  if (fd < 0) {
    LogError("failed to open file='%s' error=%d", path.c_str(), errno);
    return nullptr;
  }
  if (granularity == 0) granularity = Platform::AllocationGranularity();
  uint64_t file_size = 0;
  if (!Platform::GetFileSize(fd, &file_size)) {
    LogError("failed to get file='%s' size error=%d", path.c_str(), errno);
    CloseLogged(fd);
    return nullptr;
  }
  // A view past the end of the file maps without complaint here, and the
  // first read beyond the last page then kills the process with SIGBUS:
  // ranges come from viewers' Range headers, so they are checked against
  // the file's size first.
  uint64_t wanted = length.value;
  if (offset.value < file_size && wanted == 0) wanted = file_size - offset.value;
  if (file_size == 0 || offset.value >= file_size || wanted > file_size - offset.value) {
    LogError("CreateFileMapping failed error=%d", EINVAL);
    CloseLogged(fd);
    return nullptr;
  }
  std::unique_ptr<MappedRegion> region(new MappedRegion());
  region->offset_in_view_ = offset.value % granularity;
  uint64_t view_start = offset.value - region->offset_in_view_;
  uint64_t view_length = wanted + region->offset_in_view_;
  void* view = Platform::MapFileView(fd, view_start, view_length, false);
  int map_error = errno;
  // The mapping keeps the file's pages; the descriptor is not needed any
  // more, and a region held per served range must not hold one.
  CloseLogged(fd);
  if (view == nullptr) {
    LogError("MapViewOfFile failed error=%d", map_error);
    return nullptr;
  }
  region->view_ = static_cast<uint8_t*>(view);
  region->view_length_ = view_length;
  return region;
}
