// The sending half of RTSP on a real socket pair: the SDP per codec, the
// packetisers' size rules (single NAL unit against FU-A), the RTP clocks,
// the sender-report schedule, and the send loop's choices (audio before the
// first key frame, a track not set up, side data in the ring).
#include "rtsp/rtsp_base_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "support/main_log.h"

namespace {

const std::string kSession = RTSPBaseSender::kSdpSessionLines;

class TestSender : public RTSPBaseSender {
 public:
  TestSender(OS::ISelector* selector, int fd) : RTSPBaseSender(selector, fd) { baseUrl = "rtsp://h/live/t"; }
  void OnData(const uint8_t*, size_t, size_t& used) override { used = 0; }
  uint64_t GetNtpTime() const override { return ntp; }
  uint64_t ntp = uint64_t{3900000000} << 32;
};

struct Frame {
  int channel;
  std::string bytes;  // RTP or RTCP packet
  bool marker() const { return (static_cast<uint8_t>(bytes[1]) & 0x80) != 0; }
  int payload_type() const { return static_cast<uint8_t>(bytes[1]) & 0x7F; }
  uint32_t Be(size_t at, size_t n) const {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  }
  uint32_t sequence() const { return Be(2, 2); }
  uint32_t timestamp() const { return Be(4, 4); }
  bool is_report() const { return static_cast<uint8_t>(bytes[1]) == 200; }
};

class RtspBaseSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    peer_ = pair[1];
    selector_.reset(CreateSelectBasedSelector());
    sender_ = std::make_unique<TestSender>(selector_.get(), pair[0]);
    ring_ = RtmpStreamBufferRegistry::Instance().Create("live", "t" + std::to_string(++counter_), "", false);
    sender_->SetStreamBuffer(ring_);
  }
  void TearDown() override {
    sender_.reset();
    RtmpStreamBufferRegistry::Instance().Remove(ring_);
    close(peer_);
  }
  // AVC with a 4-byte SPS and a PPS; AAC LC 44.1 kHz stereo.
  void AddAvcHeader() {
    const uint8_t record[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0x00, 0x1F, 1, 0, 2, 0x68, 0xEB};
    ring_->SetAvcSequenceHeader(record, sizeof(record), record, sizeof(record));
  }
  void AddAacHeader(uint8_t index = 4) {
    const uint8_t config[] = {0x12, 0x10};
    ring_->SetAacSequenceHeader(nullptr, config, 2, 2, index, 2);
  }
  void AddAvc(const std::vector<uint32_t>& nal_sizes, uint64_t time, bool key, uint32_t offset = 0) {
    std::string data;
    for (uint32_t size : nal_sizes) {
      data += std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                          static_cast<char>(size)};
      std::string nal(size, '\x11');
      nal[0] = key ? '\x65' : '\x41';
      data += nal;
    }
    ring_->AddAvcFrame(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), time, offset,
                       key ? 1 : 2);
  }
  void AddAac(uint64_t time, uint32_t size = 10) {
    const uint8_t tag[2] = {0xAF, 0x01};
    const std::string data(size, '\x21');
    ring_->AddAudioFrame(tag, 2, reinterpret_cast<const uint8_t*>(data.data()), size, time);
  }
  // A session starts at the newest item: one is put there to start from.
  void StartAtNewest() {
    const uint8_t metadata[] = {2, 0, 1, 'x'};
    ring_->setMetadata(metadata, sizeof(metadata), false);
    ASSERT_TRUE(Pump());
    ASSERT_EQ(wire_, "");
  }
  std::string Sdp() {
    std::string sdp;
    EXPECT_TRUE(sender_->BuildSdp(sdp));
    return sdp;
  }
  // Runs the send loop until the ring is drained, reading the peer side.
  bool Pump() {
    for (int round = 0; round < 1000; ++round) {
      if (sender_->IsWritePending()) {
        if (!sender_->Flush()) return false;
      } else if (!sender_->SendStreamData()) {
        return false;
      }
      Read();
      if (!sender_->IsWritePending() && !sender_->HasNewItems()) break;
    }
    Read();
    return true;
  }
  void Read() {
    char bytes[65536];
    for (;;) {
      const ssize_t got = recv(peer_, bytes, sizeof(bytes), 0);
      if (got <= 0) return;
      wire_.append(bytes, static_cast<size_t>(got));
    }
  }
  std::vector<Frame> Frames() const {
    std::vector<Frame> frames;
    size_t at = 0;
    while (wire_.size() - at >= 4) {
      EXPECT_EQ(wire_[at], '$');
      const size_t length = static_cast<uint8_t>(wire_[at + 2]) << 8 | static_cast<uint8_t>(wire_[at + 3]);
      if (wire_.size() - at - 4 < length) break;
      frames.push_back({static_cast<uint8_t>(wire_[at + 1]), wire_.substr(at + 4, length)});
      at += 4 + length;
    }
    EXPECT_EQ(at, wire_.size());
    return frames;
  }

  static int counter_;
  int peer_ = -1;
  std::unique_ptr<OS::ISelector> selector_;
  std::unique_ptr<TestSender> sender_;
  RtmpStreamBufferPtr ring_;
  std::string wire_;
};
int RtspBaseSenderTest::counter_ = 0;

TEST_F(RtspBaseSenderTest, DescriptionPerCodec) {
  test::MainLog log;
  // Nothing published yet: empty, and not a failure.
  EXPECT_EQ(Sdp(), "");
  AddAvcHeader();
  AddAacHeader();
  EXPECT_EQ(Sdp(),
            kSession +
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAHw==,aOs=; profile-level-id=64001f\r\n"
            "a=control:streamid=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
            "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210\r\n"
            "a=control:streamid=2\r\n");
  EXPECT_EQ(sender_->GetVideoControlUrl(), "rtsp://h/live/t/streamid=1");
  EXPECT_EQ(sender_->GetAudioControlUrl(), "rtsp://h/live/t/streamid=2");

  struct Row {
    const char* name;
    void (*setup)(RtmpStreamBuffer&);
    std::string sdp;
  };
  const Row rows[] = {
      {"vp8", [](RtmpStreamBuffer& r) { r.SetVideoVp8(); },
       kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:streamid=1\r\n"},
      {"vp9+pcmu",
       [](RtmpStreamBuffer& r) {
         r.SetVideoVp9();
         r.SetAudioMulaw(8000, 1);
       },
       kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP9/90000\r\na=control:streamid=1\r\n"
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000/1\r\na=control:streamid=2\r\n"},
      {"pcma", [](RtmpStreamBuffer& r) { r.SetAudioAlaw(16000, 2); },
       kSession + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/16000/2\r\na=control:streamid=2\r\n"},
      {"ac3", [](RtmpStreamBuffer& r) { r.SetAudioAc3(48000, 0x0F); },
       kSession + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 ac3/48000/6\r\na=control:streamid=2\r\n"},
      {"eac3", [](RtmpStreamBuffer& r) { r.SetAudioEac3(48000, 4); },
       kSession + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 eac3/48000\r\na=control:streamid=2\r\n"},
      {"mp3",
       [](RtmpStreamBuffer& r) {
         r.SetAudioMp3(44100);
         r.SetAudioTimescale(44100);
       },
       kSession + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPA/44100\r\na=control:streamid=2\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", row.name, "", false);
    row.setup(*ring);
    sender_->SetStreamBuffer(ring);
    EXPECT_EQ(Sdp(), row.sdp);
    RtmpStreamBufferRegistry::Instance().Remove(ring);
  }
}

TEST_F(RtspBaseSenderTest, DescriptionRefusals) {
  test::MainLog log;
  // An AAC configuration naming no sampling rate loses its section (its
  // clock rate would be 0); the video still plays.
  AddAvcHeader();
  AddAacHeader(13);
  const std::string sdp = Sdp();
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
  EXPECT_EQ(sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(log.Text().find("failed to get aac params, client: "), std::string::npos);

  // An SPS too short for a profile-level-id fails the description.
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", "shortsps", "", false);
  const uint8_t record[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x00, 1, 0, 1, 0x68};
  ring->SetAvcSequenceHeader(record, sizeof(record), record, sizeof(record));
  sender_->SetStreamBuffer(ring);
  std::string out;
  EXPECT_FALSE(sender_->BuildSdp(out));
  EXPECT_NE(log.Text().find("failed to get avc params, client: "), std::string::npos);
  RtmpStreamBufferRegistry::Instance().Remove(ring);

  // Codecs RTP is not offered for.
  ring = RtmpStreamBufferRegistry::Instance().Create("live", "av1", "", false);
  const uint8_t av1[] = {0x81, 0, 0, 0};
  ring->SetAv1SequenceHeader(av1, sizeof(av1));
  sender_->SetStreamBuffer(ring);
  EXPECT_FALSE(sender_->BuildSdp(out));
  EXPECT_NE(log.Text().find("No Supported Codecs Found, client: "), std::string::npos);
  RtmpStreamBufferRegistry::Instance().Remove(ring);
}

TEST_F(RtspBaseSenderTest, RtpClocks) {
  AddAvcHeader();
  AddAacHeader();
  Sdp();
  struct Case {
    uint32_t timescale;
    uint64_t time;
    uint32_t offset;
    uint32_t rtp;
  };
  // 40 ms plus an 80 ms composition offset at 1000 is 120 ms at 90 kHz.
  for (const Case& c : {Case{1000, 40, 80, 10800}, Case{90000, 3600, 0, 3600}, Case{48000, 48000, 0, 90000}}) {
    ring_->SetVideoTimescale(c.timescale);
    const uint8_t nal[] = {0, 0, 0, 1, 0x65};
    RtmpBufferItemPtr item =
        RtmpBufferItem::Make(nal, 5, nal, 5, c.time, c.time, c.offset, RtmpBufferItemType::AvcKeyFrame, 0, 0);
    EXPECT_EQ(sender_->GetVideoRtpTimestamp(*item), c.rtp) << c.timescale;
  }
  // AAC converted from milliseconds lands on whole 1024-sample frames.
  for (const auto& [ms, rtp] :
       std::vector<std::pair<uint64_t, uint32_t>>{{23, 1024}, {11, 0}, {12, 1024}, {1000, 44032}}) {
    RtmpBufferItemPtr item =
        RtmpBufferItem::Make(nullptr, 0, nullptr, 0, ms, ms, 0, RtmpBufferItemType::AudioFrame, 0, 0);
    EXPECT_EQ(sender_->GetAudioRtpTimestamp(*item), rtp) << ms;
  }
}

TEST_F(RtspBaseSenderTest, NalUnitSizesAndMarkers) {
  test::MainLog log;
  AddAvcHeader();
  Sdp();
  sender_->SetChannels(0, 1, -1, -1);
  AddAvc({19984}, 0, true);
  ASSERT_TRUE(Pump());
  AddAvc({19985, 5}, 40, false);
  ASSERT_TRUE(Pump());
  const std::vector<Frame> frames = Frames();
  std::vector<size_t> payloads;
  std::vector<bool> markers;
  for (const Frame& f : frames) {
    if (f.is_report()) continue;
    payloads.push_back(f.bytes.size() - 12);
    markers.push_back(f.marker());
    EXPECT_EQ(f.payload_type(), 96);
    EXPECT_LE(f.bytes.size() + 4, 20000u);
  }
  // Whole; FU-A start (2 header bytes + 19982) and end (2 + 2); whole. The
  // marker ends each access unit only: the FU-A's end is not the frame's.
  ASSERT_EQ(payloads, (std::vector<size_t>{19984, 19984, 4, 5}));
  EXPECT_EQ(markers, (std::vector<bool>{true, false, false, true}));
  std::vector<const Frame*> media;
  for (const Frame& f : frames) {
    if (!f.is_report()) media.push_back(&f);
  }
  EXPECT_EQ(media[0]->sequence(), 1u);
  EXPECT_EQ(media[3]->sequence(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(media[1]->bytes[12]), 0x1C | 0x40);  // the inter frame's NRI
  EXPECT_EQ(static_cast<uint8_t>(media[1]->bytes[13]), 0x80 | 1);
  EXPECT_EQ(static_cast<uint8_t>(media[2]->bytes[13]), 0x40 | 1);
}

TEST_F(RtspBaseSenderTest, AudioBeforeTheFirstKeyFrameAndReports) {
  test::MainLog log;
  AddAvcHeader();
  AddAacHeader();
  Sdp();
  sender_->SetChannels(0, 1, 2, 3);
  // A session that starts between key frames: the inter frame goes, audio
  // is sent, video waits for the key frame.
  AddAvc({100}, 0, false);
  ASSERT_TRUE(Pump());
  wire_.clear();
  AddAac(0);
  AddAvc({100}, 40, false);
  AddAvc({100}, 80, true);
  ASSERT_TRUE(Pump());
  std::vector<Frame> frames = Frames();
  ASSERT_GE(frames.size(), 3u);
  // The first report of the session comes with the audio, for both tracks.
  EXPECT_TRUE(frames[0].is_report());
  EXPECT_EQ(frames[0].channel, 3);
  EXPECT_EQ(frames[0].bytes.size(), 28u);
  EXPECT_EQ(frames[0].Be(20, 4), 0u);  // packet count
  EXPECT_EQ(frames[0].Be(24, 4), 0u);  // octet count
  EXPECT_TRUE(frames[1].is_report());
  EXPECT_EQ(frames[1].channel, 1);
  EXPECT_EQ(frames[2].channel, 2);
  EXPECT_EQ(frames[2].sequence(), 1u);
  EXPECT_EQ(frames.back().channel, 0);
  EXPECT_EQ(frames.back().sequence(), 1u);
  EXPECT_EQ(frames.back().timestamp(), 80u * 90);
  int video_packets = 0;
  for (const Frame& f : frames) video_packets += f.channel == 0 ? 1 : 0;
  EXPECT_EQ(video_packets, 1);

  // The schedule: about every 5 s of media per track, and at a backward jump.
  wire_.clear();
  for (uint64_t ms = 120; ms <= 12000; ms += 40) AddAvc({50}, ms, ms % 2000 == 0);
  // A B-frame's presentation time a frame back is no jump; 500 ms after
  // 12 s is.
  AddAvc({50}, 11960, false, 0);
  AddAvc({50}, 500, false);
  ASSERT_TRUE(Pump());
  std::vector<uint32_t> report_times;
  for (const Frame& f : Frames()) {
    if (f.is_report() && f.channel == 1) report_times.push_back(f.Be(16, 4));
  }
  EXPECT_EQ(report_times, (std::vector<uint32_t>{5040u * 90, 10080u * 90, 500u * 90}));
}

TEST_F(RtspBaseSenderTest, TracksNotSetUpAndSideData) {
  test::MainLog log;
  AddAvcHeader();
  AddAacHeader();
  Sdp();
  // Audio only.
  sender_->SetChannels(-1, -1, 2, 3);
  StartAtNewest();
  AddAvc({100}, 0, true);
  AddAac(0);
  const uint8_t cue[] = {0xFC, 0x30, 0x11};
  ring_->AddSpliceInfo(cue, sizeof(cue));
  AddAac(23);
  ASSERT_TRUE(Pump());
  int audio = 0;
  for (const Frame& f : Frames()) {
    EXPECT_TRUE(f.channel == 2 || f.channel == 3) << f.channel;
    audio += f.channel == 2 ? 1 : 0;
  }
  // The cue between the two audio frames did not end the session.
  EXPECT_EQ(audio, 2);
}

TEST_F(RtspBaseSenderTest, Vp8PictureIdsAndPieces) {
  ring_->SetVideoVp8();
  Sdp();
  sender_->SetChannels(0, 1, -1, -1);
  StartAtNewest();
  const std::string big(19981 + 10, 'v');
  ring_->AddVp8Frame(reinterpret_cast<const uint8_t*>(big.data()), static_cast<uint32_t>(big.size()), 0, true);
  ring_->AddVp8Frame(reinterpret_cast<const uint8_t*>(big.data()), 100, 33, false);
  ASSERT_TRUE(Pump());
  std::vector<Frame> media;
  for (const Frame& f : Frames()) {
    if (!f.is_report()) media.push_back(f);
  }
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].bytes.substr(12, 3), std::string("\x90\x80\x01", 3));
  EXPECT_FALSE(media[0].marker());
  EXPECT_EQ(media[0].bytes.size(), 12u + 3 + 19981);
  EXPECT_EQ(media[1].bytes.substr(12, 3), std::string("\x80\x80\x01", 3));
  EXPECT_TRUE(media[1].marker());
  EXPECT_EQ(media[2].bytes.substr(12, 3), std::string("\x90\x80\x02", 3));
}

TEST_F(RtspBaseSenderTest, OversizedAudioEndsTheSession) {
  test::MainLog log;
  AddAacHeader();
  Sdp();
  sender_->SetChannels(-1, -1, 2, 3);
  AddAac(0, 19981);  // 19983 with its tag header
  EXPECT_FALSE(Pump());
}

}  // namespace
