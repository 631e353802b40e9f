// Appending threads against the uploader's takes: every line leaves the
// buffer at most once (and the thread sanitizer build sees no race).
#include "core/base/panel_log_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Take(PanelLogBuffer& buffer) {
  std::ostringstream out;
  buffer.ToJson(out);
  return out.str();
}

LogDetails AllLines() {
  LogDetails details;
  details.log_level = "all";
  details.log_kind = "all";
  details.log_interval = 30;
  details.log_max_lines = 1000;
  return details;
}

TEST(PanelLogBufferTest, EveryLineIsTakenAtMostOnceUnderConcurrentAppends) {
  PanelLogBuffer buffer;
  buffer.ApplySettings(AllLines());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::atomic<bool> done{false};
  std::string taken;
  std::thread reader([&] {
    // Bounded: at most this many passes.
    for (int pass = 0; pass < 100000 && !done.load(); ++pass) taken += Take(buffer);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&buffer, t] {
      for (int i = 0; i < kLines; ++i) buffer.Append(std::to_string(t) + "-" + std::to_string(i), false);
    });
  }
  for (std::thread& writer : writers) writer.join();
  done.store(true);
  reader.join();
  taken += Take(buffer);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 37) {
      const std::string line = "\"q " + std::to_string(t) + "-" + std::to_string(i) + "\"";
      size_t count = 0;
      for (size_t at = taken.find(line); at != std::string::npos; at = taken.find(line, at + 1)) ++count;
      EXPECT_EQ(count, 1u) << line;
    }
  }
}

}  // namespace
