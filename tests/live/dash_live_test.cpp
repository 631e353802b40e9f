// The live DASH list, its init segments and representations, and the DASH
// cutting paths of a stream, over a real shared cache.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/avc_syntax_bits.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "formats/mp4_box_tree.h"
#include "live/dash_live_segment_list.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Dash::ISOBMFF::FourCC;

class DashTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeCache(64 << 20); }
  void TearDown() override {
    DataCache::SetInstance(nullptr);
    test::ClearDrm();
  }
  void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
  void MakeCache(uint64_t ram_limit) {
    DataCache::SetInstance(nullptr);
    cache_ = std::make_unique<DataCache>(ram_limit, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  Bytes Cached(const std::string& key) {
    CacheItem* item = cache_->Find(key);
    if (item == nullptr) return {};
    Bytes bytes(item->Data(), item->Data() + item->GetSize());
    item->Release();
    return bytes;
  }
  static std::shared_ptr<LiveStreamInfo> Stream(uint32_t chunk_duration, uint64_t chunk_count, uint32_t kind) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "t";
    params.protocols = LiveProtocolFlags::kDash;
    params.chunk_duration = chunk_duration;
    params.chunk_count = chunk_count;
    params.dash_template = kind;
    auto info = AsLiveStreamInfo(MakeLiveStreamInfo(params));
    info->SetInterleavingSettings({});
    return info;
  }
  // One segment of one sample of size bytes from start to end.
  static void AddOne(DashLiveSegmentList& list, Fmp4TrackFragmenter& f, uint64_t start, uint64_t end,
                     uint32_t size = 100) {
    const Bytes sample(size, 0x5A);
    f.SetBaseTime(start, 0, 1000);
    if (f.IsVideo()) {
      f.AddVideoSample(sample.data(), size, start, 0);
      list.AddVideoSegment(f, end, 0, {});
    } else {
      f.AddAudioSample(sample.data(), size, start);
      list.AddAudioSegment(f, end, {});
    }
  }

  test::MainLog log_{kLogDebug};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

TEST_F(DashTest, NamesNumbersAndRing) {
  const Bytes asc = {0x11, 0x90};
  {
    DashLiveSegmentList list("live", "t", 2, 3, 0);
    const std::string id = std::to_string(list.GetId());
    EXPECT_EQ(list.GetVideoMediaTemplate(), "v_" + id + "_$Number$.m4s");
    list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", nullptr, 0);
    Fmp4TrackFragmenter video(true);
    for (int i = 0; i < 4; ++i) AddOne(list, video, i * 2000, (i + 1) * 2000);
    EXPECT_EQ(list.GetVideoTimeline(), "");
    // Four segments in a ring of three: the first one left the ring.
    EXPECT_TRUE(Cached("/live/t/v_" + id + "_3.m4s").size() > 0);
    EXPECT_EQ(list.GetVideoSegmentCount(), 4u);
    EXPECT_NE(log_.Text().find("add_dash_segment key='/live/t/v_" + id + "_0.m4s' duration=2,0 size="),
              std::string::npos);
  }
  {
    DashLiveSegmentList list("live", "t", 2, 3, 1);
    const std::string id = std::to_string(list.GetId());
    EXPECT_EQ(list.GetAudioMediaTemplate(), "a_" + id + "_$Time$.m4s");
    list.generate_audio_initialization_segment(48000, FourCC("mp4a"), asc.data(), 2, 48000, 4);
    Fmp4TrackFragmenter audio(false);
    AddOne(list, audio, 96000, 192000);
    const Bytes segment = Cached("/live/t/a_" + id + "_96000.m4s");
    ASSERT_FALSE(segment.empty());
    CacheItem* item = cache_->Find("/live/t/a_" + id + "_96000.m4s");
    EXPECT_EQ(item->GetContentType(), "audio/mp4");
    item->Release();
    for (int i = 2; i < 5; ++i) AddOne(list, audio, i * 96000, (i + 1) * 96000);
    // Chunk count + 1 stored: the timeline starts at the second segment.
    EXPECT_EQ(list.GetAudioTimeline(), "<S t=\"192000\" d=\"96000\" r=\"2\"/>");
    list.Clear();
    EXPECT_EQ(list.GetAudioSegmentCount(), 0u);
    // A restarted timeline reaching an earlier start replaces that segment.
    AddOne(list, audio, 96000, 144000, 60);
    EXPECT_EQ(list.GetAudioSegmentCount(), 1u);
    EXPECT_NE(Cached("/live/t/a_" + id + "_96000.m4s"), segment);
  }
}

// Numbered templates: the oldest number both tracks hold moves with the
// ring, past segments a full cache took back once they are dropped, and
// counts from the startNumber a restarted timeline begins at.
TEST_F(DashTest, OldestHeldNumberFollowsRingEvictionAndRestart) {
  MakeCache(3000);
  DashLiveSegmentList list("live", "t", 2, 4, 0);
  list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", nullptr, 0);
  EXPECT_EQ(list.GetOldestHeldIndex(), -1);
  Fmp4TrackFragmenter video(true);
  AddOne(list, video, 0, 2000, 600);
  AddOne(list, video, 2000, 4000, 600);
  EXPECT_EQ(list.GetOldestHeldIndex(), 0);
  // The cache holds about three such segments: the newer ones take the
  // oldest back, besides the two the ring of four lets go.
  for (int i = 2; i < 6; ++i) AddOne(list, video, i * 2000, (i + 1) * 2000, 600);
  list.DropEvictedSegments();
  const int64_t oldest = list.GetOldestHeldIndex();
  // The ring alone would still hold number 2.
  EXPECT_GT(oldest, 2);
  const std::string id = std::to_string(list.GetId());
  for (int64_t n = 0; n < 6; ++n) {
    EXPECT_EQ(Cached("/live/t/v_" + id + "_" + std::to_string(n) + ".m4s").empty(), n < oldest) << n;
  }
  // An audio track holding older numbers than video: the later of the two.
  list.generate_audio_initialization_segment(1000, FourCC("mp4a"), nullptr, 0, 48000, 4);
  Fmp4TrackFragmenter audio(false);
  AddOne(list, audio, 0, 2000, 10);
  EXPECT_EQ(list.GetOldestHeldIndex(), oldest);

  // A restart: numbers go on, the startNumber with them.
  list.Clear();
  EXPECT_EQ(list.GetOldestHeldIndex(), -1);
  EXPECT_EQ(list.GetVideoStartNumber(), 6u);
  EXPECT_EQ(list.GetAudioStartNumber(), 1u);
  AddOne(list, video, 100000, 102000, 10);
  AddOne(list, audio, 100000, 102000, 10);
  EXPECT_EQ(list.GetOldestHeldIndex(), 0);
}

TEST_F(DashTest, RefusedSegmentsConsumeANumber) {
  MakeCache(4096);
  DashLiveSegmentList list("live", "t", 2, 4, 0);
  const std::string id = std::to_string(list.GetId());
  list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", nullptr, 0);
  Fmp4TrackFragmenter video(true);
  AddOne(list, video, 0, 2000, 10000);  // does not fit the cache
  EXPECT_EQ(video.GetDecodeTime(), 2000u);  // the timeline went on
  AddOne(list, video, 2000, 4000, 100);
  EXPECT_TRUE(Cached("/live/t/v_" + id + "_0.m4s").empty());
  EXPECT_FALSE(Cached("/live/t/v_" + id + "_1.m4s").empty());
  EXPECT_EQ(list.GetVideoSegmentCount(), 1u);
  EXPECT_NE(log_.Text().find("failed to allocate item key='/live/t/v_" + id + "_0.m4s'"), std::string::npos);

  // A chunk count of 0 works as 1.
  DashLiveSegmentList one("live", "u", 2, 0, 0);
  one.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", nullptr, 0);
  Fmp4TrackFragmenter v(true);
  AddOne(one, v, 0, 2000);
  AddOne(one, v, 2000, 4000);
  EXPECT_EQ(one.GetVideoSegmentCount(), 2u);
}

TEST_F(DashTest, TimelineReadinessAndEvents) {
  std::string timeline;
  WriteSegmentTimeline(timeline, {{0, 4000}, {4000, 4000}, {8000, 4000}, {12000, 3000}});
  EXPECT_EQ(timeline, "<S t=\"0\" d=\"4000\" r=\"2\"/><S d=\"3000\"/>");
  WriteSegmentTimeline(timeline, {});
  EXPECT_EQ(timeline, "");

  Configure("dash_ready_segments = 3\n");
  DashLiveSegmentList list("live", "t", 2, 2, 1);
  EXPECT_FALSE(list.IsReady());
  list.generate_audio_initialization_segment(1000, FourCC("mp4a"), nullptr, 0, 48000, 4);
  list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", nullptr, 0);
  Fmp4TrackFragmenter audio(false), video(true);
  AddOne(list, audio, 0, 2000);
  AddOne(list, audio, 2000, 4000);
  EXPECT_FALSE(list.IsReady());  // video has none yet
  AddOne(list, video, 0, 2000);
  EXPECT_FALSE(list.IsReady());
  AddOne(list, video, 2000, 4000);
  EXPECT_TRUE(list.IsReady());  // min(chunk count 2, 3) on both tracks

  // Equal events (same id and type) in both tracks appear once, in time order.
  auto insert = [](uint32_t id, uint64_t time) {
    return std::make_shared<SpliceInsertCommand>(id, 5, nullptr, 0, 0, false, false, Pts33(time));
  };
  const auto a = insert(1, 1000), b = insert(2, 2000), b2 = insert(2, 2000), c = insert(3, 3000);
  SpliceCommandList dest = {b};
  MergeSpliceEvents(dest, {a, b2, c});
  ASSERT_EQ(dest.size(), 3u);
  EXPECT_EQ(dest[0], a);
  EXPECT_EQ(dest[1], b);
  EXPECT_EQ(dest[2], c);
}

TEST_F(DashTest, AudioValuesAndInitSegments) {
  // The codecs are what the init segment's entry says: MP3 (no decoder
  // configuration) is MPEG-1 audio "mp4a.6B" from 32 kHz, MPEG-2 audio
  // "mp4a.69" below.
  struct Case {
    uint32_t codec;
    Bytes asc;
    uint32_t stream_rate;
    uint8_t object_type;
    uint32_t rate;
    uint8_t channels;
    const char* codecs;
  } cases[] = {
      {FourCC("mp4a"), {0x12, 0x10}, 48000, 2, 44100, 2, "mp4a.40.2"},
      {FourCC("mp4a"), {0x11, 0x88}, 48000, 2, 48000, 1, "mp4a.40.2"},
      {FourCC("mp4a"), {0x17, 0x90}, 48000, 2, 48000, 2, "mp4a.40.2"},
      {FourCC("mp4a"), {0x2B, 0x8A}, 48000, 5, 22050, 1, "mp4a.40.5"},
      {FourCC("mp4a"), {0x12}, 48000, 34, 48000, 2, "mp4a.40.34"},
      {FourCC(".mp3"), {}, 44100, 34, 44100, 2, "mp4a.6B"},
      {FourCC(".mp3"), {}, 48000, 34, 48000, 2, "mp4a.6B"},
      {FourCC(".mp3"), {}, 22050, 34, 22050, 2, "mp4a.69"},
      {FourCC("ac-3"), {}, 48000, 34, 48000, 2, "ac-3"},
      {FourCC("ec-3"), {}, 48000, 34, 48000, 2, "ec-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codecs);
    DashLiveSegmentList list("live", "t", 2, 2, 1);
    list.generate_audio_initialization_segment(48000, c.codec, c.asc.empty() ? nullptr : c.asc.data(),
                                               static_cast<uint32_t>(c.asc.size()), c.stream_rate, 4);
    EXPECT_EQ(list.GetAudioObjectType(), c.object_type);
    EXPECT_EQ(list.GetAudioSampleRate(), c.rate);  // index 15 counts as 48000
    EXPECT_EQ(list.GetAudioChannels(), c.channels);
    EXPECT_EQ(list.GetAudioCodecs(), c.codecs);
  }

  const Bytes asc = {0x12, 0x10};
  const uint32_t plain = GetAudioInitSegmentSize(FourCC("mp4a"), 0);
  EXPECT_EQ(GetAudioInitSegmentSize(FourCC("mp4a"), 2), plain + 39);
  EXPECT_EQ(GetAudioInitSegmentSize(FourCC("ec-3"), 0), plain + 14);
  EXPECT_EQ(GetAudioInitSegmentSize(FourCC("ac-3"), 0), plain + 11);
  EXPECT_EQ(GetAudioInitSegmentSize(FourCC(".mp3"), 0), plain + 35);
  Bytes out(plain + 39);
  ASSERT_EQ(BuildAudioInitSegment(out.data(), static_cast<uint32_t>(out.size()), 48000, FourCC("mp4a"), asc.data(),
                                  2, 44100, 4),
            plain + 39);

  // Any other video 4CC is written as avc1 with an avcC.
  const Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe0, 0};
  Bytes video(GetVideoInitSegmentSize(FourCC("xxxx"), 7));
  ASSERT_EQ(BuildVideoInitSegment(video.data(), static_cast<uint32_t>(video.size()), 1000, 640, 360, avcc.data(), 7,
                                  FourCC("xxxx")),
            video.size());
  const auto boxes = test::ParseBoxes(video.data(), video.size());
  EXPECT_NE(boxes[1].Find("trak/mdia/minf/stbl/stsd/avc1/avcC"), nullptr);

  // Empty or invalid pssh bytes: no pssh in a protected init segment.
  for (const std::string& pssh : {std::string(), std::string("not a pssh box")}) {
    CencInitParams params;
    params.scheme = Dash::ISOBMFF::kSchemeCenc;
    params.pssh.assign(pssh.begin(), pssh.end());
    params.key_id.assign(16, 7);
    Bytes init(GetProtectedVideoInitSegmentSize(FourCC("avc1"), 7, params));
    ASSERT_EQ(BuildProtectedVideoInitSegment(init.data(), static_cast<uint32_t>(init.size()), 1000, 640, 360,
                                             avcc.data(), 7, FourCC("avc1"), params),
              init.size());
    const auto tree = test::ParseBoxes(init.data(), init.size());
    EXPECT_EQ(tree[1].Child("pssh"), nullptr);
    EXPECT_NE(tree[1].Find("trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc"), nullptr);
  }
}

TEST_F(DashTest, ParameterSetsOfCutRecords) {
  // avcC with 2 SPS (ids 0 and 1), a unit whose header is refused, and 1
  // PPS of SPS 1.
  test::AvcSpsDraft second;
  second.id = 1;
  const Bytes sps0 = test::AvcSpsUnit(test::AvcSpsDraft());
  const Bytes sps1 = test::AvcSpsUnit(second);
  test::AvcPpsDraft pps_draft;
  pps_draft.sps_id = 1;
  const Bytes pps = test::AvcPpsUnit(pps_draft);
  Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe3};
  auto append = [&avcc](const Bytes& unit) {
    avcc.push_back(static_cast<uint8_t>(unit.size() >> 8));
    avcc.push_back(static_cast<uint8_t>(unit.size()));
    avcc.insert(avcc.end(), unit.begin(), unit.end());
  };
  append(sps0);
  append({0x07, 1, 2});  // nal_ref_idc 0: not an SPS the parser takes
  append(sps1);
  avcc.push_back(1);
  append(pps);
  auto parser = BuildAvcSyntaxParser(avcc.data(), static_cast<uint32_t>(avcc.size()));
  ASSERT_TRUE(parser);
  EXPECT_NE(parser->GetSps(0), nullptr);
  EXPECT_NE(parser->GetSps(1), nullptr);
  ASSERT_NE(parser->GetPps(0), nullptr);
  EXPECT_EQ(parser->GetPps(0)->seq_parameter_set_id, 1);
  // Cut inside the second SPS: the first is kept, nothing is read past the end.
  const uint32_t first_end = static_cast<uint32_t>(6 + 2 + sps0.size());
  for (uint32_t cut : {first_end + 7, first_end + 1, first_end, 7u}) {
    Bytes part(avcc.begin(), avcc.begin() + cut);
    auto partial = BuildAvcSyntaxParser(part.data(), cut);
    if (cut >= first_end) {
      ASSERT_TRUE(partial) << cut;
      EXPECT_NE(partial->GetSps(0), nullptr) << cut;
      EXPECT_EQ(partial->GetSps(1), nullptr) << cut;
      EXPECT_EQ(partial->GetPps(0), nullptr);
    } else {
      EXPECT_FALSE(partial);
    }
  }
  // A count that claims more than the record holds.
  Bytes lying = avcc;
  lying[5] = 0xff;  // 31 SPS
  auto claimed = BuildAvcSyntaxParser(lying.data(), static_cast<uint32_t>(lying.size()));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->GetPps(0), nullptr);
  EXPECT_FALSE(BuildHevcSyntaxParser(avcc.data(), 10));
}

// ---- Through a stream ----

void PushAacFrames(LiveStreamInfo& stream, uint64_t from, uint64_t to, uint64_t step = 1024) {
  const Bytes frame(20, 0x21);
  for (uint64_t t = from; t < to; t += step) ASSERT_TRUE(stream.PushAudio(frame.data(), 20, t));
}

TEST_F(DashTest, AudioCutsOnSlotsAndRepresentations) {
  auto stream = Stream(6, 4, 1);
  const Bytes asc = {0x11, 0x88};  // 48 kHz mono
  ASSERT_TRUE(stream->SetAudioAac(asc.data(), 2, 48000));
  PushAacFrames(*stream, 0, 600000);
  stream->Lock();
  DashLiveSegmentList& list = stream->GetDashSegmentList();
  // Cuts at the first frames at or after 288000 and 576000.
  EXPECT_EQ(list.GetAudioTimeline(), "<S t=\"0\" d=\"288768\"/><S d=\"287744\"/>");
  std::ostringstream audio, video;
  SpliceCommandList splices;
  EXPECT_FALSE(stream->WriteDashRepresentations(audio, video, "token=a&b=\"c\"", 900000, 90000, splices));
  stream->Unlock();
  const std::string id = std::to_string(list.GetId());
  EXPECT_EQ(audio.str(),
            "<Representation id=\"a_" + id +
                "\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\" bandwidth=\"" +
                std::to_string(list.GetAudioBitrate()) +
                "\"><AudioChannelConfiguration "
                "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"1\"/>"
                "<SegmentTemplate presentationTimeOffset=\"480000\" timescale=\"48000\" media=\"a_" +
                id + "_$Time$.m4s?token=a&amp;b=&quot;c&quot;\" initialization=\"i_" + id +
                ".m4s?token=a&amp;b=&quot;c&quot;\"><SegmentTimeline><S t=\"0\" d=\"288768\"/><S "
                "d=\"287744\"/></SegmentTimeline></SegmentTemplate></Representation>");
  EXPECT_EQ(video.str(), "");
  std::vector<uint8_t> init;
  stream->GetDashAudioInitSegment(init);
  EXPECT_FALSE(init.empty());
}

TEST_F(DashTest, NumberedRepresentationsAndOffsets) {
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(6, 4, 0);
  const Bytes asc = {0x11, 0x90};
  ASSERT_TRUE(stream->SetAudioAac(asc.data(), 2, 48000));
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 90000));
  std::ostringstream audio, video;
  SpliceCommandList splices;
  stream->Lock();
  EXPECT_TRUE(stream->WriteDashRepresentations(audio, video, "", 900000, 90000, splices));
  stream->Unlock();
  EXPECT_NE(audio.str().find("<SegmentTemplate presentationTimeOffset=\"480000\" timescale=\"48000\" "
                             "duration=\"288000\" startNumber=\"0\" media=\"a_"),
            std::string::npos)
      << audio.str();
  EXPECT_EQ(audio.str().find("SegmentTimeline"), std::string::npos);
  EXPECT_NE(video.str().find("<SegmentTemplate presentationTimeOffset=\"900000\" timescale=\"90000\" "
                             "duration=\"540000\" startNumber=\"0\""),
            std::string::npos)
      << video.str();
  EXPECT_NE(video.str().find("width=\"320\" height=\"240\""), std::string::npos);
  // No offset, or offsets switched off: no attribute.
  Configure("dash_pto_enabled = false\n");
  std::ostringstream a2, v2;
  stream->Lock();
  stream->WriteDashRepresentations(a2, v2, "", 900000, 90000, splices);
  stream->Unlock();
  EXPECT_EQ(a2.str().find("presentationTimeOffset"), std::string::npos);
  EXPECT_EQ(v2.str().find("presentationTimeOffset"), std::string::npos);
}

// A length-prefixed IDR slice.
Bytes KeyFrame() {
  Bytes frame = {0, 0, 0, 60, 0x65};
  frame.resize(64, 0x33);
  return frame;
}

TEST_F(DashTest, VideoCutsAtKeyFramesOfNewSlots) {
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(6, 10, 1);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const Bytes frame = KeyFrame();
  Bytes inter = frame;
  inter[4] = 0x41;
  // A frame every second, key frames every 8 s; the inter frames before the
  // first key frame belong to no segment.
  for (uint64_t t = 0; t <= 40000; t += 1000) {
    const bool key = t >= 2000 && (t - 2000) % 8000 == 0;
    ASSERT_TRUE(stream->PushVideoAvc(key ? frame.data() : inter.data(), 64, t, 0, key ? 1 : 2));
  }
  stream->Lock();
  EXPECT_EQ(stream->GetDashSegmentList().GetVideoTimeline(), "<S t=\"2000\" d=\"8000\" r=\"3\"/>");
  stream->Unlock();
}

TEST_F(DashTest, SpliceEventCutsInsideTheSlotWithTime) {
  auto stream = Stream(6, 4, 1);
  const Bytes asc = {0x11, 0x90};
  ASSERT_TRUE(stream->SetAudioAac(asc.data(), 2, 1000));
  DashSpliceEvent event;
  event.command = std::make_shared<SpliceInsertCommand>(7, 5, nullptr, 0, 0, false, false, Pts33(3000 * 90));
  event.taken_by_video = true;  // an audio-only stream
  stream->GetDashPendingEvents().push_back(event);
  PushAacFrames(*stream, 0, 12500, 100);
  stream->Lock();
  EXPECT_EQ(stream->GetDashSegmentList().GetAudioTimeline(), "<S t=\"0\" d=\"3000\" r=\"1\"/><S d=\"6000\"/>");
  SpliceCommandList events;
  stream->GetDashSegmentList().GetSpliceEvents(events);
  stream->Unlock();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event.command);
}

TEST_F(DashTest, DriftRestartsTheTimeline) {
  Configure("dash_hard_reset_enabled = true\n");
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(6, 4, 1);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const Bytes frame = KeyFrame();
  // Media time runs 30 s ahead of the wall clock within the test's second.
  for (uint64_t t = 0; t <= 30000; t += 6000) ASSERT_TRUE(stream->PushVideoAvc(frame.data(), 64, t, 0, 1));
  stream->Lock();
  EXPECT_EQ(stream->GetDashSegmentList().GetVideoSegmentCount(), 0u);
  stream->Unlock();
  EXPECT_FALSE(stream->GetDashStartTime());
  const std::string text = log_.Text();
  EXPECT_TRUE(std::regex_search(
      text, std::regex("video check dash availability delta=\\d+ exceeds max segment diff limit=24000 for "
                       "\\[live/t\\]")))
      << text;
  // The next segment starts a new period.
  ASSERT_TRUE(stream->PushVideoAvc(frame.data(), 64, 36000, 0, 1));
  stream->Lock();
  EXPECT_EQ(stream->GetDashSegmentList().GetVideoSegmentCount(), 1u);
  EXPECT_EQ(stream->GetDashSegmentList().GetVideoTimeline(), "<S t=\"30000\" d=\"6000\"/>");
  stream->Unlock();
}

TEST_F(DashTest, DrmErrorDropsTheSegment) {
  test::InstallCencKey("live", "t");
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(6, 4, 1);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  EXPECT_TRUE(stream->IsDashVideoEncrypted());
  // The key goes after the init segment was made (its settings changed):
  // segments must not be written, clear or otherwise.
  DrmManager::Instance().DropApplicationKeys("live");
  const Bytes frame = KeyFrame();
  for (uint64_t t = 0; t <= 12000; t += 6000) ASSERT_TRUE(stream->PushVideoAvc(frame.data(), 64, t, 0, 1));
  stream->Lock();
  EXPECT_EQ(stream->GetDashSegmentList().GetVideoSegmentCount(), 0u);
  stream->Unlock();
  EXPECT_EQ(stream->GetDashVideoFragmenter().GetBaseDecodeTime(), 12000u);
  EXPECT_NE(log_.Text().find("failed to add cenc video segment for [live/t]"), std::string::npos);
}

}  // namespace

namespace {

// A B-frame track's edit (the first frame's composition time) is written
// as a one-entry elst right after tkhd, and survives the conversion to a
// protected init segment; without one no edts is written at all.
TEST_F(DashTest, VideoInitSegmentEditList) {
  const Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe0, 0};
  CencInitParams params;
  params.scheme = Dash::ISOBMFF::kSchemeCenc;
  params.key_id.assign(16, 0x11);
  for (const uint32_t edit : {0u, 1024u}) {
    SCOPED_TRACE(edit);
    Bytes clear(GetVideoInitSegmentSize(Dash::ISOBMFF::FourCC("avc1"), 7, edit));
    ASSERT_EQ(BuildVideoInitSegment(clear.data(), uint32_t(clear.size()), 12800, 320, 240, avcc.data(), 7,
                                    Dash::ISOBMFF::FourCC("avc1"), nullptr, nullptr, edit),
              clear.size());
    const auto protected_init = MakeCencVideoInitSegment(clear.data(), uint32_t(clear.size()), params);
    ASSERT_NE(protected_init, nullptr);
    for (const Bytes* init : {&clear, protected_init.get()}) {
      const auto tree = test::ParseBoxes(init->data(), init->size());
      ASSERT_EQ(tree.size(), 2u);
      const test::Mp4Box* trak = tree[1].Child("trak");
      ASSERT_NE(trak, nullptr);
      if (edit == 0) {
        EXPECT_EQ(trak->ChildTypes(), (std::vector<std::string>{"tkhd", "mdia"}));
        continue;
      }
      EXPECT_EQ(trak->ChildTypes(), (std::vector<std::string>{"tkhd", "edts", "mdia"}));
      const test::Mp4Box* elst = trak->Find("edts/elst");
      ASSERT_NE(elst, nullptr);
      EXPECT_EQ(elst->Version(), 0);
      EXPECT_EQ(Bytes(elst->Body(), elst->Body() + 16),
                (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 1, 0, 0}));  // one entry, whole track, 1024, rate 1
    }
  }
}

TEST_F(DashTest, ProtectedInitSegments) {
  const Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe0, 0};
  CencInitParams params;
  params.scheme = Dash::ISOBMFF::kSchemeCbcs;
  params.key_id.assign(16, 0x11);
  params.constant_iv.assign(16, 0x22);
  DashLiveSegmentList list("live", "t", 2, 2, 1);
  list.generate_cenc_h264_initialization_segment(1000, 640, 360, "avc1.64001e", avcc.data(), 7, params);
  Bytes init;
  list.GetVideoInitSegment(init);
  const auto tree = test::ParseBoxes(init.data(), init.size());
  const test::Mp4Box* tenc = tree[1].Find("trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc");
  ASSERT_NE(tenc, nullptr);
  EXPECT_EQ(tenc->Version(), 1);
  const uint8_t* body = tenc->Body();
  EXPECT_EQ(body[1], 0x19);  // crypt 1, skip 9
  EXPECT_EQ(body[2], 1);
  EXPECT_EQ(body[3], 0);  // constant IV, none per sample
  EXPECT_EQ(body[4 + 16], 16);
  EXPECT_EQ(Bytes(body + 21, body + 37), params.constant_iv);

  // A protected init segment that cannot fit keeps no init segment (the
  // track is not served clear); the clear one falls back to no configuration.
  const Bytes huge(30000, 1);
  list.generate_cenc_h264_initialization_segment(1000, 640, 360, "avc1.64001e", huge.data(), 30000, params);
  list.GetVideoInitSegment(init);
  EXPECT_TRUE(init.empty());
  list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", huge.data(), 30000);
  list.GetVideoInitSegment(init);
  EXPECT_FALSE(init.empty());
  EXPECT_NE(log_.Text().find("DashLiveSegmentList::generate_cenc_h264_initialization_segment failed to generate init "
                             "segment.avc_codec_info_size=30000"),
            std::string::npos);
}

TEST_F(DashTest, CbcsH264VideoIsWrittenWithItsParser) {
  test::CencTestKey key;
  key.scheme = "cbcs";
  test::InstallCencKey("live", "t", key);
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(6, 4, 1);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const Bytes frame = KeyFrame();
  for (uint64_t t = 0; t <= 12000; t += 6000) ASSERT_TRUE(stream->PushVideoAvc(frame.data(), 64, t, 0, 1));
  // The H.264 track reads slice headers with the parser of its avcC: the
  // segments are written.
  stream->Lock();
  EXPECT_GT(stream->GetDashSegmentList().GetVideoSegmentCount(), 0u);
  stream->Unlock();
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("fragment not written"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed to prepare segment key='/live/t/v_"), std::string::npos);
}

TEST_F(DashTest, SingleFrameMp4OfAKeyFrame) {
  test::TempDir dir;
  const test::FlvMedia media = test::MakeFlv(
      dir, "-f lavfi -i testsrc2=s=640x360:r=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p", "one.flv");
  Bytes frame;
  for (const test::FlvTag& tag : media.tags) {
    test::FlvVideoTag video;
    if (tag.type == test::kFlvTagVideo && test::ParseFlvVideoTag(tag.body, video) && video.packet_type == 1) {
      frame.assign(video.data, video.data + video.size);
      break;
    }
  }
  ASSERT_FALSE(frame.empty());
  const uint32_t size = GetSingleFrameMp4Size(FourCC("avc1"), static_cast<uint32_t>(media.avcc.size()),
                                              static_cast<uint32_t>(frame.size()));
  Bytes mp4(size);
  ASSERT_EQ(BuildSingleFrameMp4(mp4.data(), size, 1000, 640, 360, media.avcc.data(),
                                static_cast<uint32_t>(media.avcc.size()), FourCC("avc1"), frame.data(),
                                static_cast<uint32_t>(frame.size())),
            size);
  test::WriteFile(dir.File("thumb.mp4"), std::string(mp4.begin(), mp4.end()));
  const auto probed = test::Shell("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames "
                                  "-of csv=p=0 " +
                                  test::Quote(dir.File("thumb.mp4")));
  EXPECT_EQ(probed.output, "640,360,1\n");
}

}  // namespace
