// The DVR manager while everything around it moves: streams published and
// unpublished through the ring registry (its observers run under the
// registry's lock), settings replaced from the panel's thread, the main
// thread creating, moving and dropping contexts and writers, and status
// readers. Built again under the thread sanitizer (label tsan), which also
// reports a lock taken in both orders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "dvr/dvr_main_thread.h"
#include "dvr/dvr_manager.h"

namespace {

using namespace std::chrono_literals;

DvrStreamSettings Entry(const std::string& stream, const std::string& thread_name, int priority) {
  DvrStreamSettings entry;
  entry.app = "race";
  entry.stream = stream;
  entry.thread_name = thread_name;
  entry.priority = priority;
  entry.segment_duration = 1;
  return entry;
}

TEST(DvrManagerRaces, SettingsStreamsAndReadersWhileTheMainThreadRuns) {
  test::TempDir dir;
  // Registry observers are never removed: the manager outlives the test.
  static DvrManager* manager = new DvrManager();
  manager->SetDvrRoot(dir.File("dvr"));
  manager->RegisterStreamObserver();
  ASSERT_TRUE(manager->SetSettings("h0", {Entry("", "default", 0)}));

  Server server;
  TimeService time;
  DvrMainThread main(&server, &time, manager);
  main.SetDefaultWriterCount(2);
  main.SetWriterPassInterval(5);
  ASSERT_TRUE(main.Start());

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<int> published{0};
  // One stream stays for the whole run, so contexts and writers are made,
  // moved and updated while the others come and go.
  auto steady = RtmpStreamBufferRegistry::Instance().Create("race", "steady", "", false);

  std::thread publisher([&] {
    auto& registry = RtmpStreamBufferRegistry::Instance();
    for (int i = 0; i < 300 && running(); ++i) {
      auto ring = registry.Create("race", "cam" + std::to_string(i % 4), "", false);
      std::this_thread::sleep_for(2ms);
      registry.Remove(ring);
      ++published;
    }
  });
  std::thread settings([&] {
    for (int i = 1; i < 300 && running(); ++i) {
      std::vector<DvrStreamSettings> list = {Entry("", i % 2 ? "default" : "x", i % 7)};
      if (i % 3 == 0) list.push_back(Entry("cam1", "y", i));
      if (i % 5 == 0) list.back().read_only = true;
      manager->SetSettings("h" + std::to_string(i), list);
      std::this_thread::sleep_for(3ms);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 300 && running(); ++i) {
      manager->HasArchive("race/cam" + std::to_string(i % 4));
      std::string json;
      manager->WriteStreamsJson(json, false, i % 2 == 0, {}, 0, 0, 10);
      std::ostringstream settings_json;
      manager->WriteSettingsJson(settings_json);
      manager->GetSettingsHash();
      std::string timeline;
      manager->WriteTimelineJson(timeline, {"race/cam0"});
      std::this_thread::sleep_for(2ms);
    }
  });
  publisher.join();
  settings.join();
  reader.join();
  EXPECT_GT(published.load(), 0);
  EXPECT_TRUE(test::WaitFor([&] { return manager->HasArchive("race/steady"); }, 20s));
  RtmpStreamBufferRegistry::Instance().Remove(steady);

  server.Stop();
  EXPECT_TRUE(main.Join());
  manager->DropArchives();
}

}  // namespace
