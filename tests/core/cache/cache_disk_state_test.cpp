// What the cache directory last answered: errno classes, one log line per
// change, and a return to writable only after a quiet spell.
#include "core/cache/cache_disk_state.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

TEST(CacheDiskStateTest, ErrorsClassifyAsTheDirectoryStates) {
  const struct {
    int error;
    CacheDiskState::State state;
    const char* name;
  } cases[] = {
      {ENOSPC, CacheDiskState::kFull, "full"},        {EDQUOT, CacheDiskState::kFull, "full"},
      {EFBIG, CacheDiskState::kFull, "full"},         {EROFS, CacheDiskState::kReadOnly, "read-only"},
      {EACCES, CacheDiskState::kReadOnly, "read-only"}, {ENOENT, CacheDiskState::kGone, "gone"},
      {ENOTDIR, CacheDiskState::kGone, "gone"},       {EIO, CacheDiskState::kFailing, "failing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(CacheDiskState::Classify(c.error), c.state);
    EXPECT_STREQ(CacheDiskState::Name(c.state), c.name);
  }
  EXPECT_STREQ(CacheDiskState::Name(CacheDiskState::kWritable), "writable");
}

TEST(CacheDiskStateTest, EachChangeIsLoggedOnceWithPathAndReason) {
  test::MainLog log;
  CacheDiskState state;
  EXPECT_FALSE(state.NoteSuccess("/c", 0));  // writable already: nothing to say
  EXPECT_TRUE(state.NoteFailure("/c/hls/a.ts", ENOSPC, 1000));
  EXPECT_FALSE(state.NoteFailure("/c/hls/b.ts", ENOSPC, 1100));
  EXPECT_FALSE(state.NoteFailure("/c/dash/c.m4s", EDQUOT, 1200));  // full all the same
  EXPECT_EQ(state.Get(), CacheDiskState::kFull);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "disk cache is full:"), 1u) << log.Text();
  EXPECT_NE(log.Text().find("disk cache is full: path='/c/hls/a.ts' reason='No space left on device' (errno=28)"),
            std::string::npos)
      << log.Text();

  // A file that fits between refusals does not make it writable yet.
  EXPECT_FALSE(state.NoteSuccess("/c", 1200 + CacheDiskState::kRecoveryMs - 1));
  EXPECT_EQ(state.Get(), CacheDiskState::kFull);
  EXPECT_TRUE(state.NoteSuccess("/c", 1200 + CacheDiskState::kRecoveryMs));
  EXPECT_EQ(state.Get(), CacheDiskState::kWritable);
  EXPECT_NE(log.Text().find("disk cache is writable again: path='/c' (it was full)"), std::string::npos)
      << log.Text();

  // Another kind of refusal is a change of its own.
  EXPECT_TRUE(state.NoteFailure("/c/hls", EROFS, 50000));
  EXPECT_TRUE(state.NoteFailure("/c/hls", ENOENT, 50001));
  EXPECT_EQ(state.Get(), CacheDiskState::kGone);
  EXPECT_NE(log.Text().find("disk cache is read-only: path='/c/hls'"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("disk cache is gone: path='/c/hls'"), std::string::npos) << log.Text();
}

}  // namespace
