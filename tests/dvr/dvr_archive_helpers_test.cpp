// The archive's small queries and the helpers of the DVR playlist and
// manifest builders: period figures, time bases, codec texts, the DASH
// SegmentTimeline writer, the manifest name, the subtitle and range
// collectors.
#include <gtest/gtest.h>

#include <sstream>

#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;
using dvrtest::AudioProps;
using dvrtest::Settings;
using dvrtest::VideoProps;

std::string Timeline(bool compact) {
  std::ostringstream out;
  SegmentTimelineWriter writer(&out, compact);
  for (auto [t, d] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 6}, {6, 6}, {12, 6}, {18, 4}, {30, 6}}) {
    writer.Add(t, d);
  }
  writer.Finish();
  return out.str();
}

TEST(DvrSegmentTimeline, CompactAndPlain) {
  EXPECT_EQ(Timeline(true), R"(<S t="0" d="6" r="2"/><S d="4"/><S t="30" d="6"/>)");
  EXPECT_EQ(Timeline(false),
            R"(<S t="0" d="6"/><S t="6" d="6"/><S t="12" d="6"/><S t="18" d="4"/><S t="30" d="6"/>)");
  SegmentTimelineWriter nowhere(nullptr, true);
  nowhere.Add(0, 1);
  nowhere.Finish();
}

TEST(DvrManifestName, RangeTimeshiftAndPlain) {
  const int64_t now = 1700000000000;
  struct Case {
    const char* path;
    bool ok;
    uint64_t from, to;
    bool timeshift, range;
    const char* suffix;
  };
  const std::vector<Case> cases = {
      {"/app/s/manifest_dvr_range-1600000000-now.mpd", true, 1600000000000, 0, false, true, "_range-1600000000-now"},
      {"/app/s/manifest_dvr_range-1600000000-600.mpd", true, 1600000000000, 1600000600000, false, true,
       "_range-1600000000-600"},
      {"/app/s/manifest_dvr_timeshift-3600.mpd", true, 1, 1700000000000 - 3600000, true, false, "_timeshift-3600"},
      {"/app/s/manifest_dvr_timeshift-3600-60.mpd", true, 1700000000000 - 3660000, 1700000000000 - 3600000, true,
       false, "_timeshift-3600-60"},
      {"/app/s/manifest_dvr.mpd", true, 0, 0, false, false, ""},
      {"/app/s/manifest.mpd", false, 0, 0, false, false, ""},
      {"/app/s/manifest_dvr_range-99999999999999999999-1.mpd", false, 0, 0, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t from = 0, to = 0;
    bool timeshift = false, range = false;
    std::string suffix;
    ASSERT_EQ(ParseDvrManifestName(c.path, now, from, to, timeshift, range, suffix), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
    EXPECT_EQ(timeshift, c.timeshift);
    EXPECT_EQ(range, c.range);
    EXPECT_EQ(suffix, c.suffix);
  }
}

TEST(DvrArchivePeriodTest, TimeBasesAndCodecs) {
  DvrArchivePeriod period(0);
  auto video = std::make_shared<DvrArchiveInitSegment>();
  video->props = VideoProps();
  video->props->timescale = 90000;
  period.SetVideoInit(video);
  auto audio = std::make_shared<DvrArchiveInitSegment>();
  audio->props = AudioProps();
  period.SetAudioInit(audio);
  EXPECT_EQ(period.GetAudioCodec(), "mp4a.40.2");
  period.SetVideoBase(1000, 90000);
  period.SetAudioBase(5000, 7);
  EXPECT_EQ(period.base_time, 1000u);
  EXPECT_EQ(period.audio_base, 48000u);
  // AVC Main level 3.0 and 4.0: both texts are RFC 6381's.
  video->props->codec.clear();
  video->props->avc_profile_indication = 77;
  video->props->avc_level_indication = 30;
  period.SetVideoInit(video);
  EXPECT_EQ(period.GetVideoCodec(false), "avc1.4d001e");
  EXPECT_EQ(period.GetVideoCodec(true), "avc1.4d001e");
  video->props->codec.clear();
  video->props->alt_codec.clear();
  video->props->avc_level_indication = 40;
  period.SetVideoInit(video);
  EXPECT_EQ(period.GetVideoCodec(true), period.GetVideoCodec(false));
  auto ac3 = std::make_shared<DvrArchiveInitSegment>();
  ac3->props = AudioProps();
  ac3->props->object_type = 3;
  period.SetAudioInit(ac3);
  EXPECT_EQ(period.GetAudioCodec(), "ac-3");
  // A period without init segments answers neutral values.
  DvrArchivePeriod empty(1);
  EXPECT_EQ(empty.GetVideoTimescale(), 1u);
  EXPECT_EQ(empty.GetVideoCodec(true), "");
  EXPECT_EQ(empty.GetStartTime(1000), 0u);
  EXPECT_EQ(FormatResolution(640, 'x', 360), "640x360");
}

class DvrArchiveQueryTest : public ArchiveTest {};

TEST_F(DvrArchiveQueryTest, DurationTimelineAndPeriodSearch) {
  auto archive = Open(Settings(1));
  std::lock_guard<std::mutex> hold(archive->GetMutex());
  std::map<uint32_t, DvrArchivePeriod>::const_iterator found;
  EXPECT_FALSE(archive->FindPeriodByTime(5, found));
  EXPECT_EQ(archive->GetDuration(), 0u);
}

TEST_F(DvrArchiveQueryTest, PeriodsFromStoredSegments) {
  auto archive = Open(Settings(1));
  // Period 0: 7.5 s of video at timescale 1000 counts 7 s.
  ASSERT_TRUE(StoreInits(*archive, 100000));
  ASSERT_TRUE(StoreVideo(*archive, 100000, 0, 7500));
  // Period 1 stays empty, period 2 starts at 200 s.
  archive->ResetPeriod();
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, 200000));
  ASSERT_TRUE(StoreVideo(*archive, 200000, 0));
  ASSERT_TRUE(StoreAudio(*archive, 200000, 0));
  ASSERT_TRUE(StoreVideo(*archive, 206000, 6000));
  std::lock_guard<std::mutex> hold(archive->GetMutex());
  EXPECT_EQ(archive->GetDuration(), 7000u + 12000u);
  std::vector<DvrTimelineEntry> timeline;
  archive->GetTimeline(timeline);
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[1].start, 200u);
  EXPECT_EQ(timeline[1].end, 212u);
  EXPECT_EQ(timeline[1].duration, 12u);
  std::map<uint32_t, DvrArchivePeriod>::const_iterator found;
  ASSERT_TRUE(archive->FindPeriodByTime(50, found));
  EXPECT_EQ(found->first, 0u);
  ASSERT_TRUE(archive->FindPeriodByTime(300, found));
  EXPECT_EQ(found->first, 2u);
  ASSERT_TRUE(archive->FindPeriodByTime(150, found));
  EXPECT_EQ(found->first, 0u);
  // Video lookup by start time; an audio entry followed by a video entry
  // of another start answers empty.
  EXPECT_TRUE(archive->FindVideoSegment(2, 6000));
  EXPECT_TRUE(archive->FindVideoSegment(2, 3000));  // the next video segment
  EXPECT_FALSE(archive->FindVideoSegment(2, 7000));
  EXPECT_FALSE(archive->FindVideoSegment(9, 0));
  // Range helpers.
  const auto& period = archive->GetPeriods().at(2);
  std::multimap<uint64_t, DvrSegmentPtr>::const_iterator video;
  DvrArchive::FindFirstVideoSegmentAt(period.timeline, 201, video);
  ASSERT_NE(video, period.timeline.end());
  EXPECT_EQ(video->second->time, 206000u);
  std::map<uint64_t, DvrSegmentPtr>::const_iterator audio;
  EXPECT_EQ(DvrArchive::FindFirstAudioSegmentAt(period.audio_segments, 200, audio), period.audio_segments.begin());
  EXPECT_EQ(DvrArchive::FindFirstAudioSegmentAt(period.audio_segments, 201, audio), period.audio_segments.end());
  std::vector<DvrRangeEntry> ranges;
  DvrArchive::AppendSegmentRange(ranges, *video->second);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].start_time, 6000u);
  EXPECT_EQ(ranges[0].period, 2u);
}

TEST_F(DvrArchiveQueryTest, SubtitleCollector) {
  auto archive = Open(Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  const std::string sub = std::string("\0\0\0\x05\x59\x03" "eng", 9) + std::string(4, '\0');
  // Subtitle segments at 10, 20 and 30 s (90 kHz), 2 s each.
  for (uint64_t s : {10, 20, 30}) {
    ASSERT_TRUE(archive->AddSegment(kDvrSubtitles, dvrtest::Bytes(sub), static_cast<uint32_t>(sub.size()),
                                    1000 + s * 1000, s * 90000, 180000, nullptr, 0, 0, nullptr, nullptr));
  }
  std::lock_guard<std::mutex> hold(archive->GetMutex());
  const auto& period = archive->GetPeriods().at(0);
  std::vector<DvrSegmentRef> out;
  // A chunk from 9 s to 15 s (timescale 1000) starts before the first and
  // overlaps it.
  archive->CollectSubtitleSegments(out, period, 9000, 6000, 1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, kDvrSubtitles);
  // A chunk starting after the last start collects nothing, even though the
  // last segment still runs.
  out.clear();
  archive->CollectSubtitleSegments(out, period, 31000, 6000, 1000);
  EXPECT_TRUE(out.empty());
  // 19 s to 31 s: the second and the third, in time order.
  out.clear();
  archive->CollectSubtitleSegments(out, period, 19 * 90000, 12 * 90000, 90000);
  ASSERT_EQ(out.size(), 2u);
  out.clear();
  archive->CollectSubtitleSegments(out, period, 0, 1, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
