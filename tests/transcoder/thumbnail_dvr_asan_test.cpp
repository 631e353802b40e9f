// DVR thumbnails from stored segments: the picture of a good segment, and
// the damaged, missing and unsupported ones that must fail with their log
// lines and without reading past the mapped bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/main_log.h"
#include "thumbnail_fixture.h"
#include "transcoder/thumbnail_transmuxer_thread.h"
#include "vod/mp4_loader.h"

namespace {

class DvrThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<test::MainLog>(kLogDebug);
    ASSERT_TRUE(test::LoadThumbnailCodecs());
    ASSERT_NO_FATAL_FAILURE(test::RecordDvrSegments(dir_));
    init_ = test::ReadFile(dir_.File("v_init.mp4"));
    segment_ = test::ReadFile(dir_.File("v_1.m4s"));
  }

  // Handles a request for (init, segment) written under those names, and
  // returns what was logged.
  std::string Handle(const std::string& init_name, const std::string& init, const std::string& segment_name,
                     const std::string& segment, bool& made) {
    const size_t logged = log_->Text().size();
    if (!init.empty()) test::WriteFile(dir_.File(init_name), init);
    if (!segment.empty()) test::WriteFile(dir_.File(segment_name), segment);
    auto request = test::DvrRequest(dir_.File(init_name), dir_.File(segment_name), results_);
    made = ThumbnailTransmuxerThread::MakeDvrThumbnail(*request);
    ThumbnailTransmuxerThread::Handle(*test::DvrRequest(dir_.File(init_name), dir_.File(segment_name), nullptr));
    return log_->Text().substr(logged);
  }

  std::string LongLine(const std::string& init_name) const {
    return "failed to create jpg thumbnail for stream='live/cam' init seg f=" + dir_.File(init_name) + " of=0 sz=";
  }

  std::unique_ptr<test::MainLog> log_;
  test::TempDir dir_;
  std::string init_, segment_;
  std::shared_ptr<ThumbnailResultsQueue> results_ = std::make_shared<ThumbnailResultsQueue>(10);
};

TEST_F(DvrThumbnailTest, StoredSegmentGivesAScaledJpeg) {
  bool made = false;
  const std::string text = Handle("v_init.mp4", init_, "v_1.m4s", segment_, made);
  ASSERT_TRUE(made) << text;
  EXPECT_EQ(text.find("failed to create"), std::string::npos) << text;
  // The logged second call had no result queue to deliver to.
  ASSERT_EQ(results_->Size(), 1u);
  std::shared_ptr<ThumbnailResult> result = results_->Pop();
  EXPECT_EQ(test::ProbePicture(dir_, result->jpg.get(), result->jpg_size, "t.jpg"), "mjpeg,320,180\n");
}

TEST_F(DvrThumbnailTest, StoredHevcSegmentGivesAJpeg) {
  test::TempDir hevc;
  ASSERT_NO_FATAL_FAILURE(test::RecordHevcDvrSegments(hevc));
  auto request = test::DvrRequest(hevc.File("v_init.mp4"), hevc.File("v_1.m4s"), results_);
  request->width = 0;
  request->height = 360;
  ASSERT_TRUE(ThumbnailTransmuxerThread::MakeDvrThumbnail(*request)) << log_->Text();
  std::shared_ptr<ThumbnailResult> result = results_->Pop();
  ASSERT_TRUE(result);
  EXPECT_EQ(test::ProbePicture(hevc, result->jpg.get(), result->jpg_size, "h.jpg"), "mjpeg,640,360\n");
}

TEST_F(DvrThumbnailTest, DamagedOrMissingSegmentsFailWithTheirLines) {
  // avc3: the same bytes under the sample entry type whose parameter sets
  // travel in the samples.
  std::string avc3 = init_;
  const size_t entry = avc3.find("avc1", avc3.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  avc3.replace(entry, 4, "avc3");

  // Without sidx: the box cut out, the rest unchanged.
  std::string no_sidx = segment_;
  const size_t sidx = test::FindTopBox(no_sidx, "sidx");
  ASSERT_NE(sidx, std::string::npos);
  no_sidx.erase(sidx, test::Be32(no_sidx, sidx));

  // Cut inside the first sample, the mdat size cut to match: the boxes
  // still add up, but the run claims more than the payload holds.
  MP4Loader loader;
  loader.LoadSegment(MemoryMP4Source(reinterpret_cast<const uint8_t*>(segment_.data()), segment_.size()));
  uint32_t duration = 0, first_size = 0, offset = 0;
  loader.GetMoof().traf.run.GetEntry(0, duration, first_size, offset);
  ASSERT_GT(first_size, 16u);
  std::string truncated = segment_;
  const size_t mdat = test::FindTopBox(truncated, "mdat");
  ASSERT_NE(mdat, std::string::npos);
  truncated.resize(mdat + 8 + first_size / 2);
  test::PutBe32(truncated, mdat, 8 + first_size / 2);

  // Cut without fixing the mdat box: the loader refuses it.
  std::string cut = segment_.substr(0, mdat + 8 + first_size / 2);

  struct Case {
    const char* name;
    std::string init_name, init, segment_name, segment;
    bool loader_exception;
  };
  const Case cases[] = {
      {"avc3 entry", "avc3.mp4", avc3, "v_1.m4s", segment_, false},
      {"no sidx", "v_init.mp4", init_, "nosidx.m4s", no_sidx, true},
      {"run past the mdat", "v_init.mp4", init_, "short.m4s", truncated, false},
      {"mdat past the end", "v_init.mp4", init_, "cut.m4s", cut, true},
      {"missing init", "missing.mp4", "", "v_1.m4s", segment_, false},
      {"missing segment", "v_init.mp4", init_, "missing.m4s", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = true;
    const std::string text = Handle(c.init_name, c.init, c.segment_name, c.segment, made);
    EXPECT_FALSE(made);
    const size_t exception =
        text.find("BaseMP4LoaderException caught while creating jpg thumbnail for stream='live/cam'");
    const size_t line = text.find(LongLine(c.init_name));
    EXPECT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(" video seg f=" + dir_.File(c.segment_name) + " of=0 sz="), std::string::npos) << text;
    if (c.loader_exception) {
      ASSERT_NE(exception, std::string::npos) << text;
      EXPECT_LT(exception, line);
    } else {
      EXPECT_EQ(exception, std::string::npos) << text;
    }
  }
  EXPECT_EQ(results_->Size(), 0u);
}

}  // namespace
