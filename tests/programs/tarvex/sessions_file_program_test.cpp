// The sessions file across a restart of the real server: read at start,
// written again at a clean stop, with one sessions-log line per counted
// session; a damaged file is dropped and start-up goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string UtcText(time_t seconds) {
  struct tm broken;
  gmtime_r(&seconds, &broken);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &broken);
  return text;
}

class SessionsFileProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlog_sessions = file\n");
  }
  std::string SessionsDb() const { return cache_ + "/sessions.db"; }

  // Starts the server on a fresh main log, waits until it listens and has
  // logged ready, runs check, stops it.
  void RunServer(const std::string& ready, const std::function<void()>& check) {
    std::filesystem::remove(log_ + "/tarvex.log");
    test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor([&] {
      return Logged(ListeningLine()) && Logged(ready);
    })) << MainLog();
    check();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(10s), 0) << MainLog();
  }

};

TEST_F(SessionsFileProgramTest, RestoresAndSavesTheSameFile) {
  const time_t now = time(nullptr);
  // The layout the server itself writes, built here by hand.
  const std::string file =
      "{\n"
      "  \"ActiveSessions\": [\n"
      "    {\"id\":41,\"ip\":\"10.0.0.1\",\"host\":\"example.com\",\"url\":\"\\/live\\/s1\\/playlist.m3u8\","
      "\"protocol\":1,\"session_type\":2,\"user_agent\":\"ab\",\"user_agent_hash\":\"0a1b2c3d\","
      "\"user_agent_name\":\"TW96aWxsYS81LjAgKFgxMSk=\",\"ppv_client_id\":\"client-7\","
      "\"creation_time\":\"" + UtcText(now - 100) + "\",\"last_access_time\":\"" + UtcText(now - 10) +
      "\",\"ppv_last_delta_time\":\"" + UtcText(now - 100) +
      "\",\"ppv_delta\":0,\"ppv_bytes_sent\":5000,\"bytes_recv\":300,\"bytes_sent\":5000,"
      "\"session_key\":\"AAECAwQFBgcICQoLDA0ODw==\"}\n"
      "  ],\n"
      "  \"InactiveSessions\": [\n"
      "    {\"id\":7,\"ip\":\"10.0.0.2\",\"host\":\"example.com\",\"url\":\"\\/vod\\/movie.mp4\",\"protocol\":2,"
      "\"session_type\":1,\"user_agent\":\"aa\",\"user_agent_hash\":\"11223344\","
      "\"origin_params\":\"token=a\\\"b\",\"creation_time\":\"" + UtcText(now - 50) +
      "\",\"last_access_time\":\"" + UtcText(now - 40) + "\",\"ppv_last_delta_time\":\"" + UtcText(now - 50) +
      "\",\"ppv_delta\":1000,\"ppv_bytes_sent\":0,\"bytes_recv\":0,\"bytes_sent\":0}\n"
      "  ]\n"
      "}\n";
  test::WriteFile(SessionsDb(), file);

  RunServer("Finished loading sessions, 2 sessions, the next session id is 42", [] {});
  EXPECT_EQ(test::ReadFile(SessionsDb()), file);
  struct stat st;
  ASSERT_EQ(stat(SessionsDb().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string sessions_log = test::ReadFile(log_ + "/sessions.log");
  const std::string expected = "10.0.0.1 - - [" + UtcText(now - 100) +
                               "] \"GET /live/s1/playlist.m3u8 HTTP/1.1\" 200 \"-\" \"-\" - 90 41 300 5000\n";
  EXPECT_EQ(sessions_log, expected);
}

TEST_F(SessionsFileProgramTest, DamagedOrMissingFile) {
  RunServer("Sessions file '" + SessionsDb() + "' does not exist", [] {});
  // Nothing to keep, no file to replace: none is made.
  EXPECT_FALSE(test::FileExists(SessionsDb()));

  test::WriteFile(SessionsDb(), "this is not JSON\n");
  RunServer("Finished loading sessions, 0 sessions, the next session id is 1", [&] {
    EXPECT_TRUE(Logged("Failed to parse '" + SessionsDb() + "'")) << MainLog();
    EXPECT_FALSE(test::FileExists(SessionsDb()));
  });
}

}  // namespace
