// Leftovers of replacements that a kill interrupted: only the temporary
// files of the replaced file whose writer is gone (or this process, before
// its first write) are removed; anything else in the directory stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/base/file_utils.h"
#include "support/test_support.h"

namespace {

// The id of a process that has ended and was reaped.
pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(StaleTemporaryFiles, OnlyTheFilesOwnLeftoversOfGoneWritersAreRemoved) {
  test::TempDir dir;
  const std::string target = dir.File("rules.conf");
  const std::string dead = std::to_string(DeadPid());
  const std::string own = std::to_string(getpid());
  const std::string live = std::to_string(getppid());
  test::WriteFile(target, "current");
  const std::set<std::string> removed = {"rules.conf.tmp-" + dead + "-0", "rules.conf.tmp-" + dead + "-17",
                                         "rules.conf.tmp-" + own + "-3"};
  const std::set<std::string> kept = {
      "rules.conf",
      "rules.conf.tmp-" + live + "-0",    // a writer that still runs
      "rules.conf.tmp-" + dead,           // not the helper's pattern
      "rules.conf.tmp-" + dead + "-x",
      "rules.conf.tmp--" + dead,
      "rules.conf.tmp-0-1",
      "rules.conf.tmp-99999999999-1",     // no such id
      "rules.conf.bak",
      "sessions.db.tmp-" + dead + "-0",   // another file's
      "xrules.conf.tmp-" + dead + "-0",
  };
  for (const std::string& name : removed) test::WriteFile(dir.File(name), "partial");
  for (const std::string& name : kept) {
    if (name != "rules.conf") test::WriteFile(dir.File(name), "other");
  }
  // A directory of that name is not a leftover of a file write.
  const std::string folder = "rules.conf.tmp-" + dead + "-5";
  std::filesystem::create_directory(dir.File(folder));

  EXPECT_EQ(Utils::RemoveStaleTemporaryFiles(target), 3);
  std::set<std::string> expected = kept;
  expected.insert(folder);
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(test::ReadFile(target), "current");
  // Nothing left to do; a missing directory is no error.
  EXPECT_EQ(Utils::RemoveStaleTemporaryFiles(target), 0);
  EXPECT_EQ(Utils::RemoveStaleTemporaryFiles(dir.File("missing/rules.conf")), 0);
}

}  // namespace
