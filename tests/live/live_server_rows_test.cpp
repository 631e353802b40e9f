// What live packaging adds to the server's start table: the JPEG thumbnail
// queue, made at its step before the DVR main thread, held by the server
// and handed to every stream the registry makes, closed until the
// transcoder opens it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/thumbnail_requests_queue.h"
#include "live/live_server_rows.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"

namespace {

TEST(LiveServerRows, ThumbnailQueueStep) {
  test::MainLog log(kLogError);
  std::istringstream conf("thumbnail_transmuxer_threads = 3\n");
  ASSERT_EQ(LoadConfigFile(conf, GetConfig()), 0);
  ServerStartTable table;
  AddLiveServerRows(table);
  Server server;
  EXPECT_FALSE(server.PushThumbnailRequest(std::make_shared<ThumbnailRequest>()));

  StartContext run(server, table);
  int steps = 0;
  for (const ServerStartTable::Entry* entry : table.RunSequence()) {
    if (entry->is_thread || entry->position.row != StartSteps::kThumbnailQueue.row ||
        entry->position.order != StartSteps::kThumbnailQueue.order) {
      continue;
    }
    ++steps;
    ASSERT_TRUE(entry->step(run));
  }
  ASSERT_EQ(steps, 1);
  std::shared_ptr<ThumbnailRequestsQueue> queue = server.GetThumbnailQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Capacity(), 600u);
  EXPECT_FALSE(queue->IsEnabled());
  EXPECT_FALSE(server.PushThumbnailRequest(std::make_shared<ThumbnailRequest>()));

  // Every new stream holds the same queue.
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr info = registry.registerStream("live", "q", kLiveProtocolRtmp, false, false, "", "", "");
  auto stream = AsLiveStreamInfo(info);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->GetParams().thumbnail_queue, queue);

  // Opened by the transcoder's step: requests go in up to the capacity.
  queue->SetAccepting(true);
  EXPECT_FALSE(server.PushThumbnailRequest(nullptr));
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(server.PushThumbnailRequest(std::make_shared<ThumbnailRequest>())) << i;
  EXPECT_FALSE(server.PushThumbnailRequest(std::make_shared<ThumbnailRequest>()));
  EXPECT_EQ(queue->Size(), 600u);
  registry.unregisterStream(info);
}

}  // namespace
