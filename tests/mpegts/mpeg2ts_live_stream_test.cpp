// MPEG2TSLiveStream against a real packager: timestamp overrun processing,
// PID selection (KLV indexes, configured PIDs), and the edge cases of the
// elementary-stream conversion, fed PES payload by payload.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream.h"
#include "mpegts/mpeg2ts_program_classes.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kWrap = int64_t{1} << 33;

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

// ---------------------------------------------------------------- overrun

TEST(TimestampOverrun, WrapAndJumps) {
  TimestampOverrunProcessor p(4);
  EXPECT_EQ(p.Extend(0, kWrap - 256), kWrap - 256);
  EXPECT_EQ(p.Extend(0, 256), kWrap + 256);
  EXPECT_EQ(p.Extend(0, 3856), kWrap + 3856);
  // A track that has not wrapped yet, close to the reference: kept as is.
  EXPECT_EQ(p.Extend(1, kWrap - 100), kWrap - 100);
  EXPECT_EQ(p.Extend(1, 300), kWrap + 300);
  // A track starting after the reference wrapped takes its wrap count.
  EXPECT_EQ(p.Extend(2, 1000), kWrap + 1000);
  // PTS moves with its DTS.
  int64_t pts = 4000, dts = 3900;
  p.Process(0, pts, dts);
  EXPECT_EQ(dts, kWrap + 3900);
  EXPECT_EQ(pts, kWrap + 4000);
  int64_t absent = -1, dts_only = 50;
  p.Process(0, absent, dts_only);
  EXPECT_EQ(absent, -1);
  EXPECT_EQ(dts_only, 50);
  // Over 30 s on a track that is not the reference: it starts again and
  // is brought next to the reference.
  EXPECT_EQ(p.GetReference(), 0);
  EXPECT_EQ(p.Extend(2, 1000 + 2600000), kWrap + 1000 + 2600000);
  // Over 30 s on the reference: every track starts again, raw values.
  EXPECT_EQ(p.GetReference(), 2);
  EXPECT_EQ(p.Extend(2, 1000 + 2600000 + 2700001), 1000 + 2600000 + 2700001);
  EXPECT_EQ(p.Extend(0, 4000), 4000);
  // A track beyond the table resets everything.
  EXPECT_EQ(p.Extend(0, kWrap - 10), kWrap - 10);
  EXPECT_EQ(p.Extend(9, 5), 5);
  EXPECT_EQ(p.GetReference(), -1);
}

// Reordered frames across the wrap: a PTS wraps a few frames before its
// DTS; both keep growing, the PTS the reorder delay ahead.
TEST(TimestampOverrun, PtsThatWrapsBeforeItsDts) {
  struct Frame {
    int64_t dts, pts;            // raw 33-bit values
    int64_t want_dts, want_pts;  // extended
  } frames[] = {
      {kWrap - 10800, kWrap - 3600, kWrap - 10800, kWrap - 3600},
      {kWrap - 7200, 0, kWrap - 7200, kWrap},
      {kWrap - 3600, 3600, kWrap - 3600, kWrap + 3600},
      {0, 7200, kWrap, kWrap + 7200},
      {3600, 10800, kWrap + 3600, kWrap + 10800},
  };
  TimestampOverrunProcessor p(3);
  for (const Frame& f : frames) {
    int64_t dts = f.dts, pts = f.pts;
    p.Process(0, pts, dts);
    EXPECT_EQ(dts, f.want_dts) << f.dts;
    EXPECT_EQ(pts, f.want_pts) << f.pts;
  }
}

// ---------------------------------------------------------------- fixture

// Annex B NAL units of an ffmpeg-made elementary stream.
std::vector<Bytes> SplitNals(const std::string& data) {
  std::vector<Bytes> nals;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t start = std::string::npos;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && p[end - 1] == 0) --end;
        nals.emplace_back(p + start, p + end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) nals.emplace_back(p + start, p + n);
  return nals;
}

Bytes AnnexB(std::initializer_list<const Bytes*> nals) {
  Bytes out;
  for (const Bytes* nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal->begin(), nal->end());
  }
  return out;
}

std::string Encode(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture(all, name.substr(name.rfind('.') + 1), dir.File(name), &error)) << error;
  return test::ReadFile(dir.File(name));
}

class LiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    settings_.app = "live";
    settings_.stream = "t";
    settings_.video_cam = "cam";
    settings_.audio_cam = "cam";
  }
  MPEG2TSLiveStream& Make() {
    stream_ = std::make_unique<MPEG2TSLiveStream>(settings_, &registry_);
    return *stream_;
  }
  void Select(const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codecs = {}) {
    Mpeg2tsProgramClasses c;
    ClassifyMpeg2tsPrograms(types, c);
    selected_.clear();
    stream_->updateAvailable("cam", c.video_pid, c.audio_pid, c.video_pids, c.audio_pids, c.scte35_pid,
                             c.subtitle_pid, c.klv_pids, types, codecs, {}, {}, selected_);
  }
  std::vector<RtmpBufferItemPtr> Items(std::initializer_list<RtmpBufferItemType> types) {
    std::vector<RtmpBufferItemPtr> out;
    if (!stream_->GetLiveStream()) return out;
    const RtmpStreamBufferPtr& ring = stream_->GetLiveStream()->GetRing();
    int64_t position = -1;
    RtmpBufferItemPtr item;
    while (ring->NextChecked(position, item) == kRingItem) {
      for (auto type : types) {
        if (item->GetType() == type) out.push_back(item);
      }
    }
    return out;
  }
  void Pes(uint16_t pid, const Bytes& data, int64_t pts, int64_t dts = -1) {
    stream_->OnPesPacket("cam", pid, data.data(), static_cast<uint32_t>(data.size()), pts, dts, false);
  }

  test::TempDir dir_;
  LiveStreamManager registry_;
  Mpeg2tsStreamSettings settings_;
  std::unique_ptr<MPEG2TSLiveStream> stream_;
  Mpeg2tsPidSet selected_;
};

TEST_F(LiveStreamTest, PidSelectionAndKlvIndexes) {
  Configure("max_forwarded_klv_streams = 2\nscte35_processing_enabled = true\n");
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x02}, {0x101, 0x1B}, {0x102, 0x0F}, {0x103, 0x86}, {0x110, 0x5D}, {0x111, 0x5D}, {0x112, 0x5D}});
  EXPECT_EQ(stream.GetVideoPid(), 0x101) << "H.264 is preferred over MPEG-2 video";
  EXPECT_EQ(stream.GetAudioPid(), 0x102);
  EXPECT_EQ(stream.GetScte35Pid(), 0x103);
  EXPECT_EQ((std::map<uint16_t, uint8_t>{{0x110, 0}, {0x111, 1}}), stream.GetKlvStreams());
  EXPECT_EQ((Mpeg2tsPidSet{0x101, 0x102, 0x103, 0x110, 0x111}), selected_);
  Select({{0x101, 0x1B}, {0x102, 0x0F}, {0x103, 0x86}, {0x111, 0x5D}, {0x112, 0x5D}});
  EXPECT_EQ((std::map<uint16_t, uint8_t>{{0x111, 1}, {0x112, 0}}), stream.GetKlvStreams());
  // KLV payloads go to the packager under their index.
  const Bytes klv = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02};
  Pes(0x112, klv, 9000);
  EXPECT_EQ(stream.GetRegistrationState(), 1u);
}

TEST_F(LiveStreamTest, SubtitlesAndCuesGoToThePackager) {
  Configure("dvb_subtitles_processing_enabled = true\nscte35_processing_enabled = true\n");
  MPEG2TSLiveStream& stream = Make();
  const Bytes subtitling = {0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01};
  Select({{0x100, 0x1B}, {0x103, 0x59}, {0x104, 0x86}},
         {{0x103, std::make_shared<Mpeg2tsDescriptor>(subtitling.data(), 10)}});
  EXPECT_EQ(stream.GetSubtitlePid(), 0x103);
  EXPECT_EQ((Mpeg2tsPidSet{0x100, 0x103, 0x104}), selected_);
  const Bytes subtitle = {0x20, 0x00, 0x0F, 0x10, 0x00, 0x01, 0x00, 0x00, 0xFF};
  Pes(0x103, subtitle, 180000);
  const auto items = Items({RtmpBufferItemType::Subtitle});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->GetDvbSubtitlingDescriptor()->Size(), 10u);
  // A section from another PID than the selected one is not passed on.
  const Bytes cue = {0xFC, 0x30, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  stream.OnSpliceInfoSection("cam", 0x105, cue.data(), static_cast<uint32_t>(cue.size()));
  stream.OnSpliceInfoSection("other", 0x104, cue.data(), static_cast<uint32_t>(cue.size()));
  EXPECT_TRUE(Items({RtmpBufferItemType::SpliceInfo}).empty());
}

TEST_F(LiveStreamTest, ConfiguredPidsAndTypeChanges) {
  test::MainLog log;
  settings_.video_pid = 0x105;
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x1B}, {0x101, 0x0F}});
  EXPECT_EQ(stream.GetVideoPid(), 0);
  EXPECT_NE(log.Text().find("updateAvailable failed to find video_pid=261"), std::string::npos);
  Select({{0x105, 0x1B}, {0x101, 0x0F}});
  EXPECT_EQ(stream.GetVideoPid(), 0x105);
  Select({{0x105, 0x24}, {0x101, 0x0F}});
  EXPECT_EQ(stream.GetVideoType(), 0x24);
  EXPECT_NE(log.Text().find("updateAvailable video type changed for video_pid=261 from 27 to 36"), std::string::npos);
  settings_.video_pid = 0;
  settings_.audio_index = 3;
  MPEG2TSLiveStream& other = Make();
  Select({{0x100, 0x1B}, {0x101, 0x0F}, {0x102, 0x0F}});
  EXPECT_EQ(other.GetAudioPid(), 0) << "an index beyond the list means no audio";
}

TEST_F(LiveStreamTest, AvcConfigurationOncePerChangeAndSpsLimit) {
  const std::string es = Encode(dir_, "a.h264", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-frames:v", "3",
                                                "-c:v", "libx264", "-bf", "0", "-f", "h264"});
  std::vector<Bytes> nals = SplitNals(es);
  const Bytes *sps = nullptr, *pps = nullptr, *idr = nullptr, *slice = nullptr;
  for (const Bytes& nal : nals) {
    const int type = nal[0] & 0x1F;
    if (type == 7 && !sps) sps = &nal;
    if (type == 8 && !pps) pps = &nal;
    if (type == 5 && !idr) idr = &nal;
    if (type == 1 && !slice) slice = &nal;
  }
  ASSERT_TRUE(sps && pps && idr && slice);
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x1B}});
  // Before the first unit with parameter sets: dropped.
  Pes(0x100, AnnexB({slice}), 1000);
  Pes(0x100, AnnexB({sps, pps, idr}), 4600);
  Pes(0x100, AnnexB({sps, pps, slice}), 8200);  // the same sets again
  Pes(0x100, AnnexB({slice}), 11800);
  // 32 SPS: 31 are kept.
  std::vector<const Bytes*> many(32, sps);
  Bytes unit;
  for (const Bytes* s : many) {
    unit.insert(unit.end(), {0, 0, 1});
    unit.insert(unit.end(), s->begin(), s->end());
  }
  const Bytes rest = AnnexB({pps, idr});
  unit.insert(unit.end(), rest.begin(), rest.end());
  Pes(0x100, unit, 15400);
  stream.OnPesEnd("cam", 0x100);
  const auto headers = Items({RtmpBufferItemType::AvcSequenceHeader});
  const auto frames = Items({RtmpBufferItemType::AvcKeyFrame, RtmpBufferItemType::AvcInterFrame});
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]->GetType(), RtmpBufferItemType::AvcKeyFrame);
  EXPECT_EQ(frames[0]->GetTimestamp(), 4600u);
  EXPECT_EQ(frames[1]->GetType(), RtmpBufferItemType::AvcInterFrame) << "SPS and PPS before a P slice";
  EXPECT_EQ(frames[3]->GetType(), RtmpBufferItemType::AvcKeyFrame);
  // The record of 31 SPS differs from the one of 1: a second header.
  ASSERT_EQ(headers.size(), 2u);
  const uint8_t* record = headers[1]->GetPayload();
  const uint32_t size = headers[1]->GetPayloadSize();
  int found = -1;
  for (uint32_t i = 0; i + 6 < size; ++i) {
    if (record[i] == 1 && record[i + 4] == 0xFF && (record[i + 5] & 0xE0) == 0xE0) {
      found = record[i + 5] & 0x1F;
      break;
    }
  }
  EXPECT_EQ(found, 31);
  // And 31 length-prefixed SPS in the frame.
  const uint8_t* f = frames[3]->GetPayload();
  const uint32_t fsize = frames[3]->GetPayloadSize();
  int sps_in_frame = 0;
  for (uint32_t first : {0u, 5u}) {
    int count = 0;
    for (uint32_t at = first; at + 4 <= fsize;) {
      const uint32_t length = (uint32_t{f[at]} << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) | f[at + 3];
      if (at + 4 + length > fsize || length == 0) break;
      if ((f[at + 4] & 0x1F) == 7) ++count;
      at += 4 + length;
    }
    sps_in_frame = std::max(sps_in_frame, count);
  }
  EXPECT_EQ(sps_in_frame, 31);
}

TEST_F(LiveStreamTest, HevcCraIsKeyAndParameterSetsStayOut) {
  const std::string es = Encode(dir_, "a.h265", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-frames:v", "1",
                                                "-c:v", "libx265", "-x265-params", "log-level=none", "-f", "hevc"});
  std::vector<Bytes> nals = SplitNals(es);
  const Bytes *vps = nullptr, *sps = nullptr, *pps = nullptr, *irap = nullptr;
  for (const Bytes& nal : nals) {
    const int type = (nal[0] >> 1) & 0x3F;
    if (type == 32) vps = &nal;
    if (type == 33) sps = &nal;
    if (type == 34) pps = &nal;
    if (type >= 16 && type <= 21) irap = &nal;
  }
  ASSERT_TRUE(vps && sps && pps && irap);
  Bytes cra = *irap;
  cra[0] = static_cast<uint8_t>((cra[0] & 0x81) | (21 << 1));
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x24}});
  Pes(0x100, AnnexB({vps, sps, pps, &cra}), 3600);
  stream.OnPesEnd("cam", 0x100);
  const auto frames = Items({RtmpBufferItemType::HevcKeyFrame, RtmpBufferItemType::HevcInterFrame});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->GetType(), RtmpBufferItemType::HevcKeyFrame);
  EXPECT_EQ(Items({RtmpBufferItemType::HevcSequenceHeader}).size(), 1u);
  // Only the CRA slice, length-prefixed.
  const uint32_t payload = frames[0]->GetPayloadSize();
  EXPECT_GE(payload, cra.size() + 4);
  EXPECT_LT(payload, cra.size() + 4 + vps->size());
}

// Frames handed over whole (as the HLS input does) go through the
// interleaver when the other kind is selected too, and are all written by
// the time the stream goes away.
TEST_F(LiveStreamTest, FrameLevelPathAndIdleChecks) {
  const std::string video = Encode(dir_, "a.h264", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-frames:v", "1",
                                                   "-c:v", "libx264", "-f", "h264"});
  const std::string audio = Encode(dir_, "a.aac", {"-f", "lavfi", "-i", "sine=r=48000", "-t", "0.3", "-c:a", "aac",
                                                  "-f", "adts"});
  std::vector<Bytes> nals = SplitNals(video);
  std::vector<const Bytes*> unit_nals;
  for (const Bytes& nal : nals) {
    const int type = nal[0] & 0x1F;
    if (type == 7 || type == 8 || type == 5) unit_nals.push_back(&nal);
  }
  ASSERT_EQ(unit_nals.size(), 3u);
  const Bytes unit = AnnexB({unit_nals[0], unit_nals[1], unit_nals[2]});
  const Bytes adts(audio.begin(), audio.begin() + ((audio[3] & 3) << 11 | static_cast<uint8_t>(audio[4]) << 3 |
                                                   static_cast<uint8_t>(audio[5]) >> 5));
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x1B}, {0x101, 0x0F}});
  EXPECT_TRUE(stream.CheckAlive()) << "not registered yet";
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(stream.OnVideoFrame("cam", 0x100, unit.data(), static_cast<uint32_t>(unit.size()), i * 3600, i * 3600));
    ASSERT_TRUE(stream.OnAudioFrame("cam", 0x101, adts.data(), static_cast<uint32_t>(adts.size()), i * 1920));
  }
  EXPECT_TRUE(stream.CheckAlive());
  EXPECT_TRUE(stream.CheckAlive());
  EXPECT_FALSE(stream.CheckAlive()) << "the third idle tick";
  EXPECT_TRUE(stream.HasSameSources(settings_));
  Mpeg2tsStreamSettings moved = settings_;
  moved.audio_pid = 0x300;
  EXPECT_FALSE(stream.HasSameSources(moved));
  const std::shared_ptr<LiveStreamInfo> live = stream.GetLiveStream();
  ASSERT_NE(live, nullptr);
  stream_.reset();
  EXPECT_EQ(registry_.FindStream("live/t"), nullptr);
  int64_t position = -1;
  RtmpBufferItemPtr item;
  size_t video_frames = 0, audio_frames = 0;
  uint64_t last_audio = 0;
  while (live->GetRing()->NextChecked(position, item) == kRingItem) {
    if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) ++video_frames;
    if (item->GetType() == RtmpBufferItemType::AudioFrame) {
      EXPECT_GE(item->GetTimestamp(), last_audio);
      last_audio = item->GetTimestamp();
      ++audio_frames;
    }
  }
  EXPECT_EQ(video_frames, 10u);
  EXPECT_EQ(audio_frames, 10u);
}

class AudioTest : public LiveStreamTest {
 protected:
  std::vector<Bytes> Frames(const std::string& data, size_t (*length)(const uint8_t*)) {
    std::vector<Bytes> frames;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at + 7 <= data.size();) {
      const size_t n = length(p + at);
      if (n == 0 || at + n > data.size()) break;
      frames.emplace_back(p + at, p + at + n);
      at += n;
    }
    return frames;
  }
  static Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  std::vector<uint64_t> Times(RtmpBufferItemType type) {
    std::vector<uint64_t> times;
    for (const auto& item : Items({type})) times.push_back(item->GetTimestamp());
    return times;
  }
};

size_t AdtsLength(const uint8_t* p) { return ((p[3] & 3u) << 11) | (p[4] << 3) | (p[5] >> 5); }

TEST_F(AudioTest, AdtsFramesAndASplitFrame) {
  const std::string es = Encode(dir_, "a.aac", {"-f", "lavfi", "-i", "sine=r=48000", "-t", "0.2", "-c:a", "aac",
                                               "-f", "adts"});
  std::vector<Bytes> f = Frames(es, AdtsLength);
  ASSERT_GE(f.size(), 5u);
  MPEG2TSLiveStream& stream = Make();
  Select({{0x101, 0x0F}});
  Pes(0x101, Cat({f[0], f[1]}), 90000);
  // f[2] cut over two PES: pushed once, at the time it had in the first.
  const Bytes& cut = f[2];
  const size_t half = cut.size() / 2;
  Pes(0x101, Cat({Bytes(cut.begin(), cut.begin() + half)}), 93840);
  Pes(0x101, Cat({Bytes(cut.begin() + half, cut.end()), f[3]}), 100000);
  (void)stream;
  EXPECT_EQ((std::vector<uint64_t>{90000, 91920, 93840, 100000}), Times(RtmpBufferItemType::AudioFrame));
  const auto items = Items({RtmpBufferItemType::AudioFrame});
  EXPECT_EQ(items[2]->GetPayloadSize(), cut.size() - 7);
  EXPECT_EQ(Items({RtmpBufferItemType::AacSequenceHeader}).size(), 1u);
}

size_t Ac3Length(const uint8_t* p) {
  static const uint16_t k48[] = {64, 64, 80, 80, 96, 96, 112, 112, 128, 128, 160, 160, 192, 192, 224, 224, 256, 256,
                                 320, 320, 384, 384, 448, 448, 512, 512, 640, 640, 768, 768, 896, 896, 1024, 1024,
                                 1152, 1152, 1280, 1280};
  if (p[0] != 0x0B || p[1] != 0x77 || (p[4] >> 6) != 0 || (p[4] & 0x3F) >= 38) return 0;
  return k48[p[4] & 0x3F] * 2u;
}

TEST_F(AudioTest, Ac3BlockAndTheNextPesWithoutPts) {
  const std::string es = Encode(dir_, "a.ac3", {"-f", "lavfi", "-i", "sine=r=48000", "-t", "0.3", "-c:a", "ac3",
                                               "-f", "ac3"});
  std::vector<Bytes> f = Frames(es, Ac3Length);
  ASSERT_GE(f.size(), 4u);
  Make();
  Select({{0x101, 0x81}});
  Pes(0x101, Cat({f[0], f[1], f[2]}), 90000);
  Pes(0x101, f[3], -1);
  const auto items = Items({RtmpBufferItemType::Ac3Frame});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->GetTimestamp(), 90000u);
  EXPECT_EQ(items[0]->GetPayloadSize(), f[0].size() * 3);
  EXPECT_EQ(items[1]->GetTimestamp(), 90000u + 8640u);
}

TEST_F(AudioTest, OpusControlExtensionIsSkipped) {
  Make();
  const Bytes head_descriptor = {0x7F, 0x02, 0x80, 0x02};
  Select({{0x101, 0xAD}}, {{0x101, std::make_shared<Mpeg2tsDescriptor>(head_descriptor.data(), 4)}});
  const Bytes packet = {0xF8, 0xFF, 0xFE, 0x01, 0x02, 0x03};  // CELT 20 ms, one frame
  // prefix 0x3FF, no trims, control extension, au_size, extension of 3.
  Bytes payload = {0x7F, 0xE4, static_cast<uint8_t>(packet.size()), 0x03, 0xAA, 0xBB, 0xCC};
  payload.insert(payload.end(), packet.begin(), packet.end());
  const Bytes plain = {0x7F, 0xE0, static_cast<uint8_t>(packet.size())};
  payload.insert(payload.end(), plain.begin(), plain.end());
  payload.insert(payload.end(), packet.begin(), packet.end());
  Pes(0x101, payload, 9000);
  const auto frames = Items({RtmpBufferItemType::OpusFrame});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Bytes(frames[0]->GetPayload(), frames[0]->GetPayload() + frames[0]->GetPayloadSize()), packet);
  EXPECT_EQ(frames[0]->GetTimestamp(), 9000u);
  EXPECT_EQ(frames[1]->GetTimestamp(), 9000u + 1800u);
  ASSERT_EQ(Items({RtmpBufferItemType::OpusHeader}).size(), 1u);
}

// A program with video whose audio starts first: the audio waits for the
// first key frame and starts with the payload that frame's time falls in;
// when no video comes, it waits 10 s of its own time and then starts alone
// with the last 3 s it kept.
TEST_F(AudioTest, AudioBeforeTheFirstKeyFrameWaitsForVideo) {
  const std::string aac = Encode(dir_, "a.aac", {"-f", "lavfi", "-i", "sine=r=48000", "-t", "0.1", "-c:a", "aac",
                                                "-f", "adts"});
  const std::vector<Bytes> f = Frames(aac, AdtsLength);
  ASSERT_GE(f.size(), 1u);
  const std::string es = Encode(dir_, "k.h264", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-frames:v", "1",
                                                "-c:v", "libx264", "-f", "h264"});
  std::vector<Bytes> nals = SplitNals(es);
  const Bytes *sps = nullptr, *pps = nullptr, *idr = nullptr;
  for (const Bytes& nal : nals) {
    const int type = nal[0] & 0x1F;
    if (type == 7 && !sps) sps = &nal;
    if (type == 8 && !pps) pps = &nal;
    if (type == 5 && !idr) idr = &nal;
  }
  ASSERT_TRUE(sps && pps && idr);
  auto times_from = [](uint64_t first, uint64_t last) {
    std::vector<uint64_t> times;
    for (uint64_t t = first; t <= last; t += 45000) times.push_back(t);
    return times;
  };

  // One payload every 0.5 s from 1 s; the key frame at 3.01 s.
  MPEG2TSLiveStream& stream = Make();
  Select({{0x100, 0x1B}, {0x101, 0x0F}});
  for (uint64_t t = 90000; t <= 405000; t += 45000) Pes(0x101, f[0], static_cast<int64_t>(t));
  EXPECT_TRUE(Times(RtmpBufferItemType::AudioFrame).empty());
  EXPECT_TRUE(Items({RtmpBufferItemType::AacSequenceHeader}).empty());
  Pes(0x100, AnnexB({sps, pps, idr}), 271000, 271000);
  stream.OnPesEnd("cam", 0x100);
  Pes(0x101, f[0], 450000);
  EXPECT_EQ(Times(RtmpBufferItemType::AudioFrame), times_from(270000, 450000));
  EXPECT_EQ(Times(RtmpBufferItemType::AvcKeyFrame), (std::vector<uint64_t>{271000}));

  // The video never starts.
  Make();
  Select({{0x100, 0x1B}, {0x101, 0x0F}});
  for (uint64_t t = 90000; t <= 990000; t += 45000) Pes(0x101, f[0], static_cast<int64_t>(t));
  EXPECT_TRUE(Times(RtmpBufferItemType::AudioFrame).empty());
  Pes(0x101, f[0], 1035000);
  Pes(0x101, f[0], 1080000);
  EXPECT_EQ(Times(RtmpBufferItemType::AudioFrame), times_from(720000, 1080000));
}

// Hostile payloads on every path: nothing read past the data, no crash.
TEST_F(AudioTest, GarbagePayloadsOnEveryPath) {
  std::mt19937 random(11);
  for (uint8_t type : {0x0F, 0x11, 0x03, 0x81, 0x87, 0xAD}) {
    SCOPED_TRACE(type);
    Configure(type == 0x11 ? "mpegts_latm_probe_enabled = true\n" : "mpegts_latm_probe_enabled = false\n");
    Make();
    Select({{0x100, 0x1B}, {0x101, type}});
    for (int i = 0; i < 200; ++i) {
      Bytes junk(random() % 600);
      for (auto& b : junk) b = static_cast<uint8_t>(random() % 4 == 0 ? 0xFF : random());
      Pes(0x101, junk, i % 3 ? 90000 + i * 1000 : -1);
      Pes(0x100, junk, i % 2 ? -1 : 3600 * i);
    }
  }
}

}  // namespace
