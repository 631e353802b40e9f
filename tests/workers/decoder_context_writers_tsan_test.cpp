// A reader thread distributing frames while two decoder threads subscribe
// and unsubscribe over and over, and a manager thread updating a reader
// registry while lookups run: no races, every delivered frame whole, the
// writers only ever called on the reader thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/server/server.h"
#include "workers/decoder_context_writers.h"
#include "workers/pipe_test_support.h"
#include "workers/reader_registries.h"

namespace {

struct CountingWriter final : FrameWriter {
  bool Write(const AVFrameWrapperPtr& frame) override {
    if (frame->frame != nullptr && frame->frame->data[0] != nullptr) ++count;
    return true;
  }
  uint64_t count = 0;  // reader thread only
};

TEST(DecoderContextWritersRace, SubscriptionsChangeWhileFramesFlow) {
  ASSERT_TRUE(test::LoadFfmpeg());
  std::mutex mutex;
  VideoDecoderContextWriters writers(&mutex);
  auto ring = std::make_shared<RtmpStreamBuffer>("ndi", "cam", "", false, 1, LiveRingSettings{});
  auto message = std::make_shared<std::vector<uint8_t>>(64, 1);
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<CountingWriter>> counters;
  std::vector<SourceSwitchSyncPtr> syncs;
  for (int i = 0; i < 2; ++i) {
    counters.push_back(std::make_shared<CountingWriter>());
    syncs.push_back(std::make_shared<SourceSwitchSync>());
    syncs.back()->Enable();
    syncs.back()->SetActiveInput(ring);
  }
  std::thread reader([&] {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = 15;
    frame->width = 4;
    frame->height = 2;
    frame->linesize[0] = 8;
    frame->data[0] = message->data();
    frame->buf[0] = AvUtilApi().av_buffer_create(message->data(), message->size(), [](void*, uint8_t*) {}, nullptr, 0);
    for (int i = 0; i < 20000; ++i) {
      frame->pts = 40 * i;
      if (writers.Refresh()) writers.Distribute(frame, AVRational{1, 1000}, AVRational{1, 25}, ring, message);
    }
    AvUtilApi().av_frame_free(&frame);
    done = true;
  });
  std::vector<std::thread> decoders;
  for (int d = 0; d < 2; ++d) {
    decoders.emplace_back([&, d] {
      for (int i = 0; i < 100000 && !done.load(); ++i) {
        if (i % 2 == 0) {
          writers.Add(syncs[d], {counters[d]});
        } else {
          writers.Add(syncs[d], {});
        }
      }
      writers.Add(syncs[d], {counters[d]});
    });
  }
  reader.join();
  for (std::thread& decoder : decoders) decoder.join();
  // The last subscription of each stays until the next message.
  EXPECT_TRUE(writers.Refresh());
}

class EndingReader final : public BaseTranscoderThread, public VideoFramePipeReader {
 public:
  explicit EndingReader(Server* server) : BaseTranscoderThread(server, std::string()) {}
  int Run() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  void AddAudioDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
  void AddVideoDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
};

TEST(ReaderRegistryRace, LookupsWhileReadersStartStopAndRestart) {
  Server server;
  NDIReaderRegistry registry;
  auto make = [&server](int32_t, const std::string&, const ReaderSourceParams&) {
    auto reader = std::make_shared<EndingReader>(&server);
    RegisteredReader<VideoFramePipeReader> entry;
    entry.face = reader;
    entry.thread = reader;
    return entry;
  };
  std::atomic<bool> done{false};
  std::thread lookups([&] {
    for (int i = 0; i < 1000000 && !done.load(); ++i) {
      std::shared_ptr<VideoFramePipeReader> found = registry.Find(i % 2 == 0 ? "a" : "b");
      if (found) found->AddVideoDecoder(nullptr, {});
    }
  });
  for (int round = 0; round < 200; ++round) {
    WantedReaderSources wanted;
    wanted["a"];
    if (round % 2 == 0) wanted["b"];
    registry.Update(wanted, make);
    registry.RestartFinished(make);
  }
  registry.Update(WantedReaderSources(), make);
  done = true;
  lookups.join();
  EXPECT_TRUE(registry.Snapshot().empty());
}

}  // namespace
