#pragma once
// The mmap layer under the server's mapped files and regions: 64-bit sizes
// and offsets throughout. Every call that fails returns -1, false or null and
// leaves the reason in errno.
#include <cstdint>

namespace Platform {

// The granularity a mapping's file offset must be a multiple of (the page
// size here).
uint64_t AllocationGranularity();

// Opens an existing file for reading, or for reading and writing.
int OpenFileForMapping(const char* path, bool writable);
// Creates the file, or truncates an existing one to 0, for reading and
// writing (mode 0644 before the umask).
int CreateFileForMapping(const char* path);
bool GetFileSize(int fd, uint64_t* size);
// Sets the file's length (sparse when it grows).
bool SetFileSize(int fd, uint64_t size);
// Sets the file's length with every block of it allocated now. A sparse file
// written through a view gets its blocks on the first write of each page, and
// a filesystem that has none left then kills the writer with SIGBUS; here the
// refusal is an error (ENOSPC, EDQUOT, EFBIG) while nothing is mapped yet.
bool ReserveFileSpace(int fd, uint64_t size);
// A shared view of length bytes at offset (a multiple of the granularity).
// Null on failure, never MAP_FAILED.
void* MapFileView(int fd, uint64_t offset, uint64_t length, bool writable);
bool UnmapFileView(void* view, uint64_t length);
bool CloseFile(int fd);

// Memory in an unnamed file of its own (memfd): the process writes it through
// the view, and sendfile can hand its pages to a socket without copying them.
// The pages a socket took stay valid after the memory is freed, which is why
// such memory is never reused for other bytes: freed pages go back to the
// system, not to a pool.
struct SharedMemory {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int fd = -1;
};
// size zero-filled bytes, their pages in place; false (memory untouched) on
// failure.
bool CreateSharedMemory(uint64_t size, SharedMemory* memory);
// An unnamed file holding a copy of size bytes, written with write() rather
// than through a view, for sendfile only: its descriptor, -1 on failure
// (nothing left behind). The file is made in directory (O_TMPFILE: it never
// shows there and goes with its last descriptor), where an ordinary
// filesystem's page cache keeps it in large pages that sendfile takes in
// batches; with directory null or empty, or where that directory cannot
// hold such a file (missing, full, a filesystem without them), in a memfd.
// Never written through a view: a directory that runs out of room refuses
// the copy with an error and cannot fault the process.
int CreateFileCopy(const char* directory, const uint8_t* data, uint64_t size);
// The bytes kept stay; the view may move.
bool ResizeSharedMemory(SharedMemory* memory, uint64_t size);
void FreeSharedMemory(SharedMemory* memory);

}  // namespace Platform
