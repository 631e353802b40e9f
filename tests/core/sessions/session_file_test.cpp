// The sessions file: its line layout, what is kept, what comes back, and
// the two loaders on whole, cut, damaged and oversized files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/session_types.h"
#include "core/base/string_utils.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;
namespace T = SessionTypes;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A record line of the file as the server writes it.
std::string RecordLine(uint32_t id, const std::string& extra = "", const std::string& url = "\\/live\\/s\\/a.m3u8") {
  return "    {\"id\":" + std::to_string(id) + ",\"ip\":\"10.0.0." + std::to_string(id % 250) +
         "\",\"host\":\"h\",\"url\":\"" + url + "\",\"protocol\":1" + extra +
         ",\"creation_time\":\"2023-11-14 22:13:20\",\"last_access_time\":\"2023-11-14 22:13:25\"}";
}

std::string FileOf(const std::vector<std::string>& active, const std::vector<std::string>& inactive) {
  std::string text = "{\n  \"ActiveSessions\": [\n";
  for (size_t i = 0; i < active.size(); ++i) text += active[i] + (i + 1 < active.size() ? ",\n" : "\n");
  text += "  ],\n  \"InactiveSessions\": [\n";
  for (size_t i = 0; i < inactive.size(); ++i) text += inactive[i] + (i + 1 < inactive.size() ? ",\n" : "\n");
  return text + "  ]\n}\n";
}

class SessionFileTest : public SessionsTest {
 protected:
  std::string Path(const std::string& name = "sessions.db") const { return dir_.File(name); }
  std::vector<uint32_t> Ids(SessionManager& sessions, bool active) {
    std::ostringstream out;
    sessions.WriteSessionsJson(out, active, "", "", "");
    std::vector<uint32_t> ids;
    const std::string text = out.str();
    for (size_t at = text.find("{\"id\":"); at != std::string::npos; at = text.find("{\"id\":", at + 1)) {
      ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + 6))));
    }
    return ids;
  }

  test::TempDir dir_;
};

TEST_F(SessionFileTest, OneActiveSessionIsSevenLines) {
  Configure("");
  const uint32_t id = Open(T::kHls, "10.0.0.1", "/live/stream/playlist.m3u8", "Mozilla/5.0");
  sessions_.UpdateStatistics(id, 10, 20, true);
  sessions_.SaveSessions(Path());
  const std::vector<std::string> lines = Lines(test::ReadFile(Path()));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"ActiveSessions\": [");
  EXPECT_EQ(lines[2],
            "    {\"id\":1,\"ip\":\"10.0.0.1\",\"host\":\"example.com\",\"url\":\"\\/live\\/stream\\/playlist.m3u8\","
            "\"protocol\":1,\"session_type\":0,\"user_agent\":\"" + Utils::UserAgentCode("Mozilla/5.0") +
                "\",\"user_agent_hash\":\"" + Utils::ClientHash("10.0.0.1", "Mozilla/5.0") +
                "\",\"user_agent_name\":\"TW96aWxsYS81LjA=\",\"creation_time\":\"2023-11-14 22:13:20\","
                "\"last_access_time\":\"2023-11-14 22:13:20\",\"ppv_last_delta_time\":\"2023-11-14 22:13:20\","
                "\"ppv_delta\":0,\"ppv_bytes_sent\":20,\"bytes_recv\":10,\"bytes_sent\":20}");
  EXPECT_EQ(lines[3], "  ],");
  EXPECT_EQ(lines[4], "  \"InactiveSessions\": [");
  EXPECT_EQ(lines[5], "  ]");
  EXPECT_EQ(lines[6], "}");
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionFileTest, WhatIsKeptAndWhatComesBack) {
  Configure("log_sessions = file\n");
  std::vector<uint32_t> kept_active, kept_inactive;
  for (int32_t type : {T::kRtmp, T::kRtsp, T::kSrt, T::kKwiq}) Open(type, "10.0.1.1", "/live/s");
  for (int32_t type : {T::kMpegTs, T::kIcecast}) {
    sessions_.UpdateStatistics(Open(type, "10.0.1.2", "/live/s/x"), 0, 1, true);
  }
  const uint32_t terminated = Open(T::kHls, "10.0.1.3", "/live/s/a.m3u8");
  sessions_.DeleteSessions({terminated});
  const uint32_t shared_inactive = Open(T::kHls, "10.0.1.4", "/o/s/a.m3u8", "UA", true);
  (void)shared_inactive;
  const uint32_t shared_active = Open(T::kHls, "10.0.1.5", "/p/s/a.m3u8", "UA", true);
  sessions_.UpdateStatistics(shared_active, 0, 1, true);
  kept_active.push_back(shared_active);
  const uint32_t hls = Open(T::kHls, "10.0.1.6", "/live/s/a.m3u8", "Play\"er");
  sessions_.UpdateStatistics(hls, 0, 9, true);
  kept_active.push_back(hls);
  const uint32_t pd = Open(T::kPd, "10.0.1.7", "/vod/m.mp4", "");
  kept_inactive.push_back(pd);
  ASSERT_TRUE(sessions_.SetOriginPlaylistParams(hls, "token=\"a\\b\"", "m=1"));
  SessionUrlKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 17);
  ASSERT_TRUE(sessions_.SetSessionUrlKey(pd, key));
  sessions_.SaveSessions(Path());
  const std::string saved = test::ReadFile(Path());
  EXPECT_EQ(Lines(saved).size(), 9u) << saved;
  EXPECT_NE(saved.find("\"shared_session\":true"), std::string::npos);
  EXPECT_NE(saved.find("\"origin_params\":\"token=\\\"a\\\\b\\\"\""), std::string::npos) << saved;
  // Every counted, unshared session left its sessions-log line.
  EXPECT_EQ(SessionsLogLines().size(), 7u);

  FakeClock clock;
  Statistics statistics(&clock);
  SessionManager restored(&statistics, &clock, nullptr);
  restored.LoadSessions(Path(), SessionsLoadModes::kEntirely);
  // The shared session has no address: not restored.
  EXPECT_EQ(Ids(restored, true), std::vector<uint32_t>{hls});
  EXPECT_EQ(Ids(restored, false), kept_inactive);
  EXPECT_TRUE(Logged("Finished loading sessions, 2 sessions, the next session id is " + std::to_string(pd + 1)));
  uint32_t connections = 0;
  statistics.GetTotals(&connections, nullptr);
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(restored.GetOriginPlaylistParams(hls), "token=\"a\\b\"");
  EXPECT_EQ(restored.GetOriginPlaylistExtra(hls), "m=1");
  SessionUrlKey read{};
  EXPECT_TRUE(restored.GetSessionUrlKey(pd, read));
  EXPECT_EQ(read, key);
  // Saved again, the file is the same.
  restored.SaveSessions(Path("again.db"));
  std::string expected = saved;
  const size_t shared_line = expected.find("    {\"id\":" + std::to_string(shared_active));
  expected.erase(shared_line, expected.find('\n', shared_line) + 1 - shared_line);
  EXPECT_EQ(test::ReadFile(Path("again.db")), expected);
  // The next viewer gets the next id.
  int32_t status = 0;
  EXPECT_EQ(restored.OpenSession(T::kHls, "10.9.9.9", "h", "/live/s/a.m3u8", "", "", "", status, "", false, nullptr,
                                 false),
            pd + 1);
}

TEST_F(SessionFileTest, RecordsNeedTheirMembers) {
  Configure("");
  test::WriteFile(Path(), FileOf({RecordLine(1), RecordLine(2, ",\"session_key\":\"AAECAwQFBgcICQoLDA0O\""),
                                  "    {\"id\":3,\"ip\":\"\",\"host\":\"h\",\"url\":\"\\/live\\/s\\/a\","
                                  "\"creation_time\":\"2023-11-14 22:13:20\",\"last_access_time\":\"2023-11-14 "
                                  "22:13:20\"}",
                                  "    {\"id\":4,\"ip\":\"1.1.1.1\",\"host\":\"h\",\"url\":\"\\/live\\/s\\/a\","
                                  "\"creation_time\":\"yesterday\",\"last_access_time\":\"2023-11-14 22:13:20\"}",
                                  RecordLine(0), RecordLine(5, "", "\\/nope"), RecordLine(1, ",\"protocol\":2"),
                                  "    null"},
                                 {}) +
                             "");
  sessions_.LoadSessions(Path(), SessionsLoadModes::kEntirely);
  EXPECT_EQ(Ids(sessions_, true), (std::vector<uint32_t>{1, 2}));
  SessionUrlKey key{};
  EXPECT_FALSE(sessions_.GetSessionUrlKey(2, key));  // 15 bytes: no key
  EXPECT_TRUE(Logged("failed to split url='/nope' session_type=0"));
  EXPECT_TRUE(Logged("sessions file names session=1 more than once"));
}

TEST_F(SessionFileTest, UnknownMembersAndOddValues) {
  Configure("");
  test::WriteFile(Path(), "{\"Other\": 1, \"ActiveSessions\": 5, \"InactiveSessions\": [" + RecordLine(9) + "]}");
  sessions_.LoadSessions(Path(), SessionsLoadModes::kEntirely);
  EXPECT_TRUE(Logged("unknown element: 'Other'"));
  EXPECT_EQ(Ids(sessions_, false), std::vector<uint32_t>{9});
  EXPECT_TRUE(test::FileExists(Path()));
}

TEST_F(SessionFileTest, PartialLoaderTrustsWholeRecordLines) {
  Configure("");
  // Cut after its last complete record line: not JSON as a whole.
  const std::string whole = FileOf({RecordLine(1), RecordLine(2)}, {RecordLine(3)});
  const std::string cut = whole.substr(0, whole.find(RecordLine(3)) + RecordLine(3).size()) + "\n";
  test::WriteFile(Path(), cut);
  sessions_.LoadSessions(Path(), SessionsLoadModes::kPartially);
  EXPECT_TRUE(Logged("Loading sessions partially from '" + Path() + "'"));
  EXPECT_EQ(Ids(sessions_, true), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Ids(sessions_, false), std::vector<uint32_t>{3});

  // A record split over two lines ends its list; the next list still loads.
  // CRLF line ends are read as well.
  std::string split = FileOf({RecordLine(4), RecordLine(5), RecordLine(6)}, {RecordLine(7)});
  const size_t at = split.find(RecordLine(5)) + 30;
  split.insert(at, "\n");
  std::string crlf;
  for (char c : split) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  test::WriteFile(Path("split.db"), crlf);
  SessionManager other(&statistics_, &clock_, nullptr);
  other.LoadSessions(Path("split.db"), SessionsLoadModes::kPartially);
  EXPECT_EQ(Ids(other, true), std::vector<uint32_t>{4});
  EXPECT_EQ(Ids(other, false), std::vector<uint32_t>{7});
  EXPECT_TRUE(test::FileExists(Path("split.db")));
}

TEST_F(SessionFileTest, DamagedFilesAreRemoved) {
  Configure("");
  test::WriteFile(Path("whole.db"), FileOf({RecordLine(1)}, {}).substr(0, 60));
  sessions_.LoadSessions(Path("whole.db"), SessionsLoadModes::kEntirely);
  EXPECT_TRUE(Logged("Failed to parse '" + Path("whole.db") + "'"));
  EXPECT_FALSE(test::FileExists(Path("whole.db")));
  EXPECT_EQ(sessions_.GetActiveCount(), 0u);

  // The partial loader keeps what it read before the damaged line.
  test::WriteFile(Path("part.db"), FileOf({RecordLine(1), "    {\"id\":2:}", RecordLine(3)}, {}));
  sessions_.LoadSessions(Path("part.db"), SessionsLoadModes::kPartially);
  EXPECT_TRUE(Logged("Failed to parse '" + Path("part.db") + "'"));
  EXPECT_FALSE(test::FileExists(Path("part.db")));
  EXPECT_EQ(Ids(sessions_, true), std::vector<uint32_t>{1});
  EXPECT_TRUE(Logged("Finished loading sessions, 1 sessions, the next session id is 2"));

  sessions_.LoadSessions(Path("none.db"), SessionsLoadModes::kAuto);
  EXPECT_TRUE(Logged("Sessions file '" + Path("none.db") + "' does not exist"));
}

TEST_F(SessionFileTest, AutoModeReadsLargeFilesLineByLine) {
  Configure("");
  for (const uint64_t size : {10485760ull, 10485761ull}) {
    const std::string path = Path("size" + std::to_string(size) + ".db");
    std::string text = FileOf({RecordLine(1)}, {});
    text.insert(text.size() - 2, std::string(size - text.size(), ' '));  // blanks before the last "}"
    ASSERT_EQ(text.size(), size);
    test::WriteFile(path, text);
    SessionManager sessions(&statistics_, &clock_, nullptr);
    sessions.LoadSessions(path, SessionsLoadModes::kAuto);
    EXPECT_EQ(sessions.GetActiveCount(), 1u);
    const bool partial = Logged("Loading sessions partially from '" + path + "'");
    EXPECT_EQ(partial, size > 10485760) << size;
    EXPECT_EQ(Logged("Loading sessions from '" + path + "'"), !partial) << size;
  }
}

TEST_F(SessionFileTest, AnEmptyRegistryReplacesAFileButMakesNone) {
  Configure("session_timeout = 0\n");
  sessions_.SaveSessions(Path());
  EXPECT_FALSE(test::FileExists(Path()));
  test::WriteFile(Path(), FileOf({}, {RecordLine(3)}));
  sessions_.LoadSessions(Path(), SessionsLoadModes::kAuto);
  clock_.now = kStart + 10;
  sessions_.InvalidateSessions();  // the restored session expires
  sessions_.SaveSessions(Path());
  EXPECT_EQ(test::ReadFile(Path()), FileOf({}, {}));
}

TEST_F(SessionFileTest, SaveThatCannotOpenIsLogged) {
  Configure("");
  Open(T::kPd, "10.0.0.1", "/vod/a.mp4");
  sessions_.SaveSessions(dir_.File("missing/sessions.db"));
  EXPECT_TRUE(Logged("failed to open '" + dir_.File("missing/sessions.db") + "' file to save sessions"));
}

}  // namespace
