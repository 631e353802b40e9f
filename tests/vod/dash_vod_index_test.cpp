// The DASH cut of hand-built movies (boundaries, offsets, records, lookup
// failures) and the media segments made from it: exact layouts, capacity
// limits, request failures, and the round trip through LoadSegment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vod/dash_movie_builder.h"
#include "vod/dash_vod_index.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"
#include "vod/mp4_table_sums.h"
#include "vod/mp4_segment_span.h"
#include "vod/vod_exceptions.h"

namespace {

using vodtest::AudioPlan;
using vodtest::Bytes;
using vodtest::BuildMovie;
using vodtest::TrackPlan;
using vodtest::VideoPlan;

struct Movie {
  explicit Movie(const std::vector<TrackPlan>& tracks) : bytes(BuildMovie(tracks)) {
    loader.LoadInit(MemoryMP4Source(bytes.data(), bytes.size()));
  }
  DashVodTrackIndex Index(uint32_t seconds = 6) {
    DashVodTrackIndex index;
    loader.BuildDashTrackIndex(index, seconds, seconds);
    return index;
  }
  Bytes bytes;
  MP4Loader loader;
};

std::vector<uint64_t> Starts(const DashVodTrack& track) {
  std::vector<uint64_t> starts;
  track.ForEachByTime([&](const Mp4SegmentSpan& span) { starts.push_back(span.start_time); });
  return starts;
}

std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const DashTransmuxingException& e) {
    return e.message;
  }
  return "(nothing thrown)";
}

std::vector<uint32_t> Every(uint32_t step, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t n = 1; n <= count; n += step) out.push_back(n);
  return out;
}

TEST(DashVodIndexTest, VideoBoundariesWaitForTheNextSyncSample) {
  struct Case {
    const char* name;
    uint32_t samples;
    std::vector<uint32_t> stss;
    uint32_t target;
    std::vector<uint64_t> starts;  // seconds
  };
  const Case cases[] = {
      // Key frames every 4 s, 6-s target: each boundary waits for the
      // first key frame at or after the multiple of 6 that was reached.
      {"gop4", 30, Every(4, 30), 6, {0, 8, 12, 20, 24}},
      // Key frames at 0, 10 and 20 s: the span from 10 s crosses 12 and
      // 18 s and stays one span.
      {"gop10", 25, {1, 11, 21}, 6, {0, 10, 20}},
      // No stss: every sample is a sync sample.
      {"all sync", 14, {}, 6, {0, 6, 12}},
      // A target of 0 is taken as 1 s.
      {"target 0", 4, {}, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Movie movie({VideoPlan(c.samples, 1000, c.stss)});
    const DashVodTrackIndex index = movie.Index(c.target);
    const DashVodVideoTrack* video = index.GetVideoTrack(0);
    ASSERT_NE(video, nullptr);
    std::vector<uint64_t> expected;
    for (uint64_t s : c.starts) expected.push_back(s * 1000);
    EXPECT_EQ(Starts(*video), expected);
    // Contiguous, numbered from 0, the last sample in no span.
    uint32_t next_sample = 0;
    uint32_t number = 0;
    uint64_t next_start = 0;
    for (const Mp4SegmentSpan& span : video->segments) {
      EXPECT_EQ(span.first_sample, next_sample);
      EXPECT_EQ(span.start_time, next_start);
      EXPECT_EQ(span.number, number++);
      EXPECT_EQ(span.duration, uint64_t(span.sample_count) * 1000);
      EXPECT_EQ(span.size, uint64_t(span.sample_count) * 100);
      EXPECT_EQ(video->FindSegmentByNumber(span.number).first_sample, span.first_sample);
      next_sample += span.sample_count;
      next_start += span.duration;
    }
    EXPECT_EQ(next_sample, c.samples - 1);
    EXPECT_EQ(video->end_time, uint64_t(c.samples - 1) * 1000);
    EXPECT_EQ(video->segment_duration, c.target == 0 ? 1u : c.target);
  }
}

TEST(DashVodIndexTest, GopTenSecondSpanIsNumberOne) {
  Movie movie({VideoPlan(25, 1000, {1, 11, 21})});
  const DashVodTrackIndex index = movie.Index();
  const Mp4SegmentSpan span = index.GetVideoTrack(0)->FindSegmentByTime(10000);
  EXPECT_EQ(span.number, 1u);
  EXPECT_EQ(span.first_sample, 10u);
  EXPECT_EQ(span.sample_count, 10u);
  EXPECT_EQ(span.duration, 10000u);
  // 10 samples of 100 bytes over 10 s.
  EXPECT_EQ(index.GetVideoTrack(0)->bandwidth, 800u);
}

TEST(DashVodIndexTest, InitialEmptyEditShiftsEveryStart) {
  {
    // 2 s at movie timescale 1000, media timescale 90000: 180000.
    TrackPlan plan = VideoPlan(30, 3600, Every(25, 30));
    plan.timescale = 90000;
    plan.empty_edit = 2000;
    Movie movie({plan});
    const DashVodTrackIndex index = movie.Index();
    const auto starts = Starts(*index.GetVideoTrack(0));
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0], 180000u);
    for (uint64_t start : starts) EXPECT_EQ((start - 180000) % 3600, 0u) << start;
    EXPECT_EQ(index.GetVideoTrack(0)->end_time, 180000u + 29 * 3600);
  }
  {
    // 7 s of offset raise the boundary at sample 0: the first span ends at
    // the first sync sample after it (4 s in), not at 6 s.
    Movie movie([] {
      TrackPlan plan = VideoPlan(12, 1000, Every(4, 12));
      plan.empty_edit = 7000;
      return std::vector<TrackPlan>{plan};
    }());
    const DashVodTrackIndex index = movie.Index();
    EXPECT_EQ(Starts(*index.GetVideoTrack(0)), (std::vector<uint64_t>{7000, 11000, 15000}));
  }
}

TEST(DashVodIndexTest, AacSpansEndBeforeTheFrameThatReachesTheTarget) {
  // 1024-sample frames at 48000: the frame starting at 6.016 s (frame 282)
  // begins span 1.
  Movie movie({AudioPlan(600, 1024, 48000)});
  const DashVodTrackIndex index = movie.Index();
  const DashVodAudioTrack* audio = index.GetAudioTrack(0);
  ASSERT_NE(audio, nullptr);
  const Mp4SegmentSpan first = audio->FindSegmentByNumber(0);
  EXPECT_EQ(first.sample_count, 282u);
  const Mp4SegmentSpan second = audio->FindSegmentByNumber(1);
  EXPECT_EQ(second.start_time, 282u * 1024);
  EXPECT_EQ(second.first_sample, 282u);
  EXPECT_EQ(second.start_time * 1000 / 48000, 6016u);
  EXPECT_TRUE(audio->aac);
  EXPECT_EQ(audio->codecs, "mp4a.40.2");
  EXPECT_EQ(audio->channel_count, 2);
  EXPECT_EQ(audio->sampling_rate, 44100u);
  EXPECT_EQ(audio->language, "eng");
  EXPECT_EQ(audio->timescale, 48000u);
}

TEST(DashVodIndexTest, DegenerateTracks) {
  // One sample: one empty span at the offset, bandwidth 0.
  Movie one({VideoPlan(1, 1000, {})});
  const DashVodTrackIndex one_index = one.Index();
  const DashVodVideoTrack* video = one_index.GetVideoTrack(0);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(video->segments.size(), 1u);
  const Mp4SegmentSpan span = video->FindSegmentByTime(0);
  EXPECT_EQ(span.sample_count, 0u);
  EXPECT_EQ(span.duration, 0u);
  EXPECT_EQ(span.size, 0u);
  EXPECT_EQ(video->bandwidth, 0u);

  // No samples: no span, end time 0.
  TrackPlan empty = VideoPlan(0, 1000, {});
  Movie none({empty});
  const DashVodTrackIndex none_index = none.Index();
  ASSERT_NE(none_index.GetVideoTrack(0), nullptr);
  EXPECT_TRUE(none_index.GetVideoTrack(0)->segments.empty());
  EXPECT_EQ(none_index.GetVideoTrack(0)->end_time, 0u);

  // Timescale 0 keeps its place as a null, and a segment request for it
  // fails without touching it.
  Movie nulls({AudioPlan(10, 1024, 0), AudioPlan(10, 1024, 48000)});
  const DashVodTrackIndex null_index = nulls.Index();
  ASSERT_EQ(null_index.audio.size(), 2u);
  EXPECT_EQ(null_index.GetAudioTrack(0), nullptr);
  EXPECT_NE(null_index.GetAudioTrack(1), nullptr);
  std::vector<uint8_t> buffer(4096);
  uint32_t size = 0;
  EXPECT_EQ(ThrownText([&] {
              nulls.loader.MakeDashAudioSegment(0, null_index, 0, buffer.data(), uint32_t(buffer.size()), size, false);
            }),
            "wrong audio trak index");
}

TEST(DashVodIndexTest, LookupFailuresCarryTheirTexts) {
  Movie movie({VideoPlan(20, 1000, {})});
  const DashVodTrackIndex index = movie.Index();
  // No audio: index 0 is null, index 1 is past the list.
  EXPECT_EQ(index.GetAudioTrack(0), nullptr);
  EXPECT_EQ(ThrownText([&] { index.GetAudioTrack(1); }), "wrong audio trak index");
  EXPECT_EQ(ThrownText([&] { index.GetVideoTrack(1); }), "wrong video trak index");
  const DashVodVideoTrack* video = index.GetVideoTrack(0);
  EXPECT_EQ(ThrownText([&] { video->FindSegmentByTime(1000); }), "wrong segment index");
  EXPECT_EQ(ThrownText([&] { video->FindSegmentByNumber(99); }), "wrong segment number");
}

TEST(DashVodIndexTest, RecordFields) {
  // AAC HE (object type 5) at 24000 Hz, mono.
  TrackPlan he = AudioPlan(10, 1024, 24000);
  {
    Bytes esds = vodtest::Esds(1);
    // The DecoderSpecificInfo is the last two bytes: object type 5,
    // frequency index 6 (24000), channel configuration 1.
    esds[esds.size() - 2] = uint8_t((5 << 3) | (6 >> 1));
    esds[esds.size() - 1] = uint8_t(((6 & 1) << 7) | (1 << 3));
    he.entry = vodtest::AudioEntry("mp4a", esds);
  }
  he.language = 0x10B5;  // "deu"
  TrackPlan ac3 = AudioPlan(10, 1536, 48000);
  ac3.entry = vodtest::AudioEntry("ac-3", vodtest::Dac3(1, 7, 1));
  TrackPlan video = VideoPlan(10, 1000, {});
  {
    Bytes avcc = vodtest::AvcC();
    // profile 100, compatibility 0, level 31 follow the box header and
    // the version byte.
    avcc[9] = 100;
    avcc[10] = 0;
    avcc[11] = 31;
    video.entry = vodtest::VisualEntry("avc1", avcc);
  }
  Movie movie({he, ac3, video});
  const DashVodTrackIndex index = movie.Index();
  const DashVodAudioTrack* a0 = index.GetAudioTrack(0);
  ASSERT_NE(a0, nullptr);
  EXPECT_EQ(a0->codecs, "mp4a.40.5");
  EXPECT_EQ(a0->sampling_rate, 24000u);
  EXPECT_EQ(a0->channel_count, 1);
  EXPECT_EQ(a0->language, "deu");
  const DashVodAudioTrack* a1 = index.GetAudioTrack(1);
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->codecs, "ac-3");
  EXPECT_FALSE(a1->aac);
  EXPECT_EQ(a1->sampling_rate, 44100u);
  EXPECT_EQ(a1->channel_count, 6);  // 3/2 with LFE
  const DashVodVideoTrack* v = index.GetVideoTrack(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codecs, "avc1.64001f");
  EXPECT_EQ(v->codec, Mp4FourCC("avc1"));
  EXPECT_EQ(v->width, 320);
  EXPECT_EQ(v->height, 240);
  // The fixture's SPS does not parse: no frame rate, flag 0.
  EXPECT_EQ(v->frame_rate_numerator, 0u);
  EXPECT_EQ(v->progressive, 0u);
}

TEST(DashVodIndexTest, SampleSizesPastTheFileAreRefused) {
  // A size table whose entries add up to more than the file holds: no
  // real track, refused before its spans are recorded.
  TrackPlan plan = VideoPlan(3, 1000, {});
  Bytes bytes = BuildMovie({plan});
  const uint8_t pattern[] = {'s', 't', 's', 'z'};
  auto at = std::search(bytes.begin(), bytes.end(), pattern, pattern + 4);
  ASSERT_NE(at, bytes.end());
  // version and flags, constant size 0, count 3, then the entries.
  const size_t first_entry = size_t(at - bytes.begin()) + 16;
  for (int i = 0; i < 3; ++i) {
    const uint8_t big[4] = {0x7F, 0xFF, 0xFF, 0xFF};
    std::memcpy(&bytes[first_entry + i * 4], big, 4);
  }
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(bytes.data(), bytes.size()));
  ASSERT_EQ(loader.GetMoov().video.size(), 1u);
  DashVodTrackIndex index;
  EXPECT_THROW(loader.BuildDashTrackIndex(index, 6, 6), InvalidFileformatMP4LoaderException);
}

TEST(DashVodIndexTest, SpansStartWhereTheTableWalkStands) {
  // Every span's cursor, start, size and duration against a walk over
  // every sample, with runs of no samples just before the cuts (the walk
  // stays on the run before them), one-sample runs in long rows, and
  // chunks of changing sizes (an stsc entry per change).
  auto sizes = [](uint32_t count) {
    std::vector<uint32_t> out;
    for (uint32_t n = 0; n < count; ++n) out.push_back(50 + (n * 37) % 200);
    return out;
  };
  TrackPlan empty_runs = VideoPlan(40, 100, Every(5, 40));
  empty_runs.stts = {{10, 100}, {0, 50}, {0, 70}, {10, 100}, {0, 1}, {20, 100}};
  empty_runs.ctts = {{4, 200}, {0, 5}, {6, 100}, {0, 0}, {0, 7}, {30, 300}};
  empty_runs.sizes = sizes(40);
  empty_runs.samples_per_chunk = 3;

  TrackPlan single_runs = AudioPlan(64, 100, 1000);
  single_runs.stts.clear();
  for (uint32_t n = 0; n < 64; ++n) {
    single_runs.stts.push_back({1, 100});
    if (n % 3 == 0) single_runs.stts.push_back({0, 9});
    single_runs.ctts.push_back({1, n * 10});
    if (n % 5 == 4) single_runs.ctts.push_back({0, 1});
  }
  single_runs.sizes = sizes(64);
  for (uint32_t n = 0; n < 43; ++n) single_runs.chunk_samples.push_back(1 + n % 2);

  TrackPlan mixed_chunks = AudioPlan(64, 100, 1000);
  mixed_chunks.sizes = sizes(64);
  mixed_chunks.chunk_samples = {7, 7, 1, 5, 5, 5, 34};

  struct Case {
    const char* name;
    TrackPlan plan;
    std::vector<uint32_t> firsts;
  };
  const Case cases[] = {
      {"empty runs at the cuts", empty_runs, {0, 10, 20, 30}},
      {"one-sample runs", single_runs, {0, 10, 20, 30, 40, 50, 60}},
      {"chunks of changing sizes", mixed_chunks, {0, 10, 20, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Movie movie({c.plan});
    const DashVodTrackIndex index = movie.Index(1);
    const auto& moov = movie.loader.GetMoov();
    const bool video = !moov.video.empty();
    const MP4Trak<MemoryMP4Source>& trak = video ? *moov.video[0] : *moov.audio[0];
    const DashVodTrack& record = video ? static_cast<const DashVodTrack&>(*index.GetVideoTrack(0))
                                       : static_cast<const DashVodTrack&>(*index.GetAudioTrack(0));
    std::vector<Mp4TableCursor> saved;
    std::vector<uint64_t> times;
    std::vector<uint64_t> bytes_before{0};
    MP4SampleCursor walk(trak);
    Mp4Sample sample;
    for (;;) {
      saved.push_back(walk.Save());
      times.push_back(walk.DecodeTime());
      if (!walk.Next(sample)) break;
      bytes_before.push_back(bytes_before.back() + sample.size);
    }
    ASSERT_EQ(times.size(), c.plan.sizes.size() + 1);
    std::vector<uint32_t> firsts;
    for (const Mp4SegmentSpan& span : record.segments) firsts.push_back(span.first_sample);
    ASSERT_EQ(firsts, c.firsts);
    const uint32_t last_sample = uint32_t(c.plan.sizes.size() - 1);
    for (size_t j = 0; j < record.segments.size(); ++j) {
      const Mp4SegmentSpan& span = record.segments[j];
      SCOPED_TRACE(span.first_sample);
      const uint32_t end = j + 1 < record.segments.size() ? record.segments[j + 1].first_sample : last_sample;
      EXPECT_EQ(span.number, j);
      EXPECT_EQ(span.cursor, saved[span.first_sample]);
      EXPECT_EQ(span.start_time, times[span.first_sample]);
      EXPECT_EQ(span.sample_count, end - span.first_sample);
      EXPECT_EQ(span.duration, times[end] - times[span.first_sample]);
      EXPECT_EQ(span.size, bytes_before[end] - bytes_before[span.first_sample]);
    }
    EXPECT_EQ(record.end_time, times[last_sample]);
  }
}

TEST(DashVodIndexTest, SampleSizeSumsMatchOneByOne) {
  // Past 4 x 65536 entries the running sums of the four-entry steps are
  // emptied: sizes of all ones would wrap them otherwise. Ranges start and
  // end off the step and off the word alignment.
  constexpr uint32_t kEntries = 4 * 65536 * 2 + 7;
  for (const bool all_ones : {true, false}) {
    SCOPED_TRACE(all_ones ? "all ones" : "pattern");
    std::vector<uint8_t> table(1 + size_t(kEntries) * 4);
    std::vector<uint32_t> values(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
      values[i] = all_ones ? 0xFFFFFFFFu : i * 2654435761u;
      const uint8_t be[4] = {uint8_t(values[i] >> 24), uint8_t(values[i] >> 16), uint8_t(values[i] >> 8),
                             uint8_t(values[i])};
      std::memcpy(&table[1 + size_t(i) * 4], be, 4);
    }
    const MemoryMP4Source source(table.data(), table.size());
    MP4Stsz<MemoryMP4Source> stsz;
    stsz.source = &source;
    stsz.first_entry = 1;
    stsz.sample_count = kEntries;
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, kEntries}, {1, kEntries}, {3, kEntries - 2}, {5, 5}, {0, 3}, {2, 4 * 65536 + 2}, {6, 4 * 65536 + 10}};
    for (const auto& range : ranges) {
      uint64_t expected = 0;
      for (uint64_t i = range.first; i < range.second; ++i) expected += values[i];
      EXPECT_EQ(vod_detail::SumSampleSizes(stsz, range.first, range.second), expected)
          << range.first << ".." << range.second;
    }
  }
}

// --- media segments ---

uint32_t U32At(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

struct Layout {
  uint32_t size, styp, sidx, referenced, moof, trun_flags, data_offset, mdat, sample_count;
};

Layout Read(const uint8_t* b, uint32_t size) {
  Layout l{};
  l.size = size;
  l.styp = U32At(b);
  l.sidx = U32At(b + 24);
  l.referenced = U32At(b + 24 + 40) & 0x7FFFFFFF;
  l.moof = U32At(b + 76);
  l.trun_flags = U32At(b + 76 + 76) & 0xFFFFFF;
  l.sample_count = U32At(b + 76 + 80);
  l.data_offset = U32At(b + 76 + 84);
  l.mdat = U32At(b + 76 + l.moof);
  return l;
}

Mp4SegmentSpan ThreeSamples() {
  Mp4SegmentSpan span;
  span.duration = 3 * 1024;
  span.size = 600;
  span.sample_count = 3;
  return span;
}

TEST(DashVodSegmentTest, LayoutsOfTheExamples) {
  struct Case {
    const char* name;
    bool video;
    bool ctts;
    uint32_t samples;
    Layout expected;
  };
  const Case cases[] = {
      {"audio", false, false, 3, {796, 24, 52, 720, 112, 0x000301, 120, 608, 3}},
      {"video", true, false, 3, {800, 24, 52, 724, 116, 0x000305, 124, 608, 3}},
      {"video ctts", true, true, 3, {812, 24, 52, 736, 128, 0x000B05, 136, 608, 3}},
      {"audio ctts", false, true, 3, {808, 24, 52, 732, 124, 0x000B01, 132, 608, 3}},
      {"audio empty", false, false, 0, {172, 24, 52, 96, 88, 0x000301, 96, 8, 0}},
      {"video empty", true, false, 0, {176, 24, 52, 100, 92, 0x000305, 100, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan plan = c.video ? VideoPlan(4, 1024, {}, 200) : AudioPlan(4, 1024, 48000);
    if (c.ctts) plan.ctts = {{4, 2048}};
    Movie movie({plan});
    const auto& trak = c.video ? *movie.loader.GetMoov().GetVideoTrak(0) : *movie.loader.GetMoov().GetAudioTrak(0);
    Mp4SegmentSpan span = ThreeSamples();
    if (c.samples == 0) span = Mp4SegmentSpan();
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 0;
    movie.loader.MakeMediaSegment(trak, span, c.video, buffer.data(), uint32_t(buffer.size()), size, false);
    const Layout l = Read(buffer.data(), size);
    EXPECT_EQ(l.size, c.expected.size);
    EXPECT_EQ(l.styp, c.expected.styp);
    EXPECT_EQ(l.sidx, c.expected.sidx);
    EXPECT_EQ(l.referenced, c.expected.referenced);
    EXPECT_EQ(l.moof, c.expected.moof);
    EXPECT_EQ(l.trun_flags, c.expected.trun_flags);
    EXPECT_EQ(l.data_offset, c.expected.data_offset);
    EXPECT_EQ(l.mdat, c.expected.mdat);
    EXPECT_EQ(l.sample_count, c.expected.sample_count);
    // The sample bytes follow the mdat header in decode order.
    for (uint32_t n = 0; n < c.samples; ++n) {
      EXPECT_EQ(buffer[76 + l.moof + 8 + n * 200], vodtest::SampleByte(0, n)) << n;
    }

    // Exactly the segment's size is refused; one byte more succeeds.
    EXPECT_EQ(ThrownText([&] {
                movie.loader.MakeMediaSegment(trak, span, c.video, buffer.data(), c.expected.size, size, false);
              }),
              "not enough buffer to generate segment");
    EXPECT_NO_THROW(
        movie.loader.MakeMediaSegment(trak, span, c.video, buffer.data(), c.expected.size + 1, size, false));
    EXPECT_EQ(size, c.expected.size);
  }
}

TEST(DashVodSegmentTest, RequestFailuresCarryTheirTexts) {
  Movie video_only({VideoPlan(20, 1000, {})});
  Movie audio_only({AudioPlan(20, 1024, 48000)});
  Movie with_audio({AudioPlan(20, 1024, 48000), VideoPlan(20, 1000, {})});
  const DashVodTrackIndex vi = video_only.Index();
  const DashVodTrackIndex oi = audio_only.Index();
  const DashVodTrackIndex ai = with_audio.Index();
  std::vector<uint8_t> buffer(1 << 16);
  uint32_t size = 0;
  uint8_t* b = buffer.data();
  const uint32_t cap = uint32_t(buffer.size());
  const struct {
    const char* expected;
    std::function<void()> call;
  } cases[] = {
      {"wrong trak index", [&] { video_only.loader.MakeAudioInitSegment(0, b, cap, size); }},
      {"wrong trak index", [&] { video_only.loader.MakeVideoInitSegment(1, b, cap, size); }},
      {"too long video init segment", [&] { video_only.loader.MakeVideoInitSegment(0, b, 100, size); }},
      {"too long audio init segment", [&] { with_audio.loader.MakeAudioInitSegment(0, b, 100, size); }},
      {"wrong audio trak id.", [&] { video_only.loader.MakeDashAudioSegment(0, vi, 0, b, cap, size, false); }},
      {"wrong audio trak index", [&] { with_audio.loader.MakeDashAudioSegment(1, ai, 0, b, cap, size, false); }},
      {"wrong video trak index", [&] { with_audio.loader.MakeDashVideoSegment(1, ai, 0, b, cap, size, false); }},
      {"wrong video trak id.", [&] { audio_only.loader.MakeDashVideoSegment(0, oi, 0, b, cap, size, false); }},
      {"wrong segment index", [&] { with_audio.loader.MakeDashVideoSegment(0, ai, 500, b, cap, size, false); }},
      {"wrong segment number", [&] { with_audio.loader.MakeDashVideoSegment(0, ai, 9, b, cap, size, true); }},
      {"wrong segment number",
       [&] { with_audio.loader.MakeDashAudioSegment(0, ai, (uint64_t(1) << 32), b, cap, size, true); }},
      {"not enough buffer to generate segment",
       [&] { with_audio.loader.MakeDashAudioSegment(0, ai, 0, b, 200, size, false); }},
  };
  for (const auto& c : cases) EXPECT_EQ(ThrownText(c.call), c.expected);
  // The video form returns the codec, by time and by number alike.
  EXPECT_EQ(with_audio.loader.MakeDashVideoSegment(0, ai, 6000, b, cap, size, false), Mp4FourCC("avc1"));
  EXPECT_EQ(with_audio.loader.MakeDashVideoSegment(0, ai, 1, b, cap, size, true), Mp4FourCC("avc1"));
}

}  // namespace
