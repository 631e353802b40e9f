// The server role's commands on a seam camera: the connect replies and
// their order, message stream ids, credentials with the Adobe challenge,
// publish authorisation and registration, pay-per-publish decided later.
#include <gtest/gtest.h>

#include <thread>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "core/base/digest.h"
#include "core/base/url_query.h"
#include "rtmp/rtmp_replies.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

using test::Amf;
using test::Bytes;

const Bytes kControls = {
    0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x00, 0x4C, 0x4B, 0x40,                   // window ack size
    0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0x00, 0x4C, 0x4B, 0x40, 0x02,             // peer bandwidth
    0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                         // StreamBegin 0
    0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x3E, 0xFF, 0xEE,                   // chunk size
};

// The body of the first command reply after the control messages.
Bytes FirstReply(const Bytes& output) {
  if (output.size() < kControls.size() + 12) return {};
  const uint8_t* header = output.data() + kControls.size();
  const uint32_t length = ReadUInt24BE(header + 4);
  if (header[0] != 0x03 || header[7] != 20 || output.size() < kControls.size() + 12 + length) return {};
  return Bytes(header + 12, header + 12 + length);
}

TEST(RtmpCommands, ConnectAnswersControlsThenTheResult) {
  test::UsePackagerStreams();
  struct Case {
    double transaction;
    int encoding;
    double echoed;
  };
  for (const Case& c : {Case{5, -1, 0}, Case{1, 3, 3}}) {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody("live/_definst_/", "FMLE/3.0", c.transaction, c.encoding)));
    ASSERT_FALSE(camera.camera.IsClosed());
    const Bytes& out = camera.seam.output;
    ASSERT_GE(out.size(), kControls.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + kControls.size()), kControls);
    const Bytes expected_start = Amf().S("_result").N(1).Obj().Key("fmsVer").Body();
    const Bytes reply = FirstReply(out);
    ASSERT_GE(reply.size(), expected_start.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + expected_start.size()), expected_start);
    const Bytes tail = Amf()
                           .Obj()
                           .Key("level").S("status")
                           .Key("code").S("NetConnection.Connect.Success")
                           .Key("objectEncoding").N(c.echoed)
                           .End()
                           .Body();
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), reply.rbegin()));
    EXPECT_EQ(camera.camera.GetApp(), "live");
  }
}

TEST(RtmpCommands, MessageStreamsAndTheirChecks) {
  test::MainLog log;
  test::UsePackagerStreams();
  {
    test::Publisher publisher;  // first createStream: 1
    publisher.seam.output.clear();
    publisher.Feed(test::Command(Amf().S("createStream").N(9).Null().Body()));
    EXPECT_TRUE(test::Contains(publisher.seam.output, Amf().S("_result").N(9).Null().N(2).Body()));
    publisher.Feed(test::Command(Amf().S("releaseStream").N(3).Null().S("t").Body()));
    EXPECT_FALSE(publisher.camera.IsClosed());
    publisher.seam.output.clear();
    publisher.Feed(test::Command(Amf().S("FCPublish").N(4).Null().S("t?x=1").Body()));
    EXPECT_TRUE(test::Contains(publisher.seam.output, Amf().S("FCPublish to stream t.").Body()));
    EXPECT_TRUE(test::Contains(publisher.seam.output, Amf().S("onFCPublish").Body()));
    publisher.Feed(test::Command(test::StreamCommand("initStream", 5, 1)));
    EXPECT_TRUE(publisher.camera.IsClosed());
    EXPECT_NE(log.Text().find("failed to init message stream, msg_id=1"), std::string::npos);
  }
  {
    // A reply that would not fit is refused rather than sent incomplete.
    test::Publisher publisher;
    publisher.Feed(test::Command(Amf().S("FCPublish").N(4).Null().S(std::string(1100, 'n')).Body()));
    EXPECT_TRUE(publisher.camera.IsClosed());
    EXPECT_NE(log.Text().find("onFCPublish reply does not fit in 1023 bytes"), std::string::npos);
  }
  {
    test::Publisher publisher;
    publisher.Feed(test::Command(test::ConnectBody("live")));
    EXPECT_TRUE(publisher.camera.IsClosed());
    EXPECT_NE(log.Text().find("connect command sent twice for one rtmp session"), std::string::npos);
  }
  {
    test::Publisher publisher;
    publisher.Feed(test::Command(test::StreamCommand("deleteStream", 6, 7)));
    EXPECT_TRUE(publisher.camera.IsClosed());
    EXPECT_NE(log.Text().find("unknown message stream id for deleteStream, msg_id=7"), std::string::npos);
  }
  {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody("live"), 1));
    EXPECT_TRUE(camera.camera.IsClosed());
    EXPECT_NE(log.Text().find("connect command must be sent via message stream id=0"), std::string::npos);
  }
  {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(Amf().S("createStream").N(2).Null().Body()));
    EXPECT_TRUE(camera.camera.IsClosed());
    EXPECT_NE(log.Text().find("createStream command MUST be sent after connect"), std::string::npos);
  }
}

// The "_error" description of the last reply.
std::string Description(const Bytes& output) {
  const std::string text(output.begin(), output.end());
  const size_t at = text.rfind("[ AccessManager.Reject ]");
  if (at == std::string::npos) return std::string();
  size_t end = at;
  while (end < text.size() && text[end] != '\0' && static_cast<unsigned char>(text[end]) >= 0x20) ++end;
  return text.substr(at, end - at);
}

// A refused publish: the error "onStatus" with its code and the reason
// (what ffmpeg and OBS show), no start, and the connection ends as soon as
// the refusal is sent (librtmp clients wait for more otherwise).
void ExpectRefusedPublish(test::Publisher& publisher, const char* code, const std::string& reason) {
  const Bytes& out = publisher.seam.output;
  EXPECT_TRUE(test::Contains(out, Amf().S("onStatus").Body())) << reason;
  EXPECT_TRUE(test::Contains(out, Amf().S("error").Body())) << reason;
  EXPECT_TRUE(test::Contains(out, Amf().S(code).Body())) << reason;
  EXPECT_TRUE(test::Contains(out, Amf().S(reason).Body())) << reason;
  EXPECT_FALSE(test::Contains(out, Amf().S("NetStream.Publish.Start").Body())) << reason;
  EXPECT_TRUE(publisher.camera.IsClosed()) << "closed once the refusal is sent: " << reason;
}

TEST(RtmpCommands, AdobeChallengeRoundTrip) {
  test::MainLog log;
  test::UsePackagerStreams("u", "p");
  {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody("live")));
    EXPECT_EQ(Description(camera.seam.output), "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
    EXPECT_FALSE(test::Contains(camera.seam.output, Amf().S("NetConnection.Connect.Success").Body()));
  }
  std::string opaque, salt;
  {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody("live?authmod=adobe&user=u")));
    const std::string description = Description(camera.seam.output);
    salt = GetUrlParameter(description, "salt");
    const std::string challenge = GetUrlParameter(description, "challenge");
    opaque = GetUrlParameter(description, "opaque");
    EXPECT_EQ(opaque, challenge);
    EXPECT_EQ(opaque.size(), 16u);
    EXPECT_EQ(opaque.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(description.find("reason=needauth&user=u&salt="), std::string::npos) << description;
  }
  const std::string client_challenge = "c2xpZGVz";
  const std::string response = Utils::Md5Base64(Utils::Md5Base64("u" + salt + "p") + opaque + client_challenge);
  const std::string answer =
      "live?authmod=adobe&user=u&challenge=" + client_challenge + "&response=" + response + "&opaque=" + opaque;
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody(answer)));
    const bool accepted = test::Contains(camera.seam.output, Amf().S("NetConnection.Connect.Success").Body());
    // An opaque value answers once.
    EXPECT_EQ(accepted, attempt == 0);
    if (attempt == 1) {
      EXPECT_EQ(Description(camera.seam.output), "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed");
    }
  }
  {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody("live?authmod=adobe&user=" + std::string(51, 'u'))));
    EXPECT_NE(Description(camera.seam.output).find("need auth"), std::string::npos);
  }
  for (const char* rtmpauth : {"live?rtmpauth=u:p", "live?rtmpauth=u:p/_definst_"}) {
    test::SeamCamera camera;
    camera.Handshake();
    camera.Feed(test::Command(test::ConnectBody(rtmpauth, "")));
    EXPECT_TRUE(test::Contains(camera.seam.output, Amf().S("NetConnection.Connect.Success").Body())) << rtmpauth;
  }
}

TEST(RtmpCommands, PublishWithoutCheckToProtectedAppIsRefused) {
  test::MainLog log;
  test::UsePackagerStreams("u", "p");
  test::Publisher publisher("live", "LNX 9,0,124,2");
  publisher.Send(20, test::PublishBody("t"));
  ExpectRefusedPublish(publisher, kPublishDenied,
                       "the application needs a login and password, and the connect gave none");
  EXPECT_NE(log.Text().find("W: RTMP publish refused: stream='live/t' client="), std::string::npos) << log.Text();
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/t"), nullptr);
}

// An application nothing takes: refused with its reason, and the media
// sent right behind the publish (in the same read) is neither taken nor
// allowed to end the connection before the refusal is out.
TEST(RtmpCommands, PublishToAnApplicationWithoutOutputsIsToldWhy) {
  test::MainLog log;
  test::UsePackagerStreams();
  LiveStreamSettings global;
  global.protocols = LiveProtocolFlags::kRtmp;
  LiveStreamSettings dark;
  dark.protocols = 0;
  LiveStreamManager::GetInstance().SetRtmpSettings("h2", RtmpInterfaceList(), global, {{"dark", dark}},
                                                   AbrSettings());
  test::Publisher publisher("dark", "LNX 9,0,124,2");
  Bytes input = test::Chunked(3, 20, 0, test::PublishBody("cam"), 128, 1);
  const Bytes media = test::Chunked(4, 8, 0, {0xAF, 0x00, 0x11, 0x90}, 128, 1);
  input.insert(input.end(), media.begin(), media.end());
  publisher.Feed(input);
  ExpectRefusedPublish(publisher, "NetStream.Publish.BadName",
                       std::string("application 'dark' ") + kNoOutputsReason);
  EXPECT_NE(log.Text().find("W: RTMP publish refused: stream='dark/cam' client="), std::string::npos) << log.Text();
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("dark/cam"), nullptr);
  EXPECT_EQ(log.Text().find("stream not yet registered"), std::string::npos) << log.Text();
}

TEST(RtmpCommands, PublishRegistersAndAnswers) {
  test::MainLog log;
  test::UsePackagerStreams();
  test::Publisher publisher("live", "LNX 9,0,124,2");
  publisher.seam.output.clear();
  publisher.Send(20, test::PublishBody("t?token=1"));
  ASSERT_FALSE(publisher.camera.IsClosed());
  ASSERT_NE(test::Live("live/t"), nullptr);
  EXPECT_EQ(test::Live("live/t")->GetParams().publish_query, "token=1");
  const Bytes begin = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(test::Contains(publisher.seam.output, begin));
  EXPECT_TRUE(test::Contains(publisher.seam.output, Amf().S("Publishing t.").Body()));
  // deleteStream unregisters.
  publisher.Feed(test::Command(test::StreamCommand("deleteStream", 6, 1)));
  EXPECT_FALSE(publisher.camera.IsClosed());
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/t"), nullptr);
  EXPECT_NE(log.Text().find("LiveStreamManager::unregisterStream name='live/t'"), std::string::npos);
}

TEST(RtmpCommands, UnsafePublishNamesAreRefused) {
  test::MainLog log;
  test::UsePackagerStreams();
  test::Publisher publisher("live", "LNX 9,0,124,2");
  publisher.Send(20, test::PublishBody("../x"));
  ExpectRefusedPublish(publisher, "NetStream.Publish.BadName", "the stream name was refused");
  EXPECT_NE(log.Text().find("RTMP publish refused: stream='live/../x'"), std::string::npos) << log.Text();
  EXPECT_EQ(LiveStreamManager::GetInstance().GetStreamCount(), 0u);
}

// A pay-per-publish decision that comes later from another thread.
struct PendingDecision {
  explicit PendingDecision(bool allowed) {
    std::thread([allowed] { test::DecideQueuedPublishers(allowed); }).join();
  }
};

Bytes AacHeader() { return {0xAF, 0x00, 0x11, 0x90}; }
Bytes AacFrame() { return {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}; }

TEST(RtmpCommands, PayPerPublishDecidedLater) {
  test::MainLog log;
  test::UsePackagerStreams();
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth");
  const std::string signed_app = "live?publishsign=" + test::MakePublishSign("cam1", "/live/t", "secret");
  // Success: nothing before the decision, everything after it, media read
  // behind the publish replayed.
  {
    test::Publisher publisher(signed_app, "LNX 9,0,124,2");
    publisher.seam.output.clear();
    Bytes input = test::Chunked(3, 20, 0, test::PublishBody("t"), 128, 1);
    for (const Bytes& body : {AacHeader(), AacFrame()}) {
      const Bytes chunk = test::Chunked(4, 8, 100, body, 128, 1);
      input.insert(input.end(), chunk.begin(), chunk.end());
    }
    publisher.Feed(input);
    EXPECT_EQ(publisher.camera.GetState(), RtmpConnectionState::PublishAuthPending);
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/t"), nullptr);
    EXPECT_FALSE(test::Contains(publisher.seam.output, Amf().S("NetStream.Publish.Start").Body()));
    EXPECT_EQ(publisher.camera.FindMessageStream(1)->GetQueuedCount(), 2u);
    PendingDecision decision(true);
    publisher.camera.ApplyPublishAuthOutcome();
    publisher.Pump();
    ASSERT_NE(test::Live("live/t"), nullptr);
    EXPECT_TRUE(test::Contains(publisher.seam.output, Amf().S("NetStream.Publish.Start").Body()));
    EXPECT_EQ(publisher.camera.FindMessageStream(1)->GetQueuedCount(), 0u);
    EXPECT_EQ(test::Live("live/t")->GetAudioType(), LiveCodec::kAac);
    EXPECT_EQ(log.Text().find("stream not yet registered"), std::string::npos);

    // Another name on the admitted connection is checked again: the
    // signature made for /live/t does not hold for /live/other.
    publisher.Feed(test::Command(Amf().S("createStream").N(7).Null().Body()));
    publisher.Send(20, test::PublishBody("other"), 0, 2);
    EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 0u);
    EXPECT_NE(log.Text().find("invalid(signature match) publishsign=[id=cam1&sign=***], for [/live/other]"),
              std::string::npos);
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/other"), nullptr);
  }
  // Refusal: the running live/t stays as it is.
  test::ClearPayPerPublish();
  test::Publisher running("live", "LNX 9,0,124,2");
  running.Send(20, test::PublishBody("t"));
  LiveStreamInfoPtr before = LiveStreamManager::GetInstance().FindStream("live/t");
  ASSERT_NE(before, nullptr);
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth");
  test::Publisher refused(signed_app, "LNX 9,0,124,2");
  refused.Send(20, test::PublishBody("t"));
  EXPECT_EQ(refused.camera.GetState(), RtmpConnectionState::PublishAuthPending);
  PendingDecision decision(false);
  refused.camera.ApplyPublishAuthOutcome();
  // The thread applies outcomes again at the connection's next event: the
  // refusal is already on its way and must not be cut off.
  refused.camera.ApplyPublishAuthOutcome();
  refused.Pump();
  ExpectRefusedPublish(refused, kPublishDenied, kPublishSignRefused);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/t"), before);
  EXPECT_FALSE(test::Live("live/t")->IsStopped());
  test::ClearPayPerPublish();
}

// A listed application checks every publish: leaving publishsign out is a
// refusal, not a way around the check. A sign on the publish name counts
// as one on the connect URL does.
TEST(RtmpCommands, ListedApplicationAlwaysChecksTheSign) {
  test::MainLog log;
  test::UsePackagerStreams();
  test::ConfigurePayPerPublish("live", "secret");
  {
    test::Publisher unsigned_publisher("live", "LNX 9,0,124,2");
    unsigned_publisher.Send(20, test::PublishBody("t"));
    ExpectRefusedPublish(unsigned_publisher, kPublishDenied, kPublishSignRefused);
    EXPECT_NE(log.Text().find("publish auth failed, url=live/t"), std::string::npos);
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("live/t"), nullptr);
  }
  test::Publisher signed_publisher("live", "LNX 9,0,124,2");
  signed_publisher.Send(20,
                        test::PublishBody("t?publishsign=" + test::MakePublishSign("cam1", "/live/t", "secret")));
  ASSERT_NE(test::Live("live/t"), nullptr);
  EXPECT_EQ(PayPerPublishManager::Instance().GetRegisteredCount(), 1u);
  test::ClearPayPerPublish();
}

}  // namespace
