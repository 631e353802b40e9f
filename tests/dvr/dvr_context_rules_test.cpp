// DvrContext on made-up frames: over-long and jumping segments and the new
// periods they start, a fragment start that steps back, a reader the ring
// overtakes, archive resets, SCTE-35 markers, DVB subtitles and handler
// failures.
#include <gtest/gtest.h>

#include "core/base/socket_buffer.h"
#include "core/server/server.h"
#include "dvr_writer_fixture.h"
#include "support/main_log.h"
#include "dvr/dvr_context.h"
#include "dvr/dvr_writer_thread.h"

namespace {

using dvrwriter::Recording;

void SetAac(RtmpStreamBuffer& ring) {
  static constexpr uint8_t kConfig[2] = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
  ring.SetAacSequenceHeader(nullptr, kConfig, 2, 2, 3, 2);
}

void AddAac(RtmpStreamBuffer& ring, uint64_t ts) {
  static constexpr uint8_t kHeader[2] = {0xAF, 0x01};
  static constexpr uint8_t kFrame[8] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0, 0};
  ring.AddAudioFrame(kHeader, 2, kFrame, sizeof(kFrame), ts);
}

void SetAvc(RtmpStreamBuffer& ring) {
  static constexpr uint8_t kRecord[] = {1,    0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42,
                                        0,    0x1E, 1, 0,    2,    0x68, 0xCE};
  ring.SetAvcSequenceHeader(kRecord, sizeof(kRecord), kRecord, sizeof(kRecord));
}

void AddAvc(RtmpStreamBuffer& ring, uint64_t ts, bool key) {
  const uint8_t frame[9] = {0, 0, 0, 5, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x21, 0xA0};
  ring.AddAvcFrame(frame, sizeof(frame), ts, 0, key ? 1 : 2);
}

// Audio and video every 100 ms from `from` up to `to` (excluded); video
// key frames every second.
void AddAv(RtmpStreamBuffer& ring, uint64_t from, uint64_t to) {
  for (uint64_t ts = from; ts < to; ts += 100) {
    AddAvc(ring, ts, ts % 1000 == 0);
    AddAac(ring, ts);
  }
}

class DvrContextRulesTest : public dvrwriter::WriterTest {};

// ---------------------------------------------------------------------------
// Over-long segments.

struct LongCase {
  const char* name;
  bool drop_invalid;
  bool stored;
};

class DvrContextLongTest : public DvrContextRulesTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(DvrContextLongTest, SegmentLongerThan300Seconds) {
  test::MainLog log;
  settings_.segment_duration = 400;
  settings_.drop_invalid_segments = GetParam().drop_invalid;
  auto ring = dvrwriter::MakeRing();
  SetAac(*ring);
  for (uint64_t ts = 0; ts <= 405000; ts += 1000) AddAac(*ring, ts);
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  bool long_one = false;
  for (const auto& s : rec.audio) long_one = long_one || s.segment->duration >= 399000;
  EXPECT_EQ(long_one, GetParam().stored);
  EXPECT_EQ(log.Text().find("dropped invalid a_segment stream='app/stream'") != std::string::npos,
            !GetParam().stored)
      << log.Text();
  EXPECT_EQ(archive_->GetCurrentPeriod() > 1, !GetParam().stored) << "a dropped segment starts a new period";
}

INSTANTIATE_TEST_SUITE_P(Long, DvrContextLongTest,
                         ::testing::Values(LongCase{"kept", false, true}, LongCase{"dropped", true, false}),
                         [](const ::testing::TestParamInfo<LongCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// keep_proto_timestamps: a stream whose timestamps jump back.

TEST_F(DvrContextRulesTest, KeepProtoTimestampsStartsNewPeriodAfterJump) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    test::MainLog log;
    archive_.reset();
    archive_name_ = keep ? "archive_keep" : "archive_plain";
    settings_.segment_duration = 1;
    settings_.keep_proto_timestamps = keep;
    auto ring = dvrwriter::MakeRing();
    SetAac(*ring);
    for (uint64_t ts = 0; ts < 5000; ts += 100) AddAac(*ring, ts);
    for (uint64_t ts = 1000; ts < 5000; ts += 100) AddAac(*ring, ts);
    auto context = MakeContext(ring);
    Drain(context);
    const Recording rec = dvrwriter::Collect(*archive_);
    const bool reset_logged =
        log.Text().find("to keep proto start time stream='app/stream' a_segment") != std::string::npos;
    EXPECT_EQ(reset_logged, keep) << log.Text();
    EXPECT_EQ(archive_->GetCurrentPeriod() > 1, keep);
    // The segment at the jump is stored either way.
    EXPECT_GE(rec.audio.size(), 5u);
  }
}

// ---------------------------------------------------------------------------
// A fragment start that steps back after a cut.

TEST_F(DvrContextRulesTest, BackwardsFragmentStartKeepsTheFrameForTheNextPeriod) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    test::MainLog log;
    archive_.reset();
    archive_name_ = drop ? "archive_drop" : "archive_plain";
    settings_.segment_duration = 1;
    settings_.drop_invalid_segments = drop;
    auto ring = dvrwriter::MakeRing();
    SetAvc(*ring);
    SetAac(*ring);
    AddAv(*ring, 0, 10100);
    // Video steps back first (the audio partner learns of it), then audio
    // steps back further: its new fragment starts before the last one.
    AddAvc(*ring, 5000, true);
    AddAac(*ring, 3000);
    AddAac(*ring, 3100);
    auto context = MakeContext(ring);
    const uint32_t period_before = archive_->GetCurrentPeriod();
    const int result = context->Process();
    const bool overrun =
        log.Text().find("start new period on audio segment overrun stream='app/stream' prev_start_time=") !=
        std::string::npos;
    EXPECT_EQ(overrun, drop) << log.Text();
    if (drop) {
      EXPECT_EQ(result, 2);
      EXPECT_TRUE(context->HasPendingItem());
      const uint32_t period_at_overrun = archive_->GetCurrentPeriod();
      EXPECT_GT(period_at_overrun, period_before + 1);
      context->Process();
      EXPECT_FALSE(context->HasPendingItem()) << "the kept frame is handled first in the next pass";
      EXPECT_EQ(archive_->GetCurrentPeriod(), period_at_overrun);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(context->HasPendingItem());
    }
    Drain(context);
  }
}

// ---------------------------------------------------------------------------
// Reading the ring.

TEST_F(DvrContextRulesTest, OvertakenReaderLogsOnceAndGoesOnInTheSamePeriod) {
  test::MainLog log;
  settings_.segment_duration = 1;
  auto ring = dvrwriter::MakeRing(64, 16);
  SetAac(*ring);
  uint64_t ts = 0;
  for (int i = 0; i < 20; ++i, ts += 100) AddAac(*ring, ts);
  auto context = MakeContext(ring);
  EXPECT_EQ(context->Process(), 0);
  const uint32_t period = archive_->GetCurrentPeriod();
  for (int i = 0; i < 200; ++i, ts += 100) AddAac(*ring, ts);
  EXPECT_EQ(context->Process(), 0) << "the overrun is found at the start of a pass and repaired there";
  EXPECT_EQ(test::CountOccurrences(log.Text(), "dvr archive reader for stream='app/stream' is too slow"), 1u)
      << log.Text();
  for (int i = 0; i < 10; ++i, ts += 100) AddAac(*ring, ts);
  EXPECT_EQ(context->Process(), 0);
  EXPECT_EQ(archive_->GetCurrentPeriod(), period);
  Drain(context);
}

TEST_F(DvrContextRulesTest, WaitsForTheArchiveThenStartsBehindTheNewestItem) {
  settings_.segment_duration = 1;
  auto ring = dvrwriter::MakeRing(1024, 10);
  SetAac(*ring);
  for (uint64_t ts = 0; ts < 30000; ts += 1000) AddAac(*ring, ts);
  archive_ = std::make_shared<DvrArchive>("app", "stream", dir_.File("archive"), settings_);
  archive_->SetClock([this] { return now_ms_ / 1000; });
  auto context = MakeContext(ring);
  EXPECT_EQ(context->Process(), 1) << "archive not ready";
  ASSERT_TRUE(archive_->LoadArchive());
  for (uint64_t ts = 30000; ts < 40000; ts += 1000) AddAac(*ring, ts);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_FALSE(rec.audio.empty());
  // 41 items in the ring (header and 40 frames): the reader starts 10
  // behind the newest, at the frame of 30 s.
  EXPECT_EQ(rec.audio.front().segment->start_time, 30000u);
}

TEST_F(DvrContextRulesTest, NewArchiveResetTimeStartsNewPeriodWithFreshInits) {
  settings_.segment_duration = 1;
  auto ring = dvrwriter::MakeRing(1024, 5);
  SetAvc(*ring);
  SetAac(*ring);
  AddAv(*ring, 0, 3000);
  auto context = MakeContext(ring);
  EXPECT_EQ(context->Process(), 0);
  const uint32_t period = archive_->GetCurrentPeriod();
  archive_->SetState(2, 4242424242ull, 0);
  AddAv(*ring, 3000, 6000);
  now_ms_ += 60000;
  context->Process();
  EXPECT_EQ(archive_->GetCurrentPeriod(), period + 1);
  AddAv(*ring, 6000, 9000);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_EQ(rec.video_inits.size(), 2u) << "each period gets its init segments";
  EXPECT_EQ(rec.audio_inits.size(), 2u);
}

TEST_F(DvrContextRulesTest, DeletionWhileRecordingNeverBringsBackTheDeletedContent) {
  settings_.segment_duration = 1;
  // The reader starts far enough back to take in everything the ring holds.
  auto ring = dvrwriter::MakeRing(1024, 512);
  SetAvc(*ring);
  SetAac(*ring);
  AddAv(*ring, 0, 4000);
  auto context = MakeContext(ring);
  for (int i = 0; i < 20; ++i) {
    now_ms_ += 1000;
    if (context->Process() == 1) break;
  }
  ASSERT_GE(dvrwriter::Collect(*archive_).video.size(), 3u);
  now_ms_ += 60000;
  ASSERT_TRUE(archive_->DeleteRangeNoLock(0, 0, 0));
  ASSERT_EQ(archive_->GetDuration(), 0u);
  AddAv(*ring, 4000, 8000);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_FALSE(rec.video.empty());
  ASSERT_FALSE(rec.audio.empty());
  EXPECT_GE(rec.video.front().segment->start_time, 4000u);
  EXPECT_GE(rec.audio.front().segment->start_time, 4000u);
  EXPECT_EQ(rec.video_inits.size(), 1u) << "the new period gets its own init segments";
}

TEST_F(DvrContextRulesTest, ArchiveLoadedFromDiskGetsANewPeriodWithItsOwnInits) {
  settings_.segment_duration = 1;
  {
    auto ring = dvrwriter::MakeRing();
    SetAvc(*ring);
    SetAac(*ring);
    AddAv(*ring, 0, 4000);
    auto context = MakeContext(ring);
    Drain(context);
  }
  archive_.reset();
  now_ms_ += 600000;
  archive_ = OpenArchive();  // loads what the first run stored
  const Recording before = dvrwriter::Collect(*archive_);
  ASSERT_EQ(before.periods, 1u);
  ASSERT_GE(before.video.size(), 3u);
  auto ring = dvrwriter::MakeRing();
  SetAvc(*ring);
  SetAac(*ring);
  AddAv(*ring, 0, 4000);
  auto context = MakeContext(ring);
  Drain(context);
  const Recording after = dvrwriter::Collect(*archive_);
  EXPECT_EQ(after.periods, 2u);
  EXPECT_EQ(after.video_inits.size(), 2u);
  EXPECT_EQ(after.audio_inits.size(), 2u);
  EXPECT_EQ(after.video.size(), 2 * before.video.size());
  // The new period's init comes before its first media segment.
  std::lock_guard<std::mutex> lock(archive_->GetMutex());
  const DvrArchivePeriod& newest = archive_->GetPeriods().rbegin()->second;
  ASSERT_TRUE(newest.video_init);
  ASSERT_FALSE(newest.timeline.empty());
  EXPECT_LE(newest.video_init->time, newest.timeline.begin()->second->time);
}

TEST_F(DvrContextRulesTest, UnsupportedAudioStopsThePassAtThatItem) {
  test::MainLog log;
  settings_.segment_duration = 1;
  auto ring = dvrwriter::MakeRing();
  SetAvc(*ring);
  ring->SetAudioSpeex();
  static constexpr uint8_t kSpeex[3] = {0xB2, 1, 2};
  for (uint64_t ts = 0; ts < 3000; ts += 100) AddAvc(*ring, ts, ts % 1000 == 0);
  ring->AddAudioFrame(kSpeex, 1, kSpeex + 1, 2, 3000);
  for (uint64_t ts = 3000; ts < 6000; ts += 100) AddAvc(*ring, ts, ts % 1000 == 0);
  auto context = MakeContext(ring);
  EXPECT_EQ(context->Process(), 2);
  EXPECT_NE(log.Text().find("[AM] format is not supported"), std::string::npos);
  EXPECT_EQ(context->Process(), 0) << "the next pass goes on after the refused item";
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_GE(rec.video.size(), 4u);
}

// ---------------------------------------------------------------------------
// SCTE-35 markers.

std::vector<uint8_t> SpliceSection(uint32_t event, bool out, uint64_t pts, uint64_t duration_90k) {
  std::vector<uint8_t> section(64);
  const uint32_t size = WriteSpliceInfoSection(section.data(), 64, event, out, false, duration_90k, pts);
  section.resize(size);
  return section;
}

struct MarkerCase {
  const char* name;
  bool video;
};

class DvrContextMarkerTest : public DvrContextRulesTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(DvrContextMarkerTest, CueOutCutsMidSlotAndCueInGetsTheBreakDuration) {
  settings_.segment_duration = 6;
  settings_.scte35_markers = true;
  auto ring = dvrwriter::MakeRing();
  if (GetParam().video) SetAvc(*ring);
  SetAac(*ring);
  const auto out = SpliceSection(7, true, 3 * 90000, 0);
  const auto in = SpliceSection(7, false, 5 * 90000, 0);
  ASSERT_FALSE(out.empty());
  ring->AddSpliceInfo(out.data(), static_cast<uint32_t>(out.size()));
  ring->AddSpliceInfo(in.data(), static_cast<uint32_t>(in.size()));
  if (GetParam().video) {
    AddAv(*ring, 0, 13000);
  } else {
    for (uint64_t ts = 0; ts < 13000; ts += 100) AddAac(*ring, ts);
  }
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  const std::vector<dvrwriter::Stored>& track = GetParam().video ? rec.video : rec.audio;
  // Cuts at 3 s (cue-out), 5 s (cue-in) and the slot boundaries 6 and 12 s.
  ASSERT_GE(track.size(), 4u);
  EXPECT_EQ(track[0].segment->start_time, 0u);
  EXPECT_EQ(track[1].segment->start_time, 3000u);
  EXPECT_EQ(track[2].segment->start_time, 5000u);
  EXPECT_EQ(track[3].segment->start_time, 6000u);
  EXPECT_EQ(track[0].segment->GetScte35Commands(), nullptr);
  const auto cue_out = track[1].segment->GetScte35Commands();
  ASSERT_TRUE(cue_out);
  ASSERT_EQ(cue_out->size(), 1u);
  EXPECT_EQ((*cue_out)[0]->GetCommandType(), kSpliceCueOut);
  const auto cue_in = track[2].segment->GetScte35Commands();
  ASSERT_TRUE(cue_in);
  ASSERT_EQ(cue_in->size(), 1u);
  EXPECT_EQ((*cue_in)[0]->GetCommandType(), kSpliceCueIn);
  const auto* insert = dynamic_cast<const SpliceInsertCommand*>((*cue_in)[0].get());
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->GetBreakDuration().Seconds(), 2u);
  EXPECT_EQ(insert->GetBreakDuration().Milliseconds(), 0u);
  if (GetParam().video) {
    // With video, audio segments stay on their slot grid and carry nothing.
    for (const auto& s : rec.audio) EXPECT_EQ(s.segment->GetScte35Commands(), nullptr);
    EXPECT_EQ(rec.audio[1].segment->start_time, 6000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Markers, DvrContextMarkerTest,
                         ::testing::Values(MarkerCase{"with_video", true}, MarkerCase{"audio_only", false}),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// DVB subtitles.

TEST_F(DvrContextRulesTest, DvbSubtitleSegmentsLeaveOutPacketsWithoutDescriptor) {
  settings_.segment_duration = 2;
  settings_.dvb_subtitles = true;
  auto ring = dvrwriter::MakeRing();
  SetAvc(*ring);
  SetAac(*ring);
  static constexpr uint8_t kDescriptor[10] = {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1};
  auto descriptor = std::make_shared<Mpeg2tsDescriptor>(kDescriptor, sizeof(kDescriptor));
  const std::vector<uint8_t> payload(300, 0x0F);
  // 90 kHz: packets at 0.5 s, 1.0 s (no descriptor) and 1.5 s; the one at
  // 2.5 s opens the next slot.
  AddAv(*ring, 0, 500);
  ring->AddSubtitle(descriptor, payload.data(), 300, 45000, 900);
  AddAv(*ring, 500, 1000);
  ring->AddSubtitle(nullptr, payload.data(), 200, 90000, 0);
  AddAv(*ring, 1000, 1500);
  ring->AddSubtitle(descriptor, payload.data(), 100, 135000, 0);
  AddAv(*ring, 1500, 2500);
  ring->AddSubtitle(descriptor, payload.data(), 100, 225000, 0);
  AddAv(*ring, 2500, 5000);
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_EQ(rec.subtitles.size(), 1u);
  const DvrArchiveSegment& segment = *rec.subtitles[0].segment;
  EXPECT_EQ(segment.start_time, 45900u);
  EXPECT_EQ(segment.duration, 135000u - 45900u);
  const std::string& blob = rec.subtitles[0].bytes;
  ASSERT_GE(blob.size(), 4u + sizeof(kDescriptor));
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(blob[at])) << 24) | (uint32_t(uint8_t(blob[at + 1])) << 16) |
           (uint32_t(uint8_t(blob[at + 2])) << 8) | uint8_t(blob[at + 3]);
  };
  const uint32_t length = u32(0);
  ASSERT_LE(4u + length + 4u, blob.size());
  EXPECT_EQ(blob.compare(4, sizeof(kDescriptor), reinterpret_cast<const char*>(kDescriptor), sizeof(kDescriptor)),
            0);
  EXPECT_EQ(u32(4 + length), 2u) << "the packet without a descriptor is left out";
  // Table: time (8), offset (4), size (4) per packet; each PES is whole TS
  // packets of PID 0x103.
  size_t at = 8 + length;
  for (int i = 0; i < 2; ++i, at += 16) {
    ASSERT_LE(at + 16, blob.size());
    const uint32_t offset = u32(at + 8);
    const uint32_t size = u32(at + 12);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(size % 188, 0u);
    ASSERT_LE(offset + size, 4u + length);
    for (uint32_t p = offset; p < offset + size; p += 188) {
      EXPECT_EQ(uint8_t(blob[p]), 0x47);
      EXPECT_EQ(((uint8_t(blob[p + 1]) & 0x1F) << 8) | uint8_t(blob[p + 2]), 0x103);
    }
  }
  EXPECT_EQ(at, blob.size());
}

// ---------------------------------------------------------------------------
// Thumbnails and ID3 data.

TEST_F(DvrContextRulesTest, RefusedThumbnailRequestIsLoggedAndTheSegmentStays) {
  test::MainLog log;
  settings_.segment_duration = 1;
  settings_.jpg_thumbnails = true;
  Server server;  // no thumbnail queue: every request is refused
  auto writer = std::make_shared<DvrWriterThread>("default", &server, nullptr);
  auto ring = dvrwriter::MakeRing();
  SetAvc(*ring);
  SetAac(*ring);
  AddAv(*ring, 0, 3500);
  auto context = MakeContext(ring);
  context->SetWriterThread(writer);
  context->Process();
  context->SetWriterThread(nullptr);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_GE(rec.video.size(), 3u);
  EXPECT_GE(test::CountOccurrences(log.Text(), "failed to request jpg thumbnail generation for stream='app/stream'"),
            3u)
      << log.Text();
}

TEST_F(DvrContextRulesTest, Id3DataGoesWithTheNextAudioSegmentWhenAsked) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    archive_.reset();
    archive_name_ = wanted ? "archive_id3" : "archive_plain";
    settings_.segment_duration = 1;
    settings_.id3_info = wanted;
    auto ring = dvrwriter::MakeRing();
    SetAac(*ring);
    for (uint64_t ts = 0; ts < 1500; ts += 100) AddAac(*ring, ts);
    SocketBuffer id3(256, 4096);
    static constexpr char kTag[] = "ID3\x04\0\0\0\0\0\x0B" "payload-one";
    ASSERT_TRUE(id3.Append(kTag, sizeof(kTag) - 1));
    ring->SetId3Data(id3);
    for (uint64_t ts = 1500; ts < 4000; ts += 100) AddAac(*ring, ts);
    auto context = MakeContext(ring);
    Drain(context);
    const Recording rec = dvrwriter::Collect(*archive_);
    ASSERT_GE(rec.audio.size(), 3u);
    size_t with_id3 = 0;
    for (const auto& s : rec.audio) {
      uint64_t offset = 0;
      uint32_t size = 0;
      s.segment->GetId3Info(offset, size);
      if (size > 0) ++with_id3;
    }
    EXPECT_EQ(with_id3 > 0, wanted);
  }
}

TEST_F(DvrContextRulesTest, Mpeg2StreamEndingInItsFirstSlotStoresNoInit) {
  const std::string input = MakeFile(
      "short.m2v", "-f lavfi -i testsrc=s=160x120:r=25 -t 3 -c:v mpeg2video -bf 0 -g 25 -f mpeg2video");
  auto ring = dvrwriter::MakeRing();
  dvrwriter::Fed fed;
  ASSERT_TRUE(dvrwriter::FeedMpeg2(*ring, test::ReadFile(input), fed));
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_TRUE(rec.video_inits.empty());
  EXPECT_TRUE(rec.video.empty());
}

}  // namespace
