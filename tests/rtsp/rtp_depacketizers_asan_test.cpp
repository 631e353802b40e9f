// The depacketisers of the RTP receive session: NAL aggregation and
// fragmentation, reorder-window decode times, AAC-hbr headers and
// fragments, LATM, AC-3/E-AC-3 headers, VP8 and VP9 descriptors.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/base64.h"
#include "live/live_stream_info.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtp_test_sink.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using test::Bytes;
using test::RecordingSink;
using test::RtpPacket;

SdpMediaTrack Track(const char* media, const char* encoding, int clock,
                    std::map<std::string, std::string> params = {}) {
  SdpMediaTrack track;
  track.media = media;
  track.encoding = encoding;
  track.clock_rate = clock;
  track.format = 96;
  track.payload_type = 96;
  track.format_parameters = std::move(params);
  return track;
}

struct Fixture {
  explicit Fixture(SdpMediaTrack track, uint32_t frame_max = 0) : session(sink, "rtsp://h/live/cam", nullptr, frame_max) {
    configured = session.Configure(track);
  }
  uint32_t Send(uint16_t sequence, uint32_t timestamp, Bytes payload, bool marker = false) {
    const Bytes packet = RtpPacket{96, sequence, timestamp, marker, std::move(payload)}.Build();
    return session.ProcessRtp(packet.data(), static_cast<uint32_t>(packet.size()));
  }
  RecordingSink sink;
  RtpReceiveSession session;
  bool configured = false;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    const auto n = static_cast<uint32_t>(u.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes kSps = {0x67, 0x42, 0x00, 0x1F, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0x41, 0x9A, 0x02};

TEST(RtpDepacketizers, H264SpropRecord) {
  const std::string sprop = Utils::Base64Encode(kSps.data(), kSps.size()) + "," +
                            Utils::Base64Encode(kPps.data(), kPps.size());
  Fixture f(Track("video", "H264", 90000,
                  {{"PACKETIZATION-MODE", "1"}, {"PROFILE-LEVEL-ID", "42e01f"}, {"SPROP-PARAMETER-SETS", sprop}}));
  ASSERT_TRUE(f.configured);
  ASSERT_EQ(f.sink.calls.size(), 1u);
  const Bytes record = Cat({{0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x0A}, kSps, {0x01, 0x00, 0x04}, kPps});
  EXPECT_EQ(f.sink.calls[0].what, "set-avc");
  EXPECT_EQ(f.sink.calls[0].bytes, record);
  EXPECT_EQ(f.sink.calls[0].timescale, 90000u);

  // Without profile-level-id the sprop values are not used.
  Fixture later(Track("video", "H264", 90000, {{"SPROP-PARAMETER-SETS", sprop}}));
  ASSERT_TRUE(later.configured);
  EXPECT_TRUE(later.sink.calls.empty());
}

TEST(RtpDepacketizers, H264CodecFromStreamAndStartCodes) {
  test::MainLog log;
  Fixture f(Track("video", "H264", 90000));
  ASSERT_TRUE(f.configured);
  // An inter frame before any key frame is dropped without a word.
  EXPECT_EQ(f.Send(1, 0, Cat({kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kSlice})), 0u);
  // One single NAL unit packet holding SPS, PPS and an IDR behind start codes.
  EXPECT_EQ(f.Send(2, 3000, Cat({kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr})), 0u);
  EXPECT_EQ(f.Send(3, 6000, kSlice), 0u);
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].what, "avc");
  EXPECT_EQ(frames[0].bytes, Prefixed({kSps, kPps, kIdr}));
  EXPECT_EQ(frames[0].flag, 1u);
  // Depth 1 until an SPS says otherwise: the key frame decodes a frame's
  // time (here the 3000 ticks the timeline has) before it shows.
  EXPECT_EQ(frames[0].time, 0u);
  EXPECT_EQ(frames[0].time + frames[0].offset, 3000u);
  ASSERT_GE(f.sink.calls.size(), 1u);
  EXPECT_EQ(f.sink.calls[0].what, "set-avc");

}

// Frames before in-band parameter sets the stream takes are dropped with a
// counted line, and the track goes on: whoever can send a datagram must not
// end the publish. The next key frame with good parameter sets configures it.
TEST(RtpDepacketizers, H264FramesWithoutUsableParameterSetsAreDropped) {
  const Bytes huge_sps = Cat({{0x67, 0x42, 0x00, 0x1F}, Bytes(RtpReceiveSession::kParameterSetMax, 0xAB)});
  struct Case {
    const char* name;
    Bytes first;          // the access unit that cannot configure the codec
    bool refuse_first;    // the stream refuses its parameter sets
    const char* logged;
  };
  const Case cases[] = {
      {"no parameter sets", kIdr, false, "frame dropped, no parameter sets yet"},
      {"an SPS past its bound", Cat({huge_sps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr}), false,
       "frame dropped, no parameter sets yet"},
      {"parameter sets the stream refuses", Cat({kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr}), true,
       "frame dropped, its parameter sets were refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MainLog log;
    Fixture f(Track("video", "H264", 90000, {{"PROFILE-LEVEL-ID", "42e01f"}}));
    f.sink.refuse = c.refuse_first;
    uint16_t sequence = 1;
    uint32_t time = 0;
    // Many of them: one line, not one per frame.
    for (int i = 0; i < 50; ++i, time += 3000) EXPECT_EQ(f.Send(sequence++, time, c.first), 0u);
    // A unit goes on when the next begins: the last of them with this one.
    EXPECT_EQ(f.Send(sequence++, time, Cat({kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr})), 0u);
    f.sink.refuse = false;
    time += 3000;
    EXPECT_EQ(f.Send(sequence++, time, kSlice), 0u);
    EXPECT_EQ(f.Send(sequence++, time + 3000, kSlice), 0u);
    const auto frames = f.sink.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, Prefixed({kSps, kPps, kIdr}));
    EXPECT_EQ(frames[0].flag, 1u);
    ASSERT_FALSE(f.sink.calls.empty());
    EXPECT_EQ(f.sink.calls.back().what, "avc");
    EXPECT_EQ(test::CountOccurrences(log.Text(), c.logged), 1u) << log.Text();
    EXPECT_NE(log.Text().find("video of 'rtsp://h/live/cam': frame dropped"), std::string::npos) << log.Text();
  }
}

// SPSs of x264 runs (64x64, 25 fps) whose VUI gives the reorder depth.
const Bytes kSpsNoBFrames = {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xB2, 0x08, 0x4D, 0x80, 0x88, 0x00, 0x00,
                             0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0x91, 0x32, 0x40};
const Bytes kSpsTwoBFrames = {0x67, 0x64, 0x00, 0x0A, 0xAC, 0xD9, 0x44, 0x26, 0xC0, 0x44, 0x00, 0x00,
                              0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x48, 0x96, 0x58};

TEST(RtpDepacketizers, H264DecodeTimesFollowTheStreamsReorder) {
  // RTP carries presentation times; the decode times must strictly
  // increase across key frames and never pass a frame's PTS, and without
  // B-frames they are the PTS.
  struct Case {
    const char* name;
    Bytes sps;
    uint32_t depth;
    std::vector<std::pair<uint32_t, bool>> frames;  // PTS in decode order, key
    std::vector<uint64_t> dts;                      // empty: only the rules
  };
  const Case cases[] = {
      {"no B-frames, key frame every 3",
       kSpsNoBFrames,
       0,
       {{720000, true}, {723600, false}, {727200, false}, {730800, true}, {734400, false}, {738000, false},
        {741600, true}},
       {0, 3600, 7200, 10800, 14400, 18000}},
      {"no reorder given: depth 1",
       kSps,
       1,
       {{0, true}, {9000, false}, {3000, false}, {18000, false}, {12000, false}, {27000, true}, {21000, false},
        {36000, false}},
       {0, 1, 3001, 9001, 12001, 18001, 21001}},
      {"two B-frames, key frames inside",
       kSpsTwoBFrames,
       2,
       {{0, true},
        {10800, false},
        {3600, false},
        {7200, false},
        {21600, false},
        {14400, false},
        {18000, false},
        {25200, true},
        {36000, false},
        {28800, false},
        {32400, false},
        {39600, false}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Track("video", "H264", 90000));
    uint16_t seq = 0;
    for (const auto& [t, key] : c.frames) {
      EXPECT_EQ(f.Send(seq++, t, key ? Cat({c.sps, {0, 0, 1}, kPps, {0, 0, 1}, kIdr}) : kSlice), 0u);
    }
    EXPECT_EQ(f.session.GetReorderDepth(), c.depth);
    const auto frames = f.sink.Frames();
    // The last access unit waits for the next timestamp.
    ASSERT_EQ(frames.size(), c.frames.size() - 1);
    std::vector<uint64_t> dts;
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint64_t pts = frames[i].time + frames[i].offset;
      dts.push_back(frames[i].time);
      EXPECT_EQ(frames[i].flag, c.frames[i].second ? 1u : 2u) << i;
      // PTS keep their spacing (a lead of a few ticks at the start).
      EXPECT_EQ(pts - (frames[0].time + frames[0].offset), c.frames[i].first - c.frames[0].first) << i;
      if (i != 0) {
        EXPECT_GT(frames[i].time, frames[i - 1].time) << i;
      }
    }
    // Within the reorder the stream has: from the depth-th frame on, a
    // frame decodes at the presentation time depth places behind it in
    // presentation order; the ones before decode below the first PTS.
    std::vector<uint64_t> sorted;
    for (const auto& frame : frames) sorted.push_back(frame.time + frame.offset);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i >= c.depth) {
        EXPECT_EQ(frames[i].time, sorted[i - c.depth]) << i;
      } else {
        EXPECT_LT(frames[i].time, sorted[0]) << i;
      }
    }
    if (!c.dts.empty()) EXPECT_EQ(dts, c.dts);
    if (c.depth == 0) {
      for (const auto& frame : frames) EXPECT_EQ(frame.offset, 0u);
    }
  }
}

TEST(RtpDepacketizers, H264StapAAndRefusals) {
  Fixture f(Track("video", "H264", 90000));
  const Bytes stap = Cat({{0x18, 0x00, 0x0A}, kSps, {0x00, 0x04}, kPps, {0x00, 0x04}, kIdr});
  EXPECT_EQ(f.Send(1, 100, stap), 0u);
  EXPECT_EQ(f.Send(2, 200, kSlice), 0u);
  ASSERT_EQ(f.sink.Frames().size(), 1u);
  EXPECT_EQ(f.sink.Frames()[0].bytes, Prefixed({kSps, kPps, kIdr}));

  struct Case {
    Bytes payload;
    uint32_t result;
  };
  const Case cases[] = {
      {{0x18}, 1},                                   // STAP-A without units
      {{0x18, 0x00, 0x05, 0x65}, 1},                 // unit longer than the packet
      {{0x18, 0x00, 0x01, 0x65, 0x00}, 1},           // one byte left for a size
      {{0x18, 0x00, 0x05, 0, 0, 0, 1, 0x65}, 1},     // a unit that begins with a start code
      {{0x00, 0x01}, 1},                             // NAL type 0
      {{0x19, 0x01}, 1},                             // STAP-B
      {{0x1D, 0x80, 0x01}, 1},                       // FU-B
      {{0x85, 0x01}, 0},                             // F bit: ignored
      {{0x7C}, 1},                                   // FU-A without its header
      {{0x7C, 0xC5, 0x01}, 1},                       // FU-A with start and end
  };
  for (const Case& c : cases) EXPECT_EQ(f.Send(3, 300, c.payload), c.result);
}

TEST(RtpDepacketizers, H264FragmentsAcrossSequenceWrap) {
  Fixture f(Track("video", "H264", 90000));
  f.Send(65533, 0, Cat({{0x78, 0x00, 0x0A}, kSps, {0x00, 0x04}, kPps}));
  EXPECT_EQ(f.Send(65535, 0, {0x7C, 0x85, 0xA1, 0xA2}), 0u);
  EXPECT_EQ(f.Send(0, 0, {0x7C, 0x05, 0xB1}), 0u);
  EXPECT_EQ(f.Send(1, 0, {0x7C, 0x45, 0xC1}), 0u);
  // A gap (10 then 12) loses the unit it belonged to.
  EXPECT_EQ(f.Send(10, 3000, {0x7C, 0x81, 0xD1}), 0u);
  EXPECT_EQ(f.Send(12, 3000, {0x7C, 0x41, 0xD2}), 0u);
  EXPECT_EQ(f.Send(13, 6000, kSlice), 0u);
  EXPECT_EQ(f.Send(14, 9000, kSlice), 0u);
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, Prefixed({kSps, kPps, {0x65, 0xA1, 0xA2, 0xB1, 0xC1}}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[1].bytes, Prefixed({kSlice}));
  // The timeline started at 0 and moved on by the depth's one tick, which
  // gave the key frame a decode time below its presentation time.
  EXPECT_EQ(frames[1].time + frames[1].offset, 6001u);
}

// Fragments are assembled where their access unit is built; whatever
// breaks one takes that unit alone, never what came before it.
TEST(RtpDepacketizers, H264FragmentsBesideOtherUnits) {
  Fixture f(Track("video", "H264", 90000));
  const Bytes sets = Cat({{0x78, 0x00, 0x0A}, kSps, {0x00, 0x04}, kPps});
  uint16_t seq = 1;
  // Start codes inside a fragmented unit split it like a packet holding them.
  EXPECT_EQ(f.Send(seq++, 0, sets), 0u);
  EXPECT_EQ(f.Send(seq++, 0, {0x7C, 0x85, 0xA1, 0x00, 0x00}), 0u);
  EXPECT_EQ(f.Send(seq++, 0, {0x7C, 0x45, 0x01, 0x41, 0xB2}), 0u);
  // A unit of another packet between a fragment's packets: the fragment
  // goes, the units before and after it stay.
  EXPECT_EQ(f.Send(seq++, 3000, {0x06, 0x05, 0x01}), 0u);
  EXPECT_EQ(f.Send(seq++, 3000, {0x7C, 0x81, 0xC1}), 0u);
  EXPECT_EQ(f.Send(seq++, 3000, kSlice), 0u);
  EXPECT_EQ(f.Send(seq++, 3000, {0x7C, 0x41, 0xC2}), 0u);
  // A start while a unit still waits for its end closes that unit.
  EXPECT_EQ(f.Send(seq++, 6000, {0x7C, 0x81, 0xD1}), 0u);
  EXPECT_EQ(f.Send(seq++, 6000, {0x7C, 0x81, 0xE1}), 0u);
  EXPECT_EQ(f.Send(seq++, 6000, {0x7C, 0x41, 0xE2}), 0u);
  // A gap loses the unit it falls in; the access unit keeps the rest.
  EXPECT_EQ(f.Send(seq++, 9000, kSlice), 0u);
  EXPECT_EQ(f.Send(seq++, 9000, {0x7C, 0x81, 0xF1}), 0u);
  seq++;
  EXPECT_EQ(f.Send(seq++, 9000, {0x7C, 0x41, 0xF2}), 0u);
  EXPECT_EQ(f.Send(seq++, 12000, kSlice), 0u);
  // A start code whose zeros sit on both sides of a packet border.
  EXPECT_EQ(f.Send(seq++, 15000, {0x7C, 0x85, 0xA1, 0x00}), 0u);
  EXPECT_EQ(f.Send(seq++, 15000, {0x7C, 0x45, 0x00, 0x01, 0x41, 0xB2}), 0u);
  EXPECT_EQ(f.Send(seq++, 18000, kSlice), 0u);
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].bytes, Prefixed({kSps, kPps, {0x65, 0xA1}, {0x41, 0xB2}}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[1].bytes, Prefixed({{0x06, 0x05, 0x01}, kSlice}));
  EXPECT_EQ(frames[2].bytes, Prefixed({{0x61, 0xD1}, {0x61, 0xE1, 0xE2}}));
  EXPECT_EQ(frames[3].bytes, Prefixed({kSlice}));
  EXPECT_EQ(frames[4].bytes, Prefixed({kSlice}));
  EXPECT_EQ(frames[5].bytes, Prefixed({{0x65, 0xA1}, {0x41, 0xB2}}));
}

TEST(RtpDepacketizers, AccessUnitBeyondFrameBufferMax) {
  Fixture f(Track("video", "H264", 90000), 64);
  EXPECT_EQ(f.Send(1, 0, Cat({kSps, {0, 0, 1}, kPps})), 0u);
  EXPECT_EQ(f.Send(2, 0, Bytes(60, 0x65)), 1u);
  // A fragmented unit larger than the buffer is refused as well.
  EXPECT_EQ(f.Send(3, 100, Cat({{0x7C, 0x85}, Bytes(40, 1)})), 0u);
  EXPECT_EQ(f.Send(4, 100, Cat({{0x7C, 0x05}, Bytes(40, 2)})), 1u);
}

TEST(RtpDepacketizers, H265AggregationFragmentsAndIgnoredTypes) {
  Fixture f(Track("video", "H265", 90000));
  const Bytes vps = {0x40, 0x01, 0x0C};
  const Bytes sps = {0x42, 0x01, 0x01, 0x60, 0x00};
  const Bytes pps = {0x44, 0x01, 0xC1};
  // Aggregation packet: units of 3 and 5 bytes, then one of 3.
  EXPECT_EQ(f.Send(1, 0, Cat({{0x60, 0x01, 0x00, 0x03}, vps, {0x00, 0x05}, sps, {0x00, 0x03}, pps})), 0u);
  // An IDR (type 19) in three fragments.
  EXPECT_EQ(f.Send(2, 0, {0x62, 0x01, 0x93, 0xAA}), 0u);
  EXPECT_EQ(f.Send(3, 0, {0x62, 0x01, 0x13, 0xBB}), 0u);
  EXPECT_EQ(f.Send(4, 0, {0x62, 0x01, 0x53, 0xCC}), 0u);
  EXPECT_EQ(f.Send(5, 0, {0x64, 0x01}), 0u);      // type 50: ignored
  EXPECT_EQ(f.Send(6, 0, {0x62, 0x01}), 1u);      // FU without its header
  EXPECT_EQ(f.Send(7, 0, {0x60, 0x01}), 1u);      // AP without units
  EXPECT_EQ(f.Send(8, 0, {0x02}), 1u);            // one byte
  EXPECT_EQ(f.Send(9, 3000, {0x02, 0x01, 0xD0}), 0u);  // next frame
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].what, "hevc");
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[0].bytes, Prefixed({vps, sps, pps, {0x26, 0x01, 0xAA, 0xBB, 0xCC}}));
  ASSERT_FALSE(f.sink.calls.empty());
  EXPECT_EQ(f.sink.calls[0].what, "set-hevc");
  EXPECT_EQ(f.sink.calls[0].bytes, Cat({{1}, vps, {1}, sps, {1}, pps}));
}

const std::map<std::string, std::string> kAacHbr = {
    {"MODE", "AAC-hbr"}, {"SIZELENGTH", "13"}, {"INDEXLENGTH", "3"}, {"INDEXDELTALENGTH", "3"}, {"CONFIG", "1190"}};

Bytes AuHeaders(std::initializer_list<uint32_t> sizes) {
  Bytes out = {0x00, static_cast<uint8_t>(sizes.size() * 16)};
  for (uint32_t s : sizes) {
    out.push_back(static_cast<uint8_t>(s >> 5));
    out.push_back(static_cast<uint8_t>((s << 3) & 0xFF));
  }
  return out;
}

TEST(RtpDepacketizers, AacHbrHeadersAndFragments) {
  test::MainLog log;
  Fixture f(Track("audio", "mpeg4-generic", 48000, kAacHbr));
  ASSERT_TRUE(f.configured);
  EXPECT_EQ(f.sink.calls[0].bytes, (Bytes{0x11, 0x90}));
  EXPECT_EQ(f.Send(1, 1000, Cat({AuHeaders({100, 120}), Bytes(100, 1), Bytes(120, 2)})), 0u);
  auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].time, 0u);
  EXPECT_EQ(frames[1].time, 1024u);
  EXPECT_EQ(frames[1].bytes.size(), 120u);

  // Malformed packets are the peer's mistake: a warning, then one line per
  // interval with the count.
  EXPECT_EQ(f.Send(2, 3048, {0x00, 20, 0, 0, 0}), 1u);
  EXPECT_NE(log.Text().find("W: audio of '"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("': packet dropped, incorrect au_headers_length=20 (1 dropped since the last line, 1 in all)"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(f.Send(3, 3048, {0x00, 32, 0, 0}), 1u);
  EXPECT_EQ(log.Text().find("must be grater then au_headers_length"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find(" E: "), std::string::npos) << log.Text();

  // 3000 bytes in three fragments: one frame after the marked third.
  f.sink.calls.clear();
  EXPECT_EQ(f.Send(4, 5000, Cat({AuHeaders({3000}), Bytes(1000, 3)})), 0u);
  EXPECT_EQ(f.Send(5, 5000, Cat({AuHeaders({3000}), Bytes(1000, 3)})), 0u);
  EXPECT_TRUE(f.sink.Frames().empty());
  EXPECT_EQ(f.Send(6, 5000, Cat({AuHeaders({3000}), Bytes(1000, 3)}), true), 0u);
  frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 3000u);

  // 7500 bytes in 1400-byte fragments are dropped at the second one.
  f.sink.calls.clear();
  EXPECT_EQ(f.Send(7, 9000, Cat({AuHeaders({7500}), Bytes(1400, 4)})), 0u);
  EXPECT_EQ(f.Send(8, 9000, Cat({AuHeaders({7500}), Bytes(1400, 4)})), 0u);
  for (uint16_t s = 9; s < 13; ++s) f.Send(s, 9000, Cat({AuHeaders({7500}), Bytes(1400, 4)}));
  EXPECT_EQ(f.Send(13, 9000, Cat({AuHeaders({7500}), Bytes(500, 4)}), true), 0u);
  EXPECT_TRUE(f.sink.Frames().empty());

  // Two headers with too few bytes for the second unit.
  EXPECT_EQ(f.Send(14, 9000, Cat({AuHeaders({10, 20}), Bytes(15, 5)})), 1u);
}

TEST(RtpDepacketizers, LatmNeedsWholeElements) {
  test::MainLog log;
  // ffmpeg's StreamMuxConfig of AAC LC 48 kHz mono, cpresent=0.
  Fixture f(Track("audio", "MP4A-LATM", 48000, {{"CPRESENT", "0"}, {"CONFIG", "400023103fc0"}}));
  ASSERT_TRUE(f.configured);
  ASSERT_EQ(f.sink.calls.size(), 1u);
  EXPECT_EQ(f.sink.calls[0].bytes, (Bytes{0x11, 0x88}));
  EXPECT_EQ(f.Send(1, 0, {0x02, 0xAA, 0xBB}, false), 2u);
  EXPECT_NE(log.Text().find("mp4a-latm: fragmented latm is unsupported"), std::string::npos);
  // PayloadLengthInfo 2, then the frame.
  EXPECT_EQ(f.Send(2, 0, {0x02, 0xAA, 0xBB}, true), 0u);
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, (Bytes{0xAA, 0xBB}));
}

TEST(RtpDepacketizers, LatmOfGStreamersPayloader) {
  // rtpmp4apay's configurations (voaacenc; avenc_aac with the sync
  // extension): the stream's AAC configuration, then frames.
  struct Case {
    const char* config;
    Bytes asc;
  };
  const Case cases[] = {{"40002420", {0x12, 0x10}}, {"40002420adca00", {0x12, 0x10, 0x56, 0xE5, 0x00}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Fixture f(Track("audio", "MP4A-LATM", 44100, {{"CPRESENT", "0"}, {"CONFIG", c.config}}));
    ASSERT_TRUE(f.configured);
    ASSERT_EQ(f.sink.calls.size(), 1u);
    EXPECT_EQ(f.sink.calls[0].what, "set-aac");
    EXPECT_EQ(f.sink.calls[0].bytes, c.asc);
    EXPECT_EQ(f.Send(1, 1024, {0x03, 0x21, 0x10, 0x05}, true), 0u);
    ASSERT_EQ(f.sink.Frames().size(), 1u);
    EXPECT_EQ(f.sink.Frames()[0].bytes, (Bytes{0x21, 0x10, 0x05}));
  }
  // One that cannot be read says why, for the owner's line; its control
  // stays, so the track can still be set up and passed over.
  SdpMediaTrack cut = Track("audio", "MP4A-LATM", 44100, {{"CPRESENT", "0"}, {"CONFIG", "4000"}});
  cut.control = "trackID=2";
  Fixture refused(cut);
  EXPECT_FALSE(refused.configured);
  EXPECT_EQ(refused.session.GetRefusal(), "mp4a-latm: failed to parse latm config=4000");
  EXPECT_EQ(refused.session.GetControlUrl(), "rtsp://h/live/cam/trackID=2");
  refused.session.KeepUnread();
  EXPECT_EQ(refused.Send(1, 0, {0x02, 0xAA, 0xBB}, true), 0u);
  EXPECT_TRUE(refused.sink.Frames().empty());
}

TEST(RtpDepacketizers, MpegAudioAndG711) {
  test::MainLog log;
  SdpMediaTrack mpa = Track("audio", "", 0);
  mpa.format = 14;
  Fixture f(mpa);
  ASSERT_TRUE(f.configured);
  const Bytes frame = {0xFF, 0xFB, 0x94, 0x64, 0, 0, 0, 0};  // MPEG-1 layer III 48 kHz
  EXPECT_EQ(f.session.GetPayloadType(), 14);
  const Bytes packet = Cat({{0, 0, 0, 0}, frame});
  const Bytes p1 = RtpPacket{14, 1, 90000, true, packet}.Build();
  EXPECT_EQ(f.session.ProcessRtp(p1.data(), static_cast<uint32_t>(p1.size())), 0u);
  const Bytes p2 = RtpPacket{14, 2, 92160, true, {0, 1, 0, 0, 0xFF}}.Build();
  EXPECT_EQ(f.session.ProcessRtp(p2.data(), static_cast<uint32_t>(p2.size())), 1u);
  EXPECT_NE(log.Text().find("mbz must be zero 1"), std::string::npos);
  ASSERT_EQ(f.sink.calls.size(), 2u);
  EXPECT_EQ(f.sink.calls[0].what, "set-mp3");
  EXPECT_EQ(f.sink.calls[0].flag, 48000u);
  EXPECT_EQ(f.sink.calls[0].timescale, 90000u);
  EXPECT_EQ(f.sink.calls[1].bytes, frame);
}

TEST(RtpDepacketizers, Ac3AndEac3Headers) {
  Fixture ac3(Track("audio", "ac3", 48000));
  EXPECT_EQ(ac3.Send(1, 0, {0x01, 0x01, 0x0B, 0x77}), 1u);  // FT 1: a fragment
  EXPECT_EQ(ac3.Send(2, 0, {0x00, 0x00, 0x0B, 0x77}), 1u);  // no frames
  EXPECT_EQ(ac3.Send(3, 0, {0x00}), 1u);
  Fixture eac3(Track("audio", "eac3", 48000));
  EXPECT_EQ(eac3.Send(1, 0, {0x01, 0x01, 0x0B, 0x77}), 1u);  // FT 1
  // FT 2 (initial fragment): a frame longer than the packet.
  EXPECT_EQ(eac3.Send(2, 0, {0x02, 0x01, 0x0B, 0x77, 0x01, 0xFF, 0x3F, 0x86, 0xFF, 0, 0}), 1u);
  EXPECT_TRUE(ac3.sink.Frames().empty());
  EXPECT_TRUE(eac3.sink.Frames().empty());
}

TEST(RtpDepacketizers, Vp8Descriptors) {
  Fixture f(Track("video", "VP8", 90000));
  ASSERT_TRUE(f.configured);
  // S=1 with PID 2 does not start a frame.
  EXPECT_EQ(f.Send(1, 0, {0x12, 0x00, 0x01, 0x02}, true), 0u);
  EXPECT_TRUE(f.sink.Frames().empty());
  // X with I (two-byte picture id), L and T: five descriptor bytes; key frame.
  EXPECT_EQ(f.Send(2, 3000, {0x90, 0xE0, 0x80, 0x01, 0x05, 0x20, 0x10, 0x02, 0x9D}), 0u);
  EXPECT_EQ(f.Send(3, 3000, {0x80, 0x00, 0xAA}, true), 0u);
  // An inter frame (P bit set) in one packet.
  EXPECT_EQ(f.Send(4, 6000, {0x10, 0x01, 0x02, 0x03}, true), 0u);
  // A gap in a frame drops it.
  EXPECT_EQ(f.Send(5, 9000, {0x10, 0x00, 0x02, 0x03}), 0u);
  EXPECT_EQ(f.Send(7, 9000, {0x00, 0x04}, true), 0u);
  // Missing descriptor bytes.
  EXPECT_EQ(f.Send(8, 9000, {0x80}), 1u);
  EXPECT_EQ(f.Send(9, 9000, {0x80, 0x80}), 1u);
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, (Bytes{0x10, 0x02, 0x9D, 0xAA}));
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[0].time, 0u);
  EXPECT_EQ(frames[1].flag, 2u);
  EXPECT_EQ(frames[1].time, 3000u);
}

TEST(RtpDepacketizers, Vp9Descriptors) {
  Fixture f(Track("video", "VP9", 90000));
  ASSERT_TRUE(f.configured);
  // Key frame: marker 2, profile 0, show_existing 0, frame_type 0, two
  // flags, then the sync code 49 83 42.
  const Bytes key = {0x80, 0x49, 0x83, 0x42, 0x00};
  EXPECT_EQ(f.Send(1, 0, Cat({{0x88}, key})), 1u);  // I with B: refused
  EXPECT_EQ(f.Send(2, 0, Cat({{0x0C}, key})), 0u);  // B and E: a whole frame
  EXPECT_EQ(f.Send(3, 3000, {0x08, 0x84}), 0u);     // inter frame begins ...
  EXPECT_EQ(f.Send(4, 3000, {0x04, 0x00}), 0u);     // ... and ends
  EXPECT_EQ(f.Send(5, 6000, {0x0C, 0x80, 0x49, 0x83, 0x43}), 1u);  // damaged sync code
  const auto frames = f.sink.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, key);
  EXPECT_EQ(frames[0].flag, 1u);
  EXPECT_EQ(frames[1].bytes, (Bytes{0x84, 0x00}));
  EXPECT_EQ(frames[1].flag, 2u);
  EXPECT_EQ(frames[1].time, 3000u);
}

// Parameter sets of libx264 (Baseline, 320x240) and libx265 a live
// stream accepts.
const Bytes kRealSps = {0x67, 0x42, 0xC0, 0x0D, 0xDC, 0x14, 0x1F, 0xB0, 0x11, 0x00, 0x00, 0x03,
                        0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0F, 0x14, 0x2B, 0x80};
const Bytes kRealPps = {0x68, 0xCE, 0x0F, 0x2C, 0x80};
const Bytes kRealVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                        0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3C, 0x95, 0x98, 0x09};
const Bytes kRealHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                            0x00, 0x03, 0x00, 0x3C, 0xA0, 0x0A, 0x08, 0x0F, 0x16, 0x59, 0x59, 0xA4, 0x93, 0x2B,
                            0xC0, 0x5A, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
const Bytes kRealHevcPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

std::string Base64(const Bytes& bytes) { return Utils::Base64Encode(bytes.data(), bytes.size()); }

// Slice bytes without a zero byte: no start code can hide in them.
Bytes SliceBytes(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(1 + (seed + i * 13 + (i >> 7)) % 250);
  return out;
}

// The access units a live stream stores are those a recording sink is
// handed, byte for byte and with their times, though the ring items take
// over the blocks they were assembled in: fragmented units far beyond the
// first room (grown while assembled), single units, aggregation packets.
// Read at the end, every item still holds its own frame.
TEST(RtpDepacketizers, AccessUnitsBecomeRingItemsInPlace) {
  struct Codec {
    const char* encoding;
    std::map<std::string, std::string> params;
    Bytes fu_key_start;    // the FU's payload header(s) with the key unit's start
    Bytes fu_inter_start;  // the same for an inter unit
    uint8_t fu_start, fu_end;  // FU header bits
    Bytes aggregation;     // the aggregation packet's payload header
    Bytes inter_header;    // an inter unit's NAL header
  };
  const Codec codecs[] = {
      {"H264",
       {{"PACKETIZATION-MODE", "1"},
        {"PROFILE-LEVEL-ID", "42c00d"},
        {"SPROP-PARAMETER-SETS", Base64(kRealSps) + "," + Base64(kRealPps)}},
       {0x7C, 0x05},
       {0x5C, 0x01},
       0x80,
       0x40,
       {0x18},
       {0x41}},
      {"H265",
       {{"SPROP-VPS", Base64(kRealVps)}, {"SPROP-SPS", Base64(kRealHevcSps)}, {"SPROP-PPS", Base64(kRealHevcPps)}},
       {0x62, 0x01, 0x13},
       {0x62, 0x01, 0x01},
       0x80,
       0x40,
       {0x60, 0x01},
       {0x02, 0x01}},
  };
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.encoding);
    const bool hevc = std::string(codec.encoding) == "H265";
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "cam";
    std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
    RtpReceiveSession live(stream, "rtsp://h/live/cam", nullptr);
    RecordingSink sink;
    RtpReceiveSession recorded(sink, "rtsp://h/live/cam", nullptr);
    for (RtpReceiveSession* session : {&live, &recorded}) {
      SdpMediaTrack track = Track("video", codec.encoding, 90000, codec.params);
      ASSERT_TRUE(session->Configure(track));
    }
    uint16_t seq = 1;
    const auto send = [&](uint32_t timestamp, const Bytes& payload) {
      const Bytes packet = RtpPacket{96, seq++, timestamp, false, payload}.Build();
      for (RtpReceiveSession* session : {&live, &recorded}) {
        ASSERT_EQ(session->ProcessRtp(packet.data(), static_cast<uint32_t>(packet.size())), 0u);
      }
    };
    // A unit of size bytes in pieces of 1400, its payload header(s) first.
    const auto fragmented = [&](uint32_t timestamp, const Bytes& start, size_t size, uint8_t seed) {
      const Bytes body = SliceBytes(size, seed);
      for (size_t at = 0; at < size; at += 1400) {
        Bytes header = start;
        if (at != 0) header.back() &= static_cast<uint8_t>(~codec.fu_start);
        if (at == 0) header.back() |= codec.fu_start;
        if (at + 1400 >= size) header.back() |= codec.fu_end;
        const size_t n = std::min<size_t>(1400, size - at);
        send(timestamp, Cat({header, Bytes(body.begin() + at, body.begin() + at + n)}));
      }
    };
    const auto unit = [&](size_t size, uint8_t seed) { return Cat({codec.inter_header, SliceBytes(size, seed)}); };
    const auto sized = [](const Bytes& nal) {
      return Cat({{static_cast<uint8_t>(nal.size() >> 8), static_cast<uint8_t>(nal.size())}, nal});
    };
    fragmented(0, codec.fu_key_start, 40000, 1);
    send(3000, unit(500, 2));
    send(6000, Cat({codec.aggregation, sized(unit(200, 3)), sized(unit(300, 4))}));
    fragmented(9000, codec.fu_inter_start, 6000, 5);
    send(12000, unit(100, 6));
    fragmented(15000, codec.fu_key_start, 90000, 7);
    send(18000, unit(3000, 8));
    send(21000, unit(10, 9));

    const auto frames = sink.Frames();
    ASSERT_EQ(frames.size(), 7u);
    std::vector<RtmpBufferItemPtr> items;
    int64_t position = -1;
    RtmpBufferItemPtr item;
    while (stream->GetRing()->NextChecked(position, item) == kRingItem) {
      if (IsVideoItemType(item->GetType())) items.push_back(item);
    }
    ASSERT_EQ(items.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].what, hevc ? "hevc" : "avc");
      EXPECT_EQ(Bytes(items[i]->GetPayload(), items[i]->GetPayload() + items[i]->GetPayloadSize()), frames[i].bytes);
      EXPECT_EQ(IsVideoKeyFrameItem(items[i]->GetType()), frames[i].flag == 1);
      EXPECT_EQ(items[i]->GetTimestamp(), frames[i].time);
      EXPECT_EQ(items[i]->GetCompositionOffset(), frames[i].offset);
      for (uint32_t t = 0; t < RtmpBufferItem::kFrameTail; ++t) {
        ASSERT_EQ(items[i]->GetData()[items[i]->GetSize() + t], 0) << "tail " << t;
      }
    }
    EXPECT_EQ(frames[0].flag, 1u);
    EXPECT_GT(frames[5].bytes.size(), 90000u);
  }
}

}  // namespace
