// DVR chunks of periods with one kind of track: video-only MPEG-TS and
// packed audio, on made-up stored segments.
#include <gtest/gtest.h>

#include "core/base/socket_buffer.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_descriptor.h"
#include "support/main_log.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/dvr_ts_fixture.h"

namespace {

using namespace dvrts;

constexpr uint32_t kStep = 1 << 20;
constexpr uint32_t kMaximum = 64 << 20;

TEST(DvrTsSingle, AvcHeaderLimitIsSmallerWithoutAudio) {
  // 100 + 4 + 70 + 4 = 178 bytes of parameter sets.
  const Bytes vinit = AvcInit({Nal(0x67, 100)}, {Nal(0x68, 70)});
  const Bytes ainit = AacInit();
  const Bytes video = Segment(90000, 0, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}});
  const Bytes audio = Segment(44100, 0, {{Bytes(50, 1), 1024}}, false);
  test::MainLog log;
  SocketBuffer alone(kStep, kMaximum);
  EXPECT_FALSE(MakeAvcTsChunk(alone, VideoRef(video, vinit), nullptr, {}));
  EXPECT_NE(log.Text().find("cannot load video_init_segment(avc header too long)"), std::string::npos);
  SocketBuffer with_audio(kStep, kMaximum);
  EXPECT_TRUE(MakeAvcAudioTsChunk(with_audio, VideoRef(video, vinit), {AudioRef(audio, &ainit)}, nullptr, {}));
}

TEST(DvrTsSingle, VideoOnlyChunks) {
  const Bytes vps = Nal(0x40, 12), sps = Nal(0x42, 20), pps = Nal(0x44, 6);
  const Bytes hevc_init = VideoInit("hvc1", HvcC({{32, {vps}}, {33, {sps}}, {34, {pps}}}));
  const Bytes avc_init = AvcInit();
  const Bytes avc = Segment(90000, 9000, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}, {AvcIdr(), 3000}});
  const Bytes hevc = Segment(90000, 9000,
                             {{AccessUnit({Nal(19 << 1, 50)}), 3000},
                              {AccessUnit({Nal(1 << 1, 40)}), 3000},
                              {AccessUnit({Nal(20 << 1, 30)}), 3000}});
  Bytes picture = {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF,
                   0xE0, 0x18, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
  picture.resize(200, 0x11);
  const Bytes mpeg2 = Segment(90000, 9000, {{Bytes(80, 0x22), 3000}, {Bytes(80, 0x23), 3000}, {picture, 3000}});
  const Bytes blob = SubtitleBlob({{12000, SubtitleTsPacket(0xA2, 5)}, {18000, SubtitleTsPacket(0xA4, 6)}});
  using Maker = bool (*)(SocketBuffer&, const VideoSegmentRef&, std::shared_ptr<Mpeg2tsDescriptor>,
                         const std::vector<SubtitleSegmentRef>&);
  struct Row {
    const char* name;
    Maker maker;
    const Bytes* video;
    const Bytes* init;
    uint8_t stream_type;
    std::vector<bool> random_access;
  };
  const Row rows[] = {
      {"avc", &MakeAvcTsChunk, &avc, &avc_init, 0x1B, {true, false, true}},
      {"hevc", &MakeHevcTsChunk, &hevc, &hevc_init, 0x24, {true, false, true}},
      {"mpeg2", &MakeMpeg2VideoTsChunk, &mpeg2, &avc_init, 0x02, {true, false, true}},
  };
  for (const Row& row : rows) {
    SocketBuffer output(kStep, kMaximum);
    ASSERT_TRUE(
        row.maker(output, VideoRef(*row.video, *row.init, 4, 13), nullptr, {{blob.data(), uint32_t(blob.size())}}))
        << row.name;
    const std::vector<TsPacket> packets = Packets(output.Data(), output.Size());
    EXPECT_EQ(packets[0].counter, 4);
    EXPECT_EQ(packets[1].counter, 4);
    const std::vector<PmtStream> streams = PmtStreams(packets[1].bytes);
    ASSERT_EQ(streams.size(), 2u) << row.name;
    EXPECT_EQ(streams[0].type, row.stream_type) << row.name;
    EXPECT_EQ(streams[1].pid, 0x103) << row.name;  // no audio stream
    std::vector<bool> random_access;
    std::vector<std::string> order;
    uint8_t counter = 13;
    for (size_t i = 2; i < packets.size(); ++i) {
      const TsPacket& packet = packets[i];
      ASSERT_TRUE(packet.pid == 0x100 || packet.pid == 0x103) << row.name;
      if (packet.pid == 0x103) {
        order.push_back("S" + std::to_string(packet.bytes[4] - 0xA0));
        continue;
      }
      EXPECT_EQ(packet.counter, counter) << row.name << " " << i;
      counter = (counter + 1) & 15;
      if (packet.start) {
        random_access.push_back(packet.random_access);
        EXPECT_TRUE(packet.pcr);
        order.push_back("V" + std::to_string(packet.dts));
      }
    }
    EXPECT_EQ(random_access, row.random_access) << row.name;
    EXPECT_EQ(order, (std::vector<std::string>{"V9000", "V12000", "S2", "V15000"})) << row.name;
  }
}

// The tag time of a packed-audio chunk.
uint64_t TagTime(const SocketBuffer& output) {
  uint64_t time = 0;
  EXPECT_EQ(ReadId3TransportStreamTimestamp(output.Data() + kId3TimestampTemplateSize,
                                            output.Size() - kId3TimestampTemplateSize, time),
            5);
  return time;
}

TEST(DvrTsSingle, PackedAudioTagTime) {
  struct Row {
    const char* name;
    uint32_t codec;
    uint32_t timescale;
    uint64_t start;
    uint64_t expected;
  };
  const Row rows[] = {
      // Millisecond AAC is aligned to whole frames: 10001 x 44100 / 1024000
      // = 430 frames, 430 x 92160000 / 44100.
      {"aac 44100 ms", kAudioSegmentAac, 1000, 10000, 898612},
      {"aac in its own rate", kAudioSegmentAac, 48000, 480000, 900000},
      {"mp3 ms, not aligned", kAudioSegmentMp3, 1000, 10000, 900000},
      {"mp3 past 33 bits keeps the low ones", kAudioSegmentMp3, 90000, (1ull << 33) + 5, 5},
  };
  const Bytes ainit = AacInit({0x12, 0x10}, 44100);
  for (const Row& row : rows) {
    const Bytes audio = Segment(row.timescale, row.start, {{Bytes(60, 0x31), 23}, {Bytes(70, 0x32), 23}}, false);
    const bool aac = row.codec == kAudioSegmentAac;
    SocketBuffer output(kStep, kMaximum);
    ASSERT_TRUE(MakeFmp4PackedAudioChunk(output, AudioRef(audio, aac ? &ainit : nullptr, row.codec))) << row.name;
    EXPECT_EQ(TagTime(output), row.expected) << row.name;
  }
}

TEST(DvrTsSingle, PackedAudioLayout) {
  const Bytes ainit = AacInit({0x12, 0x10}, 44100);
  const Bytes first(60, 0x31), second(70, 0x32);
  const Bytes audio = Segment(44100, 0, {{first, 1024}, {second, 1024}}, false);
  const Bytes id3(20, 0xEE);
  {
    AudioSegmentRef ref = AudioRef(audio, &ainit);
    ref.id3_data = id3.data();
    ref.id3_size = id3.size();
    SocketBuffer output(kStep, kMaximum);
    ASSERT_TRUE(MakeFmp4PackedAudioChunk(output, ref));
    EXPECT_EQ(Hex(output.Data(), 10), "49 44 33 04 00 00 00 00 00 3F");
    ASSERT_EQ(output.Size(), 73u + 20 + 7 + 60 + 7 + 70);
    EXPECT_EQ(Bytes(output.Data() + 73, output.Data() + 93), id3);
    EXPECT_EQ(Hex(output.Data() + 93, 7), "FF F1 50 80 08 7F FC");
    EXPECT_EQ(Bytes(output.Data() + 100, output.Data() + 160), first);
    EXPECT_EQ(Hex(output.Data() + 160, 7), "FF F1 50 80 09 BF FC");
    EXPECT_EQ(Bytes(output.Data() + 167, output.Data() + 237), second);
  }
  {
    // MP3 frames go as they stand, and come without an init segment.
    SocketBuffer output(kStep, kMaximum);
    ASSERT_TRUE(MakeFmp4PackedAudioChunk(output, AudioRef(audio, nullptr, kAudioSegmentMp3)));
    ASSERT_EQ(output.Size(), 73u + 60 + 70);
    EXPECT_EQ(Bytes(output.Data() + 73, output.Data() + 133), first);
    SocketBuffer refused(kStep, kMaximum);
    EXPECT_FALSE(MakeFmp4PackedAudioChunk(refused, AudioRef(audio, &ainit, kAudioSegmentMp3)));
  }
  {
    // An output too small for the frames.
    test::MainLog log;
    SocketBuffer output(128, 128);
    EXPECT_FALSE(MakeFmp4PackedAudioChunk(output, AudioRef(audio, &ainit)));
    EXPECT_NE(log.Text().find("[AM] audio_buffer too small"), std::string::npos);
  }
}

}  // namespace
