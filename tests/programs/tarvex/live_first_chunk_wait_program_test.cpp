// A live playlist asked before its stream's first chunk waits for it, but
// not for ever: a stream whose first chunk does not come (here an encoder
// with a 40-second key frame interval) answers the waiting player 503 five
// seconds before the inactivity sweep (30 s here) would have closed it
// unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class LiveFirstChunkWaitTest : public test::LiveHttpTest {};

TEST_F(LiveFirstChunkWaitTest, PlaylistsWaitingForAFirstChunkThatDoesNotComeGet503) {
  extra_conf_ = "client_inactivity_timeout = 30\n";
  Start();
  Publish("live", 1000);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("LiveStreamManager::registerStream name='live/s1'"); }, 30s)) << MainLog();
  const auto asked = std::chrono::steady_clock::now();
  auto dash = std::async(std::launch::async, [&] { return Get("/live/s1/manifest.mpd", 50s); });
  const test::HttpAnswer list = Get("/live/s1/chunks.m3u8", 50s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(list.status, 503) << list.headers << MainLog();
  EXPECT_GE(waited, 24s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(dash.get().status, 503);
  EXPECT_TRUE(Logged("no chunk of [live/s1] after 25 s")) << MainLog();
}

}  // namespace
