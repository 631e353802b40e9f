#include "platform/mapped_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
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
