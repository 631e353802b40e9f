// Side data of a live stream, fed through its entries: SCTE-35 sections
// from a source and from operators, Icecast titles and ICY blocks, the
// Icecast output chunks, DVB subtitles, KLV and MPEG-TS passthrough.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/http_live_manager.h"
#include "formats/mpeg2_crc32.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/scte35.h"
#include "live/live_test_media.h"
#include "rtmp/amf0/amf0.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kKeyFrame = {0x00, 0x00, 0x00, 0x05, 0x65, 0x88, 0x84, 0x00, 0x10};
const Bytes kAacFrame = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

// What the stream handed to its Icecast output.
struct IcecastCall {
  std::string how;  // "title", "metadata", "plain"
  uint64_t start = 0;
  uint64_t seconds = 0;
  uint64_t milliseconds = 0;
  Bytes audio;
  int kind = 0;
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  std::vector<IcyMetadataBlock> blocks;
  uint64_t first_position = 0;
};

class RecordingIcecastOutput final : public IIcecastLiveOutput {
 public:
  void UnregisterStream(const std::string&) override {}
  void SetStreamInfo(const std::string&, const std::string&, const IcecastStreamInfo&, const std::string&) override {}
  void SetIcyMetadata(const std::string&, const std::string&, const uint8_t* block, uint32_t length, const void*,
                      bool parse, bool) override {
    icy.assign(reinterpret_cast<const char*>(block), length);
    parsed = parse;
  }
  void AddChunkWithTitle(const std::string&, const std::string&, uint64_t start, uint64_t s, uint64_t ms,
                         const uint8_t* data, uint32_t size, int kind,
                         const std::vector<std::pair<uint64_t, uint64_t>>& frames) override {
    IcecastCall call = Make("title", start, s, ms, data, size, kind);
    call.frames = frames;
    calls.push_back(call);
  }
  void AddChunkWithMetadata(const std::string&, const std::string&, uint64_t start, uint64_t s, uint64_t ms,
                            const uint8_t* data, uint32_t size, int kind, const std::vector<IcyMetadataBlock>& blocks,
                            uint64_t first) override {
    IcecastCall call = Make("metadata", start, s, ms, data, size, kind);
    call.blocks = blocks;
    call.first_position = first;
    calls.push_back(call);
  }
  void AddPlainChunk(const std::string&, const std::string&, uint64_t start, uint64_t s, uint64_t ms,
                     const uint8_t* data, uint32_t size, int kind) override {
    calls.push_back(Make("plain", start, s, ms, data, size, kind));
  }

  void AddOpenChunkAudio(const std::string&, const std::string&, const uint8_t* data, uint32_t size, uint32_t offset,
                         uint64_t first_position, int kind, const std::vector<IcyMetadataBlock>& blocks) override {
    OpenAppend append;
    append.audio.assign(data, data + size);
    append.offset = offset;
    append.first_position = first_position;
    append.kind = kind;
    append.blocks = blocks.size();
    opens.push_back(append);
  }

  std::vector<IcecastCall> calls;
  // Every frame as it went into the chunk being built.
  struct OpenAppend {
    Bytes audio;
    uint32_t offset = 0;
    uint64_t first_position = 0;
    int kind = 0;
    size_t blocks = 0;
  };
  std::vector<OpenAppend> opens;
  std::string icy;
  bool parsed = false;

 private:
  static IcecastCall Make(const char* how, uint64_t start, uint64_t s, uint64_t ms, const uint8_t* data,
                          uint32_t size, int kind) {
    IcecastCall call;
    call.how = how;
    call.start = start;
    call.seconds = s;
    call.milliseconds = ms;
    call.audio.assign(data, data + size);
    call.kind = kind;
    return call;
  }
};

std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t protocols, IIcecastLiveOutput* icecast = nullptr,
                                           bool icecast_metadata = true, uint32_t protocol = kLiveProtocolRtmp,
                                           BaseHTTPLiveManager* mpegts = nullptr) {
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "t";
  params.protocols = protocols;
  params.chunk_duration = 6;
  params.chunk_count = 10;
  params.icecast_metadata = icecast_metadata;
  params.icecast_output = icecast;
  params.protocol = protocol;
  params.mpegts_output = mpegts;
  return AsLiveStreamInfo(MakeLiveStreamInfo(params));
}

// A splice_info_section of one command, CRC included.
Bytes Section(uint8_t command_type, const Bytes& command) {
  Bytes out = {0xFC, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0, 0x00, command_type};
  out[12] = static_cast<uint8_t>(command.size());
  for (uint8_t byte : command) out.push_back(byte);
  out.push_back(0x00);
  out.push_back(0x00);
  const size_t length = out.size() + 4 - 3;
  out[1] = static_cast<uint8_t>(0x30 | (length >> 8));
  out[2] = static_cast<uint8_t>(length);
  const uint32_t crc = Mpeg2Crc32(out.data(), out.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
  return out;
}

Bytes Insert(uint32_t event_id, bool out, uint64_t duration_90khz) {
  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t length = WriteSpliceInfoSection(section, sizeof(section), event_id, out, true, duration_90khz, 0);
  EXPECT_GT(length, 0u);
  return Bytes(section, section + length);
}

Bytes TimedInsert(uint32_t event_id, uint64_t pts) {
  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t length = WriteSpliceInfoSection(section, sizeof(section), event_id, true, false, 0, pts);
  EXPECT_GT(length, 0u);
  return Bytes(section, section + length);
}

Bytes Cancel(uint32_t event_id) {
  return Section(5, {static_cast<uint8_t>(event_id >> 24), static_cast<uint8_t>(event_id >> 16),
                     static_cast<uint8_t>(event_id >> 8), static_cast<uint8_t>(event_id), 0xFF});
}

Bytes TimeSignal(uint64_t pts) {
  return Section(6, {static_cast<uint8_t>(0xFE | ((pts >> 32) & 1)), static_cast<uint8_t>(pts >> 24),
                     static_cast<uint8_t>(pts >> 16), static_cast<uint8_t>(pts >> 8), static_cast<uint8_t>(pts)});
}

std::vector<uint32_t> PendingIds(const LiveStreamInfo& stream) {
  std::vector<uint32_t> ids;
  for (const auto& command : stream.GetPendingSplices()) {
    const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
    ids.push_back(insert == nullptr ? 0 : insert->GetEventId() * 10 + insert->GetCommandType());
  }
  return ids;
}

size_t SplicePackets(const LiveStreamInfo& stream) {
  const SocketBuffer& buffer = stream.GetMpegtsChunkBuffer();
  size_t count = 0;
  for (uint32_t at = 376; at + 188 <= buffer.Size(); at += 188) {
    const uint16_t pid = static_cast<uint16_t>(((buffer.Data()[at + 1] & 0x1F) << 8) | buffer.Data()[at + 2]);
    count += pid == 0x102 ? 1 : 0;
  }
  return count;
}

class SideDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }
  // H.264 with the chunk buffers open (one key frame in).
  std::shared_ptr<LiveStreamInfo> VideoStream(uint32_t protocols, BaseHTTPLiveManager* mpegts = nullptr) {
    auto stream = MakeStream(protocols, nullptr, false, kLiveProtocolRtmp, mpegts);
    if (avcc_.empty()) avcc_ = test::BaselineLevel30Avcc(dir_);
    EXPECT_TRUE(stream->SetVideoAvc(avcc_.data(), static_cast<uint32_t>(avcc_.size()), 1000));
    EXPECT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 0, 0, 1));
    return stream;
  }

  test::MainLog log_{kLogDebug};
  test::TempDir dir_;
  Bytes avcc_;
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

constexpr uint32_t kAllTs = LiveProtocolFlags::kHls | LiveProtocolFlags::kMpeg2ts | LiveProtocolFlags::kDash;

TEST_F(SideDataTest, SourceSections) {
  Configure("dash_ad_marker_format = xml\n");
  struct Case {
    const char* name;
    std::vector<Bytes> sections;
    std::vector<bool> results;
    std::vector<uint32_t> pending;  // event id x 10 + kind
    size_t dash_events;
    size_t ring_items;
    size_t ts_packets;
  };
  Bytes padded = TimeSignal(90000);
  padded.resize(184, 0xFF);
  padded[1] = static_cast<uint8_t>(0x30 | ((184 - 3) >> 8));
  padded[2] = static_cast<uint8_t>(184 - 3);
  Bytes over_long = Insert(5, true, 0);
  over_long[2] = static_cast<uint8_t>(over_long[2] + 10);
  Bytes trailing = Insert(6, true, 0);
  trailing.insert(trailing.end(), 10, 0xAB);
  const Case cases[] = {
      {"repeat", {Insert(3, true, 0), Insert(3, true, 90000)}, {true, true}, {30}, 1, 2, 2},
      {"out and in", {Insert(3, true, 0), Insert(3, false, 0)}, {true, true}, {30, 31}, 2, 2, 2},
      {"cancel", {Insert(3, true, 0), Insert(3, false, 0), Cancel(3)}, {true, true, true}, {}, 0, 3, 3},
      {"time_signal", {TimeSignal(90000)}, {true}, {}, 0, 1, 1},
      {"184 bytes", {padded}, {false}, {}, 0, 1, 0},
      {"over-long section_length", {over_long}, {false}, {}, 0, 0, 0},
      {"bytes after the section", {trailing}, {true}, {60}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    auto stream = VideoStream(kAllTs);
    for (size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(stream->ProcessScte35Section(c.sections[i].data(), static_cast<uint32_t>(c.sections[i].size())),
                c.results[i])
          << c.name << " " << i;
    }
    EXPECT_EQ(PendingIds(*stream), c.pending) << c.name;
    EXPECT_EQ(stream->GetDashPendingEvents().size(), c.dash_events) << c.name;
    const auto items = test::RingItems(stream->GetRing());
    size_t splices = 0;
    for (const auto& item : items) {
      if (item->GetType() != RtmpBufferItemType::SpliceInfo) continue;
      ++splices;
      // Only the section's own bytes.
      if (std::string(c.name) == "bytes after the section") {
        EXPECT_EQ(item->GetSize(), trailing.size() - 10);
      }
    }
    EXPECT_EQ(splices, c.ring_items) << c.name;
    EXPECT_EQ(SplicePackets(*stream), c.ts_packets) << c.name;
    EXPECT_EQ(stream->IsScte35Present(), c.ts_packets > 0) << c.name;
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("[SCTE35] max splice info size exceeded for [live/t], frame_size=184"), std::string::npos);
  EXPECT_NE(text.find("[SCTE35] failed to read splice info section for [live/t]"), std::string::npos);
  EXPECT_NE(text.find("[SCTE35] unsupported splice command type=6 for [live/t]"), std::string::npos);
  EXPECT_NE(text.find("[SCTE35] splice_insert: event_id=3 oon=1 immediate=1 pts_adjustment=0 pts=0 duration=0 "
                      "data=0xfc001b"),
            std::string::npos)
      << text;
}

TEST_F(SideDataTest, TimedCuesFromASourceStayBounded) {
  Configure("dash_ad_marker_format = bin\n");
  auto stream = VideoStream(kAllTs);
  for (uint32_t id = 1; id <= 70; ++id) {
    const Bytes section = TimedInsert(id, 90000ull * 3600 * 10 + id);
    ASSERT_TRUE(stream->ProcessScte35Section(section.data(), static_cast<uint32_t>(section.size())));
  }
  const std::vector<uint32_t> ids = PendingIds(*stream);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 70u);  // event 7, the oldest six gone
  EXPECT_EQ(ids.back(), 700u);
  EXPECT_EQ(stream->GetDashPendingEvents().size(), 64u);
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "[SCTE35] too many pending splice commands for [live/t]"), 6u);
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "[SCTE35] too many pending DASH splice events for [live/t]"), 6u);
}

TEST_F(SideDataTest, OperatorRequestsAndGeneratedSections) {
  // Cues ride on the next time-slot cut, so they stay listed here.
  Configure("split_chunk_on_ad_marker = none\n");
  auto stream = VideoStream(LiveProtocolFlags::kHls | LiveProtocolFlags::kMpeg2ts);
  SpliceRequest first;
  first.duration.Set(10, 0);
  SpliceRequest second;
  second.duration.Set(30, 0);
  stream->QueueSpliceCommand(first);
  stream->QueueSpliceCommand(second);
  // Nothing before the next frame.
  EXPECT_TRUE(stream->GetPendingSplices().empty());
  ASSERT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 40, 0, 1));
  ASSERT_EQ(stream->GetPendingSplices().size(), 1u);
  const auto* insert = dynamic_cast<const SpliceInsertCommand*>(stream->GetPendingSplices()[0].get());
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->GetEventId(), 2u);
  EXPECT_EQ(insert->GetBreakDuration().TotalMs(), 30000u);
  EXPECT_EQ(insert->GetSectionSize(), 35u);
  EXPECT_EQ(SplicePackets(*stream), 1u);

  // A cue-in repeats the event id; a generated cue-out takes the next one.
  SpliceRequest in;
  in.out = false;
  stream->QueueSpliceCommand(in);
  ASSERT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 80, 0, 1));
  EXPECT_EQ(PendingIds(*stream), (std::vector<uint32_t>{20, 21}));
  ASSERT_TRUE(stream->InsertSpliceCommand(0, 15 * 90000));
  ASSERT_TRUE(stream->InsertSpliceCommand(1, 0));
  EXPECT_EQ(PendingIds(*stream), (std::vector<uint32_t>{20, 21, 30, 31}));
  EXPECT_EQ(stream->GetSpliceCounter(), 3u);
}

TEST_F(SideDataTest, SubtitleDescriptorChangesAtTheNextChunk) {
  auto stream = VideoStream(LiveProtocolFlags::kHls | LiveProtocolFlags::kMpeg2ts);
  const uint8_t first_bytes[] = {0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01};
  const uint8_t second_bytes[] = {0x59, 0x08, 'f', 'r', 'a', 0x10, 0x00, 0x01, 0x00, 0x01};
  auto first = std::make_shared<Mpeg2tsDescriptor>(first_bytes, sizeof(first_bytes));
  auto second = std::make_shared<Mpeg2tsDescriptor>(second_bytes, sizeof(second_bytes));
  const uint8_t wrong_bytes[] = {0x59, 0x09, 'e', 'n', 'g'};
  auto wrong = std::make_shared<Mpeg2tsDescriptor>(wrong_bytes, sizeof(wrong_bytes));
  const Bytes payload(40, 0x0F);
  EXPECT_FALSE(stream->OnDvbSubtitle(wrong, payload.data(), 40, 900, 900));
  EXPECT_FALSE(stream->OnDvbSubtitle(nullptr, payload.data(), 40, 900, 900));
  EXPECT_TRUE(stream->OnDvbSubtitle(first, payload.data(), 40, 900, 900));
  EXPECT_FALSE(stream->OnDvbSubtitle(second, payload.data(), 40, 1800, 1800));
  // The chunk cut at 6 s takes the new descriptor over.
  ASSERT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 6000, 0, 1));
  EXPECT_TRUE(stream->OnDvbSubtitle(second, payload.data(), 40, 6000 * 90, 6000 * 90));
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::Subtitle), 3u);
  const auto pes = test::PesOf(test::ChunkPes(stream->GetHlsChunkBuffer()), 0x103);
  EXPECT_EQ(pes.size(), 1u);
}

TEST_F(SideDataTest, KlvStreamsForwardedUpToTheLimit) {
  struct Case {
    const char* setting;
    std::vector<uint8_t> forwarded;
  };
  const Case cases[] = {{"0", {}}, {"2", {7, 3}}};
  for (const Case& c : cases) {
    Configure(std::string("max_forwarded_klv_streams = ") + c.setting + "\n");
    auto stream = VideoStream(LiveProtocolFlags::kMpeg2ts);
    const Bytes payload(300, 0x06);
    for (uint8_t id : {7, 3, 9, 7}) {
      EXPECT_TRUE(stream->OnKlv(id, payload.data(), static_cast<uint32_t>(payload.size()), 1800, 900)) << c.setting;
    }
    EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::Klv), 4u) << c.setting;
    EXPECT_EQ(stream->GetForwardedKlvStreams(), c.forwarded) << c.setting;
    const auto ts = test::ChunkPes(stream->GetMpegtsChunkBuffer());
    EXPECT_EQ(test::PesOf(ts, 0x104 + 7).size(), c.forwarded.empty() ? 0u : 2u) << c.setting;
    EXPECT_EQ(test::PesOf(ts, 0x104 + 3).size(), c.forwarded.empty() ? 0u : 1u) << c.setting;
    EXPECT_EQ(test::PesOf(ts, 0x104 + 9).size(), 0u) << c.setting;
  }
}

// ---- Icecast ----

class IcecastTest : public ::testing::Test {
 protected:
  std::shared_ptr<LiveStreamInfo> AudioStream(uint32_t timescale = 1000, bool metadata = true,
                                              uint32_t protocol = kLiveProtocolRtmp) {
    auto stream = MakeStream(LiveProtocolFlags::kIcecast, &output_, metadata, protocol);
    EXPECT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, timescale));
    return stream;
  }
  static void Push(LiveStreamInfo& stream, uint64_t t) {
    ASSERT_TRUE(stream.PushAudio(kAacFrame.data(), static_cast<uint32_t>(kAacFrame.size()), t)) << t;
  }
  static Bytes Title(const std::string& title, const std::string& url) {
    uint8_t area[512];
    uint8_t* cursor = area;
    EXPECT_TRUE(rtmp_write_stream_title(cursor, area + sizeof(area), title, url));
    return Bytes(area, cursor);
  }
  static void SetTitle(LiveStreamInfo& stream, const std::string& title, const std::string& url = "") {
    const Bytes body = Title(title, url);
    stream.SetIcecastMetadata(body.data(), static_cast<uint32_t>(body.size()));
  }

  test::MainLog log_{kLogDebug};
  RecordingIcecastOutput output_;
};

TEST_F(IcecastTest, ChunksOnTimeSlots) {
  Configure("icecast_chunk_duration_sec = 6\n");
  struct Case {
    const char* name;
    std::vector<uint64_t> times;
    uint32_t timescale;
    // (start, seconds, milliseconds) of each hand-over
    std::vector<std::array<uint64_t, 3>> chunks;
  };
  const Case cases[] = {
      {"first frame at 50 s", {50000, 52000, 53999, 54000, 59999, 60000}, 1000, {{50000, 4, 0}, {54000, 6, 0}}},
      {"inside the first slot", {1000, 5000, 6000}, 1000, {{0, 6, 0}}},
      {"a step back", {1000, 7000, 8000, 2000}, 1000, {{0, 7, 0}, {7000, 1, 0}}},
      {"48 kHz", {0, 48000 * 3, 48000 * 6 + 480}, 48000, {{0, 6, 10}}},
      {"timescale 0 counts in ms", {0, 3000, 6500}, 0, {{0, 6, 500}}},
  };
  for (const Case& c : cases) {
    output_.calls.clear();
    auto stream = AudioStream(c.timescale, false);
    for (uint64_t t : c.times) Push(*stream, t);
    ASSERT_EQ(output_.calls.size(), c.chunks.size()) << c.name;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(output_.calls[i].how, "plain") << c.name;
      EXPECT_EQ(output_.calls[i].kind, 4) << c.name;
      EXPECT_EQ(output_.calls[i].start, c.chunks[i][0]) << c.name << " " << i;
      EXPECT_EQ(output_.calls[i].seconds, c.chunks[i][1]) << c.name << " " << i;
      EXPECT_EQ(output_.calls[i].milliseconds, c.chunks[i][2]) << c.name << " " << i;
    }
  }
  // Each chunk is ADTS: 7 + 6 bytes a frame.
  ASSERT_FALSE(output_.calls.empty());
  EXPECT_EQ(output_.calls[0].audio.size() % 13, 0u);
  EXPECT_EQ(output_.calls[0].audio[0], 0xFF);
}

TEST_F(IcecastTest, TitlesBecomeBlocksRepeatedInEveryChunk) {
  Configure("icecast_chunk_duration_sec = 2\n");
  auto stream = AudioStream();
  SetTitle(*stream, "first");
  SetTitle(*stream, "Artist - Song");
  ASSERT_EQ(stream->GetIcyMetadataBlocks().size(), 1u);
  for (uint64_t t = 0; t < 2000; t += 500) Push(*stream, t);
  SetTitle(*stream, "a", "b");
  for (uint64_t t = 2000; t <= 6000; t += 500) Push(*stream, t);
  ASSERT_EQ(output_.calls.size(), 3u);
  const std::string song("StreamTitle='Artist - Song';StreamUrl='';\0\0\0\0\0\0\0", 48);
  const std::string ab("StreamTitle='a';StreamUrl='b';\0\0", 32);
  uint64_t position = 0;
  for (size_t i = 0; i < output_.calls.size(); ++i) {
    const IcecastCall& call = output_.calls[i];
    EXPECT_EQ(call.how, "metadata");
    EXPECT_EQ(call.first_position, position) << i;
    ASSERT_FALSE(call.blocks.empty()) << i;
    EXPECT_EQ(call.blocks[0].position, position) << i;
    position += call.audio.size();
  }
  // The second title came after the first chunk's last frame: it applies
  // from the second chunk's first byte, and is the one repeated there.
  ASSERT_EQ(output_.calls[0].blocks.size(), 2u);
  EXPECT_EQ(output_.calls[0].blocks[0].text, song);
  EXPECT_EQ(output_.calls[0].blocks[1].position, 52u);
  ASSERT_EQ(output_.calls[1].blocks.size(), 1u);
  EXPECT_EQ(output_.calls[1].blocks[0].text, ab);
  EXPECT_EQ(output_.calls[2].blocks[0].text, ab);
  EXPECT_EQ(stream->GetIcecastPosition(), position + stream->GetIcecastBuffer().Size());

  // Each frame also went to the chunk being built, at its place in it: the
  // finished chunks are those frames back to back.
  std::vector<Bytes> built;
  for (const auto& append : output_.opens) {
    if (append.offset == 0) built.emplace_back();
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(append.offset, built.back().size());
    EXPECT_EQ(append.kind, 4);
    EXPECT_GE(append.blocks, 1u);
    built.back().insert(built.back().end(), append.audio.begin(), append.audio.end());
  }
  ASSERT_EQ(built.size(), output_.calls.size() + 1);
  for (size_t i = 0; i < output_.calls.size(); ++i) EXPECT_EQ(built[i], output_.calls[i].audio) << i;
  EXPECT_EQ(output_.opens.back().first_position, position);
}

TEST_F(IcecastTest, TitleInsideAChunkAndRawIcyBlocks) {
  Configure("icecast_chunk_duration_sec = 2\n");
  auto stream = AudioStream(1000, true, kLiveProtocolEncoder);
  SetTitle(*stream, "one");
  Push(*stream, 0);
  Push(*stream, 500);
  const std::string raw("StreamTitle='raw';\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32);
  stream->SetIcyMetadata(reinterpret_cast<const uint8_t*>(raw.data()), 32);
  const std::string odd(20, 'x');
  stream->SetIcyMetadata(reinterpret_cast<const uint8_t*>(odd.data()), 20);
  const std::string big(4096, 'y');
  stream->SetIcyMetadata(reinterpret_cast<const uint8_t*>(big.data()), 4096);
  EXPECT_EQ(output_.icy, raw);
  EXPECT_TRUE(output_.parsed);
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::IcyMetadata), 1u);
  Push(*stream, 1000);
  Push(*stream, 2000);
  ASSERT_EQ(output_.calls.size(), 1u);
  ASSERT_EQ(output_.calls[0].blocks.size(), 2u);
  EXPECT_EQ(output_.calls[0].blocks[0].position, 0u);
  EXPECT_EQ(output_.calls[0].blocks[1].position, 26u);
  EXPECT_EQ(output_.calls[0].blocks[1].text, raw);
  // Only the newest stays, at the next chunk's first byte.
  ASSERT_EQ(stream->GetIcyMetadataBlocks().size(), 1u);
  EXPECT_EQ(stream->GetIcyMetadataBlocks()[0].position, 39u);
}

TEST_F(IcecastTest, FixedTitleModeListsEachChunksOwnFrames) {
  Configure("icecast_chunk_duration_sec = 2\n");
  auto stream = MakeStream(LiveProtocolFlags::kIcecast, &output_, true);
  stream->SetFixedStreamTitle("Station");
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  // Announced: neither may change any more.
  stream->SetFixedStreamTitle("Other");
  stream->SetIcecastMetadataEnabled(false);
  SetTitle(*stream, "ignored");
  EXPECT_TRUE(stream->GetIcyMetadataBlocks().empty());
  for (uint64_t t : {0, 1000, 2000, 3000, 3500, 4000}) Push(*stream, t);
  ASSERT_EQ(output_.calls.size(), 2u);
  using Frames = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(output_.calls[0].how, "title");
  EXPECT_EQ(output_.calls[0].frames, (Frames{{0, 0}, {13, 90000}}));
  EXPECT_EQ(output_.calls[1].frames, (Frames{{26, 180000}, {39, 270000}, {52, 315000}}));
}

TEST_F(IcecastTest, OperatorTitleThroughTheHandOff) {
  Configure("icecast_chunk_duration_sec = 2\n");
  auto stream = AudioStream();
  stream->FillIcecastMetadata("Live", "http://x");
  EXPECT_TRUE(stream->GetIcyMetadataBlocks().empty());
  Push(*stream, 0);
  ASSERT_EQ(stream->GetIcyMetadataBlocks().size(), 1u);
  EXPECT_EQ(stream->GetIcyMetadataBlocks()[0].text.rfind("StreamTitle='Live';StreamUrl='http://x';", 0), 0u);
  // Taken once.
  EXPECT_TRUE(stream->TakeIcecastMetadata().empty());
  stream->FillIcecastMetadata("Other", "");
  EXPECT_FALSE(stream->TakeIcecastMetadata().empty());
  EXPECT_TRUE(stream->TakeIcecastMetadata().empty());
  // A title too long for the AMF area is refused whole.
  stream->FillIcecastMetadata(std::string(70000, 'z'), "");
  EXPECT_TRUE(stream->TakeIcecastMetadata().empty());
  EXPECT_NE(log_.Text().find("failed to fill icecast metadata for [live/t]"), std::string::npos);
}

// ---- MPEG-TS passthrough ----

TEST_F(SideDataTest, PassthroughChunksAndTheirBandwidth) {
  auto stream = MakeStream(LiveProtocolFlags::kMpeg2ts);
  Bytes packet(188, 0xFF);
  packet[0] = 0x47;
  const auto start = std::chrono::steady_clock::now();
  // Chunks of 6 s (the stream's chunk duration): 10638 packets in the
  // first one, handed out by the first packet after the window.
  for (int i = 0; i < 10638; ++i) ASSERT_TRUE(stream->PushMpegtsPacket(start + std::chrono::microseconds(i), packet.data()));
  EXPECT_EQ(stream->GetPassthroughSequence(), 0u);
  ASSERT_TRUE(stream->PushMpegtsPacket(start + 6s, packet.data()));
  EXPECT_EQ(stream->GetPassthroughSequence(), 1u);
  EXPECT_EQ(stream->GetBandwidthText(), "2666592");  // 1999944 bytes x 8000 / 6000 ms
  EXPECT_EQ(stream->GetMpegtsChunkBuffer().Size(), 188u);

  struct Case {
    uint64_t bytes;
    uint64_t ms;
    const char* text;
  };
  const Case cases[] = {{2000000, 6000, "2666666"}, {4000000000ull, 1000, "32000000000"}, {188, 1, "1504000"},
                        {188, 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(PassthroughBitrateText(c.bytes, c.ms), c.text) << c.bytes;
}

}  // namespace
