// HLS master playlists of ABR groups with fixed per-stream readings: the
// MPEG-TS and fMP4 forms as golden texts, sorting, audio renditions, closed
// captions, URL prefix and query, single renditions and failures.
#include <gtest/gtest.h>

#include <string>

#include "abr_test_fakes.h"
#include "core/base/json_file_reader.h"
#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"

namespace {

class AbrMaster : public ::testing::Test {
 protected:
  void Settings(const std::string& groups) { abr_.ApplyGroups(groups); }
  // A live MPEG-TS stream with video and audio.
  void TsStream(const std::string& stream, uint64_t measured = 0, const std::string& video = "avc1.4d401f",
                const std::string& audio = "mp4a.40.2") {
    abr_.Register("live", stream);
    test::FakeRenditionReadings& readings = abr_.readings.streams["live/" + stream];
    readings.video_codec = video;
    readings.audio_codec = audio;
    readings.measured_bandwidth = measured;
  }
  void Fmp4Stream(const std::string& stream, AbrFmp4Info info) {
    abr_.Register("live", stream);
    test::FakeRenditionReadings& readings = abr_.readings.streams["live/" + stream];
    readings.fmp4 = true;
    readings.fmp4_info = std::move(info);
  }
  std::string Master(const std::string& key, const std::string& app, const std::string& stream,
                     const std::string& query = "", const std::string& prefix = "") {
    std::string out;
    EXPECT_TRUE(abr_.Abr().WriteMasterPlaylist(key, app, stream, query, prefix, out)) << key;
    return out;
  }
  std::string GroupMaster(const std::string& query = "", const std::string& prefix = "") {
    return Master("live/abr", "live", "abr", query, prefix);
  }

  test::AbrRegistry abr_;
};

const char kTwoVariants[] =
    R"({"app":"live","stream":"s720","bandwidth":"2000000"},{"app":"live","stream":"s480","bandwidth":"800000"})";

TEST_F(AbrMaster, MpegtsFormGolden) {
  Settings(std::string(R"({"app":"live","stream":"abr","streams":[)") + kTwoVariants + "]}");
  TsStream("s720");
  TsStream("s480");
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n"
            "#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "live/s720/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "live/s480/chunks.m3u8\n");

  // ASC reverses; NONE follows the list (s720 first, although s480 comes
  // first by key).
  Settings(std::string(R"({"app":"live","stream":"abr","order":"ASC","streams":[)") + kTwoVariants + "]}");
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s480/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s720/chunks.m3u8\n");
  Settings(std::string(R"({"app":"live","stream":"abr","order":"NONE","streams":[)") + kTwoVariants + "]}");
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s720/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s480/chunks.m3u8\n");

  // Every URI with the prefix and the query.
  Settings(std::string(R"({"app":"live","stream":"abr","streams":[)") + kTwoVariants +
           R"(,{"app":"live","stream":"aud","audio_only":true,"audio_group_id":"a"}]})");
  EXPECT_EQ(GroupMaster("a=1", "http://h"),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"http://h/live/aud/chunks.m3u8?a=1\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "http://h/live/s720/chunks.m3u8?a=1\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "http://h/live/s480/chunks.m3u8?a=1\n");
}

TEST_F(AbrMaster, MpegtsFormSortsByMeasuredBandwidthWhenNoneIsConfigured) {
  Settings(R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s1080","bandwidth":"2500000"},)"
           R"({"app":"live","stream":"s720"},{"app":"live","stream":"s480","bandwidth":"800000"}]})");
  TsStream("s1080", 1);
  TsStream("s720", 3000000);
  TsStream("s480", 1);
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s720/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2500000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s1080/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/s480/chunks.m3u8\n");
}

TEST_F(AbrMaster, MpegtsFormAudioRenditionsAndCaptions) {
  // An offline audio rendition with an empty id is listed while s720 is
  // live; quotes, CR and LF of the settings stay out of quoted strings.
  Settings(R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000",)"
           R"("audio_group_id":"aud\"io"},{"app":"live","stream":"s480","bandwidth":"800000"},)"
           R"({"app":"live","stream":"aud","audio_only":true,"language":"e\"n","name":"Eng\r\nlish",)"
           R"("default":true,"autoselect":true}]})");
  TsStream("s720");
  TsStream("s480");
  abr_.readings.has_closed_captions = true;
  abr_.readings.closed_captions["live/s480"] =
      "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"English\",INSTREAM-ID=\"CC1\"\n";
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,"
            "AUTOSELECT=YES,URI=\"live/aud/chunks.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"English\",INSTREAM-ID=\"CC1\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\",CLOSED-CAPTIONS=\"cc\","
            "AUDIO=\"audio\"\nlive/s720/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\",CLOSED-CAPTIONS=\"cc\"\n"
            "live/s480/chunks.m3u8\n");
  // Asked once, with the configured names, until lines were found.
  EXPECT_EQ(abr_.readings.caption_requests, std::vector<std::string>{"live/s480 cc"});
}

TEST_F(AbrMaster, Fmp4FormVideoWithAudio) {
  Settings(std::string(R"({"app":"live","stream":"abr","streams":[)") + kTwoVariants + "]}");
  Fmp4Stream("s720", {"avc1.64001f", "mp4a.40.2", 2000000, 128000, "1280x720"});
  Fmp4Stream("s480", {"avc1.4d401e", "mp4a.40.2", 700000, 128000, "640x360"});
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            // One audio rendition for the group: names are unique within it
            // (RFC 8216), and the renditions' audio is the same sound.
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,"
            "URI=\"live/s480/audio.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2128000,CODECS=\"avc1.64001f,mp4a.40.2\",RESOLUTION=1280x720,"
            "AUDIO=\"audio\"\nlive/s720/video.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=828000,CODECS=\"avc1.4d401e,mp4a.40.2\",RESOLUTION=640x360,"
            "AUDIO=\"audio\"\nlive/s480/video.m3u8\n");
}

TEST_F(AbrMaster, Fmp4FormAudioOnlyGroupAndMixedStreams) {
  Settings(R"({"app":"live","stream":"abr","order":"ASC","streams":[{"app":"live","stream":"a1","bandwidth":"64000"},)"
           R"({"app":"live","stream":"a2","bandwidth":"32000"}]})");
  Fmp4Stream("a1", {"", "mp4a.40.2", 0, 64000, ""});
  Fmp4Stream("a2", {"", "mp4a.40.5", 0, 32000, ""});
  EXPECT_EQ(GroupMaster("t=1"),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=32000,CODECS=\"mp4a.40.5\"\nlive/a2/audio.m3u8?t=1\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlive/a1/audio.m3u8?t=1\n");

  // One fMP4 rendition makes the group fMP4: an MPEG-TS stream with video
  // and audio is left out, a video-only one points at its chunks.m3u8
  // with the group's audio.
  Settings(
      R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"f","bandwidth":"3000000"},)"
      R"({"app":"live","stream":"tsav","bandwidth":"2000000"},{"app":"live","stream":"tsv","bandwidth":"900000"}]})");
  Fmp4Stream("f", {"hvc1.1.6.L93.B0", "mp4a.40.2", 2800000, 96000, "1920x1080"});
  TsStream("tsav");
  TsStream("tsv", 0, "avc1.42001e", "");
  abr_.readings.streams["live/tsv"].resolution = "640x360";
  EXPECT_EQ(GroupMaster(),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,URI=\"live/f/audio.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2896000,CODECS=\"hvc1.1.6.L93.B0,mp4a.40.2\",RESOLUTION=1920x1080,"
            "AUDIO=\"audio\"\nlive/f/video.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.42001e,mp4a.40.2\",RESOLUTION=640x360,"
            "AUDIO=\"audio\"\nlive/tsv/chunks.m3u8\n");
}

TEST_F(AbrMaster, SingleRenditionsWildcardGroupsAndFailures) {
  Settings(std::string(R"({"app":"live","stream":"abr","streams":[)") + kTwoVariants +
           R"(]},{"app":"live","streams":[{"app":"live","stream":"{STREAM}_720p","bandwidth":"2000000"},)"
           R"({"app":"live","stream":"{STREAM}_480p","bandwidth":"800000"}]})");
  std::string out;
  // All offline: nothing written.
  EXPECT_FALSE(abr_.Abr().WriteMasterPlaylist("live/abr", "live", "abr", "", "", out));
  EXPECT_FALSE(abr_.Abr().WriteMasterPlaylist("live/game1", "live", "game1", "", "", out));
  EXPECT_FALSE(abr_.Abr().WriteMasterPlaylist("live/abr/live/s720", "live", "abr/live/s720", "", "", out));
  EXPECT_EQ(out, "");

  TsStream("s720");
  TsStream("game1_480p");
  // A variant path, and a wildcard rendition path: the stream's own master.
  EXPECT_EQ(Master("live/abr/live/s720", "live", "abr/live/s720", "q=2", "http://h"),
            "own master of live/s720 prefix='http://h' query='q=2'\n");
  EXPECT_EQ(Master("live/game1/live/game1_480p", "live", "game1/live/game1_480p"),
            "own master of live/game1_480p prefix='' query=''\n");
  // The wildcard group itself, {STREAM} standing for the whole name.
  EXPECT_EQ(Master("live/game1", "live", "game1"),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlive/game1_480p/chunks.m3u8\n");
  // Neither a group, nor a variant path, nor under a wildcard app.
  EXPECT_FALSE(abr_.Abr().WriteMasterPlaylist("tv/abr", "tv", "abr", "", "", out));
  EXPECT_FALSE(
      abr_.Abr().WriteMasterPlaylist("live/game1/live/game1_720p", "live", "game1/live/game1_720p", "", "", out));
  EXPECT_EQ(out, "");
}

TEST(AbrTagWriters, UnsignedBandwidthsAndIFrameLines) {
  std::string out;
  WriteHlsVariantStreamInf(out, 3000000000ull, "avc1.64001f", "", "", "", "", "live/s", "video.m3u8", "");
  EXPECT_EQ(out, "#EXT-X-STREAM-INF:BANDWIDTH=3000000000,CODECS=\"avc1.64001f\"\nlive/s/video.m3u8");
  out.clear();
  WriteHlsAudioStreamInf(out, 1ull << 40, "mp4a.40.2", "", "", "audio.m3u8", "");
  EXPECT_EQ(out, "#EXT-X-STREAM-INF:BANDWIDTH=1099511627776,CODECS=\"mp4a.40.2\"\naudio.m3u8");
  out.clear();
  WriteHlsIFrameStreamInf(out, "BANDWIDTH=1", "http://h", "", "", "a=1");
  EXPECT_EQ(out, "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"http://h/chunks_i_dvr.m3u8?a=1\"");
  out.clear();
  WriteHlsIFrameStreamInf(out, "BANDWIDTH=1", "", "live/s", "_5_10", "");
  EXPECT_EQ(out, "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"live/s/chunks_i_5_10.m3u8\"");
  out.clear();
  WriteHlsAudioMediaTag(out, "", "", "", false, false, "", "", "audio.m3u8", "");
  EXPECT_EQ(out, "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio.m3u8\"\n");
}

}  // namespace
