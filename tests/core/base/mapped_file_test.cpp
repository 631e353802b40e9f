#include "core/base/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  std::string Log() { return log_.Text(); }

  // A file whose byte i is a function of i, so misplaced views show.
  std::string Patterned(const std::string& name, size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    test::WriteFile(dir_.File(name), content);
    return dir_.File(name);
  }

  test::MainLog log_;
  test::TempDir dir_;
};

std::string Pread(const std::string& path, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  close(fd);
  return out;
}

}  // namespace

TEST_F(MappedFileTest, RegionIsWidenedToTheGranularity) {
  std::string path = Patterned("data.bin", 100000);
  struct Case {
    uint64_t granularity;
    uint64_t view_start;
    uint64_t offset_in_view;
  } cases[] = {{65536, 65536, 4464}, {4096, 69632, 368}, {0, 69632, 368}};
  for (const auto& c : cases) {
    auto region = MapFileRegion(path, MapLength(1000), MapOffset(70000), c.granularity);
    ASSERT_NE(region, nullptr) << c.granularity;
    EXPECT_EQ(region->OffsetInView(), c.offset_in_view);
    EXPECT_EQ(region->ViewLength(), 1000 + c.offset_in_view);
    EXPECT_EQ(region->Size(), 1000u);
    EXPECT_EQ(region->Data(), region->View() + c.offset_in_view);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(region->Data()), 1000), Pread(path, 70000, 1000));
    EXPECT_EQ(region->View()[0], static_cast<uint8_t>(Pread(path, c.view_start, 1)[0]));
  }
  // Length 0 reaches the end of the file, and Size says how far.
  auto rest = MapFileRegion(path, MapLength(0), MapOffset(99000));
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->Size(), 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest->Data()), 1000), Pread(path, 99000, 1000));
  // The last byte exactly.
  auto last = MapFileRegion(path, MapLength(1), MapOffset(99999));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Data()[0], static_cast<uint8_t>(Pread(path, 99999, 1)[0]));
}

TEST_F(MappedFileTest, RegionFailuresAreLoggedAndNull) {
  std::string missing = dir_.File("missing.bin");
  EXPECT_EQ(MapFileRegion(missing, MapLength(10), MapOffset(0)), nullptr);
  EXPECT_NE(Log().find("E: failed to open file='" + missing + "' error=2"), std::string::npos) << Log();

  test::WriteFile(dir_.File("empty.bin"), "");
  EXPECT_EQ(MapFileRegion(dir_.File("empty.bin"), MapLength(10), MapOffset(0)), nullptr);
  EXPECT_EQ(MapFileRegion(dir_.File("empty.bin"), MapLength(0), MapOffset(0)), nullptr);
  EXPECT_NE(Log().find("E: CreateFileMapping failed error="), std::string::npos);

  // Ranges that leave the file would fault on first read: they are refused.
  std::string path = Patterned("small.bin", 5000);
  const std::pair<uint64_t, uint64_t> outside[] = {
      {1, 5000}, {5001, 0}, {100, 4901}, {0, 5000}, {UINT64_MAX, 1}, {2, UINT64_MAX}, {1, UINT64_MAX - 1}};
  for (const auto& [length, offset] : outside) {
    EXPECT_EQ(MapFileRegion(path, MapLength(length), MapOffset(offset)), nullptr) << length << "@" << offset;
  }
  EXPECT_NE(MapFileRegion(path, MapLength(5000), MapOffset(0)), nullptr);
  EXPECT_NE(MapFileRegion(path, MapLength(100), MapOffset(4900)), nullptr);
}

TEST_F(MappedFileTest, OpenAndCloseWholeFiles) {
  MappedFile file;
  EXPECT_FALSE(MappedFile::Open(dir_.File("missing.bin"), true, file));
  EXPECT_EQ(file.file, -1);
  EXPECT_FALSE(file.IsMapped());

  test::WriteFile(dir_.File("empty.bin"), "");
  EXPECT_FALSE(MappedFile::OpenReadOnly(dir_.File("empty.bin"), file));
  EXPECT_NE(Log().find("E: CreateFileMapping failed error=22"), std::string::npos);
  EXPECT_GE(file.file, 0);  // kept for the holder to close
  EXPECT_FALSE(file.IsMapped());
  MappedFile::Close(file);
  EXPECT_EQ(file.file, -1);
  MappedFile::Close(file);  // nothing left to release

  std::string path = Patterned("rw.bin", 10000);
  ASSERT_TRUE(MappedFile::Open(path, false, file));
  EXPECT_EQ(file.size, 10000u);
  EXPECT_EQ(std::memcmp(file.view, Pread(path, 0, 10000).data(), 10000), 0);
  std::memcpy(file.view + 5000, "written", 7);
  MappedFile::Close(file);
  EXPECT_EQ(Pread(path, 5000, 7), "written");
  EXPECT_EQ(Log().find("UnmapViewOfFile failed"), std::string::npos);
  EXPECT_EQ(Log().find("CloseHandle"), std::string::npos);
}

TEST_F(MappedFileTest, CreateReplacesContentAndHandlesFilesPastTwoGiB) {
  std::string path = Patterned("old.bin", 9000);
  MappedFile file;
  ASSERT_TRUE(CreateMappedFile(path, 4096, file));
  EXPECT_EQ(file.size, 4096u);
  EXPECT_EQ(file.view[0], 0);  // old content gone
  MappedFile::Close(file);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);

  // The blocks are allocated at creation: stat shows them all.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 4096u);

  const uint64_t three_gib = 3ULL << 30;
  // Allocated, not sparse: on a small or memory-backed temporary directory
  // the file would take what the machine needs.
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_.path().c_str(), &fs), 0);
  if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 4 * three_gib) {
    GTEST_SKIP() << "less than 12 GiB free under " << dir_.path();
  }
  std::string big = dir_.File("big.bin");
  ASSERT_TRUE(CreateMappedFile(big, three_gib, file));
  EXPECT_EQ(file.size, three_gib);
  std::memcpy(file.view + (5ULL << 29), "mid", 3);  // 2.5 GiB
  std::memcpy(file.view + three_gib - 3, "end", 3);
  MappedFile::Close(file);
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), three_gib);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, three_gib);
  EXPECT_EQ(Pread(big, 5ULL << 29, 3), "mid");
  EXPECT_EQ(Pread(big, three_gib - 3, 3), "end");
  auto region = MapFileRegion(big, MapLength(3), MapOffset(three_gib - 3));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(region->Data()), 3), "end");
}
