// MPEG audio, AC-3 and E-AC-3 frame headers and the frame walkers, over
// files from ffmpeg's encoders and crafted headers.
#include "formats/audio_frames.h"

#include <gtest/gtest.h>

#include "formats/codec_bits.h"
#include "formats/media_fixtures.h"

namespace {

uint32_t Size(const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); }

// Sizes and durations of back-to-back frames read with one parser.
template <typename Parse>
std::vector<std::pair<uint32_t, uint32_t>> Walk(const std::vector<uint8_t>& data, Parse parse) {
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  for (uint32_t at = 0; at < data.size();) {
    uint32_t size = 0, duration = 0;
    if (!parse(data.data() + at, Size(data) - at, size, duration)) {
      ADD_FAILURE() << "bad frame at " << at;
      break;
    }
    frames.emplace_back(size, duration);
    at += size;
  }
  return frames;
}

TEST(MpegAudio, LameFrames) {
  test::TempDir dir;
  const auto mp3 = test::MakeFixtureWithFfmpeg(dir,
                                               "-f lavfi -i sine=r=44100 -t 1 -c:a libmp3lame -ar 44100 -b:a 128k "
                                               "-write_xing 0 -id3v2_version 0 -f mp3",
                                               "a.mp3");
  uint32_t rate = 0;
  ASSERT_TRUE(MpegAudioGetSampleRate(mp3.data(), Size(mp3), rate));
  EXPECT_EQ(rate, 44100u);
  const auto frames = Walk(mp3, MpegAudioParseFrame);
  ASSERT_GT(frames.size(), 30u);
  int padded = 0;
  for (const auto& [size, duration] : frames) {
    EXPECT_TRUE(size == 417 || size == 418) << size;
    padded += size == 418;
    EXPECT_EQ(duration, 2351u);
  }
  EXPECT_GT(padded, 0);
  uint64_t total = 0;
  ASSERT_TRUE(AudioFramesDuration(kStreamTypeMpegAudio, mp3.data(), Size(mp3), total));
  EXPECT_EQ(total, frames.size() * 2351u);
}

TEST(MpegAudio, Headers) {
  struct Case {
    std::vector<uint8_t> header;
    bool ok;
    uint32_t size, duration, rate;
  } cases[] = {
      {{0xFF, 0xFB, 0x90}, true, 417, 2351, 44100},  // MPEG-1 Layer III 128k
      {{0xFF, 0xFB, 0x92}, true, 418, 2351, 44100},  // padded
      {{0xFF, 0xF3, 0x80}, true, 208, 2351, 22050},  // MPEG-2 Layer III 64k
      {{0xFF, 0xFF, 0xC6}, true, 388, 720, 48000},   // MPEG-1 Layer I 384k, padded
      {{0xFF, 0xFD, 0xE4}, true, 1152, 2160, 48000}, // MPEG-1 Layer II 384k
      {{0xFF, 0xF5, 0xE8}, true, 1440, 6480, 16000}, // MPEG-2 Layer II 160k
      {{0xFF, 0xE3, 0x18}, true, 72, 6480, 8000},    // MPEG-2.5 Layer III 8k
      {{0xFF, 0xEB, 0x90}, true, 0, 0, 11025},       // reserved version: read as MPEG-2.5
      {{0xFF, 0xF9, 0x90}, false, 0, 0, 0},          // layer 0
      {{0xFF, 0xFB, 0x00}, false, 0, 0, 0},          // free format
      {{0xFF, 0xFB, 0xF0}, false, 0, 0, 0},          // bit-rate index 15
      {{0xFF, 0xFB, 0x9C}, false, 0, 0, 0},          // sampling index 3
      {{0xFF, 0xDB, 0x90}, false, 0, 0, 0},          // 10 sync bits
      {{0xFE, 0xFB, 0x90}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMpegAudioFrameHeader(c.header.data()), c.ok);
    uint32_t rate = 7;
    EXPECT_EQ(MpegAudioGetSampleRate(c.header.data(), 3, rate), c.ok);
    EXPECT_EQ(rate, c.ok ? c.rate : 7u);
    uint32_t size = 0, duration = 0;
    EXPECT_EQ(MpegAudioParseFrame(c.header.data(), 3, size, duration), c.ok);
    if (c.ok && c.size != 0) {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(duration, c.duration);
    }
  }
  uint32_t size = 0, duration = 0;
  ASSERT_TRUE(MpegAudioParseFrame(std::vector<uint8_t>{0xFF, 0xEB, 0x90}.data(), 3, size, duration));
  EXPECT_EQ(size, 72u * 80000 / 11025);  // Layer III of MPEG-2.5, 80 kbit/s
  EXPECT_EQ(duration, 576u * 90000 / 11025);
  const uint8_t two[] = {0xFF, 0xFB};
  EXPECT_FALSE(MpegAudioParseFrame(two, 2, size, duration));
  EXPECT_FALSE(MpegAudioGetSampleRate(two, 2, size));
}

TEST(MpegAudio, SilentFrameDecodes) {
  const auto frame = GetMp3SilenceFrame();
  ASSERT_EQ(frame.size(), 384u);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[35], 0x04);
  EXPECT_EQ(frame[36], 0x55);
  EXPECT_EQ(frame[383], 0x55);
  uint32_t size = 0, duration = 0;
  ASSERT_TRUE(MpegAudioParseFrame(frame.data(), 384, size, duration));
  EXPECT_EQ(size, 384u);
  EXPECT_EQ(duration, 2160u);

  test::TempDir dir;
  std::string ten;
  for (int i = 0; i < 10; ++i) ten.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  test::WriteFile(dir.File("silence.mp3"), ten);
  const auto decoded = test::Shell("cat " + test::Quote(dir.File("silence.mp3")) +
                                   " | ffmpeg -nostdin -v error -f mp3 -i - -f null -");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "");
}

TEST(Ac3, FfmpegFrames) {
  test::TempDir dir;
  const auto ac3 =
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=r=48000 -t 0.5 -c:a ac3 -ac 1 -ar 48000 -b:a 40k -f ac3",
                                  "a.ac3");
  ASSERT_GT(ac3.size(), 7u);
  EXPECT_EQ(ac3[4], 0x02);
  const auto frames = Walk(ac3, Ac3ParseFrame);
  ASSERT_GT(frames.size(), 3u);
  for (const auto& [size, duration] : frames) {
    EXPECT_EQ(size, 160u);
    EXPECT_EQ(duration, 2880u);
  }
  uint8_t code = 0;
  ASSERT_TRUE(Ac3GetChannelCode(ac3.data(), Size(ac3), code));
  EXPECT_EQ(code, 2);  // 1/0, no LFE

  // Two frames and 10 bytes of a third.
  std::vector<uint8_t> data(ac3.begin(), ac3.begin() + 330);
  std::vector<Ac3FrameInfo> split(5);
  Ac3FrameInfo remainder;
  ASSERT_TRUE(Ac3SplitFrames(data.data(), Size(data), split, remainder));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].data, data.data());
  EXPECT_EQ(split[1].data, data.data() + 160);
  EXPECT_EQ(split[1].length, 160u);
  EXPECT_EQ(split[1].sample_rate, 48000u);
  EXPECT_EQ(remainder.data, data.data() + 320);
  EXPECT_EQ(remainder.length, 10u);
  EXPECT_EQ(remainder.frame_size, 160u);
  // Exactly two frames: no remainder.
  ASSERT_TRUE(Ac3SplitFrames(data.data(), 320, split, remainder));
  EXPECT_EQ(split.size(), 2u);
  EXPECT_EQ(remainder.length, 0u);
  EXPECT_EQ(remainder.data, nullptr);
  // Junk before the first frame is skipped; junk after one fails.
  std::vector<uint8_t> junk = {0x11, 0x0B, 0x22};
  auto junk_frame = test::Concat(junk, std::vector<uint8_t>(ac3.begin(), ac3.begin() + 160));
  ASSERT_TRUE(Ac3SplitFrames(junk_frame.data(), Size(junk_frame), split, remainder));
  EXPECT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].data, junk_frame.data() + 3);
  junk_frame = test::Concat(junk_frame, junk);
  EXPECT_FALSE(Ac3SplitFrames(junk_frame.data(), Size(junk_frame), split, remainder));
  // Short tails at a sync word are kept as the remainder, 5 and 6 bytes fail.
  for (uint32_t tail : {1u, 2u, 4u, 5u, 6u, 7u}) {
    auto cut = std::vector<uint8_t>(ac3.begin(), ac3.begin() + 160 + tail);
    const bool ok = Ac3SplitFrames(cut.data(), Size(cut), split, remainder);
    EXPECT_EQ(ok, tail < 5 || tail == 7) << tail;
    if (ok) {
      EXPECT_EQ(remainder.length, tail) << tail;
    }
  }

  uint64_t total = 0;
  ASSERT_TRUE(AudioFramesDuration(kStreamTypeAc3, ac3.data(), Size(ac3), total));
  EXPECT_EQ(total, frames.size() * 2880u);
}

TEST(Ac3, Headers) {
  struct Case {
    uint8_t byte4;
    bool ok;
    uint32_t rate, size, duration;
  } cases[] = {
      {0x02, true, 48000, 160, 2880}, {0x40, true, 44100, 138, 3134}, {0x41, true, 44100, 140, 3134},
      {0x80, true, 32000, 192, 4320}, {0x25, true, 48000, 2560, 2880}, {0x65, true, 44100, 2788, 3134},
      {0x26, false, 0, 0, 0},         {0xC2, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const uint8_t frame[7] = {0x0B, 0x77, 0, 0, c.byte4, 0x40, 0xE0};
    uint32_t rate = 0, size = 0, duration = 0;
    EXPECT_EQ(Ac3ParseSyncFrame(frame, 7, rate, size), c.ok) << int(c.byte4);
    EXPECT_EQ(Ac3ParseFrame(frame, 7, size, duration), c.ok);
    if (c.ok) {
      EXPECT_EQ(rate, c.rate);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(duration, c.duration);
    }
    EXPECT_FALSE(Ac3ParseSyncFrame(frame, 6, rate, size));
  }
  EXPECT_EQ(Ac3FrameDuration90k(22050), 6269u);

  // acmod and lfeon with the 2-bit fields between them.
  struct Channels {
    uint8_t byte6;
    uint8_t code;
  } channels[] = {
      {0b00010000, 1},   // 1+1, LFE
      {0b00110000, 3},   // 1/0, LFE
      {0b01000100, 5},   // 2/0 (dsurmod), LFE
      {0b01010000, 4},   // 2/0, lfeon bit not yet reached
      {0b01100100, 7},   // 3/0 (cmixlev), LFE
      {0b10000100, 9},   // 2/1 (surmixlev), LFE
      {0b10100001, 11},  // 3/1 (cmixlev, surmixlev), LFE
      {0b11100001, 15},  // 3/2, LFE
      {0b11111110, 14},  // 3/2, no LFE
  };
  for (const Channels& c : channels) {
    const uint8_t frame[7] = {0x0B, 0x77, 0, 0, 0x02, 0x40, c.byte6};
    uint8_t code = 0xFF;
    ASSERT_TRUE(Ac3GetChannelCode(frame, 7, code));
    EXPECT_EQ(code, c.code) << int(c.byte6);
  }
  uint8_t code = 0;
  const uint8_t six[6] = {0x0B, 0x77, 0, 0, 0x02, 0x40};
  EXPECT_FALSE(Ac3GetChannelCode(six, 6, code));
}

std::vector<uint8_t> Eac3Frame(uint32_t size, uint32_t fscod, uint32_t channel_code, uint32_t strmtyp = 0) {
  std::vector<uint8_t> frame(size, 0xA5);
  const uint32_t frmsiz = size / 2 - 1;
  frame[0] = 0x0B;
  frame[1] = 0x77;
  frame[2] = static_cast<uint8_t>((strmtyp << 6) | ((frmsiz >> 8) & 7));
  frame[3] = static_cast<uint8_t>(frmsiz);
  frame[4] = static_cast<uint8_t>((fscod << 6) | 0x30 | channel_code);
  return frame;
}

TEST(Eac3, FfmpegFrames) {
  test::TempDir dir;
  const auto eac3 =
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=r=44100 -t 0.5 -ac 2 -c:a eac3 -f eac3", "a.eac3");
  uint32_t size = 0, duration = 0;
  ASSERT_TRUE(Eac3ParseFrame(eac3.data(), Size(eac3), size, duration));
  EXPECT_EQ(duration, 3134u);
  const auto frames = Walk(eac3, Eac3ParseFrame);
  ASSERT_GT(frames.size(), 3u);
  uint64_t total = 0;
  ASSERT_TRUE(AudioFramesDuration(kStreamTypeEac3, eac3.data(), Size(eac3), total));
  EXPECT_EQ(total, frames.size() * 3134u);

  Eac3FrameInfo info;
  Eac3FrameRun run;
  ASSERT_TRUE(Eac3SplitFrames(info, eac3.data(), Size(eac3), run, true));
  EXPECT_EQ(run.count, frames.size());
  EXPECT_EQ(run.total, eac3.size());
  EXPECT_EQ(run.first, eac3.data());
  uint32_t rate = 0;
  uint8_t code = 0;
  info.GetFormat(rate, code);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(code, 4);  // 2/0
  EXPECT_EQ(info.GetDuration90k(), 3134u);
  EXPECT_EQ(info.remainder, 0u);
}

TEST(Eac3, CraftedRuns) {
  const auto a = Eac3Frame(100, 0, 15);
  const auto b = Eac3Frame(60, 2, 3, 1);  // a dependent substream
  const std::vector<uint8_t> junk = {0x01, 0x0B, 0x02};
  auto data = test::Concat(test::Concat(junk, a), b);
  Eac3FrameInfo info;
  Eac3FrameRun run;
  ASSERT_TRUE(Eac3SplitFrames(info, data.data(), Size(data), run, true));
  EXPECT_EQ(run.first, data.data() + 3);
  EXPECT_EQ(run.count, 2u);
  EXPECT_EQ(run.total, 160u);
  EXPECT_EQ(info.sample_rate, 32000u);  // overwritten by every frame
  EXPECT_EQ(info.channel_code, 3);
  EXPECT_EQ(info.GetDuration90k(), 4320u);

  // A cut last frame: false when whole frames are required.
  auto cut = test::Concat(a, std::vector<uint8_t>(b.begin(), b.begin() + 20));
  EXPECT_FALSE(Eac3SplitFrames(info, cut.data(), Size(cut), run, true));
  EXPECT_EQ(info.frame_size, 60u);
  EXPECT_EQ(info.remainder, 20u);
  ASSERT_TRUE(Eac3SplitFrames(info, cut.data(), Size(cut), run, false));
  EXPECT_EQ(run.count, 1u);
  EXPECT_EQ(run.total, 100u);
  // A short tail is the remainder; nothing found leaves first at the stop.
  auto tail = test::Concat(a, {0x0B, 0x77, 0x00});
  ASSERT_TRUE(Eac3SplitFrames(info, tail.data(), Size(tail), run, true));
  EXPECT_EQ(info.remainder, 3u);
  ASSERT_TRUE(Eac3SplitFrames(info, junk.data(), Size(junk), run, true));
  EXPECT_EQ(run.first, junk.data());
  EXPECT_EQ(run.count, 0u);
  const std::vector<uint8_t> long_junk = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(Eac3SplitFrames(info, long_junk.data(), Size(long_junk), run, true));
  EXPECT_EQ(run.first, long_junk.data() + 3);
  // Junk after a frame, a reduced sample rate, a frame below 6 bytes.
  auto after = test::Concat(a, junk);
  after.push_back(0);
  after.push_back(0);
  EXPECT_FALSE(Eac3SplitFrames(info, after.data(), Size(after), run, false));
  auto reduced = Eac3Frame(100, 3, 4);
  EXPECT_FALSE(Eac3SplitFrames(info, reduced.data(), Size(reduced), run, false));
  uint32_t size = 0, duration = 0;
  EXPECT_FALSE(Eac3ParseFrame(reduced.data(), Size(reduced), size, duration));
  auto tiny = Eac3Frame(100, 0, 4);
  tiny[2] = 0;
  tiny[3] = 1;  // (1 + 1) x 2 = 4 bytes
  EXPECT_FALSE(Eac3SplitFrames(info, tiny.data(), Size(tiny), run, false));
  EXPECT_FALSE(Eac3ParseFrame(tiny.data(), Size(tiny), size, duration));

  // Eac3ParseSyncFrame: a frame larger than the data passes only when a
  // whole frame is not required.
  Eac3FrameInfo sync;
  EXPECT_TRUE(Eac3ParseSyncFrame(sync, a.data(), 10, size, false));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(sync.channel_code, 15);
  EXPECT_FALSE(Eac3ParseSyncFrame(sync, a.data(), 10, size, true));
  EXPECT_FALSE(Eac3ParseSyncFrame(sync, a.data(), 4, size, false));
  EXPECT_FALSE(Eac3ParseSyncFrame(sync, junk.data() + 1, 2, size, false));
}

std::vector<uint8_t> AdtsRun(int frames, uint32_t sampling_index = 3) {
  std::vector<uint8_t> data;
  for (int i = 0; i < frames; ++i) {
    const uint32_t length = 20 + i;
    std::vector<uint8_t> frame = {0xFF, 0xF1, static_cast<uint8_t>(0x40 | (sampling_index << 2)),
                                  static_cast<uint8_t>(0x80 | (length >> 11)), static_cast<uint8_t>(length >> 3),
                                  static_cast<uint8_t>((length << 5) | 0x1F), 0xFC};
    frame.resize(length, 0x21);
    data = test::Concat(data, frame);
  }
  return data;
}

TEST(ScanAudioFrames, Budgets) {
  const auto adts = AdtsRun(4);  // 20, 21, 22 and 23 bytes of 1920 ticks
  uint64_t total = 9;
  uint32_t last = 9;
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), Size(adts), 5000, &total, &last), 41u);
  EXPECT_EQ(total, 3840u);
  EXPECT_EQ(last, 1920u);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), Size(adts), 1919, &total, &last), 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(last, 1920u);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), Size(adts), 1920), 20u);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), Size(adts), 1u << 30, &total), Size(adts));
  EXPECT_EQ(total, 4u * 1920);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), 0, 5000, &total, &last), 0u);

  // A cut or bad frame on the way.
  const auto two = test::Concat(Eac3Frame(100, 0, 4), Eac3Frame(100, 0, 4));
  std::vector<uint8_t> ac3(320, 0);
  for (uint32_t at : {0u, 160u}) {
    ac3[at] = 0x0B, ac3[at + 1] = 0x77, ac3[at + 4] = 0x02;
  }
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAc3, ac3.data(), 320, 1u << 30, &total), 320u);
  EXPECT_EQ(total, 5760u);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAc3, ac3.data(), 300, 1u << 30), kBadAudioFrame);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeEac3, two.data(), Size(two), 1u << 30), 200u);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeEac3, two.data(), 150, 1u << 30), kBadAudioFrame);
  EXPECT_EQ(ScanAudioFrames(kStreamTypeAdts, adts.data(), Size(adts) - 1, 1u << 30), kBadAudioFrame);
  EXPECT_EQ(ScanAudioFrames(0x1B, adts.data(), Size(adts), 1u << 30), kBadAudioFrame);

  uint64_t duration = 0;
  EXPECT_TRUE(AudioFramesDuration(kStreamTypeAdts, adts.data(), 0, duration));
  EXPECT_EQ(duration, 0u);
  EXPECT_FALSE(AudioFramesDuration(kStreamTypeAdts, adts.data(), Size(adts) - 1, duration));
  EXPECT_FALSE(AudioFramesDuration(0x1B, adts.data(), Size(adts), duration));
  auto bad = adts;
  bad[20] = 0x00;  // the second frame's sync
  EXPECT_FALSE(AudioFramesDuration(kStreamTypeAdts, bad.data(), Size(bad), duration));
}

// Where a listener may join: the start of the first frame at or after a
// byte offset.
TEST(AudioFrameStartAtOrAfter, FrameStarts) {
  const auto adts = AdtsRun(4);  // frames at 0, 20, 41 and 63; 86 bytes
  struct Case {
    uint32_t offset;
    uint32_t start;
  };
  for (const Case c : {Case{0, 0}, Case{1, 20}, Case{20, 20}, Case{21, 41}, Case{63, 63}, Case{64, 86},
                       Case{500, 86}}) {
    EXPECT_EQ(AudioFrameStartAtOrAfter(kStreamTypeAdts, adts.data(), Size(adts), c.offset), c.start) << c.offset;
  }
  auto bad = adts;
  bad[20] = 0x00;
  EXPECT_EQ(AudioFrameStartAtOrAfter(kStreamTypeAdts, bad.data(), Size(bad), 10), 20u);
  EXPECT_EQ(AudioFrameStartAtOrAfter(kStreamTypeAdts, bad.data(), Size(bad), 30), kBadAudioFrame);
  EXPECT_EQ(AudioFrameStartAtOrAfter(kStreamTypeAdts, adts.data(), Size(adts) - 1, 70), kBadAudioFrame);
  EXPECT_EQ(AudioFrameStartAtOrAfter(0x1B, adts.data(), Size(adts), 1), kBadAudioFrame);
}

}  // namespace
