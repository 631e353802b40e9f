// The feeding thread of a stream taking key-frame thumbnails, operator cues
// and titles, while delivery threads read and replace thumbnails, and the
// management API hands over cues and titles.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "live/live_stream_info.h"

namespace {

const std::vector<uint8_t> kAvcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                    0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<uint8_t> kAsc = {0x11, 0x90};

TEST(LiveSideDataRaces, HandOffsAndThumbnailsAcrossThreads) {
  LiveStreamInfoParams params;
  params.app = "race";
  params.stream = "s";
  params.protocols = LiveProtocolFlags::kHls | LiveProtocolFlags::kMpeg2ts | LiveProtocolFlags::kIcecast;
  params.icecast_metadata = true;
  params.mp4_thumbnail_interval = 1;
  params.jpg_thumbnail_interval = 1;
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  std::atomic<bool> done{false};

  std::thread ingest([&] {
    const std::vector<uint8_t> key = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x10};
    const std::vector<uint8_t> audio(200, 0x21);
    stream->SetAudioAac(kAsc.data(), 2, 1000);
    stream->SetVideoAvc(kAvcc.data(), static_cast<uint32_t>(kAvcc.size()), 1000);
    for (int round = 0; round < 3000; ++round) {
      const uint64_t ms = static_cast<uint64_t>(round) * 40;
      stream->PushVideoAvc(key.data(), static_cast<uint32_t>(key.size()), ms, 0, 1);
      stream->PushAudio(audio.data(), 200, ms);
    }
    done = true;
  });
  std::thread management([&] {
    for (int i = 0; i < 3000 && !done; ++i) {
      SpliceRequest request;
      request.out = i % 2 == 0;
      stream->QueueSpliceCommand(request);
      stream->FillIcecastMetadata("title " + std::to_string(i), "");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 100000 && !done; ++i) {
        LiveThumbnail mp4 = stream->GetThumbnail(LiveThumbnailKind::kMp4);
        if (mp4 != nullptr) {
          uint64_t sum = 0;
          for (uint8_t byte : mp4->bytes) sum += byte;
          EXPECT_GT(sum, 0u);
        }
        // A thumbnail thread storing JPEGs now and then.
        if (r == 0 && i % 64 == 0) stream->SetJpegThumbnail(std::make_shared<LiveThumbnailImage>());
      }
    });
  }
  ingest.join();
  management.join();
  for (auto& reader : readers) reader.join();
  EXPECT_NE(stream->GetThumbnail(LiveThumbnailKind::kMp4), nullptr);
}

}  // namespace
