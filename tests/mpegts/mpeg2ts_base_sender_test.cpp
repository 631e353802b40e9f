// The muxing core of the MPEG-TS outputs: program layout and numbering,
// extra PIDs, PAT/PMT/SDT repetition and versions, PES with PCRs, the
// constant-rate stuffing and its re-anchoring, the item kinds that fail or
// are dropped, settings changes and restream forwarding. A capture
// transport keeps every byte the sender would send.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config_loader.h"
#include "core/live/live_ring_settings.h"
#include "mpegts/mpeg2ts_base_sender.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"

namespace {

class CaptureSender : public Mpeg2tsBaseSender {
 public:
  using Mpeg2tsBaseSender::Mpeg2tsBaseSender;
  bool Open() override {
    state_ = kMpeg2tsSenderRunning;
    return true;
  }
  bool EnableWriteEvents() override { return true; }
  bool DisableWriteEvents() override { return true; }
  bool SendPending() override {
    captured.append(reinterpret_cast<const char*>(output_.Data()), output_.Size());
    output_.Consume(output_.Size());
    return true;
  }
  int64_t Position90k() const {
    return int64_t(bytesOut_ * 8 * 90 / uint64_t(settings_.mux_rate) + initialDts_);
  }
  int64_t LastDts() const { return lastDts_; }
  std::string captured;
};

void Configure(const std::string& text) {
  std::istringstream in(text);
  ASSERT_EQ(LoadConfigFile(in), 0);
}

Mpeg2tsOutputSource Source(const std::string& stream, uint16_t pmt, uint16_t video, uint16_t audio,
                           uint16_t number = 0) {
  Mpeg2tsOutputSource source;
  source.app = "live";
  source.stream = stream;
  source.pmt_pid = pmt;
  source.v_pid = video;
  source.a_pid = audio;
  source.program_number = number;
  return source;
}

Mpeg2tsOutputSettings Output(std::vector<Mpeg2tsOutputSource> sources) {
  Mpeg2tsOutputSettings output;
  output.id = "u1";
  output.ip = "127.0.0.1";
  output.port = 5000;
  output.src = std::move(sources);
  return output;
}

RtmpStreamBufferPtr Ring(const std::string& stream) {
  auto ring = std::make_shared<RtmpStreamBuffer>("live", stream, "test", false, 1, LiveRingSettings{});
  ring->SetVideoTimescale(90000);
  ring->SetAudioTimescale(48000);
  return ring;
}

// H.264 with a two-byte SPS/PPS stand-in prefix and AAC-LC 48 kHz stereo.
void AddCodecs(RtmpStreamBuffer& ring) {
  static const uint8_t kRecord[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0};
  static const uint8_t kPrefix[] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1};
  ring.SetAvcSequenceHeader(kRecord, sizeof(kRecord), kPrefix, sizeof(kPrefix));
  static const uint8_t kConfig[] = {0x11, 0x90};
  ring.SetAacSequenceHeader(nullptr, kConfig, sizeof(kConfig), 2, 3, 2);
}

void AddVideo(RtmpStreamBuffer& ring, uint64_t dts, bool key, uint32_t size = 3000) {
  std::vector<uint8_t> unit(size, 0x5A);
  const uint32_t nal = size - 4;
  unit[0] = uint8_t(nal >> 24), unit[1] = uint8_t(nal >> 16), unit[2] = uint8_t(nal >> 8), unit[3] = uint8_t(nal);
  unit[4] = key ? 0x65 : 0x41;
  ring.AddAvcFrame(unit.data(), size, dts, 3600, key ? 1 : 2);
}

void AddAudio(RtmpStreamBuffer& ring, uint64_t time) {
  static const uint8_t kTag[2] = {0xAF, 0x01};
  std::vector<uint8_t> frame(300, 0x21);
  ring.AddAudioFrame(kTag, 2, frame.data(), uint32_t(frame.size()), time);
}

struct Packet {
  uint16_t pid = 0;
  bool start = false;
  uint8_t continuity = 0;
  bool has_payload = false;
  bool has_pcr = false;
  uint64_t pcr = 0;  // 27 MHz
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;
};

std::vector<Packet> Parse(const std::string& bytes) {
  std::vector<Packet> packets;
  EXPECT_EQ(bytes.size() % 188, 0u);
  for (size_t offset = 0; offset + 188 <= bytes.size(); offset += 188) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
    EXPECT_EQ(p[0], 0x47) << "at " << offset;
    Packet packet;
    packet.pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
    packet.start = (p[1] & 0x40) != 0;
    packet.continuity = p[3] & 0x0F;
    packet.has_payload = (p[3] & 0x10) != 0;
    uint32_t header = 4;
    if ((p[3] & 0x20) != 0) {
      const uint32_t length = p[4];
      if (length > 0 && (p[5] & 0x10) != 0) {
        const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                              (uint64_t(p[9]) << 1) | (p[10] >> 7);
        const uint64_t extension = (uint64_t(p[10] & 1) << 8) | p[11];
        packet.has_pcr = true;
        packet.pcr = base * 300 + extension;
      }
      header = 5 + length;
    }
    if (header < 188) {
      packet.payload = p + header;
      packet.payload_size = 188 - header;
    }
    packets.push_back(packet);
  }
  return packets;
}

uint64_t ReadTimestamp(const uint8_t* b) {
  return (uint64_t(b[0] & 0x0E) << 29) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] & 0xFE) << 14) |
         (uint64_t(b[3]) << 7) | (b[4] >> 1);
}

// The DTS (or the PTS when alone) of a PES starting in this packet.
bool PesDts(const Packet& packet, uint64_t& dts) {
  if (!packet.start || packet.payload_size < 19) return false;
  const uint8_t* pes = packet.payload;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  const uint8_t flags = pes[7] >> 6;
  if (flags == 3) {
    dts = ReadTimestamp(pes + 14);
  } else if (flags == 2) {
    dts = ReadTimestamp(pes + 9);
  } else {
    return false;
  }
  return true;
}

// PAT entries (program number, PMT PID) and version of the section that
// starts in the packet.
struct Pat {
  uint8_t version = 0;
  std::vector<std::pair<uint16_t, uint16_t>> programs;
};
Pat ParsePat(const Packet& packet) {
  Pat pat;
  const uint8_t* s = packet.payload + 1 + packet.payload[0];
  const uint32_t section_length = ((s[1] & 0x0F) << 8) | s[2];
  pat.version = (s[5] >> 1) & 0x1F;
  for (uint32_t i = 8; i + 4 <= 3 + section_length - 4; i += 4) {
    pat.programs.emplace_back(uint16_t((s[i] << 8) | s[i + 1]), uint16_t(((s[i + 2] & 0x1F) << 8) | s[i + 3]));
  }
  return pat;
}

// Elementary PIDs of a PMT.
std::vector<uint16_t> PmtStreams(const Packet& packet) {
  std::vector<uint16_t> pids;
  const uint8_t* s = packet.payload + 1 + packet.payload[0];
  const uint32_t section_length = ((s[1] & 0x0F) << 8) | s[2];
  const uint32_t info = ((s[10] & 0x0F) << 8) | s[11];
  for (uint32_t i = 12 + info; i + 5 <= 3 + section_length - 4;) {
    pids.push_back(uint16_t(((s[i + 1] & 0x1F) << 8) | s[i + 2]));
    i += 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]);
  }
  return pids;
}

TEST(Mpeg2tsBaseSenderTest, ProgramLayout) {
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", Ring("a")}, {"live/b", Ring("b")}, {"live/c", Ring("c")}};
  Mpeg2tsUDPSenderManager manager;
  struct Case {
    const char* name;
    std::vector<Mpeg2tsOutputSource> sources;
    // (pmt pid, program number) in PMT PID order
    std::vector<std::pair<uint16_t, uint16_t>> programs;
  };
  const Case cases[] = {
      {"numbers 0 5 0",
       {Source("a", 4096, 256, 257, 0), Source("b", 4097, 258, 259, 5), Source("c", 4098, 260, 261, 0)},
       {{4096, 1}, {4097, 5}, {4098, 2}}},
      {"skips a used number", {Source("a", 4096, 256, 257, 0), Source("b", 4097, 258, 259, 1)}, {{4096, 2}, {4097, 1}}},
      {"shared PMT PID is one program", {Source("a", 4096, 256, 257), Source("b", 4096, 258, 259)}, {{4096, 1}}},
      {"absent source still listed", {Source("a", 4097, 256, 257), Source("nope", 4096, 258, 259, 7)},
       {{4096, 7}, {4097, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSender sender(Output(c.sources), streams, &manager);
    std::vector<std::pair<uint16_t, uint16_t>> got;
    for (const auto& program : sender.GetPrograms()) got.emplace_back(program.pmt_pid, program.program_number);
    EXPECT_EQ(got, c.programs);
  }
  // Every source unregistered: nothing to send, so never opened.
  CaptureSender idle(Output({Source("nope", 4096, 256, 257)}), streams, &manager);
  EXPECT_TRUE(idle.IsIdle());
}

TEST(Mpeg2tsBaseSenderTest, ExtraPidsSkipConfiguredOnesAndContinueAcrossStreams) {
  Configure("scte35_processing_enabled = true\ndvb_subtitles_processing_enabled = true\nmax_forwarded_klv_streams = 2\n");
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", Ring("a")}, {"live/b", Ring("b")}};
  CaptureSender sender(Output({Source("a", 1000, 1001, 257), Source("b", 4097, 258, 259)}), streams, &manager);
  const auto& a = *sender.GetStreams().at("live/a");
  const auto& b = *sender.GetStreams().at("live/b");
  EXPECT_EQ(a.scte35Pid, 1002);
  EXPECT_EQ(a.subtitlePid, 1003);
  ASSERT_EQ(a.klvPids.size(), 2u);
  EXPECT_EQ(a.klvPids[0].first, 1004);
  EXPECT_EQ(a.klvPids[1].first, 1005);
  EXPECT_EQ(b.scte35Pid, 1006);
  EXPECT_EQ(b.subtitlePid, 1007);
}

TEST(Mpeg2tsBaseSenderTest, PatSectionsAndVersionAfterAChange) {
  Mpeg2tsUDPSenderManager manager;
  auto ring = Ring("a");
  AddCodecs(*ring);
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", ring}};
  std::vector<Mpeg2tsOutputSource> sources = {Source("a", 32, 33, 34)};
  for (uint16_t i = 1; i < 43; ++i) sources.push_back(Source("absent" + std::to_string(i), uint16_t(100 + i), 256, 257));
  CaptureSender sender(Output(sources), streams, &manager);
  ASSERT_TRUE(sender.Open());
  sender.Process();
  std::vector<Packet> packets = Parse(sender.captured);
  std::vector<Pat> pats;
  size_t pmts = 0;
  for (const Packet& packet : packets) {
    if (packet.pid == 0) pats.push_back(ParsePat(packet));
    if (packet.pid > 100 && packet.pid <= 142) {
      ++pmts;
      EXPECT_TRUE(PmtStreams(packet).empty()) << "an absent source's PMT lists no stream";
    }
  }
  ASSERT_EQ(pats.size(), 2u) << "43 programs take two PAT sections";
  EXPECT_EQ(pats[0].programs.size() + pats[1].programs.size(), 43u);
  EXPECT_EQ(pmts, 42u);
  // The first set after the change keeps the old version, the next one has
  // the new one.
  EXPECT_EQ(pats[0].version, 0);
  ASSERT_TRUE(sender.WriteProgramTables());
  std::string again(reinterpret_cast<const char*>(sender.GetPsiBuffer().Data()), sender.GetPsiBuffer().Size());
  const std::vector<Packet> repeated = Parse(again);
  ASSERT_FALSE(repeated.empty());
  EXPECT_EQ(ParsePat(repeated[0]).version, 1);
  EXPECT_EQ(repeated[0].continuity, (packets[0].continuity + 2) & 15) << "each PAT packet takes the next counter";
}

TEST(Mpeg2tsBaseSenderTest, WithoutMuxRateVideoCarriesPcrEqualToDtsAndNoStuffing) {
  Mpeg2tsUDPSenderManager manager;
  auto ring = Ring("a");
  AddCodecs(*ring);
  Mpeg2tsOutputSource source = Source("a", 4096, 256, 257, 1);
  source.service_type = 1;
  source.provider_name = "Prov";
  source.service_name = "Svc";
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", ring}};
  CaptureSender sender(Output({source}), streams, &manager);
  ASSERT_TRUE(sender.Open());
  AddVideo(*ring, 90000, true);
  sender.Process();  // starts at the newest item
  for (int i = 1; i < 10; ++i) {
    AddAudio(*ring, 48000 + uint64_t(i) * 1024);
    AddVideo(*ring, 90000 + uint64_t(i) * 3600, false);
  }
  sender.Process();
  EXPECT_EQ(sender.GetState(), kMpeg2tsSenderRunning);
  size_t video_pes = 0, audio_pes = 0, sdt = 0;
  for (const Packet& packet : Parse(sender.captured)) {
    EXPECT_NE(packet.pid, 0x1FFF);
    if (packet.pid == 0x11) ++sdt;
    uint64_t dts = 0;
    if (packet.pid == 256 && PesDts(packet, dts)) {
      ++video_pes;
      ASSERT_TRUE(packet.has_pcr);
      EXPECT_EQ(packet.pcr, dts * 300);
    }
    if (packet.pid == 257 && packet.start) {
      ++audio_pes;
      // ADTS sync word right behind the PES header.
      const uint8_t* pes = packet.payload;
      const uint8_t* adts = pes + 9 + pes[8];
      EXPECT_EQ(adts[0], 0xFF);
      EXPECT_EQ(adts[1], 0xF1);
      EXPECT_EQ((adts[2] >> 2) & 0x0F, 3) << "sampling index";
    }
  }
  EXPECT_EQ(video_pes, 10u);
  EXPECT_EQ(audio_pes, 9u);
  EXPECT_GE(sdt, 1u);
}

TEST(Mpeg2tsBaseSenderTest, ConstantRateStuffsWithNullAndPcrPackets) {
  Mpeg2tsUDPSenderManager manager;
  auto ring = Ring("a");
  AddCodecs(*ring);
  Mpeg2tsOutputSettings settings = Output({Source("a", 4096, 256, 257, 1)});
  settings.mux_rate = 2000;
  settings.mux_delay = 100;
  settings.max_mux_delay = 5000;
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", ring}};
  CaptureSender sender(settings, streams, &manager);
  ASSERT_TRUE(sender.Open());
  AddVideo(*ring, 90000, true, 2000);
  sender.Process();
  for (int i = 1; i <= 50; ++i) {
    AddVideo(*ring, 90000 + uint64_t(i) * 3600, false, 2000);
    sender.Process();
    // Stuffed until the output is less than mux_delay behind the frame.
    EXPECT_LT(sender.LastDts() - sender.Position90k(), 9000) << "frame " << i;
  }
  size_t nulls = 0, pcr_only = 0;
  uint64_t last_pcr = 0;
  uint64_t max_gap = 0;
  for (const Packet& packet : Parse(sender.captured)) {
    if (packet.pid == 0x1FFF) {
      ++nulls;
      EXPECT_TRUE(packet.has_payload);
    }
    if (packet.pid == 256 && packet.has_pcr) {
      if (!packet.has_payload) ++pcr_only;
      if (last_pcr != 0) max_gap = std::max(max_gap, packet.pcr - last_pcr);
      last_pcr = packet.pcr;
    }
  }
  EXPECT_GT(nulls, 0u);
  EXPECT_GT(pcr_only, 0u);
  // 20 ms plus one packet at 2000 kbit/s.
  EXPECT_LE(max_gap, 20u * 27000 + 188 * 8 * 27000 / 2000);
  // Two seconds of frames at 2000 kbit/s, within the mux_delay.
  EXPECT_NEAR(double(sender.captured.size()), 2.0 * 2000 * 1000 / 8, 0.1 * 2000 * 1000 / 8);

  // A jump of 10 s re-anchors instead of stuffing 10 s.
  const size_t before = sender.captured.size();
  AddVideo(*ring, 90000 + 50 * 3600 + 900000, false, 2000);
  sender.Process();
  EXPECT_EQ(sender.GetInitialDts(), uint64_t(sender.LastDts()));
  EXPECT_LT(sender.captured.size() - before, 100000u);
}

TEST(Mpeg2tsBaseSenderTest, DataItems) {
  Configure("scte35_processing_enabled = true\nmax_forwarded_klv_streams = 2\n");
  struct Case {
    const char* name;
    void (*add)(RtmpStreamBuffer&);
    int32_t state;  // after Process
    uint16_t pid;   // that should carry a packet, 0 none
  };
  const Case cases[] = {
      {"183-byte splice info in one packet",
       [](RtmpStreamBuffer& r) {
         std::vector<uint8_t> s(183, 0xFC);
         r.AddSpliceInfo(s.data(), 183);
       },
       kMpeg2tsSenderRunning, 1000},
      {"184-byte splice info fails",
       [](RtmpStreamBuffer& r) {
         std::vector<uint8_t> s(184, 0xFC);
         r.AddSpliceInfo(s.data(), 184);
       },
       kMpeg2tsSenderFailed, 0},
      {"KLV index 1 sent",
       [](RtmpStreamBuffer& r) {
         uint8_t d[8] = {6, 0x0E, 0x2B, 0x34, 1, 2, 3, 4};
         r.AddKlv(1, d, 8, 90000, 0);
       },
       kMpeg2tsSenderRunning, 1002},
      {"KLV index 2 dropped",
       [](RtmpStreamBuffer& r) {
         uint8_t d[8] = {6, 0x0E, 0x2B, 0x34, 1, 2, 3, 4};
         r.AddKlv(2, d, 8, 90000, 0);
       },
       kMpeg2tsSenderRunning, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mpeg2tsUDPSenderManager manager;
    auto ring = Ring("a");
    AddCodecs(*ring);
    Mpeg2tsBaseSender::StreamMap streams = {{"live/a", ring}};
    CaptureSender sender(Output({Source("a", 4096, 256, 257, 1)}), streams, &manager);
    ASSERT_TRUE(sender.Open());
    AddVideo(*ring, 90000, true);
    sender.Process();
    sender.captured.clear();
    c.add(*ring);
    sender.Process();
    EXPECT_EQ(sender.GetState(), c.state);
    size_t data_packets = 0;
    for (const Packet& packet : Parse(sender.captured)) {
      if (packet.pid >= 1000 && packet.pid <= 2000) {
        ++data_packets;
        EXPECT_EQ(packet.pid, c.pid);
      }
    }
    EXPECT_EQ(data_packets, c.pid != 0 ? 1u : 0u);
  }
}

TEST(Mpeg2tsBaseSenderTest, SettingsChangesThatNeedANewSender) {
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsBaseSender::StreamMap streams = {{"live/a", Ring("a")}, {"live/b", Ring("b")}};
  const Mpeg2tsOutputSettings base = Output({Source("a", 4096, 256, 257)});
  struct Case {
    const char* name;
    void (*change)(Mpeg2tsOutputSettings&);
    bool kept;
  };
  const Case cases[] = {
      {"mux_rate only", [](Mpeg2tsOutputSettings& o) { o.mux_rate = 4000; }, true},
      {"another source", [](Mpeg2tsOutputSettings& o) { o.src.push_back(Source("b", 4097, 258, 259)); }, true},
      {"port", [](Mpeg2tsOutputSettings& o) { o.port = 5001; }, false},
      {"ttl", [](Mpeg2tsOutputSettings& o) { o.ttl = 4; }, false},
      {"parameters", [](Mpeg2tsOutputSettings& o) { o.parameters["passphrase"] = "0123456789"; }, false},
      {"send mode", [](Mpeg2tsOutputSettings& o) { o.send_mode = kMpeg2tsSendListen; }, false},
      {"rendezvous address", [](Mpeg2tsOutputSettings& o) { o.rendezvous_ip = "10.0.0.1"; }, false},
      {"rendezvous port", [](Mpeg2tsOutputSettings& o) { o.rendezvous_port = 9001; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSender sender(base, streams, &manager);
    Mpeg2tsOutputSettings changed = base;
    c.change(changed);
    EXPECT_EQ(sender.ApplySettings(changed, streams), c.kept);
    EXPECT_EQ(sender.GetState() == kMpeg2tsSenderFailed, !c.kept);
    if (c.kept) {
      EXPECT_EQ(sender.GetSettings().mux_rate, -1) << "rates stay as created";
    }
  }
  // A source whose stream goes becomes a program without streams; the last
  // one going leaves the sender idle.
  CaptureSender sender(base, streams, &manager);
  EXPECT_TRUE(sender.ApplySettings(base, {}));
  EXPECT_TRUE(sender.IsIdle());
}

TEST(Mpeg2tsBaseSenderTest, RestreamForwardsTheCamerasBlocks) {
  Mpeg2tsUDPSenderManager manager;
  manager.AddRestreamBuffers({"c1"});
  Mpeg2tsOutputSettings settings = Output({});
  settings.cam = "c1";
  CaptureSender sender(settings, {}, &manager);
  ASSERT_FALSE(sender.IsIdle());
  auto buffer = manager.GetRestreamBuffer("c1");
  ASSERT_TRUE(buffer);
  std::string sent;
  for (int block = 0; block < 3; ++block) {
    for (int i = 0; i < 7; ++i) {
      uint8_t packet[188];
      std::memset(packet, block * 7 + i, sizeof(packet));
      packet[0] = 0x47;
      ASSERT_TRUE(buffer->AddPacket(packet));
      if (block > 0) sent.append(reinterpret_cast<const char*>(packet), 188);
    }
    ASSERT_TRUE(sender.Open());
    sender.Process();
  }
  // The first read starts at the newest block; the rest follow in order.
  EXPECT_EQ(sender.captured.size(), 3u * 1316);
  EXPECT_EQ(sender.captured.substr(1316), sent);
  buffer->Close();
  sender.Process();
  EXPECT_EQ(sender.GetState(), kMpeg2tsSenderFailed);
}

}  // namespace
