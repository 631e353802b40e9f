// The registry's answers to HTTP delivery: live streams first, then ABR
// groups; availability, master waits, name resolution, rendition lists with
// their low-latency reports, rendition segments.
#include <gtest/gtest.h>

#include <string>

#include "abr_test_fakes.h"
#include "core/base/json_file_reader.h"
#include "core/live/chunk_list_observer.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "support/main_log.h"

namespace {

class RegistryLookups : public ::testing::Test {
 protected:
  void Settings(const std::string& groups) { abr_.ApplyGroups(groups); }
  test::FakeStream& Stream(const std::string& app, const std::string& stream, bool pulled = false) {
    LiveStreamInfoPtr info = abr_.registry.registerStream(app, stream, kLiveProtocolRtmp, false, pulled, "", "", "");
    EXPECT_NE(info, nullptr);
    streams_.push_back(info);
    return static_cast<test::FakeStream&>(*info);
  }
  // A tracker with parts published up to (sequence, part).
  static std::shared_ptr<HlsSequenceTracker> Parts(int64_t sequence, int64_t part) {
    auto tracker = std::make_shared<HlsSequenceTracker>(6, 1000);
    if (part >= 0) tracker->Publish(sequence, part);
    return tracker;
  }
  LiveStreamManager& Registry() { return abr_.registry; }

  test::AbrRegistry abr_;
  std::vector<LiveStreamInfoPtr> streams_;
};

const char kGroup[] =
    R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
    R"({"app":"live","stream":"s480","bandwidth":"800000"}]})";
const char kWildcard[] =
    R"({"app":"wild","streams":[{"app":"wild","stream":"{STREAM}_720p"},{"app":"wild","stream":"{STREAM}_480p"}]})";

TEST_F(RegistryLookups, StreamAvailability) {
  Settings(std::string(kGroup) + "," + kWildcard);
  test::FakeStream& s720 = Stream("live", "s720");
  Stream("live", "pulled", true);
  struct Case {
    const char* app;
    const char* stream;
    int kind;
    int expected;
  };
  const Case cases[] = {
      {"live", "", LiveOutputKind::kHls, 0},
      {"live", "abr", LiveOutputKind::kHls, 2},
      {"live", "abr/live/s720", LiveOutputKind::kDash, 2},
      // Every name of an app with a wildcard group, live or not.
      {"wild", "anything", LiveOutputKind::kHls, 2},
      {"live", "nobody", LiveOutputKind::kHls, 0},
      {"live", "s720", LiveOutputKind::kHls, 2},
      {"live", "s720", LiveOutputKind::kDash, 1},
      {"live", "s720", LiveOutputKind::kKwiq, 1},
      {"live", "s720", 3, 1},
      {"live", "pulled", LiveOutputKind::kHls, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Registry().GetStreamAvailability(c.app, c.stream, c.kind), c.expected) << c.app << "/" << c.stream;
  }
  s720.hls_on = false;
  EXPECT_EQ(Registry().GetStreamAvailability("live", "s720", LiveOutputKind::kHls), 1);
  EXPECT_FALSE(Registry().IsAbrName("live", ""));
  EXPECT_TRUE(Registry().IsAbrName("live", "abr"));
  EXPECT_TRUE(Registry().IsAbrName("wild", "x"));
  EXPECT_FALSE(Registry().IsAbrName("live", "s720"));
}

TEST_F(RegistryLookups, MastersWaitOnlyForLiveStreams) {
  Settings(kGroup);
  test::FakeStream& s720 = Stream("live", "s720");
  abr_.readings.streams["live/s720"].video_codec = "avc1.4d401f";
  s720.has_chunk = false;
  std::string out;
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "s720", "q=1", true, "p", out), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "s720", "q=1", false, "p", out), 0);
  EXPECT_EQ(out, "live master of live/s720 prefix='p' query='q=1'\n");
  // The group never waits; with no rendition live it is not found.
  out.clear();
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "abr", "", true, "", out), 0);
  EXPECT_NE(out.find("live/s720/chunks.m3u8"), std::string::npos);
  out.clear();
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "nothing", "", true, "", out), 1);
  abr_.registry.unregisterStream(streams_[0]);
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "abr", "", true, "", out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(RegistryLookups, LiveNameWinsOverVariantPath) {
  Settings(kGroup);
  Stream("live", "s720");
  // "abr/live/s720" is a variant path; a live stream of that very name wins.
  Stream("live", "abr/live/s720");
  std::string out;
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s720", "", out), 0);
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-VERSION:3\nlist 0 of live/abr/live/s720 query=''\n");
  out.clear();
  EXPECT_EQ(Registry().GetMasterPlaylist("live", "abr/live/s720", "", false, "", out), 0);
  EXPECT_EQ(out, "live master of live/abr/live/s720 prefix='' query=''\n");
}

TEST_F(RegistryLookups, NamesResolve) {
  Settings(std::string(kGroup) + "," + kWildcard);
  Stream("live", "s720");
  std::string out;
  EXPECT_TRUE(Registry().ResolveStreamName("live", "s720", out));
  EXPECT_EQ(out, "s720");
  // A variant path names its group stream even when no such group exists.
  EXPECT_TRUE(Registry().ResolveStreamName("other", "grp/other/x", out));
  EXPECT_EQ(out, "grp");
  EXPECT_FALSE(Registry().ResolveStreamName("other", "plain", out));
  EXPECT_TRUE(Registry().ResolveStreamKey("live", "s720", out));
  EXPECT_EQ(out, "live/s720");
  EXPECT_TRUE(Registry().ResolveStreamKey("live", "abr/live/s480", out));
  EXPECT_EQ(out, "live/s480");
  EXPECT_TRUE(Registry().ResolveAbrStreamKey("wild", "game1/wild/game1_720p", out));
  EXPECT_EQ(out, "wild/game1_720p");
  EXPECT_FALSE(Registry().ResolveAbrStreamKey("live", "s720", out));
}

TEST_F(RegistryLookups, RenditionListsAndReports) {
  Settings(std::string(kGroup) + "," + kWildcard);
  test::FakeStream& s720 = Stream("live", "s720");
  test::FakeStream& s480 = Stream("live", "s480");
  std::string out;
  // Without parts there are no reports.
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s720", "a=1", out), 0);
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-VERSION:3\nlist 0 of live/s720 query='a=1'\n");

  s720.part_target = Parts(10, 2);
  s480.part_target = Parts(7, 3);
  out.clear();
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s720", "a=1", out), 0);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:3\nlist 0 of live/s720 query='a=1'\n"
            "#EXT-X-RENDITION-REPORT:URI=\"../../live/s480/chunks.m3u8?a=1\",LAST-MSN=7,LAST-PART=3\n");
  // A sibling without parts yet is left out.
  s480.part_target = Parts(7, -1);
  out.clear();
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s720", "", out), 0);
  EXPECT_EQ(out.find("RENDITION-REPORT"), std::string::npos);

  // Wildcard renditions name their resolved siblings.
  test::FakeStream& w720 = Stream("wild", "game1_720p");
  test::FakeStream& w480 = Stream("wild", "game1_480p");
  w720.part_target = Parts(3, 0);
  w480.part_target = Parts(4, 1);
  out.clear();
  EXPECT_EQ(Registry().GetHlsChunkList("wild", "game1/wild/game1_720p", "", out), 0);
  EXPECT_NE(out.find("#EXT-X-RENDITION-REPORT:URI=\"../../wild/game1_480p/chunks.m3u8\",LAST-MSN=4,LAST-PART=1\n"),
            std::string::npos)
      << out;

  // Codes: unknown rendition 1, output off 1, empty 2, nothing left behind.
  out.clear();
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s999", "", out), 1);
  s480.playlist_result = 2;
  EXPECT_EQ(Registry().GetHlsChunkList("live", "abr/live/s480", "", out), 2);
  EXPECT_EQ(Registry().GetHlsChunkList("live", "s480", "", out), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Registry().GetHlsFmp4VideoChunkList("live", "abr/live/s720", "", out), 0);
  EXPECT_EQ(out.rfind("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\nlist 1 of live/s720", 0), 0u);

  EXPECT_EQ(Registry().GetChunkListSequenceTracker("live", "abr/live/s720", false), s720.part_target);
  EXPECT_EQ(Registry().GetChunkListSequenceTracker("live", "s720", false), s720.part_target);
  EXPECT_EQ(Registry().GetChunkListSequenceTracker("live", "abr/live/nobody", false), nullptr);
}

TEST_F(RegistryLookups, ThumbnailsOfLiveStreamsThenRenditions) {
  Settings(kGroup);
  test::FakeStream& s720 = Stream("live", "s720");
  auto live_jpeg = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{0xFF, 0xD8}, 0});
  auto live_mp4 = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{'m'}, 0});
  s720.jpeg_thumbnail = live_jpeg;
  s720.mp4_thumbnail = live_mp4;
  EXPECT_EQ(Registry().GetThumbnail("live", "s720", LiveThumbnailKind::kJpeg), live_jpeg);
  EXPECT_EQ(Registry().GetThumbnail("live", "s720", LiveThumbnailKind::kMp4), live_mp4);
  EXPECT_EQ(Registry().GetThumbnail("live", "s720", 7), nullptr);
  EXPECT_EQ(Registry().GetThumbnail("live", "nobody", LiveThumbnailKind::kJpeg), nullptr);

  // A rendition path goes to the group's readings of the rendition's stream.
  auto rendition_jpeg = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{1, 2, 3}, 0});
  abr_.readings.streams["live/s720"].jpeg_thumbnail = rendition_jpeg;
  EXPECT_EQ(Registry().GetThumbnail("live", "abr/live/s720", LiveThumbnailKind::kJpeg), rendition_jpeg);
  EXPECT_EQ(Registry().GetThumbnail("live", "abr", LiveThumbnailKind::kJpeg), nullptr);

  // New JPEGs: on the live stream itself, on the rendition, or dropped.
  auto fresh = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{9}, 0});
  Registry().SetJpegThumbnail("live", "s720", fresh);
  EXPECT_EQ(s720.jpeg_thumbnail, fresh);
  Registry().SetJpegThumbnail("live", "abr/live/s720", live_jpeg);
  EXPECT_EQ(abr_.readings.streams["live/s720"].jpeg_thumbnail, live_jpeg);
  Registry().SetJpegThumbnail("live", "abr/live/s480", fresh);  // not registered
  EXPECT_EQ(abr_.readings.streams.count("live/s480"), 0u);
}

TEST_F(RegistryLookups, PushListsAndPublishersOfLiveStreamsOnly) {
  Settings(kGroup);
  test::FakeStream& s720 = Stream("live", "s720");
  std::string out = "x";
  uint64_t cursor = 5;
  EXPECT_EQ(Registry().GetHlsPushChunkList("live", "s720", out, cursor, true), 0);
  EXPECT_EQ(out, "x#EXTM3U\n#EXT-X-VERSION:3\npush of live/s720 from 5 newest\n");
  EXPECT_EQ(cursor, 15u);
  EXPECT_EQ(s720.unlocked_reads, 0);
  EXPECT_FALSE(s720.locked);
  // Renditions are not re-published; empty or off lists leave nothing.
  out.clear();
  EXPECT_EQ(Registry().GetHlsPushChunkList("live", "abr/live/s720", out, cursor, false), 1);
  s720.playlist_result = 2;
  EXPECT_EQ(Registry().GetHlsPushChunkList("live", "s720", out, cursor, false), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(cursor, 15u);

  struct Publisher final : IChunkListObserver {
    void OnChunkAdded(const std::string&) override {}
  } publisher;
  Registry().AddHlsPublisher("live", "s720", &publisher);
  Registry().AddHlsPublisher("live", "abr/live/s720", &publisher);  // no effect
  Registry().AddHlsPublisher("live", "nobody", &publisher);
  EXPECT_EQ(s720.publishers, std::vector<IChunkListObserver*>{&publisher});
  Registry().RemoveHlsPublisher("live", "s720", &publisher);
  EXPECT_TRUE(s720.publishers.empty());
}

TEST_F(RegistryLookups, KwiqListsGroupsFirstThenTheLiveStream) {
  Settings(std::string(kGroup) + "," + kWildcard);
  test::FakeStream& s720 = Stream("live", "s720");
  Stream("wild", "game1_720p");
  s720.description.video_codec = "avc1.64001f";
  AbrKwiqStreamList list;
  // A group: its live renditions with KWIQ on.
  abr_.readings.streams["live/s720"].kwiq = true;
  EXPECT_TRUE(Registry().GetKwiqStreams("live/abr", list));
  EXPECT_TRUE(list.is_abr_group);
  ASSERT_EQ(list.streams.size(), 1u);
  EXPECT_EQ(list.streams.begin()->first, "live/s720");

  // A live stream alone: one entry under its name, no rendition.
  s720.kwiq_on = true;
  EXPECT_TRUE(Registry().GetKwiqStreams("live/s720", list));
  EXPECT_FALSE(list.is_abr_group);
  ASSERT_EQ(list.streams.size(), 1u);
  const AbrKwiqStream& entry = list.streams.at("live/s720");
  EXPECT_EQ(entry.app, "live");
  EXPECT_EQ(entry.stream, "s720");
  EXPECT_EQ(entry.rendition.Key(), "/");
  EXPECT_EQ(entry.description.video_codec, "avc1.64001f");

  // A group without a KWIQ rendition falls back to a live stream of its
  // name, which does not exist.
  abr_.readings.streams["live/s720"].kwiq = false;
  EXPECT_FALSE(Registry().GetKwiqStreams("live/abr", list));
  EXPECT_TRUE(list.streams.empty());
  EXPECT_FALSE(list.is_abr_group);
  s720.kwiq_on = false;
  EXPECT_FALSE(Registry().GetKwiqStreams("live/s720", list));
  EXPECT_FALSE(Registry().GetKwiqStreams("live", list));
  EXPECT_FALSE(Registry().GetKwiqStreams("wild/game1", list));
}

TEST_F(RegistryLookups, RenditionSegments) {
  test::MainLog log;
  Settings(kGroup);
  Stream("live", "s720");
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(Registry().GetHlsFmp4VideoSegment("live", "abr/live/s720", 5, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'v', 5}));
  EXPECT_TRUE(Registry().GetHlsFmp4AudioSegment("live", "s720", 6, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 6}));
  EXPECT_FALSE(Registry().GetHlsFmp4VideoSegment("live", "abr/live/s480", 5, bytes));

  bytes.clear();
  EXPECT_FALSE(Registry().GetAbrSettings().GetVariantFmp4Segment("live/abr/live/s720", "live", "abr/live/s720", 2, 5,
                                                                bytes));
  EXPECT_NE(log.Text().find("unsupported fmp4 segment type: 2"), std::string::npos);
}

}  // namespace
