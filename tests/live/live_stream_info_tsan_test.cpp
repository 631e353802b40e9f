// One ingest thread feeding a stream (setters, entries, interleaving, bit-rate
// windows, resolution changes) while other threads read what delivery reads
// (description, texts, readiness, the ring) and the registry stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "live/live_stream_info.h"

namespace {

// An avcC with one SPS and one PPS (the SPS need not parse).
const std::vector<uint8_t> kAvcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                    0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<uint8_t> kAsc = {0x11, 0x90};

TEST(LiveStreamInfoRaces, FeedingWhileDeliveryReads) {
  LiveStreamInfoParams params;
  params.app = "race";
  params.stream = "s";
  params.protocols = LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kMpeg2ts | LiveProtocolFlags::kDash;
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  stream->SetInterleavingSettings(InterleavedCompensation{true, 1000, 2500, 100});
  std::atomic<bool> done{false};

  std::thread ingest([&] {
    const std::vector<uint8_t> key = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x10};
    const std::vector<uint8_t> inter = {0, 0, 0, 4, 0x41, 0x9A, 0x02, 0x03};
    const std::vector<uint8_t> audio(200, 0x21);
    stream->SetAudioAac(kAsc.data(), 2, 1000);
    for (int round = 0; round < 2000 && !stream->IsStopped(); ++round) {
      if (round % 500 == 0) stream->SetVideoAvc(kAvcc.data(), static_cast<uint32_t>(kAvcc.size()), 1000);
      if (round % 300 == 0) stream->SetResolutionAndBitrates(640 + round % 7, 360, 1000000, 64000);
      const uint64_t ms = static_cast<uint64_t>(round) * 40;
      const std::vector<uint8_t>& frame = round % 50 == 0 ? key : inter;
      stream->PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), ms, 0, round % 50 == 0 ? 1 : 2);
      stream->PushAudio(audio.data(), 200, ms);
    }
    done = true;
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t position = -1;
      RtmpBufferItemPtr item;
      while (!done) {
        LiveStreamDescription description;
        stream->GetStreamDescription(description);
        (void)stream->IsHlsReady();
        (void)stream->IsDashReady();
        (void)stream->GetDashStreamId();
        std::vector<uint8_t> init;
        stream->GetDashVideoInitSegment(init);
        stream->Lock();
        (void)stream->GetHlsChunkList().GetVideoCodec();
        stream->Unlock();
        if (stream->GetRing()->NextChecked(position, item) == kRingOverrun) position = -1;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stream->Stop();
  ingest.join();
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(stream->IsStopped());
}

}  // namespace
