// The demultiplexer over hand-built packets: PSI sections whole and split,
// the descriptor rows that assign type codes, program expiry, PES
// reassembly and its refusals, the pending-bytes cap, and the packet cutter.
#include <gtest/gtest.h>

#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_packet_cutter.h"
#include "mpegts/ts_test_packets.h"
#include "support/main_log.h"

namespace {

using namespace tsdemux;

class TransportStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ts.Create(&listener, "cam", false, ""); }
  bool Feed(const Bytes& packet) { return ts.ProcessPacket(packet.data()); }
  bool FeedAll(const std::vector<Bytes>& packets) {
    bool ok = true;
    for (const Bytes& p : packets) ok = Feed(p) && ok;
    return ok;
  }
  void Programs(const std::vector<EsEntry>& entries) {
    ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{1, 0x1000}})))));
    ASSERT_TRUE(Feed(Packet(0x1000, true, WithPointer(Pmt(1, entries)))));
  }

  RecordingListener listener;
  Mpeg2tsTransportStream ts;
};

TEST_F(TransportStreamTest, ProgramListAndPesOfSelectedPids) {
  Programs({{0x1B, 0x100, {}}, {0x0F, 0x101, {}}});
  EXPECT_EQ(ts.GetPat().GetPrograms().at(1), 0x1000);
  // The first packet of another PID rebuilds the list.
  const Bytes video(400, 0xAB);
  ASSERT_TRUE(FeedAll(Packetize(0x100, Pes(9000, 6000, video), true)));
  EXPECT_EQ(listener.updates, 1);
  EXPECT_EQ((Mpeg2tsTypeMap{{0x100, 0x1B}, {0x101, 0x0F}}), listener.types);
  EXPECT_EQ((std::vector<uint16_t>{0x100, 0x101}), ts.GetFollowedPids());
  EXPECT_TRUE(listener.pes.empty()) << "an unbounded PES waits for the next pusi";
  ASSERT_TRUE(FeedAll(Packetize(0x100, Pes(12600, -1, {1, 2, 3}))));
  ASSERT_EQ(listener.pes.size(), 1u);
  EXPECT_EQ(listener.pes[0].data, video);
  EXPECT_EQ(listener.pes[0].pts, 9000);
  EXPECT_EQ(listener.pes[0].dts, 6000);
  EXPECT_TRUE(listener.pes[0].random_access);
  // A declared length delivers at its last byte; what follows before the
  // next pusi is dropped.
  ASSERT_TRUE(FeedAll(Packetize(0x101, Pes(5000, -1, Bytes(300, 0x11), true, 0xC0))));
  ASSERT_EQ(listener.pes.size(), 2u);
  EXPECT_EQ(listener.pes[1].pid, 0x101);
  EXPECT_EQ(listener.pes[1].data.size(), 300u);
  EXPECT_EQ(listener.pes[1].dts, -1);
  ASSERT_TRUE(Feed(Packet(0x101, false, Bytes(184, 0x22))));
  ts.Flush();
  ASSERT_EQ(listener.pes.size(), 3u);
  EXPECT_EQ(listener.pes[2].pid, 0x100);
  EXPECT_EQ(listener.pes[2].pts, 12600);
  EXPECT_EQ((std::vector<uint16_t>{0x100, 0x101}), listener.ends);
}

TEST_F(TransportStreamTest, ListenerSelectingNothingGetsNoPes) {
  listener.only = {0x999};
  Programs({{0x1B, 0x100, {}}});
  ASSERT_TRUE(FeedAll(Packetize(0x100, Pes(1, -1, Bytes(10, 1)))));
  ASSERT_TRUE(FeedAll(Packetize(0x100, Pes(2, -1, Bytes(10, 1)))));
  ts.Flush();
  EXPECT_TRUE(listener.pes.empty());
  EXPECT_TRUE(ts.GetFollowedPids().empty());
}

// A section cut anywhere, its header included, is parsed once complete.
TEST_F(TransportStreamTest, SectionsSplitAcrossPackets) {
  const Bytes pat = Pat({{1, 0x1000}, {2, 0x1001}});
  const Bytes pmt = Pmt(2, {{0x24, 0x102, {}}, {0x03, 0x103, {}}});
  for (uint32_t cut = 1; cut < pmt.size(); cut += 3) {
    SCOPED_TRACE(cut);
    // The listener outlives the stream, which reports its close to it.
    RecordingListener recorder;
    Mpeg2tsTransportStream stream;
    stream.Create(&recorder, "split", false, "");
    const uint32_t pat_cut = std::min<uint32_t>(cut, static_cast<uint32_t>(pat.size()) - 1);
    Bytes first = WithPointer(Bytes(pat.begin(), pat.begin() + pat_cut));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0, true, first, static_cast<uint32_t>(first.size())).data()));
    EXPECT_TRUE(stream.GetPat().GetPrograms().empty());
    ASSERT_TRUE(stream.ProcessPacket(Packet(0, false, Bytes(pat.begin() + pat_cut, pat.end())).data()));
    ASSERT_EQ(stream.GetPat().GetPrograms().size(), 2u);
    first = WithPointer(Bytes(pmt.begin(), pmt.begin() + cut));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x1001, true, first, static_cast<uint32_t>(first.size())).data()));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x1001, false, Bytes(pmt.begin() + cut, pmt.end())).data()));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x102, false, {}).data()));
    EXPECT_EQ((Mpeg2tsTypeMap{{0x102, 0x24}, {0x103, 0x03}}), recorder.types);
  }
}

TEST_F(TransportStreamTest, SectionReassemblyEdges) {
  const Bytes pat = Pat({{1, 0x1000}});
  const Bytes half(pat.begin(), pat.begin() + 10);
  const Bytes rest(pat.begin() + 10, pat.end());
  // pointer_field 0 while a section is open drops it; the new one counts.
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(half), 11)));
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{7, 0x1007}})))));
  EXPECT_EQ((std::map<uint16_t, uint16_t>{{7, 0x1007}}), ts.GetPat().GetPrograms());

  // A continuation that ends before or after the pointer_field's position
  // fails the packet (and a failed PAT forgets the list).
  for (int delta : {-2, 3}) {
    SCOPED_TRACE(delta);
    ASSERT_TRUE(Feed(Packet(0, true, WithPointer(half), 11)));
    Bytes next = {static_cast<uint8_t>(static_cast<int>(rest.size()) + delta)};
    next.insert(next.end(), rest.begin(), rest.end());
    next.resize(next.size() + 3, 0);
    EXPECT_FALSE(Feed(Packet(0, true, next)));
    EXPECT_TRUE(ts.GetPat().GetPrograms().empty());
  }
  // The pointer_field's position matches: both sections parsed.
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(half), 11)));
  Bytes next = {static_cast<uint8_t>(rest.size())};
  next.insert(next.end(), rest.begin(), rest.end());
  const Bytes second = Pat({{1, 0x1000}, {3, 0x1003}});
  next.insert(next.end(), second.begin(), second.end());
  ASSERT_TRUE(Feed(Packet(0, true, next)));
  EXPECT_EQ(ts.GetPat().GetPrograms().size(), 2u);

  // 0xFF where a section would start ends the packet, whatever follows.
  Bytes stuffed = WithPointer(Pat({{4, 0x1004}}));
  stuffed.push_back(0xFF);
  const Bytes ignored = Pat({{5, 0x1005}});
  stuffed.insert(stuffed.end(), ignored.begin(), ignored.end());
  ASSERT_TRUE(Feed(Packet(0, true, stuffed)));
  EXPECT_EQ(ts.GetPat().GetPrograms().count(4), 1u);
  EXPECT_EQ(ts.GetPat().GetPrograms().count(5), 0u);
}

TEST_F(TransportStreamTest, RefusedSectionsFailThePacket) {
  Programs({{0x1B, 0x100, {}}});
  // A PAT body that is not a multiple of 4 empties the program list.
  Bytes odd = Pat({{1, 0x1000}});
  odd.insert(odd.end() - 4, 0x00);
  odd[2] += 1;
  EXPECT_FALSE(Feed(Packet(0, true, WithPointer(odd))));
  EXPECT_TRUE(ts.GetPat().GetPrograms().empty());
  EXPECT_EQ(ts.GetPat().FindPmt(0x1000), nullptr);

  // A section_length the 1024-byte buffer cannot hold is refused, PMT too.
  Bytes huge = Pat({{1, 0x1000}});
  huge[1] = 0xB3;
  huge[2] = 0xFF;
  EXPECT_FALSE(Feed(Packet(0, true, WithPointer(huge))));
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{1, 0x1000}})))));
  Bytes other_table = {0x00, 0xC0, 0x83, 0xFF};  // table_id 0xC0, length 0x3FF
  EXPECT_FALSE(Feed(Packet(0x1000, true, other_table)));
  EXPECT_TRUE(ts.TakeActivity()) << "a failing PMT packet leaves the activity flag";
  // A PMT whose ES_info loop runs past the CRC keeps the entry, fails.
  Bytes bad_loop = Pmt(1, {{0x06, 0x120, {0x6A, 0x01, 0x00}}});
  bad_loop[bad_loop.size() - 4 - 4] = 0x09;  // ES_info_length low byte
  EXPECT_FALSE(Feed(Packet(0x1000, true, WithPointer(bad_loop))));
  ASSERT_EQ(ts.GetPat().FindPmt(0x1000)->GetStreams().count(0x120), 1u);
  EXPECT_EQ(ts.GetPat().FindPmt(0x1000)->GetStreams().at(0x120).type_code, 0);
}

struct DescriptorRow {
  const char* config;
  uint8_t stream_type;
  Bytes descriptors;
  uint8_t effective;
  bool codec_descriptor;
  bool language_descriptor;
};

TEST(TransportStreamDescriptors, DescriptorRowsAssignTypeCodes) {
  const Bytes lang = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
  const Bytes subtitling = {0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01};
  const Bytes klva = {0x05, 0x04, 'K', 'L', 'V', 'A'};
  const Bytes opus = {0x05, 0x04, 'O', 'p', 'u', 's'};
  const Bytes opus_ext = {0x7F, 0x02, 0x80, 0x02};
  const Bytes metadata = {0x26, 0x09, 0x01, 0x00, 0xFF, 'K', 'L', 'V', 'A', 0x0F, 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<DescriptorRow> rows = {
      {"", 0x06, {0x6A, 0x01, 0x00}, 0x81, false, false},
      {"", 0x06, {0x7A, 0x01, 0x00}, 0x87, false, false},
      {"", 0x06, {0xCC, 0x01, 0x00}, 0x87, false, false},
      {"", 0x06, cat({lang, opus, opus_ext}), 0xAD, true, true},
      // After "Opus" only the extension descriptor is looked at.
      {"", 0x06, cat({opus, lang, opus_ext}), 0xAD, true, false},
      {"dvb_subtitles_processing_enabled = true\n", 0x06, subtitling, 0x59, true, false},
      {"", 0x06, subtitling, 0x06, false, false},
      {"max_forwarded_klv_streams = 2\n", 0x06, klva, 0x5D, false, false},
      {"", 0x06, klva, 0x06, false, false},
      {"max_forwarded_klv_streams = 1\n", 0x15, metadata, 0x5D, false, false},
      {"", 0x15, metadata, 0x15, false, false},
      {"", 0x0F, cat({lang, lang}), 0x0F, false, true},
      {"", 0x06, {0x6A, 0x05, 0x00}, 0x06, false, false},  // runs past the loop
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::istringstream in(std::string("max_forwarded_klv_streams = 0\ndvb_subtitles_processing_enabled = false\n") +
                          rows[i].config);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
    RecordingListener recorder;
    Mpeg2tsTransportStream stream;
    stream.Create(&recorder, "d", false, "");
    ASSERT_TRUE(stream.ProcessPacket(Packet(0, true, WithPointer(Pat({{1, 0x1000}}))).data()));
    const Bytes pmt = WithPointer(Pmt(1, {{rows[i].stream_type, 0x130, rows[i].descriptors}}));
    // The second PMT must not change the outcome (Opus keeps its state).
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x1000, true, pmt).data()));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x1000, true, pmt).data()));
    ASSERT_TRUE(stream.ProcessPacket(Packet(0x130, false, {}).data()));
    EXPECT_EQ(recorder.types.at(0x130), rows[i].effective);
    EXPECT_EQ(recorder.codecs.count(0x130) == 1, rows[i].codec_descriptor);
    EXPECT_EQ(recorder.languages.count(0x130) == 1, rows[i].language_descriptor);
  }
}

TEST_F(TransportStreamTest, PmtAndOrphanStreamExpiry) {
  test::MainLog log;
  Programs({{0x1B, 0x100, {}}, {0x0F, 0x101, {}}});
  ts.ExpirePrograms();  // marks everything
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{1, 0x1000}})))));
  ASSERT_TRUE(Feed(Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}})))));
  ts.ExpirePrograms();  // 0x101 was not listed again: gone
  EXPECT_EQ(ts.GetPat().FindPmt(0x1000)->GetStreams().count(0x101), 0u);
  EXPECT_NE(log.Text().find("orphan stream discarded(pid=257,type=15)"), std::string::npos);
  ts.ExpirePrograms();  // no PAT since the last pass: nothing happens
  ASSERT_NE(ts.GetPat().FindPmt(0x1000), nullptr);
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{1, 0x1000}})))));
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{1, 0x1000}})))));
  // Listed by a PAT between two passes: the PMT stays.
  ts.ExpirePrograms();
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat({{2, 0x1002}})))));
  ts.ExpirePrograms();
  EXPECT_EQ(ts.GetPat().FindPmt(0x1000), nullptr);
  EXPECT_NE(log.Text().find("PMT expired and removed pid=4096"), std::string::npos);
  EXPECT_EQ(listener.types.count(0x100), 0u) << "the expiry rebuilt the program list";
}

struct PesRefusal {
  Bytes header;
  const char* line;
};

TEST_F(TransportStreamTest, RefusedPesHeadersLogAndFail) {
  test::MainLog log;
  Programs({{0x1B, 0x100, {}}});
  Bytes flag1 = Pes(100, -1, {1, 2});
  flag1[7] = 0x40;
  Bytes pts_prefix = Pes(100, -1, {1, 2});
  pts_prefix[9] = static_cast<uint8_t>((pts_prefix[9] & 0x0F) | 0x30);
  Bytes dts_prefix = Pes(100, 90, {1, 2});
  dts_prefix[14] = static_cast<uint8_t>((dts_prefix[14] & 0x0F) | 0x30);
  Bytes short_header = Pes(100, 90, {1, 2});
  short_header[8] = 5;
  Bytes not_pes = Pes(100, -1, {1, 2});
  not_pes[6] = 0x00;
  Bytes negative = Pes(100, -1, {1, 2}, true);
  negative[4] = 0;
  negative[5] = 3;
  const std::vector<PesRefusal> rows = {
      {flag1, "not supported PTS flag pid=256"},
      {pts_prefix, "wrong pes format(pts) 256"},
      {dts_prefix, "wrong pes format(dts) 256"},
      {short_header, "wrong-negative pes header size pid=256"},
      {not_pes, "table_id not PES pid=256, t_id=0"},
      {negative, "wrong-negative pes size pid=256"},
  };
  for (const PesRefusal& row : rows) {
    EXPECT_FALSE(Feed(Packet(0x100, true, row.header))) << row.line;
    EXPECT_NE(log.Text().find(row.line), std::string::npos) << row.line;
  }
  // The header must fit its packet.
  EXPECT_FALSE(Feed(Packet(0x100, true, Pes(100, 90, {1}), 8)));
  EXPECT_NE(log.Text().find("PES header MUST be in PUSI PES block pid=256"), std::string::npos);
  // A declared length overrun by the packets.
  Bytes declared = Pes(100, -1, Bytes(10, 1), true);
  declared.resize(184, 0x55);
  EXPECT_FALSE(Feed(Packet(0x100, true, declared)));
  EXPECT_NE(log.Text().find("wrong PES packet size (10) pid=256"), std::string::npos);
  EXPECT_TRUE(listener.pes.empty());
}

TEST_F(TransportStreamTest, PesBufferCapIsTenMebibytes) {
  test::MainLog log;
  Programs({{0x1B, 0x100, {}}});
  ASSERT_TRUE(Feed(Packet(0x100, true, Pes(1, -1, Bytes(100, 1)), 109)));
  const Bytes body = Packet(0x100, false, Bytes(184, 7));
  bool refused = false;
  for (int i = 0; i < 0xA00000 / 184 + 2 && !refused; ++i) refused = !Feed(body);
  EXPECT_TRUE(refused);
  EXPECT_NE(log.Text().find("mpeg2ts_transport_stream: cannot allocate appropriate buffer"), std::string::npos);
  ts.Flush();
  EXPECT_TRUE(listener.pes.empty()) << "the refused PES was reset, not delivered";
}

// PMTs listing 500 PIDs that all carry endless PES, followed by a listener
// that selects every PID: the bytes held stay under the cap.
TEST_F(TransportStreamTest, PendingPesBytesAreCappedPerTransportStream) {
  test::MainLog log(kLogError);
  constexpr uint16_t kFirst = 0x200;
  constexpr uint16_t kPids = 500;
  std::map<uint16_t, uint16_t> programs;
  for (uint16_t program = 1; program <= 3; ++program) programs[program] = static_cast<uint16_t>(0x1000 + program);
  ASSERT_TRUE(Feed(Packet(0, true, WithPointer(Pat(programs)))));
  for (uint16_t program = 1; program <= 3; ++program) {
    std::vector<EsEntry> entries;
    for (uint16_t pid = kFirst + (program - 1) * 167; pid < std::min<uint16_t>(kFirst + program * 167, kFirst + kPids);
         ++pid) {
      entries.push_back({0x06, pid, {}});
    }
    // Each PMT section spans several packets.
    ASSERT_TRUE(FeedAll(Packetize(static_cast<uint16_t>(0x1000 + program), WithPointer(Pmt(program, entries)))));
  }
  for (uint16_t pid = kFirst; pid < kFirst + kPids; ++pid) ASSERT_TRUE(Feed(Packet(pid, true, Pes(1, -1, {}), 14)));
  EXPECT_EQ(ts.GetFollowedPids().size(), kPids);
  const Bytes body(184, 3);
  std::vector<Bytes> packets;
  for (uint16_t pid = kFirst; pid < kFirst + kPids; ++pid) packets.push_back(Packet(pid, false, body));
  uint64_t peak = 0;
  for (int round = 0; round < 1500; ++round) {
    for (const Bytes& packet : packets) ASSERT_TRUE(Feed(packet));
    peak = std::max(peak, ts.GetPendingBytes());
  }
  EXPECT_LE(peak, Mpeg2tsTransportStream::kMaxPendingBytes + 184);
  EXPECT_GT(peak, Mpeg2tsTransportStream::kMaxPendingBytes - 10u * 184);
  EXPECT_NE(log.Text().find("pending PES data over 67108864 bytes in cam"), std::string::npos);
}

TEST_F(TransportStreamTest, ScrambledAndScte35Packets) {
  Programs({{0x1B, 0x100, {}}, {0x86, 0x102, {}}});
  Bytes scrambled = Packet(0x100, true, Pes(1, -1, {1}));
  scrambled[3] |= 0x80;
  EXPECT_TRUE(Feed(scrambled));
  EXPECT_EQ(listener.updates, 0) << "a scrambled packet changes nothing";
  const Bytes cue = {0xFC, 0x30, 0x11, 0x00};
  ASSERT_TRUE(Feed(Packet(0x102, true, WithPointer(cue, 0))));
  // A continuation on an SCTE-35 PID is ignored, not refused.
  EXPECT_TRUE(Feed(Packet(0x102, false, cue)));
  ASSERT_EQ(listener.splices.size(), 1u);
  EXPECT_EQ(listener.splices[0].data.size(), 183u);
  EXPECT_TRUE(std::equal(cue.begin(), cue.end(), listener.splices[0].data.begin()));
}

// ---------------------------------------------------------------- cutter

class CutterTest : public TransportStreamTest {
 protected:
  std::vector<Bytes> SevenPackets() {
    std::vector<Bytes> packets = {Packet(0, true, WithPointer(Pat({{1, 0x1000}}))),
                                  Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}})))};
    for (int i = 0; i < 5; ++i) {
      packets.push_back(Packet(0x100, true, Pes(1000 + i, -1, Bytes(150, static_cast<uint8_t>(i))), 150 + 14));
    }
    return packets;
  }
  static Bytes Join(const std::vector<Bytes>& packets) {
    Bytes all;
    for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

TEST_F(CutterTest, DatagramsWithAndWithoutRtpHeader) {
  test::MainLog log;
  Mpeg2tsPacketCutter cutter(ts, 9);
  const Bytes plain = Join(SevenPackets());
  Bytes rtp = {0x80, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
  rtp.insert(rtp.end(), plain.begin(), plain.end());
  cutter.FeedData(rtp.data(), static_cast<uint32_t>(rtp.size()));
  cutter.FeedData(plain.data(), static_cast<uint32_t>(plain.size()));
  ts.Flush();
  EXPECT_EQ(listener.pes.size(), 10u);
  EXPECT_EQ(cutter.GetHeldBytes(), 0u);
  EXPECT_EQ(cutter.TakeBytes(), rtp.size() + plain.size());
  EXPECT_EQ(log.Text().find("camera stream reset"), std::string::npos);
}

TEST_F(CutterTest, JunkBetweenPacketsResyncsOncePerRun) {
  test::MainLog log;
  Mpeg2tsPacketCutter cutter(ts, 5);
  std::vector<Bytes> packets = SevenPackets();
  Bytes stream;
  const int junk_runs = 4;
  for (size_t i = 0; i < packets.size(); ++i) {
    stream.insert(stream.end(), packets[i].begin(), packets[i].end());
    if (i >= 2 && i < 2 + junk_runs) stream.insert(stream.end(), 17 * i, 0x33);
  }
  // Fed in odd-sized slices.
  for (size_t at = 0; at < stream.size(); at += 77) {
    const size_t n = std::min<size_t>(77, stream.size() - at);
    cutter.FeedData(stream.data() + at, static_cast<uint32_t>(n));
  }
  ts.Flush();
  EXPECT_EQ(listener.pes.size(), 5u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "camera stream reset s=5"), static_cast<size_t>(junk_runs));
}

// Whole datagrams are cut in place; junk between packets sends the cutter
// through its own buffer until a packet ends where a datagram could start.
TEST_F(CutterTest, JunkInWholeDatagramsResyncsOncePerRun) {
  test::MainLog log;
  Mpeg2tsPacketCutter cutter(ts, 6);
  std::vector<Bytes> packets = SevenPackets();
  Bytes stream;
  for (size_t i = 0; i < packets.size(); ++i) {
    stream.insert(stream.end(), packets[i].begin(), packets[i].end());
    // A run of 188 is a whole bogus packet starting right where one is due.
    if (i == 2) stream.insert(stream.end(), 188, 0x33);
    if (i == 4) stream.insert(stream.end(), 40, 0x33);
  }
  const Bytes tail = Join(SevenPackets());
  stream.insert(stream.end(), tail.begin(), tail.end());
  cutter.FeedData(stream.data(), 1000);
  cutter.FeedData(stream.data() + 1000, static_cast<uint32_t>(stream.size() - 1000));
  ts.Flush();
  EXPECT_EQ(listener.pes.size(), 10u);
  EXPECT_EQ(cutter.GetHeldBytes(), 0u);
  EXPECT_EQ(cutter.TakeBytes(), stream.size());
  EXPECT_EQ(test::CountOccurrences(log.Text(), "camera stream reset s=6"), 2u);
}

// A packet refused for its content costs that packet only: the framing of
// the next ones is kept even when its payload holds 0x47 bytes.
TEST_F(CutterTest, ContentRefusalKeepsTheFraming) {
  test::MainLog log;
  Mpeg2tsPacketCutter cutter(ts, 3);
  std::vector<Bytes> packets = SevenPackets();
  Bytes bad = Pes(1, -1, Bytes(100, 0x47));
  bad[7] = 0x40;  // PTS_DTS_flags 1
  packets.insert(packets.begin() + 3, Packet(0x100, true, bad));
  const Bytes all = Join(packets);
  cutter.FeedData(all.data(), static_cast<uint32_t>(all.size()));
  ts.Flush();
  EXPECT_EQ(listener.pes.size(), 5u);
  EXPECT_EQ(log.Text().find("camera stream reset"), std::string::npos);
}

// ---------------------------------------------------------------- restream

// Names the listener gives are registered as streams fed the raw packets,
// and unregistered when the listener drops them or the input goes away.
class RestreamListener : public RecordingListener {
 public:
  bool OnTransportStreamOpened(const std::string&, std::atomic<bool>* update, bool, std::atomic<bool>* names_changed,
                               const std::string&) override {
    update_flag = update;
    names_flag = names_changed;
    return true;
  }
  void GetRestreamNames(Mpeg2tsTransportStream&, std::set<std::string>& out) override { out = names; }
  std::atomic<bool>* update_flag = nullptr;
  std::atomic<bool>* names_flag = nullptr;
  std::set<std::string> names;
};

TEST(TransportStreamRestream, RawNamesRegisterAndGo) {
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  RestreamListener listener;
  auto ts = std::make_unique<Mpeg2tsTransportStream>();
  ts->Create(&listener, "cam", false, "10.0.0.9");
  ASSERT_NE(listener.names_flag, nullptr);
  EXPECT_TRUE(ts->TakeUpdateRequest());
  EXPECT_FALSE(ts->TakeUpdateRequest());
  listener.names = {"live/raw", "noslash"};
  listener.names_flag->store(true);
  const Bytes pat = Packet(0, true, WithPointer(Pat({{1, 0x1000}})));
  ASSERT_TRUE(ts->ProcessPacket(pat.data()));
  EXPECT_FALSE(listener.names_flag->load());
  ASSERT_NE(registry.FindStream("live/raw"), nullptr);
  EXPECT_EQ(registry.GetStreamCount(), 1u);
  listener.names = {"live/other"};
  listener.names_flag->store(true);
  ASSERT_TRUE(ts->ProcessPacket(pat.data()));
  EXPECT_EQ(registry.FindStream("live/raw"), nullptr);
  ASSERT_NE(registry.FindStream("live/other"), nullptr);
  ts.reset();
  EXPECT_EQ(registry.FindStream("live/other"), nullptr);
}

}  // namespace
