#include "transcoder/transcoder_frame_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Frames here never reach FFmpeg (it is not loaded, so the records free
// nothing): the index rides in the time base numerator and a format, when
// given, in an AVFrame the test owns.
struct Frames {
  AVFrameWrapperPtr Make(int64_t index, int format = -2) {
    AVFrame* picture = nullptr;
    if (format != -2) {
      pictures.push_back(std::make_unique<AVFrame>());
      picture = pictures.back().get();
      picture->format = format;
    }
    return std::make_shared<AVFrameWrapper>(picture, AVRational{static_cast<int>(index), 1000});
  }
  std::vector<std::unique_ptr<AVFrame>> pictures;
};

FrameBufferLimits Limits() {
  FrameBufferLimits limits;
  limits.items = 1024;
  limits.cuda_frames = 40;
  limits.qsv_frames = 30;
  return limits;
}

TEST(TranscoderFrameBuffer, NeverWrittenGivesNothingNew) {
  TranscoderFrameBuffer buffer("live/cam", Limits());
  uint64_t position = 0, remaining = 99, skipped = 0;
  AVFrameWrapperPtr frame;
  EXPECT_EQ(buffer.Read(position, frame, remaining, &skipped), kFrameNothingNew);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
}

TEST(TranscoderFrameBuffer, ReaderOvertakenLosesTheOldestAndIsTold) {
  Frames frames;
  TranscoderFrameBuffer buffer("live/cam", Limits());
  for (int i = 0; i < 1500; ++i) buffer.Write(frames.Make(i));
  EXPECT_EQ(buffer.GetWriteCount(), 1500u);
  uint64_t position = 0, remaining = 0, skipped = 0;
  AVFrameWrapperPtr frame;
  ASSERT_EQ(buffer.Read(position, frame, remaining, &skipped), kFrameReadAfterSkip);
  EXPECT_EQ(skipped, 476u);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->time_base.num, 476);
  EXPECT_EQ(position, 477u);
  EXPECT_EQ(remaining, 1023u);
  // Reading on is plain until the reader catches up.
  ASSERT_EQ(buffer.Read(position, frame, remaining), kFrameRead);
  EXPECT_EQ(frame->time_base.num, 477);
}

TEST(TranscoderFrameBuffer, ReaderExactlyOneRingBehindReadsNormally) {
  Frames frames;
  TranscoderFrameBuffer buffer("live/cam", Limits());
  for (int i = 0; i < 1500; ++i) buffer.Write(frames.Make(i));
  uint64_t position = 1500 - 1024, remaining = 0, skipped = 7;
  AVFrameWrapperPtr frame;
  ASSERT_EQ(buffer.Read(position, frame, remaining, &skipped), kFrameRead);
  EXPECT_EQ(skipped, 7u);  // untouched
  EXPECT_EQ(frame->time_base.num, 476);
  EXPECT_EQ(remaining, 1023u);
}

TEST(TranscoderFrameBuffer, FirstFrameChoosesTheCapacityForGood) {
  struct Case {
    const char* name;
    int first_format;  // -2: an empty pointer; -3: a record without AVFrame
    uint32_t capacity;
  };
  const Case cases[] = {
      {"cuda", AV_PIX_FMT_CUDA, 40},
      {"qsv", AV_PIX_FMT_QSV, 30},
      {"system memory", AV_PIX_FMT_YUV420P, 1024},
      {"empty pointer", -2, 1024},
      {"record without picture", -3, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames frames;
    TranscoderFrameBuffer buffer("live/cam", Limits());
    if (c.first_format == -2) {
      buffer.Write(nullptr);
    } else if (c.first_format == -3) {
      buffer.Write(frames.Make(0));
    } else {
      buffer.Write(frames.Make(0, c.first_format));
    }
    EXPECT_EQ(buffer.GetCapacity(), c.capacity);
    // Later frames of another kind keep the capacity.
    for (int i = 1; i < 100; ++i) buffer.Write(frames.Make(i, i % 2 == 0 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_CUDA));
    EXPECT_EQ(buffer.GetCapacity(), c.capacity);
    uint64_t position = 0, remaining = 0, skipped = 0;
    AVFrameWrapperPtr frame;
    const int expected = c.capacity < 100 ? kFrameReadAfterSkip : kFrameRead;
    EXPECT_EQ(buffer.Read(position, frame, remaining, &skipped), expected);
    EXPECT_EQ(remaining, std::min<uint64_t>(c.capacity, 100) - 1);
  }
}

TEST(TranscoderFrameBuffer, EmptyPointerIsDeliveredLikeAFrame) {
  Frames frames;
  TranscoderFrameBuffer buffer("live/cam", Limits());
  buffer.Write(nullptr);
  buffer.Write(frames.Make(1));
  uint64_t position = 0, remaining = 0;
  AVFrameWrapperPtr frame = frames.Make(99);
  ASSERT_EQ(buffer.Read(position, frame, remaining), kFrameRead);
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(remaining, 1u);
  ASSERT_EQ(buffer.Read(position, frame, remaining), kFrameRead);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->time_base.num, 1);
  EXPECT_EQ(buffer.Read(position, frame, remaining), kFrameNothingNew);
}

TEST(TranscoderFrameBuffer, ReadSlotDropsItsReferenceAtOnce) {
  Frames frames;
  FrameBufferLimits limits = Limits();
  limits.items = 4;
  TranscoderFrameBuffer buffer("live/cam", limits);
  AVFrameWrapperPtr written = frames.Make(0);
  std::weak_ptr<AVFrameWrapper> watch = written;
  buffer.Write(written);
  written.reset();
  EXPECT_FALSE(watch.expired());
  uint64_t position = 0, remaining = 0;
  AVFrameWrapperPtr frame;
  ASSERT_EQ(buffer.Read(position, frame, remaining), kFrameRead);
  EXPECT_EQ(watch.use_count(), 1);  // only the reader holds it
  frame.reset();
  EXPECT_TRUE(watch.expired());
  // Overwriting the read slot later releases nothing and reads on.
  for (int i = 1; i <= 4; ++i) buffer.Write(frames.Make(i));
  ASSERT_EQ(buffer.Read(position, frame, remaining), kFrameRead);
  EXPECT_EQ(frame->time_base.num, 1);
  EXPECT_EQ(remaining, 3u);
}

TEST(TranscoderFrameBuffer, UnreadFrameOverwrittenIsReleased) {
  Frames frames;
  FrameBufferLimits limits = Limits();
  limits.items = 2;
  TranscoderFrameBuffer buffer("live/cam", limits);
  AVFrameWrapperPtr first = frames.Make(0);
  std::weak_ptr<AVFrameWrapper> watch = first;
  buffer.Write(first);
  first.reset();
  buffer.Write(frames.Make(1));
  EXPECT_FALSE(watch.expired());
  buffer.Write(frames.Make(2));
  EXPECT_TRUE(watch.expired());
}

TEST(TranscoderFrameBuffer, CapacityComesFromTheConfiguration) {
  const FrameBufferLimits limits = FrameBufferLimits::FromConfig();
  EXPECT_EQ(limits.items, 1024u);
  EXPECT_EQ(limits.cuda_frames, 40u);
  EXPECT_EQ(limits.qsv_frames, 40u);
}

}  // namespace
