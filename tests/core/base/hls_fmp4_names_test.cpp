#include "core/base/hls_fmp4_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HlsFmp4Names, ExtensionOfEitherName) {
  EXPECT_EQ(HlsFmp4ExtensionSize("v_1_2.mp4"), 4u);
  EXPECT_EQ(HlsFmp4ExtensionSize("v_1_2.fmp4"), 5u);
  EXPECT_EQ(HlsFmp4ExtensionSize("v_1_2.m4s"), 0u);
  EXPECT_EQ(HlsFmp4ExtensionSize("mp4"), 0u);
  EXPECT_EQ(HlsFmp4ExtensionSize(""), 0u);
}

TEST(HlsFmp4Names, OldNamesTakeTheCurrentExtension) {
  std::string name = "/live/s1/v_0_12_3.fmp4";
  EXPECT_TRUE(RenameOldHlsFmp4Name(name));
  EXPECT_EQ(name, "/live/s1/v_0_12_3.mp4");
  EXPECT_FALSE(RenameOldHlsFmp4Name(name));
  EXPECT_EQ(name, "/live/s1/v_0_12_3.mp4");
  std::string other = "clip.ts";
  EXPECT_FALSE(RenameOldHlsFmp4Name(other));
  EXPECT_EQ(other, "clip.ts");
}

// A progressive download of "movie.mp4" must never be taken for a segment,
// and every segment name the lists write must be.
TEST(HlsFmp4Names, MediaPathsAgainstFiles) {
  const struct {
    const char* path;
    bool media;
  } cases[] = {
      // live init sections, segments and parts
      {"/live/s1/video_3.mp4", true},
      {"/live/s1/audio_12.fmp4", true},
      {"/live/s1/video_.mp4", false},
      {"/live/s1/video_x.mp4", false},
      {"/live/s1/v_0_1000_4.mp4", true},
      {"/live/s1/a_1_0_1000_4_2.mp4", true},
      {"/live/s1/v_0_1_2_3_4_5.mp4", false},
      {"/live/s1/v_.mp4", false},
      // VOD chunks and init sections under their source file
      {"/vod/movie.mp4/v_3_0.mp4", true},
      {"/vod/movie.mp4/video.mp4", true},
      {"/vod/movie.mp4/audio.fmp4", true},
      {"/vod/clips/video.mp4", false},
      {"video.mp4", false},
      {"/video.mp4", false},
      // SMIL renditions
      {"/vod/list.smil/720p-v_3_0.mp4", true},
      // DVR
      {"/live/s1/dvr_v_p1_1200.mp4", true},
      {"/live/s1/dvr_s_p2_0.fmp4", true},
      {"/live/s1/dvr_iv_p1.mp4", true},
      {"/live/s1/dvr_ia_p12.mp4", true},
      {"/live/s1/dvr_thumbnail.mp4", false},
      // ads
      {"/vod/movie.mp4/ad_ad1_video.mp4", true},
      {"/vod/movie.mp4/ad_ad1_6_v_0_1.mp4", true},
      {"/vod/movie.mp4/ad_x_y_6_a_0_1.mp4", true},
      // Content ids are often UUIDs: the dash is the id's, not a rendition's.
      {"/live/s1/ad_3f2a-9b1c_audio.mp4", true},
      {"/live/s1/ad_3f2a-9b1c_6_v_0_1.mp4", true},
      {"/vod/ad_campaign.mp4", false},
      // files
      {"/vod/movie.mp4", false},
      {"/vod/v_clip.mp4", false},
      {"/vod/movie.fmp4", false},
      {"/vod/movie.m4s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHlsFmp4MediaPath(c.path), c.media) << c.path;
  }
}

}  // namespace
