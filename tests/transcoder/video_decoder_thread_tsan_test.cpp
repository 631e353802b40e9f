// The scenario set's calls race with the decoder thread's body, and FFmpeg's
// frame threads drop the packets' item references on their own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transcoder/video_decoder_fixture.h"
#include "transcoder/video_decoder_thread.h"

namespace {

TEST(VideoDecoderThreadRace, SettersWhileDecodingWithFrameThreads) {
  ASSERT_TRUE(test::LoadCodecs());
  test::TempDir dir;
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=160x120:r=25 -t 8 -g 25", "in.flv");
  auto a = test::MakeRing("a");
  auto b = test::MakeRing("b");
  for (const auto& ring : {a, b}) {
    test::WriteAvcHeader(*ring, media);
    test::WriteAvcFrames(*ring, media, 0, 60);
  }
  auto writer = std::make_shared<test::KeepingWriter>();
  auto context = std::make_shared<DecoderContext>();
  VideoDecoderThread thread(nullptr, nullptr, a, {writer}, 1, {{"threads", "3"}}, context, true);
  ASSERT_TRUE(thread.Start());
  // The rings keep growing while the main thread re-points the decoder.
  std::thread ingest([&] {
    for (size_t i = 60; i < media.frames.size(); ++i) {
      test::WriteAvcFrames(*a, media, i, i + 1);
      test::WriteAvcFrames(*b, media, i, i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  EXPECT_FALSE(thread.IsNewSource(a));
  EXPECT_TRUE(thread.IsNewSource(test::MakeRing("c")));
  for (int round = 0; round < 6; ++round) {
    thread.SetOutputs({writer, std::make_shared<test::KeepingWriter>()}, 2 + round);
    thread.IsNewSource(b);
    thread.SetSource(round % 2 == 0 ? b : a, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ingest.join();
  ASSERT_TRUE(test::WaitFor([&] { return writer->Count() > 0; }));
  thread.RequestStop();
  thread.Join();
}

}  // namespace
