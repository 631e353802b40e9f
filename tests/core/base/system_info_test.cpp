#include "core/base/system_info.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(SystemInfo, ErrorTextsAreOwnStrings) {
  EXPECT_EQ(Utils::GetSystemErrorText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(Utils::GetSystemErrorText(EAI_NONAME), gai_strerror(EAI_NONAME));
  EXPECT_FALSE(Utils::GetSystemErrorText(999999).empty());
  // Each caller owns its text: concurrent callers never see each other's.
  std::string first, second;
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) first = Utils::GetSystemErrorText(ENOENT);
  });
  std::thread b([&] {
    for (int i = 0; i < 2000; ++i) second = Utils::GetSystemErrorText(EACCES);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, "No such file or directory");
  EXPECT_EQ(second, "Permission denied");
}

}  // namespace
