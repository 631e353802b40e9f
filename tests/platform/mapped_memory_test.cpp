#include "platform/mapped_memory.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

TEST(MappedMemory, SparseSizesAndViewsPastTwoGiB) {
  test::TempDir dir;
  std::string path = dir.File("f.bin");
  int fd = Platform::CreateFileForMapping(path.c_str());
  ASSERT_GE(fd, 0);
  const uint64_t size = 5ULL << 30;
  ASSERT_TRUE(Platform::SetFileSize(fd, size));
  uint64_t read_size = 0;
  ASSERT_TRUE(Platform::GetFileSize(fd, &read_size));
  EXPECT_EQ(read_size, size);
  uint64_t g = Platform::AllocationGranularity();
  EXPECT_GE(g, 4096u);
  // A view at a file offset beyond 32 bits.
  void* view = Platform::MapFileView(fd, (4ULL << 30) + g, g, true);
  ASSERT_NE(view, nullptr) << std::strerror(errno);
  std::memcpy(view, "x", 1);
  EXPECT_TRUE(Platform::UnmapFileView(view, g));
  errno = 0;
  EXPECT_EQ(Platform::MapFileView(fd, 0, 0, false), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Platform::MapFileView(fd, 1, g, false), nullptr);  // not on the granularity
  EXPECT_TRUE(Platform::CloseFile(fd));
  EXPECT_EQ(Platform::OpenFileForMapping(dir.File("missing").c_str(), false), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What a socket took with sendfile stays as it was sent after the memory is
// freed and new memory is written: the reason shared memory that was sent
// is never recycled, and freeing it is safe.
TEST(MappedMemory, SharedMemoryGrowsInPlaceAndOutlivesNothingASocketHolds) {
  const uint64_t size = 300 * 1024;
  Platform::SharedMemory memory;
  ASSERT_TRUE(Platform::CreateSharedMemory(size, &memory)) << std::strerror(errno);
  ASSERT_NE(memory.data, nullptr);
  ASSERT_GE(memory.fd, 0);
  EXPECT_EQ(memory.size, size);
  EXPECT_EQ(std::count(memory.data, memory.data + size, 0), static_cast<long>(size));
  std::memset(memory.data, 'a', size);
  ASSERT_TRUE(Platform::ResizeSharedMemory(&memory, 2 * size));
  EXPECT_EQ(std::count(memory.data, memory.data + size, 'a'), static_cast<long>(size));
  EXPECT_EQ(std::count(memory.data + size, memory.data + 2 * size, 0), static_cast<long>(size));
  ASSERT_TRUE(Platform::ResizeSharedMemory(&memory, size));
  EXPECT_EQ(memory.size, size);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int buffer = 4 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  off_t offset = 0;
  uint64_t sent = 0;
  for (int i = 0; i < 100 && sent < size; ++i) {
    const ssize_t n = sendfile(pair[0], memory.fd, &offset, size - sent);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<uint64_t>(n);
  }
  ASSERT_EQ(sent, size);
  Platform::FreeSharedMemory(&memory);
  EXPECT_EQ(memory.data, nullptr);
  EXPECT_EQ(memory.fd, -1);
  Platform::SharedMemory next;
  ASSERT_TRUE(Platform::CreateSharedMemory(size, &next));
  std::memset(next.data, 'b', size);

  std::string received;
  char chunk[65536];
  while (received.size() < size) {
    const ssize_t n = read(pair[1], chunk, sizeof(chunk));
    ASSERT_GT(n, 0);
    received.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, std::string(size, 'a'));
  Platform::FreeSharedMemory(&next);
  close(pair[0]);
  close(pair[1]);

  errno = 0;
  EXPECT_FALSE(Platform::CreateSharedMemory(0, &next));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Platform::ResizeSharedMemory(&next, size));
}

namespace {

// Where a descriptor's file lives, as /proc names it.
std::string FdTarget(int fd) {
  char target[512] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Copies land in the given directory without a name there, and in shared
// memory wherever that directory cannot take them; the bytes are the same.
TEST(MappedMemory, FileCopiesLiveUnnamedInTheirDirectoryOrInSharedMemory) {
  test::TempDir dir;
  std::string bytes(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const struct {
    std::string directory;
    bool in_directory;
  } cases[] = {
      {dir.path(), true},
      {dir.File("missing"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    const int fd = Platform::CreateFileCopy(c.directory.c_str(), data, bytes.size());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string target = FdTarget(fd);
    if (c.in_directory) {
      EXPECT_EQ(target.rfind(std::filesystem::canonical(dir.path()).string(), 0), 0u) << target;
    } else {
      EXPECT_EQ(target.rfind("/memfd:", 0), 0u) << target;
    }
    std::string back(bytes.size() + 1, '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
    back.resize(bytes.size());
    EXPECT_TRUE(back == bytes);
    EXPECT_TRUE(Platform::CloseFile(fd));
  }
  // Nothing was left behind in the directory, before or after the close.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(Platform::CreateFileCopy(dir.path().c_str(), data, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Platform::CreateFileCopy(nullptr, nullptr, 10), -1);
}

// A filesystem without room: a reservation is refused as an error before
// anything is mapped (a sparse file would have faulted at its first write
// through a view), and a send copy that cannot be written there goes to
// shared memory whole.
TEST(MappedMemory, FullFilesystemRefusesReservationsAndSendsCopiesFromSharedMemory) {
  test::TempDir dir;
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};

  const int fits = Platform::CreateFileForMapping(dir.File("fits").c_str());
  ASSERT_GE(fits, 0);
  ASSERT_TRUE(Platform::ReserveFileSpace(fits, 16 * 1024)) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(fstat(fits, &st), 0);
  EXPECT_EQ(st.st_size, 16 * 1024);
  EXPECT_GE(st.st_blocks * 512, 16 * 1024);
  const int too_big = Platform::CreateFileForMapping(dir.File("too_big").c_str());
  ASSERT_GE(too_big, 0);
  errno = 0;
  EXPECT_FALSE(Platform::ReserveFileSpace(too_big, 1 << 20));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(Platform::ReserveFileSpace(too_big, 0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(Platform::CloseFile(fits));
  EXPECT_TRUE(Platform::CloseFile(too_big));

  std::string bytes(300 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  const int copy = Platform::CreateFileCopy(dir.path().c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size());
  ASSERT_GE(copy, 0) << std::strerror(errno);
  EXPECT_EQ(FdTarget(copy).rfind("/memfd:", 0), 0u) << FdTarget(copy);
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(pread(copy, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(back == bytes);
  EXPECT_TRUE(Platform::CloseFile(copy));
}
