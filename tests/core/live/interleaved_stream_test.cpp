// Interleaved stream periods over a fake frame writer: timestamp jumps open
// periods, tracks follow each other across them, unsupported stream types,
// and what destruction writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/live/interleaved_stream.h"

namespace {

constexpr uint8_t kAvc = 27;
constexpr uint8_t kMpeg2Video = 2;
constexpr uint8_t kAac = 15;
constexpr uint64_t kSecond = 90000;

class RecordingWriter : public IInterleavedFrameWriter {
 public:
  bool WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t pts, uint64_t dts) override {
    frames.push_back("v" + std::to_string(dts / 900) + (Matches(data, size, 'v', dts) ? "" : "!"));
    EXPECT_GE(pts, dts);
    return accept;
  }
  bool WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t pts) override {
    frames.push_back("a" + std::to_string(pts / 900) + (Matches(data, size, 'a', pts) ? "" : "!"));
    return accept;
  }
  static std::string Payload(char track, uint64_t time) { return track + std::to_string(time); }
  static bool Matches(const uint8_t* data, uint32_t size, char track, uint64_t time) {
    return std::string(reinterpret_cast<const char*>(data), size) == Payload(track, time);
  }

  std::vector<std::string> frames;
  bool accept = true;
};

// Times in hundredths of a second; the caller's buffer is reused per frame.
class StreamTest : public ::testing::Test {
 protected:
  bool V(uint64_t centis, uint8_t type = kAvc) {
    const uint64_t t = centis * 900;
    Fill(RecordingWriter::Payload('v', t));
    const bool ok = stream_->PushVideoFrame(type, buffer_, size_, t + 900, t);
    Fill("garbage-garbage");
    return ok;
  }
  bool A(uint64_t centis, uint8_t type = kAac) {
    const uint64_t t = centis * 900;
    Fill(RecordingWriter::Payload('a', t));
    const bool ok = stream_->PushAudioFrame(type, buffer_, size_, t);
    Fill("garbage-garbage");
    return ok;
  }
  void Fill(const std::string& text) {
    std::copy(text.begin(), text.end(), buffer_);
    size_ = static_cast<uint32_t>(text.size());
  }

  RecordingWriter writer_;
  std::unique_ptr<InterleavedStream> stream_ = std::make_unique<InterleavedStream>(&writer_);
  uint8_t buffer_[64] = {};
  uint32_t size_ = 0;
};

TEST_F(StreamTest, AVideoJumpOpensAPeriodAndAudioFollows) {
  for (uint64_t c = 0; c <= 100; c += 10) {
    ASSERT_TRUE(A(c));
    ASSERT_TRUE(V(c + 5));
  }
  const InterleavedStream::Period* first = stream_->GetVideoPeriod();
  ASSERT_EQ(first, stream_->GetAudioPeriod());

  ASSERT_TRUE(V(2105));  // 20 s later
  const InterleavedStream::Period* second = stream_->GetVideoPeriod();
  EXPECT_NE(second, first);
  EXPECT_EQ(stream_->GetAudioPeriod(), first);
  ASSERT_TRUE(A(110));  // audio has not jumped yet
  EXPECT_EQ(stream_->GetAudioPeriod(), first);
  const size_t written_before_audio_jump = writer_.frames.size();
  ASSERT_TRUE(A(2100));  // within 15 s of the new period's video
  EXPECT_EQ(stream_->GetAudioPeriod(), second);
  // The old period is gone: every frame of it is written, then the new
  // audio frame, which is not ahead of the new period's video.
  EXPECT_GT(writer_.frames.size(), written_before_audio_jump + 1);
  EXPECT_EQ(writer_.frames.back(), "a2100");
  for (size_t i = 0; i + 1 < writer_.frames.size(); ++i) {
    EXPECT_LT(std::stoi(writer_.frames[i].substr(1)), 2000) << writer_.frames[i];
  }
  ASSERT_TRUE(V(2115));
  ASSERT_TRUE(A(2110));
  stream_.reset();
  // Each frame exactly once, intact, the old period's before the new one's.
  EXPECT_EQ(writer_.frames.size(), 22u + 1u + 2u + 2u);
  bool in_new = false;
  for (const std::string& frame : writer_.frames) {
    EXPECT_EQ(frame.find('!'), std::string::npos) << frame;
    const bool is_new = std::stoi(frame.substr(1)) >= 2000;
    EXPECT_FALSE(in_new && !is_new) << frame;
    in_new = in_new || is_new;
  }
}

TEST_F(StreamTest, FarApartFirstTimestampsStayInTwoPeriods) {
  ASSERT_TRUE(V(0));
  ASSERT_TRUE(A(2000));  // 20 s after video
  EXPECT_NE(stream_->GetVideoPeriod(), stream_->GetAudioPeriod());
  for (uint64_t c = 4; c <= 40; c += 4) {
    ASSERT_TRUE(V(c));
    ASSERT_TRUE(A(2000 + c));
  }
  EXPECT_NE(stream_->GetVideoPeriod(), stream_->GetAudioPeriod());
  // Each period holds one track, released only at its max items (750).
  EXPECT_TRUE(writer_.frames.empty());
  stream_.reset();
  // Destruction: the video period, then the audio period.
  ASSERT_EQ(writer_.frames.size(), 22u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(writer_.frames[i][0], 'v') << i;
  for (size_t i = 11; i < 22; ++i) EXPECT_EQ(writer_.frames[i][0], 'a') << i;
  for (const std::string& frame : writer_.frames) EXPECT_EQ(frame.find('!'), std::string::npos) << frame;
}

TEST_F(StreamTest, UnsupportedStreamTypeLeavesTheQueueUnconfigured) {
  EXPECT_FALSE(V(0, kMpeg2Video));
  EXPECT_FALSE(A(0, 0x81));
  EXPECT_TRUE(V(4));
  EXPECT_TRUE(A(4, 4));  // MPEG audio
  // Once configured, the type is not looked at again.
  EXPECT_TRUE(V(8, kMpeg2Video));
  stream_.reset();
  EXPECT_EQ(writer_.frames, (std::vector<std::string>{"v4", "a4", "v8"}));
}

TEST_F(StreamTest, RefusedFramesAreReportedToThePusher) {
  writer_.accept = false;
  ASSERT_TRUE(A(0));  // held: video has not started
  EXPECT_FALSE(V(0));  // releasing a0 is refused
}

TEST(InterleavedPeriod, Discontinuities) {
  RecordingWriter writer;
  InterleavedStream::Period period(&writer);
  EXPECT_FALSE(period.IsDiscontinuity(5 * kSecond, true));  // nothing yet
  ASSERT_TRUE(period.PushVideoFrame(kAvc, reinterpret_cast<const uint8_t*>("v450000"), 7, 5 * kSecond,
                                    5 * kSecond));
  struct Case {
    int64_t t;
    bool video;
    bool jump;
  };
  const int64_t last = 5 * kSecond;
  const Case cases[] = {
      {last, true, false},
      {last - 1, true, true},  // back at all on its own track
      {last + kInterleavedPeriodMaxGap, true, false},
      {last + kInterleavedPeriodMaxGap + 1, true, true},
      {last - kInterleavedPeriodMaxGap, false, false},  // audio: only the other track counts
      {last - kInterleavedPeriodMaxGap - 1, false, true},
      {last + kInterleavedPeriodMaxGap + 1, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(period.IsDiscontinuity(c.t, c.video), c.jump) << c.t << " " << c.video;
}

}  // namespace
