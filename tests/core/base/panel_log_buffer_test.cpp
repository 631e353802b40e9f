// The panel log buffer: which lines the panel's settings let in, the
// clamping of interval and size, the ring's overwrite and shrink, and the
// one-shot "Log" member (the race of appenders with the uploader:
// panel_log_buffer_tsan_test.cpp).
#include "core/base/panel_log_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

LogDetails Details(const std::string& level, const std::string& kind, int32_t interval = 30, int32_t lines = 100) {
  LogDetails details;
  details.log_level = level;
  details.log_kind = kind;
  details.log_interval = interval;
  details.log_max_lines = lines;
  return details;
}

std::string Take(PanelLogBuffer& buffer, bool* wrote = nullptr) {
  std::ostringstream out;
  const bool any = buffer.ToJson(out);
  if (wrote != nullptr) *wrote = any;
  return out.str();
}

TEST(PanelLogBufferTest, SettingsDecideWhichLinesAreKept) {
  struct Case {
    const char* level;
    const char* kind;
    bool disabled;
    const char* log;  // after appending "x" as an error and "y" as a plain line
  };
  const Case cases[] = {
      {"error", "qorauth", false, R"("Log":["qe x"])"},
      {"all", "qorauth", false, R"("Log":["qe x","q y"])"},
      {"all", "all", false, R"("Log":["qe x","q y"])"},
      {"error", "all", false, R"("Log":["qe x"])"},
      // Names are compared exactly.
      {"error", "QORAUTH", true, R"("Log":[])"},
      {"ERROR", "qorauth", true, R"("Log":[])"},
      {"", "", true, R"("Log":[])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.kind);
    PanelLogBuffer buffer;
    EXPECT_TRUE(buffer.IsDisabled());
    buffer.ApplySettings(Details(c.level, c.kind));
    EXPECT_EQ(buffer.IsDisabled(), c.disabled);
    buffer.Append("x", true);
    buffer.Append("y", false);
    EXPECT_EQ(Take(buffer), c.log);
  }
}

TEST(PanelLogBufferTest, IntervalAndCapacityAreClamped) {
  struct Case {
    int32_t interval;
    int32_t lines;
    int32_t want_interval;
    size_t want_capacity;
  };
  const Case cases[] = {
      {5, 5000, 15, 1000}, {3600, -1, 600, 0}, {0, 0, 15, 0}, {15, 1000, 15, 1000}, {600, 1, 600, 1}, {45, 7, 45, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.lines));
    PanelLogBuffer buffer;
    buffer.ApplySettings(Details("all", "all", c.interval, c.lines));
    EXPECT_EQ(buffer.GetInterval(), c.want_interval);
    EXPECT_EQ(buffer.GetCapacity(), c.want_capacity);
  }
  // Capacity 0 counts as enabled but keeps nothing.
  PanelLogBuffer empty;
  empty.ApplySettings(Details("all", "all", 30, -1));
  EXPECT_FALSE(empty.IsDisabled());
  empty.Append("lost", true);
  bool wrote = true;
  EXPECT_EQ(Take(empty, &wrote), R"("Log":[])");
  EXPECT_FALSE(wrote);
}

TEST(PanelLogBufferTest, RingOverwritesOldestAndShrinkKeepsOldest) {
  PanelLogBuffer buffer;
  buffer.ApplySettings(Details("all", "all", 30, 3));
  for (const char* line : {"1", "2", "3", "4"}) buffer.Append(line, false);
  bool wrote = false;
  EXPECT_EQ(Take(buffer, &wrote), R"("Log":["q 2","q 3","q 4"])");
  EXPECT_TRUE(wrote);
  EXPECT_EQ(Take(buffer, &wrote), R"("Log":[])");
  EXPECT_FALSE(wrote);
  EXPECT_EQ(buffer.GetCapacity(), 3u);

  buffer.ApplySettings(Details("all", "all", 30, 10));
  for (const char* line : {"a", "b", "c", "d", "e"}) buffer.Append(line, true);
  buffer.ApplySettings(Details("all", "all", 30, 2));
  EXPECT_EQ(Take(buffer), R"("Log":["qe a","qe b"])");
}

TEST(PanelLogBufferTest, ClearDisablesAndDropsLines) {
  PanelLogBuffer buffer;
  buffer.ApplySettings(Details("all", "all", 60, 10));
  buffer.Append("a \"quoted\"\tline", false);
  buffer.Clear();
  EXPECT_TRUE(buffer.IsDisabled());
  EXPECT_EQ(buffer.GetInterval(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(Take(buffer), R"("Log":[])");
  // Switched on again, lines are escaped in the member.
  buffer.ApplySettings(Details("all", "all", 60, 10));
  buffer.Append("a \"quoted\"\tline", false);
  EXPECT_EQ(Take(buffer), R"("Log":["q a \"quoted\"\tline"])");
}

}  // namespace
