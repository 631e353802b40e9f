#include "core/base/directory_walker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Paths relative to root, in walk order; stops after limit steps so a walk
// that never ends fails instead of hanging.
std::vector<std::string> Walk(const std::string& root, size_t limit = 1000) {
  std::vector<std::string> seen;
  std::error_code error;
  DirectoryWalker walker(root, error);
  while (!walker.Finished() && seen.size() < limit) {
    seen.push_back(walker.Current().path().lexically_relative(root).string());
    EXPECT_EQ(walker.CurrentEntry()->path(), walker.Current().path());
    walker.Increment();
  }
  EXPECT_TRUE(walker.Finished()) << "walk did not end";
  return seen;
}

size_t IndexOf(const std::vector<std::string>& items, const std::string& item) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == item) return i;
  }
  return items.size();
}

}  // namespace

TEST(DirectoryWalker, PreOrderDirectoryBeforeItsContents) {
  test::TempDir dir;
  fs::create_directories(dir.File("a/deep"));
  test::WriteFile(dir.File("a/b.txt"), "b");
  test::WriteFile(dir.File("a/deep/d.txt"), "d");
  test::WriteFile(dir.File("c.txt"), "c");
  std::vector<std::string> seen = Walk(dir.path());
  ASSERT_EQ(seen.size(), 5u);
  // Each directory comes before everything under it, and its contents come
  // together right after it, whichever order siblings are listed in.
  size_t a = IndexOf(seen, "a");
  size_t deep = IndexOf(seen, "a/deep");
  ASSERT_LT(a, seen.size());
  ASSERT_LT(deep, seen.size());
  EXPECT_EQ(IndexOf(seen, "a/deep/d.txt"), deep + 1);
  std::set<std::string> after_a(seen.begin() + static_cast<long>(a) + 1, seen.begin() + static_cast<long>(a) + 4);
  EXPECT_EQ(after_a, (std::set<std::string>{"a/b.txt", "a/deep", "a/deep/d.txt"}));
}

TEST(DirectoryWalker, SingleChildComesRightAfterItsDirectory) {
  test::TempDir dir;
  fs::create_directories(dir.File("a"));
  test::WriteFile(dir.File("a/b.txt"), "b");
  test::WriteFile(dir.File("c.txt"), "c");
  std::vector<std::string> seen = Walk(dir.path());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(IndexOf(seen, "a/b.txt"), IndexOf(seen, "a") + 1);
}

TEST(DirectoryWalker, EmptyMissingAndFinishedWalks) {
  test::TempDir dir;
  EXPECT_TRUE(Walk(dir.path()).empty());
  std::error_code error;
  DirectoryWalker missing(dir.File("nope"), error);
  EXPECT_TRUE(missing.Finished());
  EXPECT_TRUE(static_cast<bool>(error));
  EXPECT_EQ(missing.CurrentEntry(), nullptr);
  EXPECT_EQ(missing.Current().path(), fs::path());
  missing.Increment(error);
  EXPECT_TRUE(missing.Finished());
  DirectoryWalker finished;
  EXPECT_TRUE(finished.Finished());
}

TEST(DirectoryWalker, LinkLoopsEndAndLinkedDirectoriesAreWalked) {
  test::TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("other"));
  test::WriteFile(dir.File("a/b.txt"), "b");
  test::WriteFile(dir.File("other/o.txt"), "o");
  fs::create_directory_symlink("..", dir.File("a/loop"));
  fs::create_directory_symlink(dir.File("a"), dir.File("a/self"));
  fs::create_directory_symlink(dir.File("other"), dir.File("a/to_other"));
  std::vector<std::string> seen = Walk(dir.path());
  std::map<std::string, int> counts;
  for (const auto& path : seen) ++counts[path];
  for (const auto& [path, count] : counts) EXPECT_EQ(count, 1) << path;
  // The loops are listed but not entered; a link to a directory that is not
  // an ancestor is followed.
  EXPECT_EQ(counts.count("a/loop"), 1u);
  EXPECT_EQ(counts.count("a/self"), 1u);
  EXPECT_EQ(counts.count("a/loop/a"), 0u);
  EXPECT_EQ(counts.count("a/to_other/o.txt"), 1u);
  EXPECT_EQ(seen.size(), 8u);  // a, a/b.txt, a/loop, a/self, a/to_other, its o.txt, other, other/o.txt
}
