// "play" on a listener connection and the play session it is handed to,
// both on the in-memory seam: the reply sequence, refusals, what a player
// receives from a ring (metadata, sequence headers, key frame first), the
// send queue between items, "closeStream" / "play" / "pause", the idle
// ticks, a player a ring behind, the start searches of SetBufferLength and
// items split at the chunk size.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config_loader.h"
#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "rtmp/rtmp_sender.h"
#include "rtmp_player_reader.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

using test::Amf;
using test::Bytes;
using test::Command;

using test::Message;
using test::PlayerReader;

std::vector<Message> Parse(const Bytes& wire, uint32_t chunk_size) { return PlayerReader(chunk_size).Read(wire); }

std::string Text(const Bytes& body) { return std::string(body.begin(), body.end()); }
bool Has(const Message& m, const std::string& text) { return Text(m.body).find(text) != std::string::npos; }

// A seam whose writes take at most `budget` bytes (unlimited below 0).
class BudgetSeam : public test::MemorySeam {
 public:
  Result Write(const uint8_t* bytes, size_t length, size_t& sent) override {
    if (fail_after >= 0 && static_cast<int64_t>(output.size() + length) > fail_after) return kClosed;
    if (budget == 0) {
      sent = 0;
      return kWouldBlock;
    }
    size_t take = length;
    if (budget > 0) {
      take = std::min<size_t>(length, static_cast<size_t>(budget));
      budget -= static_cast<int64_t>(take);
    }
    output.insert(output.end(), bytes, bytes + take);
    sent = take;
    return kData;
  }
  int64_t budget = -1;
  // Total bytes after which a write fails as a reset connection does (never
  // below 0).
  int64_t fail_after = -1;
};

const uint8_t kAvcHeader[] = {0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1E, 0x01, 0x00,
                              0x04, 0x68, 0xEE, 0x3C, 0x80};
const uint8_t kAacConfig[] = {0x11, 0x90};
const uint8_t kAacTag[] = {0xAF, 0x01};
const uint8_t kAacHeaderTag[] = {0xAF, 0x00};

// What "connect" announced: replies go out whole in one chunk of it.
constexpr uint32_t kAnnouncedChunkSize = 4128750;

class RtmpPlayTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(""); }
  void TearDown() override {
    sender_.reset();
    if (ring_) RtmpStreamBufferRegistry::Instance().Remove(ring_);
  }
  void Configure(const std::string& conf, uint32_t protocols = LiveProtocolFlags::kRtmp) {
    std::istringstream in(conf);
    ASSERT_EQ(LoadConfigFile(in), 0);
    LiveStreamSettings global;
    global.protocols = protocols;
    LiveStreamManager::GetInstance().SetRtmpSettings("h" + std::to_string(++hash_), RtmpInterfaceList(), global, {},
                                                     AbrSettings());
  }
  void MakeRing() { ring_ = RtmpStreamBufferRegistry::Instance().Create("live", "t", "", false); }
  void Metadata(const std::string& text) {
    ring_->setMetadata(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), false);
  }
  void AvcHeader() { ring_->SetAvcSequenceHeader(kAvcHeader, sizeof(kAvcHeader), kAvcHeader, sizeof(kAvcHeader)); }
  void AacHeader() { ring_->SetAacSequenceHeader(kAacHeaderTag, kAacConfig, sizeof(kAacConfig), 2, 3, 2); }
  void Video(uint64_t ms, bool key, size_t size = 100) {
    const Bytes frame(size, key ? 0x65 : 0x41);
    ring_->AddAvcFrame(frame.data(), static_cast<uint32_t>(frame.size()), ms, 0, key ? 1 : 2);
  }
  void Audio(uint64_t ms) {
    const Bytes frame(20, 0x21);
    ring_->AddAudioFrame(kAacTag, 2, frame.data(), static_cast<uint32_t>(frame.size()), ms);
  }
  // A listener connection that connected and made message stream 1.
  static void Connect(test::SeamCamera& camera, const std::string& app = "live") {
    camera.Handshake();
    camera.Feed(Command(test::ConnectBody(app, "LNX 9,0,124,2")));
    camera.Feed(Command(Amf().S("createStream").N(2).Null().Body()));
    camera.seam.output.clear();
  }
  static std::vector<Message> Play(test::SeamCamera& camera, const std::string& name = "t", uint32_t stream_id = 1) {
    camera.Feed(Command(Amf().S("play").N(4).Null().S(name).Body(), stream_id));
    return Parse(camera.seam.output, kAnnouncedChunkSize);
  }
  // A play session over seam for a connection that connected and played.
  static std::unique_ptr<RTMPSender> PlayedSession(test::SeamCamera& camera, BudgetSeam& seam) {
    Connect(camera);
    Play(camera);
    RtmpContext context = camera.camera.GetContext();
    camera.camera.SetHandedOff(true);
    auto sender = std::make_unique<RTMPSender>(nullptr, std::move(context), nullptr, nullptr);
    sender->SetIoSeam(&seam);
    return sender;
  }
  void Connect() { Connect(camera_); }
  std::vector<Message> Play(const std::string& name = "t", uint32_t stream_id = 1) {
    return Play(camera_, name, stream_id);
  }
  // The ring of the previous case goes.
  void DropRing() {
    if (ring_) RtmpStreamBufferRegistry::Instance().Remove(ring_);
    ring_.reset();
  }
  // Hands the played connection to a session as the listener does.
  void HandOff(uint32_t buffer_ms = 0) {
    ASSERT_TRUE(camera_.camera.IsPlayRequested());
    ASSERT_EQ(camera_.camera.GetState(), RtmpConnectionState::Established);
    RtmpContext context = camera_.camera.GetContext();
    camera_.camera.SetHandedOff(true);
    if (buffer_ms > 0) context.clientBufferMs = buffer_ms;
    sender_ = std::make_unique<RTMPSender>(nullptr, std::move(context), nullptr, nullptr);
    sender_->SetIoSeam(&seam_);
  }
  // A ring with metadata, both headers and a key frame, played by a session
  // that has written them; Received() is up to date.
  void StartPlaying() {
    Metadata("meta");
    AvcHeader();
    AacHeader();
    Video(0, true);
    Connect();
    Play();
    HandOff();
    ASSERT_TRUE(sender_->Resume());
    Received();
  }
  // What the player got since the last call.
  std::vector<Message> Received() {
    if (!reader_) reader_ = std::make_unique<PlayerReader>(sender_->GetItemChunkSize());
    return reader_->Read(seam_.output);
  }
  void PlayerSends(const Bytes& bytes) {
    seam_.input.push_back(bytes);
    sender_->OnReadable();
  }
  static std::vector<uint8_t> Types(const std::vector<Message>& messages) {
    std::vector<uint8_t> types;
    for (const Message& m : messages) types.push_back(m.type);
    return types;
  }

  int hash_ = 0;
  test::SeamCamera camera_;
  BudgetSeam seam_;
  std::unique_ptr<PlayerReader> reader_;
  RtmpStreamBufferPtr ring_;
  std::unique_ptr<RTMPSender> sender_;
};

TEST_F(RtmpPlayTest, PlayIsAnsweredInOrder) {
  for (const bool sample_access : {false, true}) {
    SCOPED_TRACE(sample_access);
    Configure(sample_access ? "rtmp_sample_access = true\n" : "");
    MakeRing();
    test::SeamCamera camera;
    Connect(camera);
    const std::vector<Message> replies = Play(camera);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].type, 4);
    EXPECT_EQ(replies[0].body, (Bytes{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(replies[1].type, 20);
    EXPECT_EQ(replies[1].stream_id, 1u);
    EXPECT_TRUE(Has(replies[1], "onStatus") && Has(replies[1], "NetStream.Play.Start") &&
                Has(replies[1], "Start live") && Has(replies[1], "clientid"));
    EXPECT_EQ(replies[2].type, 18);
    EXPECT_EQ(replies[2].stream_id, 1u);
    Bytes sample = Amf().S("|RtmpSampleAccess").Body();
    sample.insert(sample.end(), {kAmf0Boolean, sample_access, kAmf0Boolean, sample_access});
    EXPECT_EQ(replies[2].body, sample);
    EXPECT_EQ(replies[3].type, 4);
    EXPECT_EQ(replies[3].body, (Bytes{0, 32, 0, 0, 0, 1}));
    EXPECT_TRUE(camera.camera.IsPlayRequested());
    EXPECT_EQ(camera.camera.GetState(), RtmpConnectionState::Established);
    DropRing();
  }
}

TEST_F(RtmpPlayTest, RefusedPlays) {
  // Neither registered nor pullable: the status, and the close once it is
  // sent.
  Connect();
  const std::vector<Message> replies = Play("none?x=1");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(Has(replies[0], "NetStream.Play.StreamNotFound") &&
              Has(replies[0], "Failed to play none; stream not found.") && Has(replies[0], "details"));
  EXPECT_TRUE(Has(replies[0], Text(Amf().S("none").Body())));
  EXPECT_FALSE(camera_.camera.IsPlayRequested());
  EXPECT_TRUE(camera_.camera.IsClosed());
}

TEST_F(RtmpPlayTest, PlaysClosedWithoutReply) {
  struct Case {
    const char* what;
    uint32_t protocols;
    std::string name;
    uint32_t stream_id;
    const char* log;
  };
  const Case cases[] = {
      {"RTMP output off", LiveProtocolFlags::kHls | LiveProtocolFlags::kDash, "t", 1, nullptr},
      {"message stream 0", LiveProtocolFlags::kRtmp, "t", 0, "unknown message stream id for play command, msg_id=0"},
      {"empty name", LiveProtocolFlags::kRtmp, "?qorAuthSign=x", 1, "stream name empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MainLog log;
    Configure("", c.protocols);
    MakeRing();
    test::SeamCamera camera;
    Connect(camera);
    EXPECT_TRUE(Play(camera, c.name, c.stream_id).empty());
    EXPECT_TRUE(camera.camera.IsClosed());
    if (c.log != nullptr) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
    DropRing();
  }
}

TEST_F(RtmpPlayTest, SignaturesOfConnectComeBeforeThoseOfPlay) {
  MakeRing();
  Connect();
  Play("t?qorAuthSign=fromplay");
  EXPECT_EQ(camera_.camera.GetAuthSign(), "fromplay");
  test::SeamCamera other;
  Connect(other, "live?qorAuthSign=fromconnect");
  Play(other, "t?qorAuthSign=fromplay");
  EXPECT_EQ(other.camera.GetAuthSign(), "fromconnect");
  EXPECT_EQ(other.camera.GetStream(), "t");
}

// No SetBufferLength, no initial offset: metadata, then the newest items;
// inter frames wait for a key frame, which its sequence header precedes,
// and the first audio frame comes after the audio header.
TEST_F(RtmpPlayTest, PlayerGetsMetadataHeadersAndAKeyFrameFirst) {
  MakeRing();
  Metadata("meta-1");
  AvcHeader();
  AacHeader();
  Video(0, true);
  Video(40, false);
  Connect();
  Play();
  HandOff();
  EXPECT_TRUE(sender_->IsWritePending());
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kStarting);
  ASSERT_TRUE(sender_->Resume());
  std::vector<Message> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 18);
  EXPECT_EQ(got[0].cs, 4);
  EXPECT_EQ(got[0].timestamp, 0u);
  EXPECT_EQ(Text(got[0].body), "meta-1");
  EXPECT_EQ(got[0].first_header[0], 0x04);
  // The newest item was an inter frame: dropped.
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kIdle);
  EXPECT_TRUE(sender_->IsPlaying());
  EXPECT_FALSE(sender_->IsWritePending());
  EXPECT_FALSE(sender_->HasDataToSend());

  Video(80, false);
  Audio(90);
  Video(120, true);
  Video(160, false);
  Audio(113);
  Metadata("meta-2");
  EXPECT_TRUE(sender_->HasDataToSend());
  ASSERT_TRUE(sender_->Process(0));
  got = Received();
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{8, 8, 9, 9, 9, 8, 18}));
  // The audio header at the first audio frame's time, then that frame.
  EXPECT_EQ(got[0].body, (Bytes{0xAF, 0x00, 0x11, 0x90}));
  EXPECT_EQ(got[0].timestamp, 90u);
  EXPECT_EQ(got[0].first_header[0], 0x06);
  EXPECT_EQ(got[1].timestamp, 90u);
  EXPECT_EQ(got[1].body[0], 0xAF);
  EXPECT_EQ(got[1].body[1], 0x01);
  // The video header at the key frame's time, the key frame, an inter.
  EXPECT_EQ(got[2].body[0], 0x17);
  EXPECT_EQ(got[2].body[1], 0x00);
  EXPECT_EQ(got[2].timestamp, 120u);
  EXPECT_EQ(got[2].first_header[0], 0x05);
  EXPECT_EQ(got[3].body[0], 0x17);
  EXPECT_EQ(got[3].body[1], 0x01);
  EXPECT_EQ(got[3].timestamp, 120u);
  EXPECT_EQ(got[4].body[0], 0x27);
  EXPECT_EQ(got[4].timestamp, 160u);
  EXPECT_EQ(got[5].timestamp, 113u);
  EXPECT_EQ(Text(got[6].body), "meta-2");
  for (const Message& m : got) EXPECT_EQ(m.stream_id, 1u);
  // A new video header goes out before the next key frame, not where it
  // stands in the ring.
  const uint8_t other_header[] = {0x01, 0x4D, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x4D, 0x01, 0x00, 0x02, 0x68, 0xEE};
  ring_->SetAvcSequenceHeader(other_header, sizeof(other_header), other_header, sizeof(other_header));
  Video(200, false);
  Video(240, true);
  ASSERT_TRUE(sender_->Process(0));
  got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].timestamp, 200u);
  EXPECT_EQ(got[0].body[0], 0x27);
  EXPECT_EQ(got[1].body[1], 0x00);
  EXPECT_EQ(got[1].body[6], 0x4D);
  EXPECT_EQ(got[1].timestamp, 240u);
  EXPECT_EQ(got[2].timestamp, 240u);
  EXPECT_EQ(got[2].body[1], 0x01);
}

// A reply queued while an item is under way waits for it, then goes out
// before the next item's header; "closeStream" answers StreamEOF and pauses;
// "play" answers again and restarts like a new player.
TEST_F(RtmpPlayTest, CloseStreamPausesAndPlayResumes) {
  MakeRing();
  StartPlaying();
  Video(40, false);
  Video(80, false, 5000);
  seam_.budget = 3000;
  ASSERT_TRUE(sender_->Process(0));
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kItemPartlyWritten);
  EXPECT_TRUE(sender_->IsWritePending());
  PlayerSends(Command(Amf().S("closeStream").N(0).Null().Body(), 1));
  seam_.budget = -1;
  Video(120, false);
  ASSERT_TRUE(sender_->Resume());
  std::vector<Message> got = Received();
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{9, 9, 4}));
  EXPECT_EQ(got[1].body.size(), 5005u);
  EXPECT_EQ(got[2].body, (Bytes{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kPaused);
  EXPECT_FALSE(sender_->IsPlaying());
  EXPECT_FALSE(sender_->IsWritePending());
  Video(160, false);
  ASSERT_TRUE(sender_->Process(0));
  EXPECT_TRUE(Received().empty());

  // Paused: three idle ticks are not the end, the thirtieth is.
  for (int tick = 1; tick < 30; ++tick) ASSERT_FALSE(sender_->OnTimer()) << tick;

  PlayerSends(Command(Amf().S("play").N(0).Null().S("t").Body(), 1));
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kStarting);
  EXPECT_TRUE(sender_->IsWritePending());
  Video(200, false);
  Audio(210);
  ASSERT_TRUE(sender_->Resume());
  got = Received();
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0].body, (Bytes{0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(Has(got[1], "NetStream.Play.Start"));
  EXPECT_TRUE(Has(got[2], "|RtmpSampleAccess"));
  EXPECT_EQ(got[3].body, (Bytes{0, 32, 0, 0, 0, 1}));
  EXPECT_EQ(Text(got[4].body), "meta");
  // The newest item is audio: header, frame; video waits for a key frame.
  EXPECT_EQ(got[5].body, (Bytes{0xAF, 0x00, 0x11, 0x90}));
  EXPECT_EQ(got[6].timestamp, 210u);
  Video(240, false);
  Video(280, true);
  ASSERT_TRUE(sender_->Process(0));
  got = Received();
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(got[0].body[1], 0x00);
  EXPECT_EQ(got[1].timestamp, 280u);
  EXPECT_EQ(sender_->OnTimer(), false);
  EXPECT_EQ(sender_->OnTimer(), false);
  EXPECT_EQ(sender_->OnTimer(), true);
}

TEST_F(RtmpPlayTest, PauseClosesUnlessIgnored) {
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    Configure(ignore ? "ignore_rtmp_pause_command = true\n" : "");
    MakeRing();
    Video(0, true);
    test::SeamCamera camera;
    BudgetSeam seam;
    const std::unique_ptr<RTMPSender> sender = PlayedSession(camera, seam);
    ASSERT_TRUE(sender->Resume());
    seam.input.push_back(Command(Amf().S("pause").N(0).Null().Raw({kAmf0Boolean, 1}).N(0).Body(), 1));
    sender->OnReadable();
    EXPECT_EQ(sender->IsClosed(), !ignore);
    DropRing();
  }
}

TEST_F(RtmpPlayTest, APlayerARingBehindStartsAgainFromTheNewestItems) {
  test::MainLog log;
  Configure("rtmp_buffer_items = 500\n");
  MakeRing();
  ASSERT_EQ(ring_->GetCapacity(), 500u);
  StartPlaying();
  Video(40, false, 4000);
  seam_.budget = 100;
  ASSERT_TRUE(sender_->Process(0));
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kItemPartlyWritten);
  for (int i = 2; i < 600; ++i) Video(40 * i, i % 50 == 0);
  Video(40 * 600, false);
  Audio(40 * 600 + 1);
  seam_.budget = -1;
  ASSERT_TRUE(sender_->Resume());
  const std::string line =
      "failed to send stream in appropriate rate(start sending new items). s=1000 ip= stream='live/t'";
  size_t count = 0;
  for (size_t at = log.Text().find(line); at != std::string::npos; at = log.Text().find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log.Text();
  EXPECT_EQ(sender_->GetSendState(), RTMPSender::kIdle);
  EXPECT_TRUE(sender_->HasDataToSend());
  ASSERT_TRUE(sender_->Process(0));
  std::vector<Message> got = Received();
  // The rest of the frame under way, then metadata, the audio header and
  // the newest audio frame; the newest video is an inter frame: dropped.
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{9, 18, 8, 8}));
  EXPECT_EQ(got[0].body.size(), 4005u);
  EXPECT_EQ(got[3].timestamp, 24001u);
  Video(40 * 601, true);
  ASSERT_TRUE(sender_->Process(0));
  got = Received();
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(got[0].body[1], 0x00);
}

// A step with more items than one write carries, cut by the socket inside
// its later writes, still delivers every item whole, in order, with the
// times its compact headers stand for; at a small chunk size the items'
// segments also outgrow what one write takes.
TEST_F(RtmpPlayTest, ItemsOfOneStepGoOutWholeAndInOrderAcrossCutWrites) {
  for (const uint32_t chunk_size : {kAnnouncedChunkSize, 32u}) {
    SCOPED_TRACE(chunk_size);
    MakeRing();
    Metadata("meta");
    AvcHeader();
    AacHeader();
    Video(0, true);
    test::SeamCamera camera;
    BudgetSeam seam;
    const std::unique_ptr<RTMPSender> session = PlayedSession(camera, seam);
    RTMPSender& sender = *session;
    sender.SetItemChunkSize(chunk_size);
    ASSERT_TRUE(sender.Resume());
    PlayerReader reader(chunk_size);
    ASSERT_EQ(Types(reader.Read(seam.output)), (std::vector<uint8_t>{18, 9, 9}));
    std::vector<uint32_t> times;
    for (uint32_t i = 1; i <= 11; ++i) {
      Video(40 * i, false, 300 + i);
      times.push_back(40 * i);
      if (i % 3 == 0) {
        Audio(40 * i + 5);
        // The first audio frame brings the audio header first, at its time.
        if (i == 3) times.push_back(40 * i + 5);
        times.push_back(40 * i + 5);
      }
    }
    seam.budget = 1500;
    ASSERT_TRUE(sender.Process(0));
    EXPECT_EQ(sender.GetSendState(), RTMPSender::kItemPartlyWritten);
    EXPECT_TRUE(sender.IsWritePending());
    for (int round = 0; round < 50 && sender.GetSendState() == RTMPSender::kItemPartlyWritten; ++round) {
      seam.budget = 700;
      ASSERT_TRUE(sender.Resume());
    }
    EXPECT_EQ(sender.GetSendState(), RTMPSender::kIdle);
    EXPECT_FALSE(sender.IsWritePending());
    const std::vector<Message> got = reader.Read(seam.output);
    ASSERT_EQ(got.size(), times.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].timestamp, times[i]);
      if (got[i].type == 9) {
        EXPECT_EQ(got[i].body.size(), 305u + got[i].timestamp / 40);
      } else {
        EXPECT_EQ(got[i].type, 8);
      }
    }
    DropRing();
  }
}

// A socket that fails after a step's first write took its first items
// whole ends the session with the failure of the item it stopped in.
TEST_F(RtmpPlayTest, AWriteFailingAfterWholeItemsOfAStepEndsTheSession) {
  test::MainLog log;
  MakeRing();
  AvcHeader();
  Video(0, true);
  Connect();
  Play();
  HandOff();
  sender_->SetItemChunkSize(32);
  ASSERT_TRUE(sender_->Resume());
  const size_t before = seam_.output.size();
  // 10 chunks each: three items and part of the fourth fill one write.
  for (uint32_t i = 1; i <= 4; ++i) Video(40 * i, false, 295);
  seam_.fail_after = static_cast<int64_t>(before) + 1100;
  EXPECT_FALSE(sender_->Process(0));
  EXPECT_NE(log.Text().find("failed to send buffer to client: 1000"), std::string::npos) << log.Text();
  EXPECT_GT(seam_.output.size(), before + 900);
}

// SetBufferLength: on an AVC-only stream up to 9999 ms the start is the
// newest key frame at least that much older than the newest item; longer
// buffers start by time.
TEST_F(RtmpPlayTest, BufferLengthChoosesTheStart) {
  struct Case {
    uint32_t buffer_ms;
    bool audio;
    uint32_t first_video_ms;
  };
  // Key frames every second, inter frames every 40 ms, from 1000 to the
  // newest at 10960 (items stamped 0 count as untimed).
  const Case cases[] = {{3000, false, 7000}, {12000, false, 1000}, {3000, true, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_ms);
    Configure("rtmp_avc_video_only_buflen_enabled = true\n");
    MakeRing();
    AvcHeader();
    if (c.audio) AacHeader();
    for (uint32_t ms = 1000; ms < 11000; ms += 40) {
      Video(ms, ms % 1000 == 0);
      if (c.audio && ms % 200 == 0) Audio(ms);
    }
    test::SeamCamera camera;
    Connect(camera);
    Play(camera);
    Bytes set_buffer = {0, 3, 0, 0, 0, 1};
    const Bytes length = test::U32(c.buffer_ms);
    set_buffer.insert(set_buffer.end(), length.begin(), length.end());
    camera.Feed(test::Control(4, set_buffer));
    RtmpContext context = camera.camera.GetContext();
    camera.camera.SetHandedOff(true);
    EXPECT_EQ(context.clientBufferMs, c.buffer_ms);
    BudgetSeam seam;
    RTMPSender sender(nullptr, std::move(context), nullptr, nullptr);
    sender.SetIoSeam(&seam);
    ASSERT_TRUE(sender.Resume());
    const std::vector<Message> got = Parse(seam.output, sender.GetItemChunkSize());
    uint32_t first_video = UINT32_MAX;
    for (const Message& m : got) {
      if (m.type == 9 && m.body[1] == 0x01) {
        EXPECT_EQ(m.body[0], 0x17);
        first_video = m.timestamp;
        break;
      }
    }
    EXPECT_EQ(first_video, c.first_video_ms);
    DropRing();
  }
}

// Items larger than the chunk size go out in chunks of that size, each
// further chunk opened by a one-byte form-3 header.
TEST_F(RtmpPlayTest, OversizedItemsAreSplitAtTheChunkSize) {
  MakeRing();
  AvcHeader();
  Video(0, true);
  Connect();
  Play();
  HandOff();
  sender_->SetItemChunkSize(1000);
  ASSERT_TRUE(sender_->Resume());
  Received();
  Video(40, true, 2600);
  Audio(50);
  seam_.budget = 1500;
  ASSERT_TRUE(sender_->Process(0));
  seam_.budget = -1;
  ASSERT_TRUE(sender_->Resume());
  const std::vector<Message> got = Received();
  ASSERT_EQ(Types(got), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(got[0].body.size(), 2605u);
  EXPECT_EQ(got[0].continuations, (std::vector<uint8_t>{0xC5, 0xC5}));
  EXPECT_TRUE(got[1].continuations.empty());
}

}  // namespace
