// The file reader of playlist entries over Debian's FFmpeg, on files made
// by ffmpeg: stream choice by id, passes that continue the timestamps,
// limits, the title, and the refusals that keep a document from reaching
// beyond local regular files.
#include "playlists/file_block_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "codecs/codec_library_fixture.h"
#include "support/main_log.h"
#include "playlists/playlist_media.h"
#include "support/test_support.h"

namespace {

using playlisttest::Ffmpeg;

// What one reader handed out until its last pass ended.
struct Played {
  std::map<int, std::vector<int64_t>> dts90k;  // by stream index
  std::map<int, int> keys;
  bool ended = false;  // an empty packet came
  bool failed = false;
};

Played ReadAll(FileBlockReader& reader, int limit = 5000) {
  Played out;
  AVPacket packet{};
  for (int i = 0; i < limit; ++i) {
    if (!reader.ReadPacket(&packet)) {
      out.failed = true;
      break;
    }
    if (packet.data == nullptr) {
      out.ended = true;
      break;
    }
    out.dts90k[packet.stream_index].push_back(reader.PacketDts90k(&packet));
    if (packet.flags & AV_PKT_FLAG_KEY) ++out.keys[packet.stream_index];
  }
  UnrefPacket(&packet);
  return out;
}

class FileBlockReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    made_ = Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25", "-c:a", "aac", "-shortest", File("a.mp4")}) &&
            Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-t", "2",
                    "-c:v", "mpeg4", "-c:a", "aac", "-shortest", File("m4v.mp4")}) &&
            Ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-t", "2", "-c:a", "libmp3lame", "-metadata",
                    "artist=Artist", "-metadata", "title=Title", File("s.mp3")}) &&
            Ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-t", "1", "-c:a", "libmp3lame", "-metadata", "title=Only",
                    File("t.mp3")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(libraries_.Init());
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static test::TempDir* dir_;
  static bool made_;
  test::MainLog log_;
  test::TranscoderDir libraries_{true};
};

test::TempDir* FileBlockReaderTest::dir_ = nullptr;
bool FileBlockReaderTest::made_ = false;

TEST_F(FileBlockReaderTest, StreamChoiceById) {
  struct Case {
    const char* file;
    int32_t audio;
    int32_t video;
    bool opens;
    int audio_codec;
    int video_codec;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a.mp4", -1, -1, true, AV_CODEC_ID_AAC, AV_CODEC_ID_H264, nullptr},
      {"a.mp4", -1, -2, true, AV_CODEC_ID_AAC, 0, nullptr},
      {"a.mp4", -2, 0, true, 0, AV_CODEC_ID_H264, nullptr},
      {"a.mp4", 1, -1, false, 0, 0, "no audio stream found, %s stream_id=1\n"},
      {"a.mp4", -1, 1, false, 0, 0, "no video stream found, %s stream_id=1\n"},
      {"a.mp4", -2, -2, false, 0, 0, "no video/audio stream found, %s a_stream_id=-2, v_stream_id=-2\n"},
      // MPEG-4 Visual (mpeg4) video is never chosen: audio alone plays.
      {"m4v.mp4", -1, -1, true, AV_CODEC_ID_AAC, 0, nullptr},
      {"s.mp3", -1, -1, true, AV_CODEC_ID_MP3, 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = File(c.file);
    FileBlockReader reader(path, c.audio, c.video, 0, 0, 0, 1);
    int audio = -1, video = -1;
    EXPECT_EQ(reader.GetAudioCodecId(audio), c.opens) << c.file << c.audio << c.video;
    if (c.opens) {
      ASSERT_TRUE(reader.GetVideoCodecId(video));
      EXPECT_EQ(audio, c.audio_codec) << c.file;
      EXPECT_EQ(video, c.video_codec) << c.file;
      const Played played = ReadAll(reader);
      EXPECT_TRUE(played.ended);
      int index = -2;
      reader.GetVideoStreamIndex(index);
      if (video == 0) {
        EXPECT_EQ(played.dts90k.count(index), 0u) << c.file;
      }
    }
    if (c.line != nullptr) {
      char line[512];
      snprintf(line, sizeof(line), c.line, path.c_str());
      EXPECT_NE(log_.Text().find(line), std::string::npos) << line;
    }
  }
}

TEST_F(FileBlockReaderTest, ThreePassesContinueTheTimelineThenEnd) {
  FileBlockReader once(File("a.mp4"), -1, -1, 0, 0, 0, 1);
  const Played one = ReadAll(once);
  FileBlockReader reader(File("a.mp4"), -1, -1, 0, 0, 0, 3);
  const Played three = ReadAll(reader);
  ASSERT_TRUE(one.ended);
  ASSERT_TRUE(three.ended);
  EXPECT_EQ(reader.GetIterations(), 3);
  int video = -1;
  ASSERT_TRUE(reader.GetVideoStreamIndex(video));
  const std::vector<int64_t>& v = three.dts90k.at(video);
  ASSERT_EQ(v.size(), 3 * one.dts90k.at(video).size());
  EXPECT_EQ(v.front(), 0);  // the first pass starts at 0
  for (size_t i = 1; i < v.size(); ++i) {
    // One frame (3600 ticks at 25 fps) apart; at a loop point the audio
    // track, longer than the video by its priming, may widen the step, but
    // never beyond 100 ms and never backwards.
    EXPECT_GT(v[i], v[i - 1]) << i;
    EXPECT_LE(v[i] - v[i - 1], i % 50 == 0 ? 9000 : 3600) << i << " " << v[i - 1] << " " << v[i];
  }
  int audio = -1;
  ASSERT_TRUE(reader.GetAudioStreamIndex(audio));
  const std::vector<int64_t>& a = three.dts90k.at(audio);
  ASSERT_EQ(a.size(), 3 * one.dts90k.at(audio).size());
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_GT(a[i], a[i - 1]) << i;
    EXPECT_LE(a[i] - a[i - 1], 2000) << i;  // 1024 samples at 48 kHz: no gap in the audio
  }
  // What follows the reader (laid out like this file: first video, the
  // audio a little later) starts past every video decode time handed out,
  // and no later than where the longer track ended.
  EXPECT_GT(reader.GetContinuation90k(), v.back());
  EXPECT_GT(reader.GetContinuation90k() + (a.front() - v.front()), a.back());
  EXPECT_LE(reader.GetContinuation90k(), std::max(reader.GetAudioDuration90k(), reader.GetVideoDuration90k()));
  // Three passes: about three times one, the loop points adding little.
  EXPECT_NEAR(reader.GetVideoDuration90k(), 3 * once.GetVideoDuration90k(), 3 * 9000);
  EXPECT_NEAR(reader.GetAudioDuration90k(), reader.GetVideoDuration90k(), 9000);
  EXPECT_EQ(three.keys.at(video), 3 * one.keys.at(video));
}

// Tracks not played are skipped by the demuxer, including the one a
// rewind to the start goes by (the first video track of m4v.mp4, which is
// MPEG-4 Visual): the audio alone is handed out, pass after pass, always
// forward.
TEST_F(FileBlockReaderTest, TracksNotPlayedStayOutOfEveryPass) {
  struct Case {
    const char* file;
    int32_t video;
  };
  for (const Case& c : {Case{"m4v.mp4", -1}, Case{"a.mp4", -2}}) {
    FileBlockReader once(File(c.file), -1, c.video, 0, 0, 0, 1);
    const Played one = ReadAll(once);
    FileBlockReader reader(File(c.file), -1, c.video, 0, 0, 0, 3);
    const Played three = ReadAll(reader);
    ASSERT_TRUE(one.ended) << c.file;
    ASSERT_TRUE(three.ended) << c.file;
    int audio = -1;
    ASSERT_TRUE(reader.GetAudioStreamIndex(audio));
    ASSERT_EQ(three.dts90k.size(), 1u) << c.file;
    ASSERT_EQ(three.dts90k.count(audio), 1u) << c.file;
    const std::vector<int64_t>& a = three.dts90k.at(audio);
    // A rewind lands on the sample at time 0: where the video starts there
    // (no B-frames), the AAC priming frame before it plays in the first
    // pass only.
    ASSERT_GE(a.size(), 3 * one.dts90k.at(audio).size() - 2) << c.file;
    ASSERT_LE(a.size(), 3 * one.dts90k.at(audio).size()) << c.file;
    for (size_t i = 1; i < a.size(); ++i) {
      EXPECT_GT(a[i], a[i - 1]) << c.file << " " << i;
      EXPECT_LE(a[i] - a[i - 1], 9000) << c.file << " " << i;  // at most 100 ms, at a loop point
    }
  }
}

// MP4 video is read without the demuxer's header parser: every frame and
// sync flag still as ffprobe (which parses) lists them, for H.264 with
// B-frames and for HEVC.
TEST_F(FileBlockReaderTest, Mp4VideoFramesAndKeyFlagsAsFfprobeListsThem) {
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "2", "-c:v", "libx265", "-preset",
                      "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-g", "25", File("h.mp4")}));
  for (const char* name : {"a.mp4", "h.mp4"}) {
    const test::RunResult probe =
        test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of",
                                       "csv=p=0", File(name)});
    // One letter per frame: 'K' or '.', from the first letter of each flags
    // field.
    std::string listed;
    bool at_start = true;
    for (char c : probe.output) {
      if (at_start && (c == 'K' || c == '_')) listed += c == 'K' ? 'K' : '.';
      at_start = c == '\n';
    }
    FileBlockReader reader(File(name), -2, -1, 0, 0, 0, 1);
    std::string read;
    AVPacket packet{};
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(reader.ReadPacket(&packet)) << name;
      if (packet.data == nullptr) break;
      read += (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 'K' : '.';
    }
    UnrefPacket(&packet);
    EXPECT_EQ(listed.size(), 50u) << name << "\n" << probe.output;
    EXPECT_EQ(read, listed) << name;
  }
}

TEST_F(FileBlockReaderTest, StartDurationAndTotalDuration) {
  // Video alone; 50 frames with a key frame every 25. Where a pass is cut
  // at a key frame, decode order moves the cut by up to the B-frames.
  FileBlockReader whole(File("a.mp4"), -2, -1, 0, 0, 0, 1);
  const Played full = ReadAll(whole);
  int index = -1;
  ASSERT_TRUE(whole.GetVideoStreamIndex(index));
  const int frames = static_cast<int>(full.dts90k.at(index).size());
  ASSERT_EQ(frames, 50);
  // Start 1 s: the pass begins at the key frame there, still at time 0.
  FileBlockReader later(File("a.mp4"), -2, -1, 1000, 0, 0, 1);
  const Played second_half = ReadAll(later);
  ASSERT_TRUE(second_half.ended);
  EXPECT_EQ(second_half.dts90k.at(index).front(), 0);
  EXPECT_NEAR(static_cast<int>(second_half.dts90k.at(index).size()), frames / 2, 3);
  // Duration 500 ms per pass: each pass ends at the next key frame (1 s).
  FileBlockReader cut(File("a.mp4"), -2, -1, 0, 500, 0, 2);
  const Played cut_played = ReadAll(cut);
  ASSERT_TRUE(cut_played.ended);
  EXPECT_EQ(cut.GetIterations(), 2);
  EXPECT_NEAR(static_cast<int>(cut_played.dts90k.at(index).size()), 2 * frames / 2, 6);
  // TotalDuration 3 s over unlimited passes: the second pass is the last.
  FileBlockReader total(File("a.mp4"), -2, -1, 0, 0, 3000, 0);
  const Played total_played = ReadAll(total);
  ASSERT_TRUE(total_played.ended);
  EXPECT_EQ(total.GetIterations(), 2);
  EXPECT_NEAR(static_cast<int>(total_played.dts90k.at(index).size()), frames + frames / 2, 3);
  // Audio alone: the duration cuts at the packet that reaches it.
  FileBlockReader audio(File("s.mp3"), -1, -1, 0, 500, 0, 1);
  const Played audio_played = ReadAll(audio);
  ASSERT_TRUE(audio_played.ended);
  EXPECT_NEAR(audio.GetAudioDuration90k(), 45000, 2400);
}

TEST_F(FileBlockReaderTest, TitleFromArtistAndTitleTags) {
  FileBlockReader both(File("s.mp3"), -1, -1, 0, 0, 0, 1);
  ASSERT_TRUE(both.Open());
  EXPECT_EQ(both.GetTitle(), "Artist - Title");
  FileBlockReader only(File("t.mp3"), -1, -1, 0, 0, 0, 1);
  ASSERT_TRUE(only.Open());
  EXPECT_EQ(only.GetTitle(), "Only");
  FileBlockReader none(File("a.mp4"), -1, -1, 0, 0, 0, 1);
  ASSERT_TRUE(none.Open());
  EXPECT_EQ(none.GetTitle(), "");
}

TEST_F(FileBlockReaderTest, RefusedSourcesFetchNothing) {
  // A listener that must never see a connection.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.mp4";

  const std::string playlist = File("remote.m3u8");
  test::WriteFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + url + "\n#EXT-X-ENDLIST\n");
  const std::string concat = File("remote.ffconcat");
  test::WriteFile(concat, "ffconcat version 1.0\nfile " + url + "\n");
  const std::string noise = File("noise.mp4");
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  test::WriteFile(noise, bytes);

  for (const std::string& source : {url, playlist, concat, noise, File("missing.mp4")}) {
    FileBlockReader reader(source, -1, -1, 0, 0, 0, 1);
    AVPacket packet{};
    bool delivered = false;
    for (int i = 0; i < 50; ++i) {
      if (!reader.ReadPacket(&packet) || packet.data == nullptr) break;
      delivered = true;
    }
    UnrefPacket(&packet);
    EXPECT_FALSE(delivered) << source;
  }
  const int accepted = accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "a document's file reached the network";
  if (accepted >= 0) close(accepted);
  close(listener);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("failed to open file " + url), std::string::npos);
  EXPECT_TRUE(text.find("failed to open file " + noise) != std::string::npos ||
              text.find("no video/audio stream found, " + noise) != std::string::npos);
}

TEST_F(FileBlockReaderTest, PassesWithoutPacketsEndTheEntry) {
  // Unlimited passes starting past the end of the file: no pass yields a
  // packet, so the reader reports the end instead of seeking for ever.
  FileBlockReader reader(File("a.mp4"), -1, -1, 60000, 0, 0, 0);
  const Played played = ReadAll(reader, 100);
  EXPECT_TRUE(played.ended || played.failed);
  EXPECT_LE(reader.GetIterations(), 2);
}

}  // namespace
