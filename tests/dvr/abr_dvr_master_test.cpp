// Time-shifted masters of ABR groups read from the DVR archives: the
// rendition form, the MPEG-TS and fMP4 group forms, I-frame lines, the
// time position of the suffix, and no archive at all.
#include <gtest/gtest.h>

#include <string>

#include "../core/live/abr_test_fakes.h"
#include "core/base/json_file_reader.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "fake_dvr_readings.h"

namespace {

constexpr int64_t kNow = 1700000000000;
constexpr char kRange[] = "_dvr_range-1600000000-60";

class AbrDvrMaster : public ::testing::Test {
 protected:
  AbrDvrMaster() {
    dvr_.SetClock(kNow);
    abr_.Abr().SetDvrReadings(&dvr_);
  }
  void Settings(const std::string& groups) {
    const std::string text = "{\"hash\":\"h\",\"abr\":[" + groups + "]}";
    JsonObjectPtr root = ParseJsonText(text);
    ASSERT_NE(root.get(), nullptr) << text;
    ASSERT_TRUE(ApplyRtmpSettings(abr_.registry, root.get(), "", text));
  }
  static test::DvrVariantRecord Period(uint64_t bandwidth, const std::string& codecs, const std::string& iframes = "") {
    test::DvrVariantRecord period;
    period.start = 1599999000000;
    period.end = 1600001000000;
    period.bandwidth = bandwidth;
    period.resolution = bandwidth == 0 || bandwidth > 1000000 ? "1280x720" : "640x360";
    period.codecs = codecs;
    period.iframe_attributes = iframes;
    return period;
  }
  int Dvr(const std::string& stream, const std::string& suffix, std::string& out, const std::string& prefix = "",
          const std::string& query = "") {
    return abr_.registry.GetDvrMasterPlaylist("live", stream, query, suffix, prefix, out);
  }

  test::AbrRegistry abr_;
  test::FakeDvrReadings dvr_;
};

const char kGroup[] =
    R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
    R"({"app":"live","stream":"s480","bandwidth":"800000"},)"
    R"({"app":"live","stream":"aud","audio_only":"yes","audio_group_id":"a","language":"eng","name":"English"}]})";

TEST_F(AbrDvrMaster, RenditionForm) {
  Settings(kGroup);
  dvr_.SetArchive("live/s720", {Period(2100000, "avc1.4d401f,mp4a.40.2")});
  std::string out;
  ASSERT_EQ(Dvr("abr/live/s720", kRange, out), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2100000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "chunks_dvr_range-1600000000-60.m3u8\n");
  ASSERT_FALSE(dvr_.GetAskedTimes().empty());
  EXPECT_EQ(dvr_.GetAskedTimes().back(), 1600000000000u);

  dvr_.SetArchive("live/s720", {Period(2100000, "avc1.4d401f", "BANDWIDTH=90000,CODECS=\"avc1.4d401f\"")});
  out.clear();
  ASSERT_EQ(Dvr("abr/live/s720", kRange, out, "http://h/x", "t=1"), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:4\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2100000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f\"\n"
            "http://h/x/chunks_dvr_range-1600000000-60.m3u8?t=1\n"
            "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,CODECS=\"avc1.4d401f\","
            "URI=\"http://h/x/chunks_i_dvr_range-1600000000-60.m3u8?t=1\"\n");
  // A position outside every period, and a rendition without an archive.
  out.clear();
  EXPECT_EQ(Dvr("abr/live/s720", "_dvr_range-1700000000-60", out), 1);
  EXPECT_EQ(Dvr("abr/live/s480", kRange, out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(AbrDvrMaster, MpegtsGroupForm) {
  Settings(kGroup);
  dvr_.SetArchive("live/s720", {Period(0, "avc1.4d401f,mp4a.40.2", "BANDWIDTH=1,CODECS=\"avc1.4d401f\"")});
  dvr_.SetArchive("live/s480", {Period(700000, "avc1.4d401e,mp4a.40.2")});
  std::string out;
  ASSERT_EQ(Dvr("abr", kRange, out), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:4\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"eng\",NAME=\"English\","
            "URI=\"live/aud/chunks_dvr_range-1600000000-60.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
            "live/s720/chunks_dvr_range-1600000000-60.m3u8\n"
            "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f\","
            "URI=\"live/s720/chunks_i_dvr_range-1600000000-60.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
            "live/s480/chunks_dvr_range-1600000000-60.m3u8\n");

  // Only the audio rendition archived: still written.
  dvr_.Clear();
  dvr_.SetArchive("live/aud", {Period(96000, "mp4a.40.2")});
  out.clear();
  ASSERT_EQ(Dvr("abr", "_dvr", out), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"eng\",NAME=\"English\","
            "URI=\"live/aud/chunks_dvr.m3u8\"\n");
  // No archive at all.
  dvr_.Clear();
  out.clear();
  EXPECT_EQ(Dvr("abr", kRange, out), 1);
  EXPECT_EQ(out, "");
  // Live streams are never consulted.
  abr_.Register("live", "s720");
  EXPECT_EQ(Dvr("abr", kRange, out), 1);
}

TEST_F(AbrDvrMaster, Fmp4SuffixSelectsFmp4Form) {
  Settings(R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"}]})");
  // The live stream is MPEG-TS; the suffix decides.
  abr_.Register("live", "s720");
  test::DvrVariantRecord period = Period(0, "");
  period.fmp4 = {"avc1.4d401f", "mp4a.40.2", 1800000, 128000, "1280x720"};
  dvr_.SetArchive("live/s720", {period});
  std::string out;
  ASSERT_EQ(Dvr("abr", "_fmp4_dvr_timeshift-60", out), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,"
            "URI=\"live/s720/audio_fmp4_dvr_timeshift-60.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1928000,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720,"
            "AUDIO=\"audio\"\n"
            "live/s720/video_fmp4_dvr_timeshift-60.m3u8\n");
  // A timeshift without a duration asks from the start of the archive.
  EXPECT_EQ(dvr_.GetAskedTimes().back(), 1u);
}

TEST_F(AbrDvrMaster, WithoutReadingsNothingIsFound) {
  Settings(kGroup);
  abr_.Abr().SetDvrReadings(nullptr);
  dvr_.SetArchive("live/s720", {Period(1, "avc1")});
  std::string out;
  EXPECT_EQ(Dvr("abr", kRange, out), 1);
  EXPECT_EQ(Dvr("abr/live/s720", kRange, out), 1);
}

}  // namespace
