#include "panel/management_log_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "support/test_support.h"

namespace {

// A management entry writes itself when its last holder lets it go, and
// only once it has both a status and a client address.
TEST(ManagementLogEntryTest, WrittenOnDestructionWhenAnswered) {
  test::TempDir dir;
  std::string option = "--log-dir=" + dir.path();
  char prog[] = "tarvex";
  char* argv[] = {prog, option.data()};
  ASSERT_TRUE(ParseCommandLine(2, argv));
  ASSERT_EQ(OpenMainLogFile(), 0);
  std::istringstream settings("management_log_access = text\n");
  ASSERT_EQ(LoadConfigFile(settings), 0);
  OpenAuxiliaryLogFiles();

  const std::string request = "GET /manage/server_status HTTP/1.1";
  {
    ManagementLogEntry answered;
    answered.SetClientIp("127.0.0.1");
    answered.SetRequestLine(request.data(), request.size());
    answered.MarkStarted();
    answered.SetStatus(200);
    answered.Finish();
  }
  {
    ManagementLogEntry no_status;
    no_status.SetClientIp("127.0.0.2");
  }
  {
    ManagementLogEntry no_address;
    no_address.SetStatus(403);
  }
  CloseLogFiles();
  const std::string log = test::ReadFile(GetManagementAccessLogFilePath());
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("] \"GET /manage/server_status HTTP/1.1\" 200 0 0 "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
