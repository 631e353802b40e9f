// The DVR TS chunk makers with audio, on made-up stored segments: the order
// of the PES, the continuity counters each chunk starts from, the subtitle
// packets placed between the video PES, and the failures.
#include "vod/dvr_ts_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "core/base/socket_buffer.h"
#include "formats/mp4_box_header.h"
#include "formats/mpeg2ts_descriptor.h"
#include "support/main_log.h"
#include "vod/dvr_ts_fixture.h"

namespace {

using namespace dvrts;

constexpr uint32_t kStep = 1 << 20;
constexpr uint32_t kMaximum = 64 << 20;

// The PID and PTS of every PES start after the PAT and PMT.
std::vector<std::pair<uint16_t, uint64_t>> PesOrder(const std::vector<TsPacket>& packets) {
  std::vector<std::pair<uint16_t, uint64_t>> out;
  for (size_t i : PesStarts(packets)) out.emplace_back(packets[i].pid, packets[i].pts);
  return out;
}

Bytes AudioFrames(uint32_t count, uint32_t size, uint32_t duration, uint32_t timescale, uint64_t start,
                  uint32_t composition_offset = 0) {
  std::vector<Sample> samples;
  for (uint32_t i = 0; i < count; ++i)
    samples.push_back({Bytes(size, uint8_t(0x21 + i)), duration, composition_offset});
  return Segment(timescale, start, samples, false, composition_offset != 0);
}

Bytes ThreeVideoSamples(uint64_t start = 0, bool first_idr = true) {
  return Segment(90000, start, {{first_idr ? AvcIdr() : AvcNonIdr(), 3000}, {AvcNonIdr(), 3000}, {AvcNonIdr(), 3000}});
}

struct Made {
  bool ok = false;
  SocketBuffer output{kStep, kMaximum};
  std::vector<TsPacket> packets;
};

void Make(Made& made, const VideoSegmentRef& video, const std::vector<AudioSegmentRef>& audio,
          std::shared_ptr<Mpeg2tsDescriptor> descriptor = nullptr,
          const std::vector<SubtitleSegmentRef>& subtitles = {}) {
  made.ok = MakeAvcAudioTsChunk(made.output, video, audio, std::move(descriptor), subtitles);
  if (made.ok) made.packets = Packets(made.output.Data(), made.output.Size());
}

TEST(DvrTsChunks, InterleavesAudioByDecodeTime) {
  const Bytes vinit = AvcInit(), ainit = AacInit({0x11, 0x90}, 48000);
  const Bytes video = ThreeVideoSamples();
  const Bytes audio = AudioFrames(4, 100, 1920, 48000, 0);
  Made made;
  Make(made, VideoRef(video, vinit, 9, 7), {AudioRef(audio, &ainit, kAudioSegmentAac, 12)});
  ASSERT_TRUE(made.ok);
  const std::vector<std::pair<uint16_t, uint64_t>> expected = {{0x100, 0},    {0x100, 3000}, {0x101, 0},
                                                               {0x100, 6000}, {0x101, 3600}, {0x101, 7200}};
  EXPECT_EQ(PesOrder(made.packets), expected);

  ASSERT_GE(made.packets.size(), 3u);
  EXPECT_EQ(made.packets[0].pid, 0);
  EXPECT_EQ(made.packets[1].pid, 0x0FFF);
  EXPECT_EQ(made.packets[0].counter, 9);
  EXPECT_EQ(made.packets[1].counter, 9);
  const std::vector<PmtStream> streams = PmtStreams(made.packets[1].bytes);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].type, 0x1B);
  EXPECT_EQ(streams[0].pid, 0x100);
  EXPECT_EQ(streams[1].type, 0x0F);
  EXPECT_EQ(streams[1].pid, 0x101);

  // Counters run on from the stored ones without a gap; video PES carry a
  // PCR, audio PES none.
  uint8_t video_counter = 7, audio_counter = 12;
  for (size_t i = 2; i < made.packets.size(); ++i) {
    const TsPacket& packet = made.packets[i];
    uint8_t& counter = packet.pid == 0x100 ? video_counter : audio_counter;
    EXPECT_EQ(packet.counter, counter) << i;
    counter = (counter + 1) & 15;
    if (packet.start) {
      EXPECT_EQ(packet.pcr, packet.pid == 0x100) << i;
    }
  }

  // Every audio PES is ADTS + frame.
  for (size_t i : PesStarts(made.packets)) {
    if (made.packets[i].pid != 0x101) continue;
    const Bytes payload = PesPayload(made.packets, i);
    ASSERT_EQ(payload.size(), 107u);
    EXPECT_EQ(Hex(payload.data(), 7), "FF F1 4C 80 0D 7F FC");
  }
}

TEST(DvrTsChunks, ShortSegments) {
  const Bytes vinit = AvcInit(), ainit = AacInit();
  const Bytes audio = AudioFrames(2, 100, 1024, 44100, 0);
  {
    // No samples: the PAT and PMT alone.
    const Bytes video = Segment(90000, 0, {});
    Made made;
    Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)});
    EXPECT_TRUE(made.ok);
    EXPECT_EQ(made.output.Size(), 376u);
  }
  {
    // One sample: nothing follows the first video sample.
    const Bytes video = Segment(90000, 0, {{AvcIdr(), 3000}});
    Made made;
    Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)});
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(PesOrder(made.packets), (std::vector<std::pair<uint16_t, uint64_t>>{{0x100, 0}}));
    for (size_t i = 2; i < made.packets.size(); ++i) EXPECT_EQ(made.packets[i].pid, 0x100);
  }
}

TEST(DvrTsChunks, FirstSampleOpensWithTheFullHeader) {
  const Bytes sps = Nal(0x67, 30, 0x11), pps = Nal(0x68, 5, 0x22);
  const Bytes vinit = AvcInit({sps}, {pps}), ainit = AacInit();
  const Bytes video = ThreeVideoSamples(0, false);
  const Bytes audio = AudioFrames(1, 100, 1024, 44100, 0);
  Made made;
  Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)});
  ASSERT_TRUE(made.ok);
  const TsPacket& third = made.packets[2];
  EXPECT_EQ(third.pid, 0x100);
  EXPECT_TRUE(third.start);
  EXPECT_TRUE(third.random_access);
  EXPECT_TRUE(third.pcr);
  Bytes header(kAvcTsHeaderStart, kAvcTsHeaderStart + 10);
  header.insert(header.end(), sps.begin(), sps.end());
  header.insert(header.end(), {0, 0, 0, 1});
  header.insert(header.end(), pps.begin(), pps.end());
  header.insert(header.end(), {0, 0, 0, 1});
  const Bytes payload = PesPayload(made.packets, 2);
  ASSERT_GE(payload.size(), header.size());
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + header.size()), header);
  // The next (non-IDR) sample gets the delimiter alone and no random access.
  const std::vector<size_t> starts = PesStarts(made.packets);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_FALSE(made.packets[starts[1]].random_access);
  const Bytes second = PesPayload(made.packets, starts[1]);
  EXPECT_EQ(Hex(second.data(), 11), "00 00 00 01 09 F0 00 00 00 01 41");
}

TEST(DvrTsChunks, SkippedAudioAdvancesItsCounter) {
  // The video starts at 1 s; the audio segment's first frame lies before it
  // and is left out, but counted as the previous chunk carried it.
  struct Row {
    const char* name;
    uint32_t codec;
    uint32_t size;
    uint32_t composition_offset;
    uint8_t expected;  // counter of the first written audio packet, stored 5
  };
  const Row rows[] = {
      {"aac 300 bytes (307 with adts)", kAudioSegmentAac, 300, 0, 7},
      {"aac 161 bytes fits one packet", kAudioSegmentAac, 161, 0, 6},
      {"mp3 100 bytes", kAudioSegmentMp3, 100, 0, 6},
      // With a DTS the first packet holds 5 bytes less: 157 + 7 no longer fit.
      {"aac 157 bytes with a dts", kAudioSegmentAac, 157, 960, 7},
      {"aac 157 bytes without", kAudioSegmentAac, 157, 0, 6},
  };
  const Bytes vinit = AvcInit(), ainit = AacInit({0x11, 0x90}, 48000);
  const Bytes video = Segment(90000, 90000, {{AvcIdr(), 3000}, {AvcNonIdr(), 3000}});
  for (const Row& row : rows) {
    std::vector<Sample> samples = {{Bytes(row.size, 0x33), 48000, row.composition_offset},
                                   {Bytes(100, 0x44), 1920, row.composition_offset}};
    const Bytes audio = Segment(48000, 0, samples, false, row.composition_offset != 0);
    Made made;
    const bool aac = row.codec == kAudioSegmentAac;
    Make(made, VideoRef(video, vinit), {AudioRef(audio, aac ? &ainit : nullptr, row.codec, 5)});
    ASSERT_TRUE(made.ok) << row.name;
    std::vector<size_t> audio_starts;
    for (size_t i : PesStarts(made.packets)) {
      if (made.packets[i].pid == 0x101) audio_starts.push_back(i);
    }
    ASSERT_EQ(audio_starts.size(), 1u) << row.name;
    EXPECT_EQ(made.packets[audio_starts[0]].counter, row.expected) << row.name;
    EXPECT_EQ(made.packets[audio_starts[0]].dts, 90000u) << row.name;
    if (!aac) {
      EXPECT_EQ(PmtStreams(made.packets[1].bytes)[1].type, 0x04);
    }
  }
}

TEST(DvrTsChunks, LaterAudioSegmentsStartFromTheirOwnCounter) {
  const Bytes vinit = AvcInit(), ainit = AacInit({0x11, 0x90}, 48000);
  const Bytes video = ThreeVideoSamples();
  const Bytes first = AudioFrames(1, 100, 1920, 48000, 0);
  const Bytes second = AudioFrames(1, 100, 1920, 48000, 1920);
  {
    Made made;
    Make(made, VideoRef(video, vinit),
         {AudioRef(first, &ainit, kAudioSegmentAac, 3), AudioRef(second, &ainit, kAudioSegmentAac, 11)});
    ASSERT_TRUE(made.ok);
    std::vector<uint8_t> counters;
    for (size_t i : PesStarts(made.packets)) {
      if (made.packets[i].pid == 0x101) counters.push_back(made.packets[i].counter);
    }
    EXPECT_EQ(counters, (std::vector<uint8_t>{3, 11}));
    const std::vector<std::pair<uint16_t, uint64_t>> expected = {
        {0x100, 0}, {0x100, 3000}, {0x101, 0}, {0x100, 6000}, {0x101, 3600}};
    EXPECT_EQ(PesOrder(made.packets), expected);
  }
  {
    // A later AAC segment without its init segment fails the chunk.
    Made made;
    Make(made, VideoRef(video, vinit),
         {AudioRef(first, &ainit, kAudioSegmentAac, 3), AudioRef(second, nullptr, kAudioSegmentAac, 11)});
    EXPECT_FALSE(made.ok);
  }
  {
    // No audio at all belongs to the video-only makers.
    Made made;
    Make(made, VideoRef(video, vinit), {});
    EXPECT_FALSE(made.ok);
  }
}

TEST(DvrTsChunks, DamagedAudioSegments) {
  const Bytes vinit = AvcInit(), ainit = AacInit();
  const Bytes video = ThreeVideoSamples();
  const Bytes good = AudioFrames(1, 100, 1024, 44100, 0);
  const Bytes bad(100, 0);
  {
    // The caller learns about a first segment that is no media segment.
    SocketBuffer output(kStep, kMaximum);
    EXPECT_THROW(MakeAvcAudioTsChunk(output, VideoRef(video, vinit), {AudioRef(bad, &ainit)}, nullptr, {}),
                 BaseMP4LoaderException);
  }
  {
    test::MainLog log;
    Made made;
    Make(made, VideoRef(video, vinit), {AudioRef(good, &ainit), AudioRef(bad, &ainit)});
    EXPECT_FALSE(made.ok);
    EXPECT_NE(log.Text().find("cannot load audio_init_segment"), std::string::npos);
  }
}

TEST(DvrTsChunks, SubtitlePacketsAndDescriptor) {
  const Bytes vinit = AvcInit(), ainit = AacInit();
  // Video from 9000 to 17999 (90 kHz).
  const Bytes video = ThreeVideoSamples(9000);
  const Bytes audio = AudioFrames(1, 100, 1024, 44100, 0);
  const Bytes blob = SubtitleBlob({{0, SubtitleTsPacket(0xA1, 4)},
                                   {12000, SubtitleTsPacket(0xA2, 5)},
                                   {17999, SubtitleTsPacket(0xA3, 6)},
                                   {18000, SubtitleTsPacket(0xA4, 7)}});
  const Bytes descriptor = SubtitlingDescriptor();
  {
    Made made;
    Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)}, nullptr, {{blob.data(), uint32_t(blob.size())}});
    ASSERT_TRUE(made.ok);
    const std::vector<PmtStream> streams = PmtStreams(made.packets[1].bytes);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[2].type, 0x06);
    EXPECT_EQ(streams[2].pid, 0x103);
    EXPECT_EQ(streams[2].descriptors, descriptor);
    // The packet timed at sample 1's decode time follows sample 1; the one
    // at the last sample's end follows the last; the others are left out.
    std::vector<std::string> order;
    for (const TsPacket& packet : made.packets) {
      if (packet.pid == 0x103) {
        EXPECT_EQ(std::memcmp(packet.bytes, SubtitleTsPacket(packet.bytes[4], 0).data(), 3), 0);
        order.push_back("S" + std::to_string(packet.bytes[4] - 0xA0));
      } else if (packet.start && packet.pid == 0x100) {
        order.push_back("V" + std::to_string(packet.pts));
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"V9000", "V12000", "S2", "V15000", "S3"}));
  }
  const auto has_subtitles = [](const Made& made) {
    for (const PmtStream& stream : PmtStreams(made.packets[1].bytes)) {
      if (stream.pid == 0x103) return true;
    }
    return false;
  };
  {
    // No subtitle segment: the period's descriptor still declares the
    // stream, and without one there is none.
    Made with, without;
    Make(with, VideoRef(video, vinit), {AudioRef(audio, &ainit)},
         std::make_shared<Mpeg2tsDescriptor>(descriptor.data(), uint32_t(descriptor.size())));
    Make(without, VideoRef(video, vinit), {AudioRef(audio, &ainit)});
    ASSERT_TRUE(with.ok && without.ok);
    EXPECT_TRUE(has_subtitles(with));
    EXPECT_FALSE(has_subtitles(without));
    for (const TsPacket& packet : with.packets) EXPECT_NE(packet.pid, 0x103);
  }
  {
    // A first segment whose descriptor area is no subtitling descriptor.
    Bytes wrong = descriptor;
    wrong[0] = 0x58;
    const Bytes bad_blob = SubtitleBlob({{12000, SubtitleTsPacket(0xA2, 5)}}, wrong);
    Made made;
    Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)}, nullptr,
         {{bad_blob.data(), uint32_t(bad_blob.size())}});
    EXPECT_FALSE(made.ok);
  }
}

TEST(DvrTsChunks, NalLengthPastTheSample) {
  const Bytes vinit = AvcInit(), ainit = AacInit();
  Bytes broken = AccessUnit({Nal(0x41, 20), Nal(0x65, 20)});
  broken[3] = 60;  // the first length runs past the unit, before the IDR
  EXPECT_FALSE(IsAvcIdrSample(broken.data(), uint32_t(broken.size())));
  const Bytes video = Segment(90000, 0, {{AvcIdr(), 3000}, {broken, 3000}});
  const Bytes audio = AudioFrames(1, 100, 1024, 44100, 0);
  test::MainLog log;
  Made made;
  Make(made, VideoRef(video, vinit), {AudioRef(audio, &ainit)});
  EXPECT_FALSE(made.ok);
  EXPECT_NE(log.Text().find("[VM] cannot write mpeg2ts body"), std::string::npos);
}

TEST(DvrTsChunks, VideoCodecVariants) {
  const Bytes vps = Nal(0x40, 12, 0x31), sps = Nal(0x42, 20, 0x32), pps = Nal(0x44, 6, 0x33);
  const Bytes hevc_init = VideoInit("hvc1", HvcC({{32, {vps}}, {33, {sps}}, {34, {pps}}}));
  const Bytes hevc_video = Segment(90000, 0,
                                   {{AccessUnit({Nal(19 << 1, 50)}), 3000},
                                    {AccessUnit({Nal(1 << 1, 40)}), 3000},
                                    {AccessUnit({Nal(21 << 1, 30)}), 3000}});
  Bytes hevc_key;
  for (const Bytes* unit : {&vps, &sps, &pps}) {
    hevc_key.insert(hevc_key.end(), {0, 0, 0, 1});
    hevc_key.insert(hevc_key.end(), unit->begin(), unit->end());
  }
  hevc_key.insert(hevc_key.end(), {0, 0, 0, 1});

  // MPEG-2 video: the samples as they stand, with a presentation offset.
  Bytes picture = {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  picture.resize(300, 0x77);
  const Bytes mpeg2_video = Segment(
      90000, 90000, {{picture, 3600, 7200}, {Bytes(120, 0x66), 3600, 0}, {Bytes(90, 0x65), 3600, 3600}}, true, true);
  const Bytes avc_init = AvcInit(), ainit = AacInit();
  const Bytes audio = AudioFrames(1, 100, 1024, 44100, 0);

  using Maker = bool (*)(SocketBuffer&, const VideoSegmentRef&, const std::vector<AudioSegmentRef>&,
                         std::shared_ptr<Mpeg2tsDescriptor>, const std::vector<SubtitleSegmentRef>&);
  struct Row {
    const char* name;
    Maker maker;
    const Bytes* video;
    const Bytes* init;
    uint8_t stream_type;
    Bytes first_payload_prefix;
    std::vector<bool> random_access;
    std::vector<std::pair<uint64_t, uint64_t>> pts_dts;
  };
  Bytes mpeg2_prefix(picture.begin(), picture.begin() + 12);
  const Row rows[] = {
      {"hevc",
       &MakeHevcAudioTsChunk,
       &hevc_video,
       &hevc_init,
       0x24,
       hevc_key,
       {true, false, true},
       {{0, 0}, {3000, 3000}, {6000, 6000}}},
      {"mpeg2",
       &MakeMpeg2VideoAudioTsChunk,
       &mpeg2_video,
       &avc_init,
       0x02,
       mpeg2_prefix,
       {true, false, false},
       {{97200, 90000}, {93600, 93600}, {100800, 97200}}},
  };
  for (const Row& row : rows) {
    SocketBuffer output(kStep, kMaximum);
    ASSERT_TRUE(row.maker(output, VideoRef(*row.video, *row.init), {AudioRef(audio, &ainit)}, nullptr, {})) << row.name;
    const std::vector<TsPacket> packets = Packets(output.Data(), output.Size());
    EXPECT_EQ(PmtStreams(packets[1].bytes)[0].type, row.stream_type) << row.name;
    std::vector<bool> random_access;
    std::vector<std::pair<uint64_t, uint64_t>> times;
    for (size_t i : PesStarts(packets)) {
      if (packets[i].pid != 0x100) continue;
      random_access.push_back(packets[i].random_access);
      times.emplace_back(packets[i].pts, packets[i].dts);
    }
    EXPECT_EQ(random_access, row.random_access) << row.name;
    EXPECT_EQ(times, row.pts_dts) << row.name;
    const Bytes payload = PesPayload(packets, 2);
    ASSERT_GE(payload.size(), row.first_payload_prefix.size());
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + row.first_payload_prefix.size()), row.first_payload_prefix)
        << row.name;
  }
}

}  // namespace
