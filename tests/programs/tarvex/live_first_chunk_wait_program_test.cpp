// A live playlist asked before its stream's first chunk waits for it, but
// not for ever: a stream whose first chunk does not come (here an encoder
// with a 40-second key frame interval) answers the waiting player 503 after
// 20 s, well before the inactivity sweep would close it unanswered; once a
// chunk exists the lists answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class LiveFirstChunkWaitTest : public test::LiveHttpTest {};

TEST_F(LiveFirstChunkWaitTest, PlaylistsWaitingForAFirstChunkThatDoesNotComeGet503) {
  Start();
  Publish("live", 1000);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("LiveStreamManager::registerStream name='live/s1'"); }, 30s)) << MainLog();
  const auto asked = std::chrono::steady_clock::now();
  auto dash = std::async(std::launch::async, [&] { return Get("/live/s1/manifest.mpd", 50s); });
  const test::HttpAnswer list = Get("/live/s1/chunks.m3u8", 50s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(list.status, 503) << list.headers << MainLog();
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(dash.get().status, 503);
  EXPECT_TRUE(Logged("no chunk of [live/s1] after 20 s")) << MainLog();
}

}  // namespace
