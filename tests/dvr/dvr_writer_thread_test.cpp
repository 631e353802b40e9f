// DvrWriterThread: the pending lists applied at the start of a pass, the
// replaced-name rule, stopping, and queued priority and settings changes.
#include "dvr/dvr_writer_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/server/server.h"
#include "dvr_writer_fixture.h"
#include "support/main_log.h"

namespace {

void AddAacFrames(RtmpStreamBuffer& ring, uint64_t from, uint64_t to) {
  static constexpr uint8_t kConfig[2] = {0x11, 0x90};
  static constexpr uint8_t kHeader[2] = {0xAF, 0x01};
  static constexpr uint8_t kFrame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
  ring.SetAacSequenceHeader(nullptr, kConfig, 2, 2, 3, 2);
  for (uint64_t ts = from; ts < to; ts += 100) ring.AddAudioFrame(kHeader, 2, kFrame, sizeof(kFrame), ts);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DvrWriterThreadTest : public dvrwriter::WriterTest {
 protected:
  std::shared_ptr<DvrContext> Context(const RtmpStreamBufferPtr& ring) { return MakeContext(ring); }
  Server server_;
};

TEST_F(DvrWriterThreadTest, ChangesWaitForThePassAndAddBeforeRemove) {
  auto writer = std::make_shared<DvrWriterThread>("default", &server_, nullptr);
  auto ring = dvrwriter::MakeRing();
  AddAacFrames(*ring, 0, 3000);
  auto context = Context(ring);

  // Added and removed before the pass: never processed (no period begun).
  writer->AddContext(context);
  writer->RemoveContext(context);
  EXPECT_FALSE(writer->HasNoPendingRequests());
  const uint32_t period = archive_->GetCurrentPeriod();
  writer->ApplyPendingChanges();
  EXPECT_TRUE(writer->HasNoPendingRequests());
  writer->ProcessContexts();
  EXPECT_TRUE(writer->GetContextNames().empty());
  EXPECT_EQ(archive_->GetCurrentPeriod(), period);
  EXPECT_EQ(context.use_count(), 1) << "the writer let go of it";

  // Added alone: processed at the pass.
  writer->AddContext(context);
  EXPECT_TRUE(writer->GetContextNames().empty()) << "nothing changes before the pass";
  writer->ApplyPendingChanges();
  EXPECT_EQ(writer->GetContextNames(), std::vector<std::string>{"app/stream"});
  writer->ProcessContexts();
  EXPECT_EQ(archive_->GetCurrentPeriod(), period + 1) << "the first pass of a context starts a period";
}

TEST_F(DvrWriterThreadTest, RemovingAReplacedNameKeepsTheNewerContext) {
  auto writer = std::make_shared<DvrWriterThread>("default", &server_, nullptr);
  auto old_ring = dvrwriter::MakeRing();
  auto new_ring = dvrwriter::MakeRing();
  auto older = Context(old_ring);
  auto newer = Context(new_ring);
  writer->AddContext(older);
  writer->ApplyPendingChanges();
  // A re-published stream: the new context takes the name, then the old
  // one's removal arrives.
  writer->AddContext(newer);
  writer->RemoveContext(older);
  writer->ApplyPendingChanges();
  EXPECT_EQ(writer->GetContextNames(), std::vector<std::string>{"app/stream"});
  EXPECT_EQ(older.use_count(), 1);
  EXPECT_EQ(newer.use_count(), 2) << "the writer serves the newer context";
  writer->RemoveContext(newer);
  writer->ApplyPendingChanges();
  EXPECT_TRUE(writer->GetContextNames().empty());
}

TEST_F(DvrWriterThreadTest, PriorityAndSettingsChangesApplyAtTheNextPass) {
  auto writer = std::make_shared<DvrWriterThread>("default", &server_, nullptr);
  auto context = Context(dvrwriter::MakeRing());
  writer->AddContext(context);
  writer->ApplyPendingChanges();
  DvrStreamSettings changed = settings_;
  changed.segment_duration = 2;
  changed.drop_invalid_segments = true;
  changed.keep_proto_timestamps = true;
  changed.id3_info = true;
  changed.scte35_markers = true;  // not a setting a running context takes
  std::thread other([&] {
    writer->UpdateContextPriority(context, 9);
    writer->UpdateContextSettings(context, changed);
  });
  other.join();
  EXPECT_EQ(context->GetPriority(), 0);
  EXPECT_EQ(context->GetSettings().segment_duration, 6);
  writer->ApplyPendingChanges();
  EXPECT_EQ(context->GetPriority(), 9);
  const DvrStreamSettings now = context->GetSettings();
  EXPECT_EQ(now.segment_duration, 2);
  EXPECT_TRUE(now.drop_invalid_segments);
  EXPECT_TRUE(now.keep_proto_timestamps);
  EXPECT_TRUE(now.id3_info);
  EXPECT_FALSE(now.scte35_markers);
  EXPECT_EQ(now.priority, 9);
}

TEST_F(DvrWriterThreadTest, RunningWriterRecordsStopsAndLetsGo) {
  test::MainLog log;
  settings_.segment_duration = 1;
  auto writer = std::make_shared<DvrWriterThread>("k7", &server_, nullptr);
  writer->SetPassInterval(10);
  auto ring = dvrwriter::MakeRing();
  AddAacFrames(*ring, 0, 5000);
  auto context = Context(ring);
  context->SetWriterThread(writer);
  writer->AddContext(context);
  ASSERT_TRUE(writer->Start());
  ASSERT_TRUE(WaitFor([&] { return writer->HasNoPendingRequests() && writer->GetPassCount() >= 2; }));
  writer->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return writer->IsStopped(); }));
  EXPECT_TRUE(writer->Join());
  const std::string text = log.Text();
  EXPECT_NE(text.find("[dvr-k7] D: thread started"), std::string::npos) << text;
  EXPECT_NE(text.find("processing stream='app/stream'"), std::string::npos);
  EXPECT_NE(text.find("[dvr-k7] D: thread stopped"), std::string::npos);
  context->SetWriterThread(nullptr);
  EXPECT_EQ(context.use_count(), 1) << "the stopped writer holds no context";
  context.reset();
  const dvrwriter::Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_EQ(rec.audio.size(), 5u) << "four full segments and the last one stored at destruction";
}

TEST_F(DvrWriterThreadTest, ServerExitEndsTheWaitAtOnce) {
  auto writer = std::make_shared<DvrWriterThread>("default", &server_, nullptr);
  ASSERT_TRUE(writer->Start());
  const auto start = std::chrono::steady_clock::now();
  server_.Stop();
  ASSERT_TRUE(WaitFor([&] { return writer->IsStopped(); }));
  EXPECT_TRUE(writer->Join());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(DvrWriterThreadTest, MovingToAnotherWriterTakesItsKey) {
  auto first = std::make_shared<DvrWriterThread>("default", &server_, nullptr);
  auto second = std::make_shared<DvrWriterThread>("own", &server_, nullptr);
  auto context = Context(dvrwriter::MakeRing());
  context->SetWriterThread(first);
  context->SetNextWriterThread(second);
  context->SwitchToNextWriterThread();
  EXPECT_EQ(context->GetWriterThread(), second);
  EXPECT_EQ(context->GetSettings().thread_name, "own");
  context->SetWriterThread(nullptr);
}

}  // namespace
