// Stored segments, init segments and thumbnails found by the names players
// send, checked against the bytes the archive stored for them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dvr/dvr_archive.h"
#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;

constexpr uint64_t kT0 = 1600000000000;

std::string ReadRange(const DvrSegmentRef& ref) {
  if (!ref.file) return "<no file>";
  std::ifstream in(ref.file->GetPath(), std::ios::binary);
  std::string bytes(ref.size, '\0');
  in.seekg(static_cast<std::streamoff>(ref.offset));
  in.read(bytes.data(), static_cast<std::streamsize>(ref.size));
  return in ? bytes : "<short read>";
}

class DvrLookupTest : public ArchiveTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    auto settings = dvrtest::Settings(GetParam());
    settings.jpg_thumbnails = true;
    archive_ = Open(settings);
    const auto& media = dvrtest::RealMedia();
    // Period 1: audio and video sharing keys 0, 6000, 12000 (audio stored
    // first, so it comes first in the combined index).
    archive_->ResetPeriod();
    ASSERT_TRUE(StoreInits(*archive_, kT0));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(StoreAudio(*archive_, kT0 + i * 6000, i * 288000, 288000, i));
      ASSERT_TRUE(StoreVideo(*archive_, kT0 + i * 6000, i * 6000, 6000, i));
    }
    // Period 2: video only, no audio init.
    archive_->ResetPeriod();
    ASSERT_TRUE(StoreInits(*archive_, kT0 + 60000, false));
    ASSERT_TRUE(StoreVideo(*archive_, kT0 + 60000, 0, 6000, 0));
    ASSERT_TRUE(StoreVideo(*archive_, kT0 + 66000, 6000, 6000, 1));
    // Period 3: audio only.
    archive_->ResetPeriod();
    ASSERT_TRUE(archive_->AddSegment(kDvrAudioInit, dvrtest::Bytes(media.audio_init),
                                     static_cast<uint32_t>(media.audio_init.size()), kT0 + 120000, 0, 0,
                                     dvrtest::AudioProps(), 0, 0, nullptr, nullptr));
    ASSERT_TRUE(StoreAudio(*archive_, kT0 + 120000, 0, 288000, 0));
  }
  bool Find(const std::string& name, DvrSegmentRef& ref) {
    std::lock_guard<std::mutex> guard(archive_->GetMutex());
    return archive_->GetSegmentByChunkName(name, ref);
  }

  std::shared_ptr<DvrArchive> archive_;
};

using DvrLookupFormats = DvrLookupTest;

TEST_P(DvrLookupFormats, NamesResolveToTheStoredBytes) {
  const auto& media = dvrtest::RealMedia();
  struct Case {
    const char* name;
    const std::string* bytes;  // null: not found
    uint32_t video_codec;
  };
  const Case cases[] = {
      {"dvr_v_p1_12000.m4s", &VideoBytes(2), 1},  // audio entry first under the same key
      {"dvr_v_p1_12000.mp4", &VideoBytes(2), 1},
      {"dvr_v_p1_3000.mp4", nullptr, 0},  // an audio entry is next, not a video one
      {"dvr_v_p2_3000.mp4", &VideoBytes(1), 1},  // the next video segment
      {"dvr_s_p1_288000.m4s", &AudioBytes(1), 0},
      {"dvr_s_p1_287999.m4s", nullptr, 0},
      {"dvr_s_p3_0.mp4", &AudioBytes(0), 0},
      {"dvr_i_p1.m4ma", &media.audio_init, 0},
      {"dvr_ia_p1.mp4", &media.audio_init, 0},
      {"dvr_i_p1.m4mv", &media.video_init, 0},
      {"dvr_iv_p2.mp4", &media.video_init, 0},
      {"dvr_i_p2.m4ma", nullptr, 0},  // no audio in period 2
      {"dvr_iv_p3.mp4", nullptr, 0},
      {"dvr_v_p9_0.mp4", nullptr, 0},
      {"dvr_v_p1_99999999999999999999.mp4", nullptr, 0},
      {"dvr_v_p1_9223372036854775808.mp4", nullptr, 0},
      {"dvr_v_p4294967297_0.mp4", &VideoBytes(0), 1},  // the period is the low 32 bits
      {"dvr_v_p1_0xfmp4", &VideoBytes(0), 1},             // "." matches any character
      {"dvr_v_p1_0.ts", nullptr, 0},
      {"dvr_x.mp4", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvrSegmentRef ref;
    const bool found = Find(c.name, ref);
    ASSERT_EQ(found, c.bytes != nullptr);
    if (!found) {
      EXPECT_EQ(ref.type, 127u);  // left unfilled
      continue;
    }
    EXPECT_EQ(ReadRange(ref), *c.bytes);
    EXPECT_EQ(ref.video_codec, c.video_codec);
  }
}

TEST_P(DvrLookupFormats, ThumbnailsByTime) {
  // Jpg pictures of period 1's segments at 0 and 12000.
  ThumbnailResultsQueue queue(8);
  for (const uint64_t start : {0u, 12000u}) {
    auto result = std::make_shared<ThumbnailResult>();
    result->period = 1;
    result->start_time = start;
    result->jpg_size = 4;
    result->jpg = std::shared_ptr<uint8_t[]>(new uint8_t[4]{0xff, 0xd8, static_cast<uint8_t>(start / 1000), 0xd9});
    ASSERT_TRUE(queue.Push(result));
  }
  archive_->AddThumbnail(queue);
  std::lock_guard<std::mutex> guard(archive_->GetMutex());
  struct Case {
    const char* name;
    bool found;
    uint64_t time;
    uint8_t marker;
  };
  const Case jpgs[] = {
      {"dvr_thumbnail_1600000007.jpg", true, 1600000000, 0},
      {"dvr_thumbnail_1600000013.jpg", true, 1600000012, 12},
      {"dvr_thumbnail_1600000019.jpg", false, 0, 0},  // after period 1, inside no period with pictures
      {"dvr_thumbnail_1600009999.jpg", false, 0, 0},  // after the last period
      // The newest period and the one before have none; the search looks
      // no further back.
      {"dvr_thumbnail.jpg", false, 0, 0},
      {"dvr_thumbnail_99999999999999999999.jpg", false, 0, 0},
  };
  for (const Case& c : jpgs) {
    SCOPED_TRACE(c.name);
    DvrSegmentRef ref;
    uint64_t time = 0;
    ASSERT_EQ(archive_->GetThumbnailJpg(c.name, &ref, &time), c.found);
    if (!c.found) continue;
    EXPECT_EQ(time, c.time);
    const std::string bytes = ReadRange(ref);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), c.marker);
  }
  struct Preview {
    const char* name;
    const char* preview;  // null: not found
    uint64_t time;
  };
  const Preview previews[] = {
      {"dvr_thumbnail.mp4", "dvr_v_p2_6000_thumbnail.mp4", 1600000066},  // period 3 has only audio
      {"dvr_thumbnail_1600000007.mp4", "dvr_v_p1_6000_thumbnail.mp4", 1600000006},
      {"dvr_thumbnail_1600000061.mp4", "dvr_v_p2_0_thumbnail.mp4", 1600000060},
      {"dvr_thumbnail_1600000121.mp4", nullptr, 0},  // audio-only period
      {"dvr_thumbnail_1600000040.mp4", nullptr, 0},  // between periods: period 2 starts later
  };
  for (const Preview& p : previews) {
    SCOPED_TRACE(p.name);
    DvrPreviewRef out;
    ASSERT_EQ(archive_->GetThumbnailSegment(p.name, &out), p.preview != nullptr);
    if (p.preview == nullptr) continue;
    EXPECT_EQ(out.name, p.preview);
    EXPECT_EQ(out.time, p.time);
  }
}

TEST_P(DvrLookupFormats, ChunkSegmentsCollectTheOverlappingAudio) {
  std::lock_guard<std::mutex> guard(archive_->GetMutex());
  struct Case {
    const char* name;
    bool found;
    const std::string* video;              // null: no video segment
    std::vector<const std::string*> audio;  // in time order
    uint32_t sequence;
  };
  const Case cases[] = {
      // Audio at 0 ends where the chunk starts and audio at 12000 starts
      // where it ends: touching counts, so both come with the one sharing
      // its key.
      {"dvr_v_p1_6000.ts", true, &VideoBytes(1), {&AudioBytes(0), &AudioBytes(1), &AudioBytes(2)}, 2},
      {"dvr_v_p2_3000.ts", true, &VideoBytes(1), {}, 5},  // video only: the next video segment
      {"dvr_s_p3_0.aac", true, nullptr, {&AudioBytes(0)}, 6},
      {"dvr_s_p3_1.aac", false, nullptr, {}, 0},
      {"dvr_v_p3_0.ts", false, nullptr, {}, 0},  // no video in period 3
      {"dvr_v_p1_99999999999999999999.ts", false, nullptr, {}, 0},
      {"dvr_v_p1_0.mp4", false, nullptr, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvrHlsChunkSegments out;
    ASSERT_EQ(archive_->GetDvrSegmentsForHlsChunk(c.name, &out), c.found);
    if (!c.found) continue;
    EXPECT_EQ(out.sequence_number, c.sequence);
    if (c.video != nullptr) {
      EXPECT_EQ(ReadRange(out.video_segment), *c.video);
      EXPECT_EQ(ReadRange(out.video_init), dvrtest::RealMedia().video_init);
      EXPECT_EQ(out.video_codec, 1u);
      EXPECT_EQ(out.table_counter, c.sequence % 16);
    }
    ASSERT_EQ(out.audio_segments.size(), c.audio.size());
    for (size_t i = 0; i < c.audio.size(); ++i) EXPECT_EQ(ReadRange(out.audio_segments[i].segment), *c.audio[i]);
    if (!c.audio.empty()) {
      EXPECT_EQ(ReadRange(out.audio_init), dvrtest::RealMedia().audio_init);
      EXPECT_EQ(out.audio_codec, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StorageFormats, DvrLookupFormats, ::testing::Values(1, 2));

}  // namespace
