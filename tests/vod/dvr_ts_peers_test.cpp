// The DVR chunk makers on segments the DVR writer recorded from ffmpeg-made
// streams, checked by ffprobe and ffmpeg: three consecutive chunks read as
// one continuous transport stream, video-only chunks declare no audio, and
// packed audio decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/base/socket_buffer.h"
#include "formats/dvb_subtitles_sample.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "dvr/dvr_writer_fixture.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/mp4_loader.h"

namespace {

using dvrwriter::Fed;
using dvrwriter::Recording;
using dvrwriter::Stored;

enum class Video { kNone, kAvc, kHevc, kMpeg2 };
enum class Sound { kNone, kAac, kMp3, kAc3 };

struct PeerCase {
  const char* name;
  // FLV inputs go through FeedFlv; raw streams are fed one after the other.
  const char* flv;        // ffmpeg arguments of an FLV file, or null
  const char* raw_video;  // ffmpeg arguments of a raw HEVC or MPEG-2 stream, or null
  const char* raw_audio;  // ffmpeg arguments of a raw AC-3 stream, or null
  Video video;
  Sound sound;
  bool subtitles;
  const char* video_codec;  // ffprobe names
  const char* audio_codec;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

// A segment's place in time, from its sidx.
struct Span {
  uint64_t start90 = 0;
  uint64_t end90 = 0;
};

Span SpanOf(const Stored& stored) {
  MP4Loader loader;
  loader.LoadSegment(MemoryMP4Source(reinterpret_cast<const uint8_t*>(stored.bytes.data()), stored.bytes.size()));
  const MP4Sidx& sidx = loader.GetSidx();
  return {Mpeg2tsMux::ToTicks90k(sidx.earliest_presentation_time, sidx.timescale),
          Mpeg2tsMux::ToTicks90k(sidx.earliest_presentation_time + sidx.subsegment_duration, sidx.timescale)};
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A minimal DVB subtitle display set: data identifier, stream id, an end of
// display set segment, the end marker.
const uint8_t kDvbPayload[] = {0x20, 0x00, 0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
const uint8_t kDescriptor[10] = {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1};

// The TS packets of a stored subtitle blob, in table order.
std::string SubtitlePackets(const std::string& blob) {
  std::string out;
  DvbSubtitlesSample sample(U8(blob), uint32_t(blob.size()));
  uint32_t count = 0;
  EXPECT_TRUE(sample.GetPacketCount(count));
  for (uint32_t i = 0; i < count && i < 1000; ++i) {
    DvbSubtitlesPacket packet;
    EXPECT_TRUE(sample.GetPacket(packet, i));
    out.append(reinterpret_cast<const char*>(packet.data), packet.size);
  }
  return out;
}

class DvrTsPeersTest : public dvrwriter::WriterTest, public ::testing::WithParamInterface<PeerCase> {
 protected:
  // Records the case's streams (8 s) into the archive, 2-second segments.
  Recording Record(const PeerCase& c) {
    settings_.segment_duration = 2;
    settings_.dvb_subtitles = c.subtitles;
    auto ring = dvrwriter::MakeRing();
    Fed fed;
    if (c.flv != nullptr) {
      EXPECT_TRUE(dvrwriter::FeedFlv(*ring, MakeFile("in.flv", c.flv), fed));
    }
    if (c.raw_video != nullptr) {
      const std::string bytes = test::ReadFile(MakeFile("in.video", c.raw_video));
      EXPECT_TRUE(c.video == Video::kHevc ? dvrwriter::FeedHevc(*ring, bytes, fed)
                                          : dvrwriter::FeedMpeg2(*ring, bytes, fed));
    }
    if (c.raw_audio != nullptr) {
      EXPECT_TRUE(dvrwriter::FeedAc3(*ring, test::ReadFile(MakeFile("in.ac3", c.raw_audio)), false, fed));
    }
    if (c.subtitles) {
      auto descriptor = std::make_shared<Mpeg2tsDescriptor>(kDescriptor, sizeof(kDescriptor));
      for (uint64_t t = 45000; t < 8 * 90000; t += 45000) {
        ring->AddSubtitle(descriptor, kDvbPayload, sizeof(kDvbPayload), t, 0);
      }
    }
    auto context = MakeContext(ring);
    Drain(context, 40);
    return dvrwriter::Collect(*archive_);
  }

  // Chunk n of the recording's video with the overlapping audio and
  // subtitle segments.
  bool MakeChunk(const PeerCase& c, const Recording& rec, size_t n, SocketBuffer& out) {
    const Stored& video = rec.video[n];
    const Span span = SpanOf(video);
    const std::string video_init = dvrwriter::ReadSegment(*rec.video_inits[0]);
    VideoSegmentRef ref;
    ref.segment_data = U8(video.bytes);
    ref.segment_size = video.bytes.size();
    ref.init_data = U8(video_init);
    ref.init_size = video_init.size();
    ref.psi_continuity_counter = video.segment->number & 15;
    ref.video_continuity_counter = video.segment->cc;
    std::vector<AudioSegmentRef> audio;
    audio_init_ = rec.audio_inits.empty() ? std::string() : dvrwriter::ReadSegment(*rec.audio_inits[0]);
    for (const Stored& stored : rec.audio) {
      const Span a = SpanOf(stored);
      if (a.end90 <= span.start90 || a.start90 >= span.end90) continue;
      AudioSegmentRef one;
      one.segment_data = U8(stored.bytes);
      one.segment_size = stored.bytes.size();
      one.audio_continuity_counter = stored.segment->cc;
      one.codec = c.sound == Sound::kAac   ? kAudioSegmentAac
                  : c.sound == Sound::kMp3 ? kAudioSegmentMp3
                                           : kAudioSegmentAc3;
      if (c.sound == Sound::kAac) {
        one.init_data = U8(audio_init_);
        one.init_size = audio_init_.size();
      }
      audio.push_back(one);
    }
    std::vector<SubtitleSegmentRef> subtitles;
    std::shared_ptr<Mpeg2tsDescriptor> descriptor;
    if (c.subtitles) descriptor = std::make_shared<Mpeg2tsDescriptor>(kDescriptor, sizeof(kDescriptor));
    for (const Stored& stored : rec.subtitles) {
      const uint64_t start = stored.segment->start_time;
      if (start + stored.segment->duration < span.start90 || start >= span.end90) continue;
      subtitles.push_back({U8(stored.bytes), uint32_t(stored.bytes.size())});
    }
    if (c.sound == Sound::kNone) {
      switch (c.video) {
        case Video::kAvc:
          return MakeAvcTsChunk(out, ref, descriptor, subtitles);
        case Video::kHevc:
          return MakeHevcTsChunk(out, ref, descriptor, subtitles);
        default:
          return MakeMpeg2VideoTsChunk(out, ref, descriptor, subtitles);
      }
    }
    EXPECT_FALSE(audio.empty()) << "chunk " << n;
    switch (c.video) {
      case Video::kAvc:
        return MakeAvcAudioTsChunk(out, ref, audio, descriptor, subtitles);
      case Video::kHevc:
        return MakeHevcAudioTsChunk(out, ref, audio, descriptor, subtitles);
      default:
        return MakeMpeg2VideoAudioTsChunk(out, ref, audio, descriptor, subtitles);
    }
  }

  std::string audio_init_;
};

// Per-PID continuity counters across the files, sizes in whole packets.
// The first argument lists PIDs (comma-separated, decimal) left out.
const char kContinuityChecker[] = R"(import sys
last = {}
errors = []
skipped = set(int(p) for p in sys.argv[1].split(',') if p)
for name in sys.argv[2:]:
    data = open(name, 'rb').read()
    if len(data) % 188:
        errors.append('%s: %d bytes' % (name, len(data)))
    for at in range(0, len(data) - 187, 188):
        p = data[at:at + 188]
        if p[0] != 0x47:
            errors.append('%s: no sync at %d' % (name, at))
            continue
        pid = ((p[1] & 0x1F) << 8) | p[2]
        cc = p[3] & 15
        if not p[3] & 0x10 or pid in skipped:
            continue
        if pid in last and cc != (last[pid] + 1) % 16:
            errors.append('%s: pid %#x at %d: %d after %d' % (name, pid, at, cc, last[pid]))
        last[pid] = cc
print('\n'.join(errors[:20]) if errors else 'ok')
)";

TEST_P(DvrTsPeersTest, ThreeChunksAreOneStream) {
  const PeerCase& c = GetParam();
  const Recording rec = Record(c);
  ASSERT_EQ(rec.video_inits.size(), 1u);
  ASSERT_GE(rec.video.size(), 3u);
  if (c.sound != Sound::kNone) {
    ASSERT_GE(rec.audio.size(), 3u);
  }
  if (c.subtitles) {
    ASSERT_GE(rec.subtitles.size(), 1u);
  }

  std::vector<std::string> files;
  for (size_t n = 0; n < 3; ++n) {
    SocketBuffer out(1 << 20, 64 << 20);
    ASSERT_TRUE(MakeChunk(c, rec, n, out)) << "chunk " << n;
    ASSERT_EQ(out.Size() % 188, 0u);
    files.push_back(WriteFile("c" + std::to_string(n + 1) + ".ts",
                              std::string(reinterpret_cast<const char*>(out.Data()), out.Size())));
  }

  // What one chunk declares.
  const auto probed = dvrwriter::Shell(
      "ffprobe -v error -show_entries program=program_id:stream=id,codec_name "
      "-of compact '" +
      files[1] + "' 2>&1");
  EXPECT_NE(probed.output.find("program_id=1"), std::string::npos) << probed.output;
  EXPECT_NE(probed.output.find(std::string("codec_name=") + c.video_codec + "|id=0x100"), std::string::npos)
      << probed.output;
  if (c.audio_codec != nullptr) {
    EXPECT_NE(probed.output.find(std::string("codec_name=") + c.audio_codec + "|id=0x101"), std::string::npos)
        << probed.output;
  } else {
    EXPECT_EQ(probed.output.find("id=0x101"), std::string::npos) << probed.output;
  }
  EXPECT_EQ(probed.output.find("id=0x103") != std::string::npos, c.subtitles) << probed.output;
  if (c.subtitles) {
    EXPECT_NE(probed.output.find("codec_name=dvb_subtitle|id=0x103"), std::string::npos);
  }

  // The three as one stream.
  const std::string joined = "cat '" + files[0] + "' '" + files[1] + "' '" + files[2] + "'";
  const auto warned = dvrwriter::Shell(joined + " | ffmpeg -nostdin -v warning -i - -f null - 2>&1");
  EXPECT_EQ(warned.exit_code, 0) << warned.output;
  EXPECT_EQ(warned.output.find("Packet corrupt"), std::string::npos) << warned.output;
  // Every PID runs on across the chunks, the subtitles' too: the writer
  // carries their counter from one stored segment to the next and the
  // chunks copy those packets unchanged.
  const auto debug = dvrwriter::Shell(joined + " | ffmpeg -nostdin -v debug -i - -f null - 2>&1");
  EXPECT_EQ(debug.output.find("Continuity check failed"), std::string::npos) << debug.output.substr(0, 4000);
  const std::string checker = WriteFile("cc_check.py", kContinuityChecker);
  const auto checked = dvrwriter::Shell("python3 '" + checker + "' '' '" + files[0] +
                                        "' '" + files[1] + "' '" + files[2] + "'");
  EXPECT_EQ(checked.output, "ok\n");
  if (c.subtitles) {
    // Within each stored segment, the subtitle packets keep their run.
    for (const Stored& stored : rec.subtitles) {
      const std::string blob = WriteFile("sub.ts", SubtitlePackets(stored.bytes));
      const auto run = dvrwriter::Shell("python3 '" + checker + "' '' '" + blob + "'");
      EXPECT_EQ(run.output, "ok\n");
    }
    size_t subtitle_packets = 0;
    for (const std::string& file : files) {
      const std::string bytes = test::ReadFile(file);
      for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        if (((uint8_t(bytes[at + 1]) & 0x1F) << 8 | uint8_t(bytes[at + 2])) == 0x103) ++subtitle_packets;
      }
    }
    EXPECT_GE(subtitle_packets, 6u);
  }

  // Timestamps run on across the chunk boundaries: video decode times rise
  // in steps of a frame, its presentation times (B-frames reorder them)
  // leave no hole once sorted, and audio rises frame by frame.
  const auto times_of = [&](const char* stream, const char* entry) {
    const auto listed = dvrwriter::Shell(joined + " | ffprobe -v error -select_streams " + stream +
                                         " -show_entries packet=" + entry + " -of csv=p=0 - 2>&1");
    std::istringstream lines(listed.output);
    std::string line;
    std::vector<double> times;
    while (std::getline(lines, line)) {
      if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
    }
    EXPECT_GT(times.size(), 10u) << stream << " " << entry << ": " << listed.output.substr(0, 400);
    return times;
  };
  const auto expect_steps = [](const std::vector<double>& times, const char* what) {
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << what << " " << i;
      EXPECT_LT(times[i] - times[i - 1], 0.2) << what << " " << i;
    }
  };
  expect_steps(times_of("v", "dts_time"), "video dts");
  std::vector<double> video_pts = times_of("v", "pts_time");
  std::sort(video_pts.begin(), video_pts.end());
  expect_steps(video_pts, "video pts");
  if (c.audio_codec != nullptr) expect_steps(times_of("a", "pts_time"), "audio pts");
}

const PeerCase kPeerCases[] = {
    {"avc_aac",
     "-f lavfi -i testsrc=s=320x180:r=25 -f lavfi -i sine=r=44100:f=440 -t 8 -pix_fmt yuv420p -c:v libx264 "
     "-bf 2 -g 25 -c:a aac -f flv",
     nullptr, nullptr, Video::kAvc, Sound::kAac, false, "h264", "aac"},
    {"avc_mp3",
     "-f lavfi -i testsrc=s=320x180:r=25 -f lavfi -i sine=r=44100:f=440 -t 8 -pix_fmt yuv420p -c:v libx264 "
     "-g 25 -c:a libmp3lame -ar 44100 -f flv",
     nullptr, nullptr, Video::kAvc, Sound::kMp3, false, "h264", "mp3"},
    {"avc_alone", "-f lavfi -i testsrc=s=320x180:r=25 -t 8 -pix_fmt yuv420p -c:v libx264 -g 25 -f flv", nullptr,
     nullptr, Video::kAvc, Sound::kNone, false, "h264", nullptr},
    {"avc_aac_dvb",
     "-f lavfi -i testsrc=s=320x180:r=25 -f lavfi -i sine=r=48000:f=440 -t 8 -pix_fmt yuv420p -c:v libx264 "
     "-g 25 -c:a aac -f flv",
     nullptr, nullptr, Video::kAvc, Sound::kAac, true, "h264", "aac"},
    {"hevc_ac3", nullptr,
     "-f lavfi -i testsrc=s=320x240:r=25 -t 8 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params aud=1:bframes=0:keyint=25:min-keyint=25:log-level=error -f hevc",
     "-f lavfi -i sine=r=48000:f=300 -t 8 -ac 6 -c:a ac3 -f ac3", Video::kHevc, Sound::kAc3, false, "hevc", "ac3"},
    {"mpeg2_aac", "-f lavfi -i sine=r=44100:f=440 -t 8 -c:a aac -f flv",
     "-f lavfi -i testsrc=s=320x240:r=25 -t 8 -c:v mpeg2video -bf 0 -g 25 -f mpeg2video", nullptr, Video::kMpeg2,
     Sound::kAac, false, "mpeg2video", "aac"},
    {"mpeg2_alone", nullptr, "-f lavfi -i testsrc=s=320x240:r=25 -t 8 -c:v mpeg2video -bf 0 -g 25 -f mpeg2video",
     nullptr, Video::kMpeg2, Sound::kNone, false, "mpeg2video", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Recordings, DvrTsPeersTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

class DvrPackedAudioPeersTest : public dvrwriter::WriterTest {};

TEST_F(DvrPackedAudioPeersTest, AacAloneDecodes) {
  settings_.segment_duration = 2;
  auto ring = dvrwriter::MakeRing();
  Fed fed;
  ASSERT_TRUE(
      dvrwriter::FeedFlv(*ring, MakeFile("in.flv", "-f lavfi -i sine=r=44100:f=440 -t 8 -c:a aac -f flv"), fed));
  auto context = MakeContext(ring);
  Drain(context, 40);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_EQ(rec.audio_inits.size(), 1u);
  ASSERT_GE(rec.audio.size(), 2u);
  const std::string init = dvrwriter::ReadSegment(*rec.audio_inits[0]);
  AudioSegmentRef ref;
  ref.segment_data = U8(rec.audio[1].bytes);
  ref.segment_size = rec.audio[1].bytes.size();
  ref.init_data = U8(init);
  ref.init_size = init.size();
  SocketBuffer out(1 << 20, 64 << 20);
  ASSERT_TRUE(MakeFmp4PackedAudioChunk(out, ref));
  const std::string path = WriteFile("c.aac", std::string(reinterpret_cast<const char*>(out.Data()), out.Size()));
  const auto probed = dvrwriter::Shell("ffprobe -v error -show_streams '" + path + "' 2>&1");
  EXPECT_NE(probed.output.find("codec_name=aac"), std::string::npos) << probed.output;
  const auto decoded = dvrwriter::Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "");
  // The tag's time is the segment's start in 90 kHz, on the frame grid.
  const Span span = SpanOf(rec.audio[1]);
  uint64_t time = 0;
  ASSERT_EQ(ReadId3TransportStreamTimestamp(out.Data() + 68, out.Size() - 68, time), 5);
  EXPECT_LE(time, span.start90 + 2090);
  EXPECT_GE(time + 2090, span.start90);
}

}  // namespace
