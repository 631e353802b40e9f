// fMP4 renditions of the HLS pull: ffmpeg's initialization and media
// segments read by the small reader and delivered by the player as
// frames, and the broken or unsupported shapes an origin may send.
#include "mpegts/hls_fmp4_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mpegts/mpeg2ts_hls_player.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "ts_test_packets.h"

namespace {

using tsdemux::Bytes;

Bytes Read(const std::string& path) {
  const std::string text = test::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// ffmpeg's fMP4 HLS with a video variant (i_0) and an audio rendition (i_1),
// 4 s of 160x90 H.264 and AAC, made once per test program.
const std::string& Origin() {
  static test::TempDir dir;
  static bool made = test::Run("/usr/bin/ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=s=160x90:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "4", "-c:v",
                                "libx264", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                "-hls_list_size", "6", "-hls_flags", "omit_endlist", "-hls_segment_type", "fmp4",
                                "-hls_fmp4_init_filename", "init_%v.mp4", "-master_pl_name", "m.m3u8",
                                "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud", dir.File("i_%v.m3u8")},
                               std::chrono::seconds(120))
                          .exit_code == 0;
  EXPECT_TRUE(made);
  return dir.path();
}

// Replaces the first occurrence of a four-character code.
Bytes Renamed(Bytes data, const char* from, const char* to) {
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (std::equal(from, from + 4, data.begin() + static_cast<long>(i))) {
      std::copy(to, to + 4, data.begin() + static_cast<long>(i));
      break;
    }
  }
  return data;
}

class FrameListener : public tsdemux::RecordingListener {
 public:
  void OnVideoFrame(const std::string&, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                    int64_t dts) override {
    video.push_back({pid, Bytes(data, data + size), pts, dts, false});
  }
  void OnAudioFrame(const std::string&, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts) override {
    audio.push_back({pid, Bytes(data, data + size), pts, -1, false});
  }
  std::vector<tsdemux::PesRecord> video, audio;
};

struct PlayerFixture {
  PlayerFixture() : player(Camera(), nullptr, Camera().url, nullptr, &listener) {}
  static UDPCameraInfo Camera() {
    UDPCameraInfo c;
    c.id = "f1";
    c.protocol = CameraProtocol::kHls;
    c.url = "http://127.0.0.1:8080/live/i_0.m3u8";
    return c;
  }
  void Answer(const Bytes& body) { player.DeliverWholeBody(body.data(), static_cast<uint32_t>(body.size())); }
  void Answer(const std::string& text) { Answer(Bytes(text.begin(), text.end())); }
  FrameListener listener;
  Mpeg2tsHlsPlayer player;
};

const std::string kPlaylist =
    "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-MAP:URI=\"init_0.mp4\"\n"
    "#EXTINF:1,\ni_00.m4s\n#EXTINF:1,\ni_01.m4s\n";

}  // namespace

TEST(HlsFmp4Reader, FfmpegInitSegments) {
  HlsFmp4Init video, audio;
  const Bytes video_init = Read(Origin() + "/init_0.mp4");
  ASSERT_TRUE(ReadHlsFmp4Init(video_init.data(), static_cast<uint32_t>(video_init.size()), video));
  EXPECT_EQ(video.stream_type, 27);
  // SPS then PPS, each behind a four-byte start code.
  ASSERT_GT(video.codec_config.size(), 10u);
  EXPECT_EQ(Bytes(video.codec_config.begin(), video.codec_config.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
  const Bytes audio_init = Read(Origin() + "/init_1.mp4");
  ASSERT_TRUE(ReadHlsFmp4Init(audio_init.data(), static_cast<uint32_t>(audio_init.size()), audio));
  EXPECT_EQ(audio.stream_type, 15);
  // AAC LC (2), 48 kHz (index 3), mono.
  EXPECT_EQ(audio.codec_config, (std::vector<uint8_t>{0xFF, 0xF1, 0x4C, 0x40, 0x00, 0x00, 0xFC}));

  HlsFmp4Init refused;
  const Bytes avc3 = Renamed(video_init, "avc1", "avc3");
  EXPECT_FALSE(ReadHlsFmp4Init(avc3.data(), static_cast<uint32_t>(avc3.size()), refused));
  for (size_t cut : {size_t{0}, size_t{7}, video_init.size() / 2, video_init.size() - 1}) {
    EXPECT_FALSE(ReadHlsFmp4Init(video_init.data(), static_cast<uint32_t>(cut), refused)) << cut;
  }
}

TEST(HlsFmp4Reader, FfmpegMediaSegmentsOfOtherTrackIds) {
  for (const char* name : {"i_01.m4s", "i_11.m4s"}) {
    const Bytes data = Read(Origin() + "/" + name);
    HlsFmp4Segment segment;
    ASSERT_TRUE(ReadHlsFmp4Segment(data.data(), static_cast<uint32_t>(data.size()), segment)) << name;
    EXPECT_GT(segment.timescale, 0u);
    EXPECT_GT(segment.base_decode_time, 0u) << "the second segment starts later";
    ASSERT_FALSE(segment.samples.empty());
    uint64_t total = 0;
    for (const auto& s : segment.samples) total += s.size;
    EXPECT_EQ(total, segment.data_end - segment.data_start) << name;
    EXPECT_EQ(segment.data_end, data.size());
    const Bytes no_sidx = Renamed(data, "sidx", "free");
    EXPECT_FALSE(ReadHlsFmp4Segment(no_sidx.data(), static_cast<uint32_t>(no_sidx.size()), segment));
    for (size_t cut : {size_t{20}, data.size() / 3}) {
      EXPECT_FALSE(ReadHlsFmp4Segment(data.data(), static_cast<uint32_t>(cut), segment)) << cut;
    }
  }
}

TEST(HlsFmp4Player, InitThenSegmentsGiveAnnexBFramesWithParameterSetsFirst) {
  test::MainLog log;
  PlayerFixture f;
  f.Answer(kPlaylist);
  EXPECT_EQ(f.player.GetNextUrl(), "http://127.0.0.1:8080/live/init_0.mp4");
  EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kInit);
  f.Answer(Read(Origin() + "/init_0.mp4"));
  EXPECT_EQ(f.player.GetNextUrl(), "http://127.0.0.1:8080/live/i_01.m4s");
  f.Answer(Read(Origin() + "/i_01.m4s"));
  ASSERT_EQ(f.listener.types, (Mpeg2tsTypeMap{{256, 27}}));
  ASSERT_EQ(f.listener.video.size(), 25u);
  const auto& first = f.listener.video[0];
  EXPECT_EQ(first.pid, 256);
  EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(first.dts, 90000) << "the second second of the stream";
  EXPECT_GE(first.pts, first.dts);
  EXPECT_EQ(f.listener.video[1].dts - first.dts, 3600);
  EXPECT_NE(Bytes(f.listener.video[1].data.begin(), f.listener.video[1].data.begin() + 5),
            (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(f.player.GetProgramsStamp(), 27u);
  Mpeg2tsProgramsInfo info;
  f.player.GetProgramsInfo(info);
  EXPECT_EQ(info.programs.at(4095).at(256), 27);
  EXPECT_TRUE(f.player.TakeActivity());
  // The next load needs no initialization segment again.
  f.Answer(kPlaylist + "#EXTINF:1,\ni_02.m4s\n");
  EXPECT_EQ(f.player.GetNextUrl(), "http://127.0.0.1:8080/live/i_02.m4s");
}

TEST(HlsFmp4Player, AudioRenditionGetsAdtsHeaders) {
  test::MainLog log;
  PlayerFixture f;
  f.Answer(kPlaylist);
  f.Answer(Read(Origin() + "/init_1.mp4"));
  f.Answer(Read(Origin() + "/i_11.m4s"));
  ASSERT_FALSE(f.listener.audio.empty());
  for (const auto& frame : f.listener.audio) {
    ASSERT_GE(frame.data.size(), 8u);
    const uint32_t length = ((frame.data[3] & 3u) << 11) | (frame.data[4] << 3) | (frame.data[5] >> 5);
    EXPECT_EQ(length, frame.data.size());
    EXPECT_EQ(frame.data[0], 0xFF);
  }
  EXPECT_EQ(f.listener.types, (Mpeg2tsTypeMap{{256, 15}}));
}

TEST(HlsFmp4Player, BrokenSegmentsAndUnsupportedInits) {
  test::MainLog log;
  {
    // No sidx: the segment is dropped without a message, the next follows.
    PlayerFixture f;
    f.Answer(kPlaylist);
    f.Answer(Read(Origin() + "/init_0.mp4"));
    f.Answer(Renamed(Read(Origin() + "/i_01.m4s"), "sidx", "free"));
    EXPECT_TRUE(f.listener.video.empty());
    EXPECT_EQ(f.player.GetRequestKind(), Mpeg2tsHlsPlayer::kPlaylist);
    EXPECT_FALSE(f.player.GetNextUrl().empty());
  }
  {
    // A first sample claiming more than the mdat holds: nothing is read
    // past the mdat end.
    PlayerFixture f;
    f.Answer(kPlaylist);
    f.Answer(Read(Origin() + "/init_0.mp4"));
    Bytes segment = Read(Origin() + "/i_01.m4s");
    HlsFmp4Segment parsed;
    ASSERT_TRUE(ReadHlsFmp4Segment(segment.data(), static_cast<uint32_t>(segment.size()), parsed));
    // Grow the last sample's size in the trun: find it by value.
    const uint32_t last = parsed.samples.back().size;
    const uint32_t grown = last + 100000;
    bool patched = false;
    for (size_t i = segment.size(); i-- > 4 && !patched;) {
      if (i >= parsed.data_start) continue;
      const uint32_t v = (uint32_t{segment[i - 4]} << 24) | (uint32_t{segment[i - 3]} << 16) |
                         (uint32_t{segment[i - 2]} << 8) | segment[i - 1];
      if (v == last) {
        segment[i - 4] = static_cast<uint8_t>(grown >> 24);
        segment[i - 3] = static_cast<uint8_t>(grown >> 16);
        segment[i - 2] = static_cast<uint8_t>(grown >> 8);
        segment[i - 1] = static_cast<uint8_t>(grown);
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
    f.Answer(segment);
    EXPECT_EQ(f.listener.video.size(), parsed.samples.size() - 1);
  }
  {
    PlayerFixture f;
    f.Answer(kPlaylist);
    f.Answer(Renamed(Read(Origin() + "/init_0.mp4"), "avc1", "avc3"));
    EXPECT_EQ(f.player.GetState(), Mpeg2tsHlsPlayer::kClosed);
    EXPECT_TRUE(f.player.GetNextUrl().empty()) << "the player stops";
  }
}
