// ABR group masters over real streams: two streams registered in a registry
// with the packager's own factory, fed a few seconds of H.264/AAC that
// Debian's ffmpeg made (1280x720 and 640x360), read through the live
// readings the server installs.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json_file_reader.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "live/abr_stream_readings.h"
#include "live/closed_caption_settings.h"
#include "live/live_test_media.h"

namespace {

std::string FlvArguments(const std::string& size, const std::string& level) {
  return "-f lavfi -i testsrc2=s=" + size + ":r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 " +
         "-c:v libx264 -profile:v main -level " + level + " -g 50 -sc_threshold 0 -pix_fmt yuv420p " +
         "-c:a aac -ar 48000 -ac 2";
}

class AbrLiveMasters : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    registry_.GetAbrSettings().SetStreamReadings(&GetLiveAbrStreamReadings());
  }
  void Apply(const std::string& text) {
    JsonObjectPtr root = ParseJsonText(text);
    ASSERT_NE(root.get(), nullptr);
    ASSERT_TRUE(ApplyRtmpSettings(registry_, root.get(), "", text));
  }
  void Publish(const std::string& stream, const test::FlvMedia& media) {
    LiveStreamInfoPtr info = registry_.registerStream("live", stream, kLiveProtocolRtmp, false, false, "", "", "");
    ASSERT_NE(info, nullptr);
    const test::FedFlv fed = test::FeedFlv(*AsLiveStreamInfo(info), media.tags);
    EXPECT_GT(fed.video_frames, 50u);
  }

  test::TempDir dir_;
  LiveStreamManager registry_;
};

TEST_F(AbrLiveMasters, GroupOfTwoFedStreams) {
  Apply(
      R"({"hash":"h","protocols":["HLS"],"abr":[{"app":"live","stream":"abr","streams":[)"
      R"({"app":"live","stream":"s480","bandwidth":"800000"},{"app":"live","stream":"s720","bandwidth":"2000000"}]}]})");
  const test::FlvMedia hd = test::MakeFlv(dir_, FlvArguments("1280x720", "3.1"), "s720.flv");
  const test::FlvMedia sd = test::MakeFlv(dir_, FlvArguments("640x360", "3.0"), "s480.flv");
  ASSERT_FALSE(hd.avcc.empty());
  ASSERT_FALSE(sd.avcc.empty());
  // Main at level 3.0 is named in RFC 6381 form as any other level.
  Publish("s720", hd);
  Publish("s480", sd);

  std::string out;
  ASSERT_TRUE(registry_.GetAbrSettings().WriteMasterPlaylist("live/abr", "live", "abr", "", "", out));
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "live/s720/chunks.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
            "live/s480/chunks.m3u8\n");

  // The variant path gives the rendition's own master.
  out.clear();
  ASSERT_TRUE(
      registry_.GetAbrSettings().WriteMasterPlaylist("live/abr/live/s480", "live", "abr/live/s480", "t=1", "", out));
  EXPECT_NE(out.find("RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\nchunks.m3u8?t=1\n"), std::string::npos)
      << out;

  // Once a stream goes, the group lists the other one only.
  registry_.unregisterStream(registry_.FindStream("live/s720"));
  out.clear();
  ASSERT_TRUE(registry_.GetAbrSettings().WriteMasterPlaylist("live/abr", "live", "abr", "", "", out));
  EXPECT_EQ(out.find("s720"), std::string::npos) << out;
  registry_.unregisterStream(registry_.FindStream("live/s480"));
  out.clear();
  EXPECT_FALSE(registry_.GetAbrSettings().WriteMasterPlaylist("live/abr", "live", "abr", "", "", out));
  EXPECT_EQ(out, "");
}

TEST_F(AbrLiveMasters, ClosedCaptionsOfTheFirstVideoRendition) {
  ASSERT_TRUE(GetClosedCaptionSettings().Parse("live/s480:1=eng", "cc1"));
  Apply(
      R"({"hash":"h","protocols":["HLS"],"abr":[{"app":"live","stream":"abr","streams":[)"
      R"({"app":"live","stream":"s480","bandwidth":"800000"},{"app":"live","stream":"s720","bandwidth":"2000000",)"
      R"("audio_group_id":"aac"},{"app":"live","stream":"radio","audio_only":true,"audio_group_id":"aac","name":"Radio"}]}]})");
  const test::FlvMedia sd = test::MakeFlv(dir_, FlvArguments("640x360", "3.0"), "s480.flv");
  Publish("s720", sd);
  Publish("s480", sd);

  std::string out;
  ASSERT_TRUE(registry_.GetAbrSettings().WriteMasterPlaylist("live/abr", "live", "abr", "a=1", "http://h", out));
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Radio\",URI=\"http://h/live/radio/chunks.m3u8?a=1\"\n"
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC1\",NAME=\"Closed Captions\","
            "LANGUAGE=\"eng\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
            "CLOSED-CAPTIONS=\"cc\",AUDIO=\"aac\"\nhttp://h/live/s720/chunks.m3u8?a=1\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
            "CLOSED-CAPTIONS=\"cc\"\nhttp://h/live/s480/chunks.m3u8?a=1\n");
}

TEST_F(AbrLiveMasters, ThumbnailsKeptOnTheStream) {
  Apply(R"({"hash":"h","protocols":["HLS"],"abr":[{"app":"live","stream":"abr","streams":[)"
        R"({"app":"live","stream":"s720","bandwidth":"2000000"}]}]})");
  LiveStreamInfoPtr info = registry_.registerStream("live", "s720", kLiveProtocolRtmp, false, false, "", "", "");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(registry_.GetThumbnail("live", "s720", LiveThumbnailKind::kJpeg), nullptr);

  // Stored through the rendition path, read under the stream's own name.
  auto jpeg = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{0xFF, 0xD8, 0xFF, 0xD9}, 0});
  registry_.SetJpegThumbnail("live", "abr/live/s720", jpeg);
  EXPECT_EQ(registry_.GetThumbnail("live", "s720", LiveThumbnailKind::kJpeg), jpeg);
  EXPECT_EQ(registry_.GetThumbnail("live", "abr/live/s720", LiveThumbnailKind::kJpeg), jpeg);
  EXPECT_EQ(registry_.GetThumbnail("live", "s720", LiveThumbnailKind::kMp4), nullptr);

  auto mp4 = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{'f', 't', 'y', 'p'}, 0});
  AsLiveStreamInfo(info)->SetMp4Thumbnail(mp4);
  EXPECT_EQ(registry_.GetThumbnail("live", "abr/live/s720", LiveThumbnailKind::kMp4), mp4);
  EXPECT_EQ(registry_.GetThumbnail("live", "s720", 2), nullptr);
  // A replaced JPEG stays valid for whoever still holds it.
  registry_.SetJpegThumbnail("live", "s720", nullptr);
  EXPECT_EQ(registry_.GetThumbnail("live", "s720", LiveThumbnailKind::kJpeg), nullptr);
  EXPECT_EQ(jpeg->bytes.size(), 4u);
}

}  // namespace
