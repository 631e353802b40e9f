// Operator cues and side data of a stream made by Debian's ffmpeg, through
// the registry and into the outputs as players and ffprobe see them: HLS
// cue tags, DASH events and the SCTE-35, subtitle and KLV streams of the
// continuous MPEG-TS output.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_dash_manifest.h"
#include "core/live/live_stream_manager.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

// A DVB subtitling descriptor (English, one page).
std::shared_ptr<Mpeg2tsDescriptor> SubtitleDescriptor() {
  const uint8_t bytes[] = {0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01};
  return std::make_shared<Mpeg2tsDescriptor>(bytes, sizeof(bytes));
}
// A DVB subtitle segment: a page composition of an empty page, then the
// end of display set.
const Bytes kSubtitle = {0x20, 0x00, 0x0F, 0x10, 0x00, 0x01, 0x00, 0x02, 0x05,
                         0x00, 0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
// One KLV triplet: a 16-byte universal key, BER length 4, the value.
const Bytes kKlv = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03,
                    0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};

// The continuous MPEG-TS output's chunks, as handed over.
struct Chunks {
  std::mutex mutex;
  std::vector<Bytes> list;
};

class KeepingRing final : public ILiveChunkRing {
 public:
  explicit KeepingRing(Chunks* chunks) : chunks_(chunks) {}
  void AddChunk(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t, const uint8_t* data,
                uint32_t size, int) override {
    std::lock_guard<std::mutex> guard(chunks_->mutex);
    chunks_->list.emplace_back(data, data + size);
  }
  void GetOldestChunkName(std::string&, uint64_t&) const override {}
  void GetNewestChunkName(std::string&, uint64_t&) const override {}
  void FindNextChunk(uint64_t after, std::string&, uint64_t& sequence) const override { sequence = after; }

 private:
  Chunks* chunks_;
};

class SideDataPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(256 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
    SetLiveChunkRingFactory([this](uint64_t, bool, uint8_t) { return std::make_unique<KeepingRing>(&chunks_); });
    media_ = test::MakeFlv(dir_,
                           "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -t 14 -c:v libx264 -g 25 "
                           "-pix_fmt yuv420p -c:a aac -ac 2");
  }
  void TearDown() override {
    SetLiveChunkRingFactory(nullptr);
    DataCache::SetInstance(nullptr);
  }

  std::shared_ptr<LiveStreamInfo> Register(uint32_t protocols) {
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    registry.SetMpegtsLiveManager(&mpegts_);
    LiveStreamSettings global;
    global.protocols = protocols;
    global.chunk_duration = 2;
    global.chunk_count = 20;
    registry.SetRtmpSettings("h1", RtmpInterfaceList{}, global, {}, AbrSettings());
    LiveStreamInfoPtr info =
        registry.registerStream("live", "t", kLiveProtocolRtmp, false, false, "", "127.0.0.1", "");
    return AsLiveStreamInfo(info);
  }
  // The FLV's tags from the first at or after from_ms to before to_ms.
  std::vector<test::FlvTag> Tags(uint32_t from_ms, uint32_t to_ms) const {
    std::vector<test::FlvTag> tags;
    for (const test::FlvTag& tag : media_.tags) {
      const bool header = tag.body.size() > 1 && tag.body[1] == 0 && (tag.type == test::kFlvTagVideo ||
                                                                      tag.type == test::kFlvTagAudio);
      if ((tag.timestamp >= from_ms && tag.timestamp < to_ms) || (from_ms == 0 && header)) tags.push_back(tag);
    }
    return tags;
  }
  static std::string Chunklist(LiveStreamInfo& stream) {
    std::ostringstream out;
    uint64_t from = 0;
    stream.Lock();
    stream.WriteHlsChunklist(out, from, false);
    stream.Unlock();
    return out.str();
  }
  std::string ProbeStreams(const Bytes& chunk) {
    const std::string path = dir_.File("chunk.ts");
    test::WriteFile(path, std::string(chunk.begin(), chunk.end()));
    const test::RunResult probe =
        test::Shell("ffprobe -v error -show_entries stream=id,codec_name -of compact=p=0:nk=0 " + test::Quote(path));
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    return probe.output;
  }
  Bytes NewestChunk() {
    std::lock_guard<std::mutex> guard(chunks_.mutex);
    return chunks_.list.empty() ? Bytes() : chunks_.list.back();
  }
  size_t ChunkCount() {
    std::lock_guard<std::mutex> guard(chunks_.mutex);
    return chunks_.list.size();
  }

  test::MainLog log_{kLogError};
  test::TempDir dir_;
  test::FlvMedia media_;
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
  BaseHTTPLiveManager mpegts_{kHttpLiveKindMpegts};
  Chunks chunks_;
};

constexpr uint32_t kOutputs = LiveProtocolFlags::kHls | LiveProtocolFlags::kDash | LiveProtocolFlags::kMpeg2ts;

TEST_F(SideDataPeersTest, OperatorCuesInEveryOutput) {
  Configure("scte35_processing_enabled = true\nhls_ad_marker_format = cue\ndash_ad_marker_format = xml\n");
  auto stream = Register(kOutputs);
  ASSERT_TRUE(stream);
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  test::FeedFlv(*stream, Tags(0, 4000));
  ASSERT_GT(ChunkCount(), 0u);
  EXPECT_EQ(ProbeStreams(NewestChunk()).find("scte_35"), std::string::npos);
  EXPECT_EQ(Chunklist(*stream).find("CUE"), std::string::npos);

  SpliceRequest out;
  out.duration.Set(30, 0);
  ASSERT_EQ(registry.AddSpliceCommand("live/t", out), 1);
  test::FeedFlv(*stream, Tags(4000, 8000));
  const std::string with_out = Chunklist(*stream);
  EXPECT_NE(with_out.find("#EXT-X-CUE-OUT:DURATION=30\n"), std::string::npos) << with_out;
  EXPECT_EQ(with_out.find("#EXT-X-CUE-IN"), std::string::npos) << with_out;
  std::string mpd;
  ASSERT_EQ(WriteLiveDashManifest(*stream, std::unique_lock<ILiveStreamInfo>(*stream), "", "", mpd), 0);
  EXPECT_TRUE(std::regex_search(mpd, std::regex("<Event presentationTime=\"[0-9]+\" duration=\"2700000\" id=\"[0-9]+\">"
                                                "<scte35:SpliceInfoSection protocolVersion=\"0\"><scte35:SpliceInsert "
                                                "spliceEventId=\"2\" outOfNetworkIndicator=\"true\"")))
      << mpd;
  EXPECT_NE(mpd.find("urn:scte:scte35:2013:xml"), std::string::npos);
  const std::string probed = ProbeStreams(NewestChunk());
  EXPECT_NE(probed.find("codec_name=scte_35|id=0x102"), std::string::npos) << probed;

  SpliceRequest in;
  in.out = false;
  ASSERT_EQ(registry.AddSpliceCommand("live/t", in), 1);
  test::FeedFlv(*stream, Tags(8000, 14000));
  const std::string with_in = Chunklist(*stream);
  EXPECT_NE(with_in.find("#EXT-X-CUE-IN"), std::string::npos) << with_in;
  // The cue-in's Event: an id of its own in the EventStream, and no
  // duration, as its section has none.
  mpd.clear();
  ASSERT_EQ(WriteLiveDashManifest(*stream, std::unique_lock<ILiveStreamInfo>(*stream), "", "", mpd), 0);
  const std::regex event("<Event presentationTime=\"[0-9]+\"( duration=\"[0-9]+\")? id=\"([0-9]+)\">"
                         "<scte35:SpliceInfoSection protocolVersion=\"0\"><scte35:SpliceInsert spliceEventId=\"2\""
                         "( outOfNetworkIndicator=\"true\")?");
  std::set<std::string> ids;
  int cue_ins = 0;
  for (auto it = std::sregex_iterator(mpd.begin(), mpd.end(), event); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(ids.insert((*it)[2]).second) << "id " << (*it)[2] << " twice: " << mpd;
    if ((*it)[3].matched) continue;
    ++cue_ins;
    EXPECT_FALSE((*it)[1].matched) << mpd;
  }
  EXPECT_EQ(cue_ins, 1) << mpd;
  registry.unregisterStream(stream);
}

TEST_F(SideDataPeersTest, DateRangesByDefault) {
  // A date range starts at its chunk's program date.
  Configure("scte35_processing_enabled = true\nhls_add_program_date_time = true\n");
  auto stream = Register(LiveProtocolFlags::kHls);
  ASSERT_TRUE(stream);
  test::FeedFlv(*stream, Tags(0, 3000));
  SpliceRequest out;
  out.duration.Set(30, 0);
  ASSERT_EQ(LiveStreamManager::GetInstance().AddSpliceCommand("live/t", out), 1);
  test::FeedFlv(*stream, Tags(3000, 7000));
  const std::string list = Chunklist(*stream);
  // A 35-byte section: 70 hex digits.
  EXPECT_TRUE(std::regex_search(list, std::regex("#EXT-X-DATERANGE:ID=\"2\",START-DATE=\"[^\"]+\","
                                                 "PLANNED-DURATION=30,SCTE35-OUT=0xfc[0-9a-f]{68}\n")))
      << list;
  LiveStreamManager::GetInstance().unregisterStream(stream);
}

TEST_F(SideDataPeersTest, SubtitlesAndKlvInTheMpegtsOutput) {
  Configure("max_forwarded_klv_streams = 1\n");
  auto stream = Register(LiveProtocolFlags::kMpeg2ts);
  ASSERT_TRUE(stream);
  auto descriptor = SubtitleDescriptor();
  const Bytes& subtitle = kSubtitle;
  const Bytes& klv = kKlv;
  test::FeedFlv(*stream, Tags(0, 2500));
  for (uint64_t t = 2500; t < 6000; t += 500) {
    test::FeedFlv(*stream, Tags(static_cast<uint32_t>(t), static_cast<uint32_t>(t + 500)));
    EXPECT_TRUE(stream->OnDvbSubtitle(descriptor, subtitle.data(), static_cast<uint32_t>(subtitle.size()), t * 90,
                                      t * 90));
    EXPECT_TRUE(stream->OnKlv(3, klv.data(), static_cast<uint32_t>(klv.size()), t * 90, t * 90));
    EXPECT_TRUE(stream->OnKlv(4, klv.data(), static_cast<uint32_t>(klv.size()), t * 90, t * 90));
  }
  test::FeedFlv(*stream, Tags(6000, 8000));
  // The chunk from 4 to 6 s.
  Bytes chunk;
  {
    std::lock_guard<std::mutex> guard(chunks_.mutex);
    ASSERT_GE(chunks_.list.size(), 3u);
    chunk = chunks_.list[2];
  }
  const std::string probed = ProbeStreams(chunk);
  EXPECT_NE(probed.find("codec_name=dvb_subtitle|id=0x103"), std::string::npos) << probed;
  EXPECT_NE(probed.find("codec_name=klv|id=0x107"), std::string::npos) << probed;
  EXPECT_EQ(probed.find("id=0x108"), std::string::npos) << probed;
  LiveStreamManager::GetInstance().unregisterStream(stream);
}

// The MPEG-TS output's chunk is the HLS chunk of the same cut, byte for
// byte, until the output gets something of its own (a cue's packets and
// tables, a KLV stream); subtitles go to both. Whatever the chunks, the
// output's chunks in a row are one stream: continuity counters without a
// break on every PID, and ffmpeg decodes it without an error.
TEST_F(SideDataPeersTest, MpegtsChunksAreTheHlsChunksUntilTheOutputHasItsOwn) {
  enum class Extra { kNone, kCue, kKlv, kSubtitles };
  struct Case {
    const char* name;
    Extra extra;
    // Output chunks equal to the HLS chunk of the same index: all, or the
    // ones before the chunk the side data came in (at 4 s: the third).
    bool all_equal;
  };
  const Case cases[] = {
      {"plain", Extra::kNone, true},
      {"operator cue", Extra::kCue, false},
      {"klv", Extra::kKlv, false},
      {"subtitles", Extra::kSubtitles, true},
  };
  auto descriptor = SubtitleDescriptor();
  const Bytes& subtitle = kSubtitle;
  const Bytes& klv = kKlv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(chunks_.mutex);
      chunks_.list.clear();
    }
    Configure("scte35_processing_enabled = true\nmax_forwarded_klv_streams = 1\n");
    auto stream = Register(kOutputs);
    ASSERT_TRUE(stream);
    test::FeedFlv(*stream, Tags(0, 4200));
    if (c.extra == Extra::kCue) {
      SpliceRequest out;
      out.duration.Set(30, 0);
      ASSERT_EQ(LiveStreamManager::GetInstance().AddSpliceCommand("live/t", out), 1);
    }
    for (uint64_t t = 4200; t < 10200; t += 500) {
      test::FeedFlv(*stream, Tags(static_cast<uint32_t>(t), static_cast<uint32_t>(t + 500)));
      if (c.extra == Extra::kKlv) {
        EXPECT_TRUE(stream->OnKlv(3, klv.data(), static_cast<uint32_t>(klv.size()), t * 90, t * 90));
      }
      if (c.extra == Extra::kSubtitles) {
        EXPECT_TRUE(stream->OnDvbSubtitle(descriptor, subtitle.data(), static_cast<uint32_t>(subtitle.size()),
                                          t * 90, t * 90));
      }
    }
    // The HLS chunks, in list order, from the cache.
    std::vector<Bytes> hls;
    const std::string list = Chunklist(*stream);
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      CacheItemRef item(cache_->Find("/live/t/" + line));
      ASSERT_TRUE(item) << line;
      hls.emplace_back(item->Data(), item->Data() + item->GetSize());
    }
    std::vector<Bytes> mpegts;
    {
      std::lock_guard<std::mutex> guard(chunks_.mutex);
      mpegts = chunks_.list;
    }
    ASSERT_GE(hls.size(), 4u) << list;
    ASSERT_EQ(mpegts.size(), hls.size());
    for (size_t i = 0; i < hls.size(); ++i) {
      const bool equal = mpegts[i] == hls[i];
      EXPECT_EQ(equal, c.all_equal || i < 2) << "chunk " << i;
    }
    Bytes joined;
    for (const Bytes& chunk : mpegts) joined.insert(joined.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(joined.size() % 188, 0u);
    std::map<uint16_t, int> last;
    int breaks = 0;
    for (size_t at = 0; at < joined.size(); at += 188) {
      const uint8_t* packet = joined.data() + at;
      ASSERT_EQ(packet[0], 0x47) << at;
      const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
      if (pid == 0x1FFF || (packet[3] & 0x10) == 0) continue;
      const int cc = packet[3] & 0x0F;
      auto found = last.find(pid);
      if (found != last.end() && ((found->second + 1) & 0x0F) != cc) ++breaks;
      last[pid] = cc;
    }
    EXPECT_EQ(breaks, 0);
    const std::string path = dir_.File("joined.ts");
    test::WriteFile(path, std::string(joined.begin(), joined.end()));
    const test::RunResult decoded = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(path) + " -f null - 2>&1");
    EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
    EXPECT_EQ(decoded.output, "");
    const std::string probed = ProbeStreams(mpegts.back());
    EXPECT_EQ(probed.find("codec_name=scte_35") != std::string::npos, c.extra == Extra::kCue) << probed;
    EXPECT_EQ(probed.find("codec_name=klv") != std::string::npos, c.extra == Extra::kKlv) << probed;
    EXPECT_EQ(ProbeStreams(hls.back()).find("scte_35"), std::string::npos);
    LiveStreamManager::GetInstance().unregisterStream(stream);
  }
}

}  // namespace
