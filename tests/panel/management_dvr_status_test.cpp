// The objects of "/manage/dvr_status" on archives stored from real fMP4
// segments: what an audio-only first period, a recording under a second, a
// period without media, a timeline limit and a failed free-space query
// leave out.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dvr/dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;

bool Has(const std::string& json, const char* key) {
  return json.find(std::string("\"") + key + "\":") != std::string::npos;
}

// The "start" values of the timeline, in order.
std::vector<int64_t> Starts(const std::string& json) {
  std::vector<int64_t> starts;
  json_object* root = json_tokener_parse(json.c_str());
  EXPECT_NE(root, nullptr) << json;
  json_object* timeline = nullptr;
  if (root != nullptr && json_object_object_get_ex(root, "timeline", &timeline)) {
    for (size_t i = 0; i < json_object_array_length(timeline); ++i) {
      starts.push_back(json_object_get_int64(json_object_object_get(json_object_array_get_idx(timeline, i), "start")));
    }
  }
  if (root != nullptr) json_object_put(root);
  return starts;
}

TEST_F(ArchiveTest, DvrStatusAudioOnlyFirstPeriodHasNoVideoMembers) {
  auto archive = Open(dvrtest::Settings(1));
  const dvrtest::Media& media = dvrtest::RealMedia();
  ASSERT_TRUE(archive->AddSegment(kDvrAudioInit, dvrtest::Bytes(media.audio_init),
                                  static_cast<uint32_t>(media.audio_init.size()), 1700000000000, 0, 0,
                                  dvrtest::AudioProps(), 0, 0, nullptr, nullptr));
  ASSERT_TRUE(StoreAudio(*archive, 1700000000000, 0, 288000));
  ASSERT_TRUE(StoreAudio(*archive, 1700000006000, 288000, 288000, 1));
  // A later period with video changes nothing: codecs come from the first.
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, 1700000100000));
  ASSERT_TRUE(StoreVideo(*archive, 1700000100000, 0, 6000));

  const std::string json = archive->GetTimelineJson(false, false, 0, 0);
  EXPECT_FALSE(Has(json, "vcodec")) << json;
  EXPECT_FALSE(Has(json, "resolution")) << json;
  EXPECT_TRUE(Has(json, "acodec")) << json;
  EXPECT_TRUE(Has(json, "bandwidth")) << json;
  EXPECT_FALSE(Has(json, "timeline")) << json;
}

TEST_F(ArchiveTest, DvrStatusUnderASecondHasNoBandwidth) {
  auto archive = Open(dvrtest::Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1700000000000));
  ASSERT_TRUE(StoreVideo(*archive, 1700000000000, 0, 900));
  const std::string json = archive->GetTimelineJson(false, false, 0, 0);
  EXPECT_NE(json.find("\"duration\":0,"), std::string::npos) << json;
  EXPECT_TRUE(Has(json, "vcodec")) << json;
  EXPECT_FALSE(Has(json, "bandwidth")) << json;
}

TEST_F(ArchiveTest, DvrStatusTimelineLimitAndEmptyPeriods) {
  auto archive = Open(dvrtest::Settings(1));
  for (int period = 0; period < 5; ++period) {
    if (period > 0) archive->ResetPeriod();
    const uint64_t time = 1700000000000 + static_cast<uint64_t>(period) * 100000;
    ASSERT_TRUE(StoreInits(*archive, time));
    ASSERT_TRUE(StoreVideo(*archive, time, 0, 6000));
  }
  // A sixth period that never got a media segment.
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, 1700000900000));

  const std::string all = archive->GetTimelineJson(false, true, 0, 0);
  EXPECT_NE(all.find("\"periods\":6,"), std::string::npos) << all;
  EXPECT_EQ(Starts(all), (std::vector<int64_t>{1700000000, 1700000100, 1700000200, 1700000300, 1700000400})) << all;
  EXPECT_EQ(Starts(archive->GetTimelineJson(false, true, 0, 2)), (std::vector<int64_t>{1700000300, 1700000400}));
  // A limit at or above the count lists everything.
  EXPECT_EQ(Starts(archive->GetTimelineJson(false, true, 0, 5)).size(), 5u);
}

TEST_F(ArchiveTest, DvrStatusFreeSpaceOnlyWhenItCanBeRead) {
  auto archive = Open(dvrtest::Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1700000000000));
  ASSERT_TRUE(StoreVideo(*archive, 1700000000000, 0, 6000));
  const std::string readable = archive->GetTimelineJson(true, false, 0, 0);
  EXPECT_TRUE(Has(readable, "space_available")) << readable;
  EXPECT_LT(readable.find("\"path\":"), readable.find("\"space_available\":"));
  EXPECT_LT(readable.find("\"space_available\":"), readable.find("\"vcodec\":"));
  // The volume's directory gone: the query fails and the member is left out.
  std::filesystem::remove_all(path_);
  const std::string gone = archive->GetTimelineJson(true, false, 0, 0);
  EXPECT_FALSE(Has(gone, "space_available")) << gone;
  EXPECT_TRUE(Has(gone, "path")) << gone;
}

}  // namespace
