// Fixtures encoded by ffmpeg are shared by every test case that asks for
// the same command: each case is a process of its own, and encoding the
// same source again in each was most of a suite's CPU time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<std::string> SharedFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() != ".lock") files.push_back(entry.path().string());
  }
  return files;
}

TEST(FfmpegFixture, MadeOnceAndCopiedToEachCaller) {
  test::TempDir dir;
  const std::string fixtures = dir.File("fixtures");
  const std::vector<std::string> args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:r=25",
                                         "-frames:v", "3", "-c:v", "mpeg4"};
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureIn(fixtures, args, "mkv", dir.File("a.mkv"), &error)) << error;
  const std::string original = test::ReadFile(dir.File("a.mkv"));
  ASSERT_GT(original.size(), 100u);
  ASSERT_EQ(SharedFiles(fixtures).size(), 1u);
  const std::string shared = SharedFiles(fixtures)[0];
  struct stat first {};
  ASSERT_EQ(::stat(shared.c_str(), &first), 0);

  // A caller's copy is its own: changing it leaves the next caller's alone.
  test::WriteFile(dir.File("a.mkv"), "changed");
  ASSERT_TRUE(test::FfmpegFixtureIn(fixtures, args, "mkv", dir.File("b.mkv"), &error)) << error;
  EXPECT_EQ(test::ReadFile(dir.File("b.mkv")), original);
  struct stat second {};
  ASSERT_EQ(::stat(shared.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // Another command or container is another file.
  std::vector<std::string> other = args;
  other[7] = "4";
  ASSERT_TRUE(test::FfmpegFixtureIn(fixtures, other, "mkv", dir.File("c.mkv"), &error)) << error;
  ASSERT_TRUE(test::FfmpegFixtureIn(fixtures, args, "nut", dir.File("d.nut"), &error)) << error;
  EXPECT_EQ(SharedFiles(fixtures).size(), 3u);
  EXPECT_NE(test::ReadFile(dir.File("c.mkv")), original);
}

TEST(FfmpegFixture, FailureIsReportedAndLeavesNothingBehind) {
  test::TempDir dir;
  const std::string fixtures = dir.File("fixtures");
  std::string error;
  EXPECT_FALSE(test::FfmpegFixtureIn(fixtures, {"-v", "error", "-f", "lavfi", "-i", "no_such_source"}, "mkv",
                                     dir.File("a.mkv"), &error));
  EXPECT_NE(error.find("ffmpeg exit"), std::string::npos) << error;
  EXPECT_NE(error.find("no_such_source"), std::string::npos) << error;
  EXPECT_FALSE(test::FileExists(dir.File("a.mkv")));
  EXPECT_TRUE(SharedFiles(fixtures).empty());
}

}  // namespace
