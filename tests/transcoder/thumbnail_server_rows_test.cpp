// The thumbnail rows of the start table: how many "thumbtmux" threads row
// 51 asks for, and whether the step before "tranmain" opens the queue.
// A queue is opened only when threads were started to drain it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/thumbnail_requests_queue.h"
#include "support/main_log.h"
#include "thumbnail_fixture.h"
#include "transcoder/thumbnail_server_rows.h"

namespace {

TEST(ThumbnailServerRows, ThreadsAndQueueFollowTheTranscoderAndTheSetting) {
  test::MainLog log(kLogError);
  // Whether FFmpeg can encode JPEGs decides like the transcoder flag.
  ASSERT_TRUE(test::LoadThumbnailCodecs());
  ASSERT_TRUE(HasMjpegEncoder());
  struct Case {
    const char* setting;
    bool transcoder;
    int threads;
  };
  const Case cases[] = {
      {"2", true, 2},
      {"1", false, 0},  // no transcoder: no thread, queue closed
      {"0", true, 0},
      {"-1", true, 0},  // below 0 counts as 0
      {"-2147483648", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.transcoder ? " with transcoder" : " without transcoder"));
    std::istringstream conf(std::string("thumbnail_transmuxer_threads = ") + c.setting + "\n");
    ASSERT_EQ(LoadConfigFile(conf, GetConfig()), 0);
    ServerStartTable table;
    AddThumbnailServerRows(table);
    Server server;
    server.SetTranscoderEnabled(c.transcoder);
    auto queue = std::make_shared<ThumbnailRequestsQueue>(
        QueueCapacity(GetConfig().GetThumbnailTransmuxerThreads(), kThumbnailRequestsPerThread));
    server.SetThumbnailQueue(queue);

    StartContext run(server, table);
    int rows = 0, steps = 0;
    for (const ServerStartTable::Entry* entry : table.RunSequence()) {
      if (entry->is_thread) {
        ASSERT_EQ(entry->position.row, ThreadRows::kThumbnailTransmuxers);
        EXPECT_EQ(entry->thread.name, "thumbtmux");
        EXPECT_EQ(entry->thread.count(run), c.threads);
        ++rows;
      } else {
        ASSERT_EQ(entry->position.row, StartSteps::kThumbnailQueueOpen.row);
        ASSERT_EQ(entry->position.order, StartSteps::kThumbnailQueueOpen.order);
        ASSERT_TRUE(entry->step(run));
        ++steps;
      }
    }
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(queue->IsEnabled(), c.threads > 0);
    EXPECT_EQ(server.PushThumbnailRequest(std::make_shared<ThumbnailRequest>()), c.threads > 0);
  }
}

}  // namespace
