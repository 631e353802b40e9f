// Races around a running DVR writer: settings and priority updates queued
// from another thread while passes run, a publisher writing into the ring,
// and readers of the context's settings; then a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/server/server.h"
#include "dvr_writer_fixture.h"
#include "dvr/dvr_writer_thread.h"

namespace {

class DvrWriterRaceTest : public dvrwriter::WriterTest {};

TEST_F(DvrWriterRaceTest, UpdatesFromAnotherThreadDuringPasses) {
  settings_.segment_duration = 1;
  Server server;
  auto writer = std::make_shared<DvrWriterThread>("race", &server, nullptr);
  writer->SetPassInterval(2);
  auto ring = dvrwriter::MakeRing(4096, 64);
  static constexpr uint8_t kConfig[2] = {0x11, 0x90};
  static constexpr uint8_t kHeader[2] = {0xAF, 0x01};
  static constexpr uint8_t kFrame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
  ring->SetAacSequenceHeader(nullptr, kConfig, 2, 2, 3, 2);
  auto context = MakeContext(ring);
  writer->AddContext(context);
  ASSERT_TRUE(writer->Start());

  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    uint64_t ts = 0;
    for (int i = 0; i < 3000 && publishing.load(); ++i, ts += 20) {
      ring->AddAudioFrame(kHeader, 2, kFrame, sizeof(kFrame), ts);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  DvrStreamSettings changed = settings_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint64_t seen_passes = 0;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
    changed.segment_duration = static_cast<uint16_t>(1 + i % 3);
    changed.drop_invalid_segments = i % 2 == 0;
    changed.id3_info = i % 5 == 0;
    writer->UpdateContextSettings(context, changed);
    writer->UpdateContextPriority(context, i);
    const DvrStreamSettings read = context->GetSettings();
    EXPECT_GE(read.segment_duration, 1);
    EXPECT_GE(context->GetPriority(), 0);
    writer->HasNoPendingRequests();
    seen_passes = writer->GetPassCount();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  publishing = false;
  publisher.join();
  EXPECT_TRUE(std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(seen_passes, 0u);

  writer->RemoveContext(context);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writer->HasNoPendingRequests() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(writer->HasNoPendingRequests());
  writer->RequestStop();
  while (!writer->IsStopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(writer->IsStopped());
  EXPECT_TRUE(writer->Join());
  EXPECT_EQ(context->GetPriority(), 299);
  context.reset();  // stores the open segment here, after the writer let go
}

}  // namespace
