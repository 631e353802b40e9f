#include "core/base/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

using FileUtilsTest = MainLogTest;

TEST_F(FileUtilsTest, ReadTextFileNormalisesLineEnds) {
  struct Case {
    std::string content, text;
  } cases[] = {
      {"a\r\nb", "a\nb\n"}, {"", ""}, {"a\n", "a\n"}, {"a\r", "a\r\n"}, {"a\rb\r\n\r\n", "a\rb\n\n"},
  };
  for (const Case& c : cases) {
    test::WriteFile(dir_.File("t.txt"), c.content);
    std::string text = "old";
    ASSERT_TRUE(Utils::ReadTextFile(dir_.File("t.txt"), &text));
    EXPECT_EQ(text, c.text);
  }
  std::string text = "old";
  EXPECT_FALSE(Utils::ReadTextFile(dir_.File("missing"), &text));
  EXPECT_EQ(text, "old");
  EXPECT_FALSE(Utils::ReadTextFile(dir_.File("t.txt"), nullptr));
}

TEST_F(FileUtilsTest, WriteFileReplacesWhole) {
  const std::string path = dir_.File("w.bin");
  ASSERT_TRUE(Utils::WriteFile(path, std::string("first, longer content")));
  ASSERT_TRUE(Utils::WriteFile(path, "ab\0c", 4));
  EXPECT_EQ(test::ReadFile(path), std::string("ab\0c", 4));
  const std::string missing = dir_.File("no/such/dir/x");
  EXPECT_FALSE(Utils::WriteFile(missing, std::string("x")));
  EXPECT_NE(Log().find("E: failed to open '" + missing + "'\n"), std::string::npos);
}

TEST_F(FileUtilsTest, ShortWriteIsReportedAndKeepsOldFile) {
  const std::string path = dir_.File("w.bin");
  ASSERT_TRUE(Utils::WriteFile(path, std::string("old")));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    uint64_t offset = 0;
    const bool wrote = Utils::WriteFile(path, std::string(5000, 'x'));
    const bool appended = Utils::AppendFile(dir_.File("a.bin"), std::string(5000, 'y').data(), 5000, offset);
    _exit((wrote ? 1 : 0) | (appended ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "neither write may report success";
  EXPECT_EQ(test::ReadFile(path), "old");
  EXPECT_NE(Log().find("E: failed to write data to file='" + path + "' size=5000\n"), std::string::npos);
  EXPECT_NE(Log().find("E: failed to append data to file='" + dir_.File("a.bin") + "' size=5000\n"),
            std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(FileUtilsTest, AppendReportsOffsets) {
  const std::string path = dir_.File("a.bin");
  uint64_t offset = 99;
  ASSERT_TRUE(Utils::AppendFile(path, "hello", 5, offset));
  EXPECT_EQ(offset, 0u);
  ASSERT_TRUE(Utils::AppendFile(path, "abc", 3, offset));
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(test::ReadFile(path), "helloabc");
  EXPECT_FALSE(Utils::AppendFile(dir_.File("no/x"), "a", 1, offset));
  EXPECT_NE(Log().find("E: failed to open '" + dir_.File("no/x") + "'\n"), std::string::npos);
}

TEST_F(FileUtilsTest, RemoveMoveAndDescriptors) {
  const std::string a = dir_.File("a"), b = dir_.File("b");
  test::WriteFile(a, "A");
  test::WriteFile(b, "B");
  EXPECT_TRUE(Utils::MoveFileTo(a, b));
  EXPECT_EQ(test::ReadFile(b), "A");
  EXPECT_FALSE(test::FileExists(a));
  EXPECT_FALSE(Utils::MoveFileTo(a, b));
  EXPECT_TRUE(Utils::RemoveFile(b));
  EXPECT_FALSE(Utils::RemoveFile(b));

  test::WriteFile(a, "12345");
  const int fd = open(a.c_str(), O_RDONLY);
  ASSERT_GT(fd, 0);
  uint64_t size = 0;
  int64_t mtime = 0;
  ASSERT_TRUE(Utils::GetFileStat(fd, size, mtime));
  EXPECT_EQ(size, 5u);
  EXPECT_GT(mtime, 1600000000);
  EXPECT_TRUE(Utils::CloseFile(fd));
  const std::string before = Log();
  EXPECT_FALSE(Utils::GetFileStat(0, size, mtime));
  EXPECT_FALSE(Utils::GetFileStat(-1, size, mtime));
  EXPECT_EQ(Log(), before) << "descriptors 0 and below are refused silently";
  EXPECT_FALSE(Utils::GetFileStat(fd, size, mtime));
  EXPECT_NE(Log().find("E: fstat failed fd=" + std::to_string(fd) + " errno=9\n"), std::string::npos);
  EXPECT_FALSE(Utils::CloseFile(fd));
  EXPECT_NE(Log().find("E: failed to close file fd=" + std::to_string(fd) + " (errno=9)\n"), std::string::npos);
}

TEST_F(FileUtilsTest, TempDirUnderCachePath) {
  Config& config = GetConfig();
  std::istringstream in("cache_path = " + dir_.File("cache") + "\n");
  ASSERT_EQ(LoadConfigFile(in, config), 0);
  const std::string tmp = dir_.File("cache/tmp");
  EXPECT_EQ(Utils::GenTempDir(), tmp);
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
  const std::string before = Log();
  EXPECT_EQ(Utils::GenTempDir(), tmp);
  EXPECT_EQ(Log(), before);

  // A cache path below a plain file cannot be created.
  test::WriteFile(dir_.File("file"), "x");
  std::istringstream blocked("cache_path = " + dir_.File("file/cache") + "\n");
  ASSERT_EQ(LoadConfigFile(blocked, config), 0);
  EXPECT_EQ(Utils::GenTempDir(), "");
  EXPECT_NE(Log().find("E: failed to create directory='" + dir_.File("file/cache/tmp") + "' error=20 message()='"),
            std::string::npos)
      << Log();
}

}  // namespace
