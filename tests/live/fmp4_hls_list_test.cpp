// The fMP4 HLS list and the fMP4 side of the segment store over a real
// shared cache: init-segment versions, partner discontinuities, bandwidths
// and preload hints; the cutting paths (audio resync, audio parts adding up
// to their segment) and protection through the DRM stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/decimal_seconds.h"
#include "core/base/socket_buffer.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/duration_tracker.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "formats/mp4_box_tree.h"
#include "live/fmp4_live_segment_list.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now(int64_t ms = 1700000000000) { return TimePoint(std::chrono::milliseconds(ms)); }

// One track fed with 40-ms samples of fixed bytes, cut as the cutter does:
// the cut frame is in the tracker when the segment closes.
struct TrackFeed {
  explicit TrackFeed(bool video) : fragmenter(video) {}
  void Samples(uint64_t until) {
    static const Bytes sample(100, 0x42);
    if (!started) {
      started = true;
      tracker.Reset(t, t);
      fragmenter.SetBaseTime(t, 0, 1000);
    }
    for (; t < until; t += 40) {
      tracker.Add(t, t, 30000);
      if (fragmenter.IsVideo()) {
        fragmenter.AddVideoSampleWithDuration(sample.data(), 100, tracker.GetLastStep(), 0);
      } else {
        fragmenter.AddAudioSampleWithDuration(sample.data(), 100, tracker.GetLastStep());
      }
    }
    tracker.Add(t, t, 30000);
  }
  Fmp4TrackFragmenter fragmenter;
  DurationTracker tracker;
  uint64_t t = 0;
  bool started = false;
};

class Fmp4ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override {
    DataCache::SetInstance(nullptr);
    test::ClearDrm();
  }
  static void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
  void AddSegment(Fmp4LiveSegmentList& list, TrackFeed& feed, uint64_t until) {
    feed.Samples(until);
    if (feed.fragmenter.IsVideo()) {
      list.AddVideoSegment(clear_, encrypted_, feed.fragmenter, feed.tracker, Now(static_cast<int64_t>(feed.t)));
    } else {
      list.AddAudioSegment(clear_, encrypted_, feed.fragmenter, feed.tracker, Now(static_cast<int64_t>(feed.t)));
    }
  }
  // A 1-second part of the video segment under construction, fed from
  // its own track (set at the video track's time before the first).
  void AddVideoPart(Fmp4LiveSegmentList& list, TrackFeed& part, const TrackFeed& video) {
    part.Samples(video.t + 1000);
    list.AddPart(part_clear_, encrypted_, part.fragmenter, video.fragmenter.GetFragmentStart(), part.tracker, true,
                 false, 1, 0, part.t, 0);
  }
  static std::string Body(Fmp4LiveSegmentList& list, bool video) {
    std::ostringstream out;
    if (video) {
      list.WriteVideoChunklist(out, "");
    } else {
      list.WriteAudioChunklist(out, "");
    }
    return out.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static void GenerateVideo(Fmp4LiveSegmentList& list) {
    const Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe0, 0};
    list.generate_h264_initialization_segment(1000, 640, 360, "avc1.64001e", avcc.data(), 7);
  }

  test::MainLog log_{kLogDebug};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
  SocketBuffer clear_{65536, 1 << 24};
  SocketBuffer encrypted_{65536, 1 << 24};
  SocketBuffer part_clear_{65536, 1 << 24};
};

TEST_F(Fmp4ListTest, InitSegmentVersionsFollowTheirSegmentsAndParts) {
  Fmp4LiveSegmentList list("live", "t", 3, 2, 1000);
  TrackFeed video(true);
  GenerateVideo(list);
  AddSegment(list, video, 2000);  // sequence 0, map 1; its parts map 1
  Bytes init;
  ASSERT_TRUE(list.GetVideoInitSegment(1, init));
  EXPECT_EQ(std::string(init.begin() + 4, init.begin() + 12), "ftypisom");
  EXPECT_FALSE(list.GetVideoInitSegment(2, init));

  // A new init segment: the segment closed next still uses 1, the parts
  // after it 2.
  GenerateVideo(list);
  TrackFeed part(true);
  part.t = video.t;
  AddVideoPart(list, part, video);
  AddSegment(list, video, 4000);  // sequence 1: map 1, parts after it: map 2
  AddVideoPart(list, part, video);
  std::string body = Body(list, true);
  EXPECT_EQ(Count(body, "#EXT-X-MAP:URI=\"video_1.mp4\""), 1u) << body;
  EXPECT_EQ(Count(body, "#EXT-X-MAP:URI=\"video_2.mp4\""), 1u) << body;
  EXPECT_LT(body.find("video_1.mp4"), body.find("#EXTINF")) << body;
  // video_2 stands after segment 1 and before the parts that use it.
  const size_t map2 = body.find("video_2.mp4");
  EXPECT_GT(map2, body.find("_1.mp4\n")) << body;
  EXPECT_LT(map2, body.find("#EXT-X-PART:", body.find("_1.mp4\n"))) << body;

  // Segments 2..4 push 0 and 1 out of the ring: map 1 is retired but still
  // answers.
  AddSegment(list, video, 6000);
  AddSegment(list, video, 8000);
  AddSegment(list, video, 10000);
  body = Body(list, true);
  EXPECT_EQ(body.find("video_1.mp4"), std::string::npos) << body;
  EXPECT_NE(body.find("video_2.mp4"), std::string::npos) << body;
  EXPECT_TRUE(list.GetVideoInitSegment(1, init));
  EXPECT_TRUE(list.GetVideoInitSegment(2, init));
}

// A segment a full cache refuses takes the parts that announced it along:
// the next segment, which gets its sequence, lists only its own.
TEST_F(Fmp4ListTest, PartsOfARefusedSegmentGoWithIt) {
  Fmp4LiveSegmentList list("live", "t", 3, 2, 1000);
  TrackFeed video(true);
  GenerateVideo(list);
  AddSegment(list, video, 2000);
  TrackFeed part(true);
  part.t = video.t;
  AddVideoPart(list, part, video);
  ASSERT_EQ(Count(Body(list, true), "#EXT-X-PART:"), 1u) << Body(list, true);
  cache_->SetRamLimit(1000);  // below any segment of this feed
  AddSegment(list, video, 4000);
  EXPECT_NE(log_.Text().find("fmp4 failed to allocate item"), std::string::npos) << log_.Text();
  std::string body = Body(list, true);
  EXPECT_EQ(Count(body, "#EXT-X-PART:"), 0u) << body;
  EXPECT_EQ(Count(body, "#EXTINF:"), 1u) << body;
  cache_->SetRamLimit(64 << 20);
  AddSegment(list, video, 6000);
  body = Body(list, true);
  EXPECT_EQ(Count(body, "#EXTINF:"), 2u) << body;
  EXPECT_EQ(Count(body, "#EXT-X-PART:"), 0u) << body;
}

// AES-128 covers the init segments listed after its key (RFC 8216), and
// they are served clear: each map comes before the key of its segment, and
// a map that follows a key in force is listed after METHOD=NONE.
TEST_F(Fmp4ListTest, Aes128KeysNeverCoverTheClearInitSegments) {
  test::InstallAes128Group("live", "000102030405060708090a0b0c0d0e0f");
  Fmp4LiveSegmentList list("live", "t", 4, 2, 1000);
  TrackFeed video(true);
  GenerateVideo(list);
  AddSegment(list, video, 2000);  // map 1
  GenerateVideo(list);
  SocketBuffer part_clear(65536, 1 << 24);
  TrackFeed part(true);
  part.t = video.t;
  AddSegment(list, video, 4000);  // map 1, its parts map 2
  part.Samples(video.t + 1000);
  list.AddPart(part_clear, encrypted_, part.fragmenter, video.fragmenter.GetFragmentStart(), part.tracker, true,
               false, 1, 0, part.t, 0);
  AddSegment(list, video, 6000);  // map 2
  const std::string body = Body(list, true);
  const std::string key = "#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n";
  const std::string none = "#EXT-X-KEY:METHOD=NONE\n";
  std::string order;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line + "\n" == key) order += "K ";
    if (line + "\n" == none) order += "N ";
    if (line.rfind("#EXT-X-MAP:", 0) == 0) order += line.find("video_1") != std::string::npos ? "M1 " : "M2 ";
    if (line.rfind("#EXTINF:", 0) == 0) order += "S ";
    if (line.rfind("#EXT-X-PART:", 0) == 0) order += "P ";
  }
  EXPECT_EQ(order, "M1 K S S N M2 K P S ") << body;
}

TEST_F(Fmp4ListTest, PartnersKeepTheirDiscontinuitiesInStep) {
  Fmp4LiveSegmentList list("live", "t", 3, 2, 0);
  TrackFeed video(true);
  TrackFeed audio(false);
  AddSegment(list, video, 2000);
  AddSegment(list, audio, 2000);
  // A resync request: exactly one video, then one audio segment.
  list.RequestAudioResync();
  EXPECT_TRUE(list.IsAudioResyncPending());
  AddSegment(list, video, 4000);
  AddSegment(list, audio, 4000);
  EXPECT_FALSE(list.IsAudioResyncPending());
  AddSegment(list, video, 6000);
  AddSegment(list, audio, 6000);
  EXPECT_EQ(list.GetStore(true)->GetDiscontinuityCount(), 1u);
  EXPECT_EQ(list.GetStore(false)->GetDiscontinuityCount(), 1u);
  EXPECT_EQ(Count(Body(list, true), "#EXT-X-DISCONTINUITY\n"), 1u) << Body(list, true);
  EXPECT_EQ(Count(Body(list, false), "#EXT-X-DISCONTINUITY\n"), 1u) << Body(list, false);

  // The video store raises its count alone: the audio store mirrors it.
  list.GetStore(true)->MarkDiscontinuity();
  AddSegment(list, video, 8000);
  EXPECT_EQ(list.GetStore(true)->GetDiscontinuityCount(), 2u);
  AddSegment(list, audio, 8000);
  EXPECT_EQ(list.GetStore(false)->GetDiscontinuityCount(), 2u);

  // Video runs a whole ring ahead and lets its marks go: both sequences
  // start over.
  for (uint64_t end = 10000; end <= 18000; end += 2000) AddSegment(list, video, end);
  EXPECT_GT(list.GetStore(true)->GetDiscontinuitySequence(), list.GetStore(false)->GetDiscontinuitySequence());
  AddSegment(list, audio, 10000);
  EXPECT_NE(log_.Text().find("reset discontinuity sequences for [live/t]"), std::string::npos) << log_.Text();
  EXPECT_EQ(list.GetStore(true)->GetDiscontinuitySequence(), 0u);
  EXPECT_EQ(list.GetStore(false)->GetDiscontinuitySequence(), 0u);
}

// Video that joins audio after the audio list marked a discontinuity
// starts in the audio's current one: its list numbers it by
// EXT-X-DISCONTINUITY-SEQUENCE, with no mark between its continuous
// segments or parts, and the audio list gets none for it.
TEST_F(Fmp4ListTest, ARenditionStartingLateBeginsInItsPartnersDiscontinuity) {
  Fmp4LiveSegmentList list("live", "t", 6, 2, 1000);
  TrackFeed audio(false);
  AddSegment(list, audio, 2000);
  list.GetStore(false)->MarkDiscontinuity();
  AddSegment(list, audio, 4000);
  AddSegment(list, audio, 6000);
  ASSERT_EQ(list.GetStore(false)->GetDiscontinuityCount(), 1u);

  TrackFeed video(true);
  video.t = 4000;
  GenerateVideo(list);
  AddSegment(list, video, 6000);
  TrackFeed part(true);
  part.t = video.t;
  AddVideoPart(list, part, video);
  AddSegment(list, video, 8000);
  AddVideoPart(list, part, video);
  AddSegment(list, audio, 8000);

  const std::string body = Body(list, true);
  EXPECT_EQ(Count(body, "#EXT-X-DISCONTINUITY\n"), 0u) << body;
  EXPECT_EQ(Count(body, "#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), 1u) << body;
  EXPECT_EQ(Count(body, "#EXT-X-PART:"), 2u) << body;
  EXPECT_EQ(list.GetStore(true)->GetDiscontinuityCount(), 1u);
  const std::string audio_body = Body(list, false);
  EXPECT_EQ(Count(audio_body, "#EXT-X-DISCONTINUITY\n"), 1u) << audio_body;
  EXPECT_EQ(list.GetStore(false)->GetDiscontinuityCount(), 1u);

  // A later mark still reaches both, numbered alike.
  list.GetStore(false)->MarkDiscontinuity();
  AddSegment(list, audio, 10000);
  AddSegment(list, video, 10000);
  AddSegment(list, video, 12000);
  EXPECT_EQ(list.GetStore(true)->GetDiscontinuityCount(), 2u);
  EXPECT_EQ(list.GetStore(false)->GetDiscontinuityCount(), 2u);
}

TEST_F(Fmp4ListTest, BandwidthsHintsAndOversizedAudioConfiguration) {
  Fmp4LiveSegmentList list("live", "t", 10, 2, 1000);
  list.SetInitialBandwidths(1000, 500);
  EXPECT_EQ(list.GetVideoBandwidth(), 1000u);
  list.SetInitialBandwidths(7, 7);  // only while both are 0
  EXPECT_EQ(list.GetVideoBandwidth(), 1000u);

  Fmp4LiveSegmentList measured("live", "t", 10, 2, 1000);
  TrackFeed video(true);
  AddSegment(measured, video, 2000);
  const uint64_t first = measured.GetVideoBandwidth();
  EXPECT_GT(first, 0u);
  // Twice the bytes in the next segment: the pairwise average.
  static const Bytes big(300, 1);
  for (int i = 0; i < 50; ++i) video.fragmenter.AddVideoSampleWithDuration(big.data(), 300, 0, 0);
  AddSegment(measured, video, 4000);
  EXPECT_GT(measured.GetVideoBandwidth(), first);
  measured.SetInitialBandwidths(1, 1);
  EXPECT_GT(measured.GetVideoBandwidth(), 1u);

  // Segments 0..6 stored; parts 0..3 of segment 7: the hint names part 4,
  // and after the final part, part 0 of segment 8.
  for (uint64_t end = 6000; end <= 14000; end += 2000) AddSegment(measured, video, end);
  SocketBuffer part_clear(65536, 1 << 24);
  TrackFeed part(true);
  part.t = video.t;
  for (int i = 0; i < 4; ++i) {
    part.Samples(part.t + 400);
    measured.AddPart(part_clear, encrypted_, part.fragmenter, video.fragmenter.GetFragmentStart(), part.tracker,
                     i == 0, false, 0, 400, part.t, 0);
  }
  std::string body = Body(measured, true);
  const std::string prefix = "v_" + std::to_string(measured.GetStore(true)->GetStoreIndex()) + "_" +
                             std::to_string(video.fragmenter.GetFragmentStart()) + "_7_";
  EXPECT_NE(body.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + prefix + "4.mp4\""), std::string::npos) << body;
  EXPECT_EQ(Count(body, ",INDEPENDENT=YES"), 1u) << body;
  EXPECT_EQ(measured.GetSequenceTracker(true)->GetNextPart().next_part_name.ToString(), prefix + "4.mp4");
  part.Samples(part.t + 400);
  measured.AddPart(part_clear, encrypted_, part.fragmenter, video.fragmenter.GetFragmentStart(), part.tracker,
                   false, true, 0, 400, part.t, 0);
  body = Body(measured, true);
  EXPECT_TRUE(std::regex_search(body, std::regex("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"v_[0-9]+_[0-9]+_8_0\\.mp4\"")))
      << body;

  // Audio configuration past 1024 bytes: logged, built without it.
  const Bytes huge(2000, 0x11);
  list.generate_audio_initialization_segment("mp4a.40.2", 48000, Dash::ISOBMFF::FourCC("mp4a"), huge.data(), 2000,
                                             48000, 4);
  EXPECT_NE(log_.Text().find("Fmp4LiveSegmentList::generate_audio_initialization_segment failed to generate init "
                             "segment for [live/t] aac_codec_info_size=2000"),
            std::string::npos);
  TrackFeed audio(false);
  AddSegment(list, audio, 2000);
  Bytes init;
  EXPECT_TRUE(list.GetAudioInitSegment(1, init));
  EXPECT_FALSE(init.empty());
}

TEST_F(Fmp4ListTest, ProtectedInitThatDoesNotFitLeavesTheTrackWithoutOne) {
  CencInitParams params;
  params.scheme = Dash::ISOBMFF::kSchemeCbcs;
  params.key_id.assign(16, 0x11);
  params.constant_iv.assign(16, 0x22);
  Fmp4LiveSegmentList list("live", "t", 3, 2, 0);
  const Bytes avcc = {1, 0x64, 0, 0x1e, 0xff, 0xe0, 0};
  list.generate_cenc_h264_initialization_segment(1000, 640, 360, "avc1.64001e", avcc.data(), 7, params);
  TrackFeed video(true);
  AddSegment(list, video, 2000);
  Bytes init;
  ASSERT_TRUE(list.GetVideoInitSegment(1, init));
  const auto tree = test::ParseBoxes(init.data(), init.size());
  const test::Mp4Box* tenc = tree[1].Find("trak/mdia/minf/stbl/stsd/encv/sinf/schi/tenc");
  ASSERT_NE(tenc, nullptr);
  EXPECT_EQ(tenc->Version(), 1);
  EXPECT_EQ(Bytes(tenc->Body() + 21, tenc->Body() + 37), params.constant_iv);

  const Bytes huge(30000, 1);
  list.generate_cenc_h264_initialization_segment(1000, 640, 360, "avc1.64001e", huge.data(), 30000, params);
  AddSegment(list, video, 4000);
  AddSegment(list, video, 6000);
  EXPECT_NE(Body(list, true).find("video_2.mp4"), std::string::npos);
  EXPECT_FALSE(list.GetVideoInitSegment(2, init));  // 404, never a clear one
  EXPECT_NE(log_.Text().find("Fmp4LiveSegmentList::get_cenc_video_initialization_segment_size failed to generate "
                             "init segment for [live/t] avc_codec_info_size=30000"),
            std::string::npos);

  // Audio: 'cbcs' enca.
  list.generate_cenc_audio_initialization_segment("mp4a.40.2", 48000, Dash::ISOBMFF::FourCC("mp4a"),
                                                  test::kAacLc48Stereo.data(), 2, 48000, 4, params);
  TrackFeed audio(false);
  AddSegment(list, audio, 2000);
  ASSERT_TRUE(list.GetAudioInitSegment(1, init));
  const auto audio_tree = test::ParseBoxes(init.data(), init.size());
  EXPECT_NE(audio_tree[1].Find("trak/mdia/minf/stbl/stsd/enca/sinf/schi/tenc"), nullptr);
}

class Fmp4CutTest : public Fmp4ListTest {
 protected:
  std::shared_ptr<LiveStreamInfo> Stream(uint32_t part_duration) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "t";
    params.protocols = LiveProtocolFlags::kHlsFmp4;
    params.chunk_duration = 6;
    params.chunk_count = 4;
    params.part_duration = part_duration;
    return AsLiveStreamInfo(MakeLiveStreamInfo(params));
  }
  static std::string AudioBody(LiveStreamInfo& stream) {
    std::ostringstream out;
    stream.Lock();
    stream.WriteFmp4AudioChunklist(out, "");
    stream.Unlock();
    return out.str();
  }
};

TEST_F(Fmp4CutTest, AudioResyncOnAGapAboveTwoTicks) {
  Configure("hls_fmp4_audio_sync_enabled=true\n");
  struct Case {
    uint64_t gap;
    bool resync;
  };
  for (const Case& c : {Case{45, true}, Case{23, false}}) {
    auto stream = Stream(0);
    ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
    const Bytes frame(50, 0x21);
    ASSERT_TRUE(stream->PushAudio(frame.data(), 50, 1000));
    ASSERT_TRUE(stream->PushAudio(frame.data(), 50, 1021));
    ASSERT_TRUE(stream->PushAudio(frame.data(), 50, 1021 + c.gap));
    const std::string line = "resync hls fmp4 audio with video, current_timestamp=" + std::to_string(1021 + c.gap) +
                             " but expected_timestamp=1042 for [live/t]";
    EXPECT_EQ(log_.Text().find(line) != std::string::npos, c.resync) << c.gap << log_.Text();
  }
}

TEST_F(Fmp4CutTest, AudioPartsAddUpToTheirSegment) {
  auto stream = Stream(1000);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(50, 0x21);
  // 64-ms frames: the segment from 0 closes at 6016.
  for (uint64_t t = 0; t <= 13000; t += 64) ASSERT_TRUE(stream->PushAudio(frame.data(), 50, t));
  const std::string body = AudioBody(*stream);
  ASSERT_NE(body.find("#EXTINF:6.016,"), std::string::npos) << body;
  // Parts hang on the segment before theirs (the first segment has none:
  // there was nothing to hang them on).
  uint64_t sum = 0;
  size_t checked = 0;
  std::istringstream in(body);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("#EXT-X-PART:DURATION=", 0) == 0) {
      DecimalSeconds d;
      d.Parse(l.substr(21, l.find(',') - 21));
      sum += d.TotalMs();
    } else if (l.rfind("#EXTINF:", 0) == 0) {
      if (sum > 0) {
        EXPECT_EQ(l, "#EXTINF:6.016,") << body;
        EXPECT_EQ(sum, 6016u) << body;
        ++checked;
      }
    } else if (!l.empty() && l[0] != '#') {
      sum = 0;
    }
  }
  EXPECT_EQ(checked, 1u) << body;
}

TEST_F(Fmp4CutTest, DrmErrorStoresNothingAndTheSamplesGoOutLater) {
  // A FairPlay key: the init segment is made with it.
  test::CencTestKey key;
  key.iv = "fedcba9876543210";
  key.systems = {{kCpixFairPlaySystemId, "", "skd://k1"}};
  test::InstallCencKey("live", "t", key);
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = Stream(0);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  // Then its settings change and the key goes: nothing is stored.
  DrmManager::Instance().DropApplicationKeys("live");
  Bytes frame = {0, 0, 0, 60, 0x65};
  frame.resize(64, 0x33);
  for (uint64_t t = 0; t <= 12000; t += 6000) ASSERT_TRUE(stream->PushVideoAvc(frame.data(), 64, t, 0, 1));
  std::ostringstream out;
  stream->Lock();
  EXPECT_EQ(stream->WriteFmp4VideoChunklist(out, ""), 2);
  stream->Unlock();
  EXPECT_NE(log_.Text().find("failed to add cenc video segment for [live/t]"), std::string::npos);
  // The fragmenter still holds every sample since the start.
  EXPECT_EQ(stream->GetHlsVideoFragmenter().GetSampleCount(), 3u);
}

TEST_F(Fmp4CutTest, Aes128AfterFailedKeysDecryptsWithTheMediaSequence) {
  // The key server answers after the first 6 s segment was cut.
  test::InstallUnavailableKey("live");
  auto stream = Stream(0);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(50, 0x21);
  for (uint64_t t = 0; t <= 19000; t += 64) {
    if (t == 6400) test::InstallAes128Group("live", "000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(stream->PushAudio(frame.data(), 50, t));
  }
  const std::string body = AudioBody(*stream);
  EXPECT_NE(body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n"), std::string::npos) << body;
  // The failed first segment consumed no sequence: the first listed is 0.
  EXPECT_TRUE(std::regex_search(body, std::regex("a_[0-9]+_[0-9]+_0\\.mp4"))) << body;
  EXPECT_NE(log_.Text().find("failed to encrypt fmp4 segment='/live/t/a_"), std::string::npos);
}

}  // namespace
