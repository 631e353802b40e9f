// The status registry: which start time each change restarts, and the
// exact JSON the management API serves.
#include "playlists/server_playlist_status.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000000000;

ServerPlaylistStatusEntry Entry(int64_t at, const char* block, const char* main, const char* def = "") {
  ServerPlaylistStatusEntry e;
  e.reportTime = at * kSecond;
  e.block_id = block;
  e.main_stream = main;
  e.main_stream_type = "vod";
  e.default_stream = def;
  e.default_stream_type = *def ? "live" : "";
  return e;
}

TEST(ServerPlaylistStatus, JsonKeysAndDurations) {
  ServerPlaylistStatus status;
  EXPECT_EQ(status.ToJson(0), "[]");
  status.Update("live/out", Entry(10, "b1", "/tmp/a \"x\".mp4"));
  EXPECT_EQ(status.ToJson(13 * kSecond + kSecond / 2),
            R"([{"stream":"live/out","block_id":"b1","block_duration":3,"main_stream":"/tmp/a \"x\".mp4",)"
            R"("main_stream_type":"vod","main_stream_duration":3}])");
  status.Update("a/b", Entry(12, "k", "in/cam", "app/def"));
  EXPECT_EQ(status.ToJson(14 * kSecond),
            R"([{"stream":"a/b","block_id":"k","block_duration":2,"main_stream":"in/cam","main_stream_type":"vod",)"
            R"("main_stream_duration":2,"default_stream":"app/def","default_stream_type":"live",)"
            R"("default_stream_duration":2},{"stream":"live/out","block_id":"b1","block_duration":4,)"
            R"("main_stream":"/tmp/a \"x\".mp4","main_stream_type":"vod","main_stream_duration":4}])");
  ServerPlaylistStatus odd;
  odd.Update("x/y", Entry(0, "tab\there\\", "line\nbreak"));
  EXPECT_NE(odd.ToJson(0).find(R"("block_id":"tab\u0009here\\")"), std::string::npos) << odd.ToJson(0);
  EXPECT_NE(odd.ToJson(0).find(R"("main_stream":"line\u000abreak")"), std::string::npos);
  status.Remove("a/b");
  status.Remove("live/out");
  EXPECT_EQ(status.ToJson(14 * kSecond), "[]");
}

TEST(ServerPlaylistStatus, EachChangeRestartsOnlyItsOwnDuration) {
  struct Step {
    ServerPlaylistStatusEntry entry;
    int block, main, def;  // expected durations at t = 100 s
  };
  ServerPlaylistStatus status;
  const std::vector<Step> steps = {
      {Entry(10, "b1", "m1"), 90, 90, 90},
      {Entry(20, "b1", "m1"), 90, 90, 90},          // nothing changed
      {Entry(30, "b1", "m1", "d1"), 90, 90, 70},    // default stream starts
      {Entry(40, "b1", "m1", "d2"), 90, 90, 60},    // another default
      {Entry(50, "b1", "m1"), 90, 90, 50},          // back to the main source
      {Entry(60, "b1", "m2"), 90, 40, 40},          // next entry
      {Entry(70, "b2", "m2"), 30, 30, 30},          // next block
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    status.Update("s/t", steps[i].entry);
    ServerPlaylistStatusEntry e = steps[i].entry;
    const std::string json = status.ToJson(100 * kSecond);
    EXPECT_NE(json.find("\"block_duration\":" + std::to_string(steps[i].block) + ","), std::string::npos) << i << json;
    EXPECT_NE(json.find("\"main_stream_duration\":" + std::to_string(steps[i].main)), std::string::npos) << i << json;
    if (!e.default_stream.empty()) {
      EXPECT_NE(json.find("\"default_stream_duration\":" + std::to_string(steps[i].def) + "}"), std::string::npos)
          << i << json;
    } else {
      EXPECT_EQ(json.find("default_stream"), std::string::npos) << i;
    }
  }
}

}  // namespace
