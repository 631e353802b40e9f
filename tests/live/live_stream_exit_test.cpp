// A server stopped while encoders publish ends with streams still in the
// process-wide registry: their rings must still have somewhere to go back
// to when the registry is destroyed at exit.
#include <gtest/gtest.h>

#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"

namespace {

TEST(LiveStreamExit, StreamsLeftRegisteredEndCleanlyAtExit) {
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr info = registry.registerStream("live", "t", kLiveProtocolRtmp, false, false, "", "", "");
  ASSERT_NE(info, nullptr);
  EXPECT_NE(registry.FindStream("live/t"), nullptr);
  // Left registered on purpose: the process exit is the check.
}

}  // namespace
