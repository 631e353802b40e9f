// The push client on an in-memory seam: what its "connect" and "publish"
// carry for each authentication schema, how it reads the remote server's
// replies and challenges, and what it writes once publishing.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>

#include "core/base/url_query.h"
#include "live/live_publish_manager.h"
#include "rtmp/rtmp_publisher.h"
#include "rtmp/rtmp_replies.h"
#include "rtmp_client_seam.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using test::Amf;
using test::Bytes;
using test::ChunkReader;
using test::FirstString;
using Message = test::SeamMessage;
using test::Property;

std::string Python(const std::string& code) {
  const test::RunResult run = test::Run("/usr/bin/python3", {"-c", code});
  std::string out = run.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

LivePublishRouteConfig Route(PublishAuthSchema schema = PublishAuthSchema::kNone) {
  LivePublishRouteConfig route;
  route.id = "r1";
  route.src_app = "live";
  route.dest_addr = "127.0.0.1";
  route.dest_port = 1935;
  route.dest_app = "relay";
  route.auth_schema = schema;
  return route;
}

RtmpStreamBufferPtr Ring(const std::string& source = std::string()) {
  return std::make_shared<RtmpStreamBuffer>("live", "t", source, false, 7, LiveRingSettings());
}

// A push client on a seam, stepped by hand as the selector would.
struct SeamPublisher {
  explicit SeamPublisher(const LivePublishRouteConfig& route, RtmpStreamBufferPtr ring = Ring(),
                         int32_t adobe_state = 0, const RtmpAuthChallenge* challenge = nullptr)
      : config(std::make_shared<LivePublisherConfig>(ring, route)),
        publisher(nullptr, 1000, config, 100) {
    publisher.SetIoSeam(&seam);
    if (adobe_state != 0) publisher.SetAdobeAuthState(adobe_state);
    if (challenge != nullptr) publisher.SetAuthChallenge(*challenge);
  }

  // Up to "connect" sent: C0C1 out, S0S1S2 in, C2 and connect out.
  void Handshake() {
    publisher.OnWritable();
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::ClientAwaitingS0S1S2);
    ASSERT_EQ(seam.output.size(), 1 + kRtmpHandshakeSize);
    Bytes reply(1 + 2 * kRtmpHandshakeSize, 0);
    reply[0] = 3;
    std::copy(seam.output.begin() + 1, seam.output.end(), reply.begin() + 1 + kRtmpHandshakeSize);
    seam.input.push_back(reply);
    publisher.OnReadable();
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::ClientSendingC2);
    publisher.OnWritable();
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::ClientConnectSent);
    read_offset = 1 + 2 * kRtmpHandshakeSize;
    Drain();
  }
  // The client's messages written since the last call.
  std::vector<Message> Drain() {
    std::vector<Message> got = reader.Read(seam.output, read_offset, chunk_size);
    for (const Message& message : got) sent.push_back(message);
    return got;
  }
  // Feeds a server command and steps the client on.
  void Reply(const Bytes& body, uint32_t stream_id = 0) {
    seam.input.push_back(test::Command(body, stream_id));
    publisher.OnReadable();
    for (int i = 0; i < 4 && !publisher.IsClosed(); ++i) {
      const RtmpConnectionState state = publisher.GetState();
      if (state == RtmpConnectionState::ClientSendingCreateStream ||
          state == RtmpConnectionState::ClientSendingPublish) {
        publisher.OnWritable();
      }
    }
    Drain();
  }
  const Message* Find(const std::string& command) const {
    for (const Message& message : sent) {
      if (message.type == 20 && FirstString(message.body) == command) return &message;
    }
    return nullptr;
  }
  std::string ConnectApp() const {
    const Message* connect = Find("connect");
    return connect ? Property(connect->body, "app") : std::string();
  }
  void ToStreaming() {
    Handshake();
    Reply(Amf().S("_result").N(1).Obj().Key("fmsVer").S("x").End().Obj().Key("code")
              .S("NetConnection.Connect.Success").End().Body());
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::ClientCreateStreamSent);
    Reply(Amf().S("_result").N(2).Null().N(1).Body());
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::ClientPublishSent);
    Reply(Amf().S("onStatus").N(0).Null().Obj().Key("code").S("NetStream.Publish.Start").End().Body(), 1);
    ASSERT_EQ(publisher.GetState(), RtmpConnectionState::Streaming);
  }

  test::MemorySeam seam;
  LivePublisherConfigPtr config;
  RTMPPublisher publisher;
  ChunkReader reader;
  size_t read_offset = 0;
  uint32_t chunk_size = 128;
  std::vector<Message> sent;
};

Bytes ConnectSuccess(double client_id) {
  return Amf().S("_result").N(1).Obj().Key("fmsVer").S("FMS/3,0,1,123").End().Obj().Key("level").S("status")
      .Key("code").S("NetConnection.Connect.Success").Key("clientid").N(client_id).End().Body();
}

TEST(RtmpPushClient, ConnectApplicationValueBySchema) {
  struct Case {
    const char* name;
    PublishAuthSchema schema;
    const char* app_params;
    const char* expected;
    uint32_t chunk_size;
  };
  const Case cases[] = {
      {"tarvex", PublishAuthSchema::kTarvex, "", "relay?rtmpauth=u:p", 65536},
      {"tarvex with params", PublishAuthSchema::kTarvex, "a=1", "relay?a=1&rtmpauth=u:p", 65536},
      {"limelight with params", PublishAuthSchema::kLimelight, "a=1", "relay?a=1&authmod=llnw&user=u", 65536},
      {"adobe", PublishAuthSchema::kRtmp, "", "relay?authmod=adobe&user=u", 65536},
      {"none", PublishAuthSchema::kNone, "", "relay", 65536},
      {"periscope", PublishAuthSchema::kPeriscope, "", "relay", 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePublishRouteConfig route = Route(c.schema);
    route.dest_login = "u";
    route.dest_password = "p";
    route.dest_app_params = c.app_params;
    SeamPublisher client(route);
    client.Handshake();
    EXPECT_EQ(client.ConnectApp(), c.expected);
    EXPECT_EQ(client.chunk_size, c.chunk_size);
    const Message* connect = client.Find("connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(Property(connect->body, "tcUrl"), std::string("rtmp://127.0.0.1:1935/") + c.expected);
    EXPECT_EQ(Property(connect->body, "flashVer").rfind("FMLE/3.0 (compatible; Tarvex", 0), 0u);
  }
}

TEST(RtmpPushClient, PublishNameAndDescription) {
  test::MainLog log(kLogVerbose);
  LivePublishRouteConfig route = Route();
  route.dest_stream_params = "x=1";
  route.keep_src_stream_params = true;
  SeamPublisher client(route, Ring("?token=9"));
  client.ToStreaming();
  const Message* publish = client.Find("publish");
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->cs, 8);
  EXPECT_EQ(publish->stream_id, 1u);
  // An empty dest_stream publishes under the source's name.
  EXPECT_EQ(FirstString(publish->body, 3), "t?x=1&token=9");
  EXPECT_EQ(FirstString(publish->body, 4), "live");
  EXPECT_NE(log.Text().find("start publishing stream='live/t' to 'rtmp://127.0.0.1:1935/relay/t' ("),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(client.config->GetStats()->IsConnected());
}

TEST(RtmpPushClient, ConnectResults) {
  struct Case {
    const char* name;
    Bytes body;
    bool closed;
    bool connect_failed_line;
  };
  const Case cases[] = {
      {"success with clientid", ConnectSuccess(12345), false, false},
      {"rejected", Amf().S("_result").N(1).Null().Obj().Key("code").S("NetConnection.Connect.Rejected").End().Body(),
       true, false},
      {"no code", Amf().S("_result").N(1).Null().Obj().Key("level").S("status").End().Body(), true, true},
      {"unskippable property", Amf().S("_result").N(1).Null().Obj().Key("x").Raw({0x42}).End().Body(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MainLog log(kLogVerbose);
    SeamPublisher client(Route());
    client.Handshake();
    client.Reply(c.body);
    EXPECT_EQ(client.publisher.IsClosed(), c.closed);
    EXPECT_EQ(log.Text().find("connect failed") != std::string::npos, c.connect_failed_line) << log.Text();
    if (!c.closed) {
      EXPECT_EQ(client.publisher.GetState(), RtmpConnectionState::ClientCreateStreamSent);
      EXPECT_NE(client.Find("createStream"), nullptr);
    }
  }
}

TEST(RtmpPushClient, UnexpectedRepliesEndTheConnection) {
  struct Case {
    const char* name;
    Bytes body;
    const char* line;
  };
  const Case cases[] = {
      {"result nobody waits for", Amf().S("_result").N(9).Null().Body(), "unknown command _result response"},
      {"result without id", Amf().S("_result").S("x").Body(), "failed to process transaction id for _result command"},
      {"error", Amf().S("_error").N(1).Null().Obj().Key("code").S("NetConnection.Connect.Rejected").End().Body(),
       "_error response received for 'rtmp://127.0.0.1:1935/relay/t'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MainLog log(kLogVerbose);
    SeamPublisher client(Route());
    client.Handshake();
    client.Reply(c.body);
    EXPECT_TRUE(client.publisher.IsClosed());
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

TEST(RtmpPushClient, CreateStreamAndPublishStatus) {
  {
    test::MainLog log(kLogVerbose);
    SeamPublisher client(Route());
    client.Handshake();
    client.Reply(ConnectSuccess(1));
    client.Reply(Amf().S("_result").N(2).Null().N(70000).Body());
    EXPECT_TRUE(client.publisher.IsClosed());
    EXPECT_NE(log.Text().find("failed to create stream id for createStream command [70000"), std::string::npos);
  }
  {
    test::MainLog log(kLogVerbose);
    SeamPublisher client(Route());
    client.Handshake();
    client.Reply(ConnectSuccess(1));
    client.Reply(Amf().S("_result").N(2).Null().N(1).Body());
    client.Reply(Amf().S("onStatus").N(0).Null().Obj().Key("code").S("NetStream.Publish.BadName").End().Body(), 1);
    EXPECT_TRUE(client.publisher.IsClosed());
    EXPECT_NE(log.Text().find("'publish' command failed for s: 1000, 127.0.0.1:1935/relay/t"), std::string::npos)
        << log.Text();
  }
}

std::string AdobeRejection(const std::string& user, const std::string& salt) {
  return "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=" + user + "&salt=" + salt +
         "&challenge=Ch4l&opaque=0paq";
}

Bytes ErrorWithDescription(const std::string& description) {
  return Amf().S("_error").N(1).Null().Obj().Key("level").S("error").Key("code").S("NetConnection.Connect.Rejected")
      .Key("description").S(description).End().Body();
}

TEST(RtmpPushClient, AdobeChallengeIsStoredAndAnsweredOnTheNextConnection) {
  LivePublishRouteConfig route = Route(PublishAuthSchema::kRtmp);
  route.dest_login = "u";
  route.dest_password = "p";
  RtmpAuthChallenge challenge;
  {
    test::MainLog log(kLogVerbose);
    SeamPublisher client(route);
    client.Handshake();
    EXPECT_EQ(client.publisher.GetAdobeAuthState(), 1);
    client.Reply(ErrorWithDescription(AdobeRejection("u", "s4lt")));
    EXPECT_TRUE(client.publisher.IsClosed());
    EXPECT_EQ(client.publisher.GetAdobeAuthState(), 2);
    challenge = client.publisher.GetAuthChallenge();
    EXPECT_EQ(challenge.salt, "s4lt");
    EXPECT_EQ(challenge.challenge, "Ch4l");
    EXPECT_EQ(challenge.opaque, "0paq");
    // The expected close is no error.
    client.publisher.ReportConnectionError(false);
    EXPECT_EQ(log.Text().find("connection closed"), std::string::npos) << log.Text();
  }
  {
    test::MainLog log(kLogVerbose);
    SeamPublisher client(route);
    client.Handshake();
    client.Reply(ErrorWithDescription(AdobeRejection("someone", "s4lt")));
    EXPECT_EQ(client.publisher.GetAdobeAuthState(), 1);
    EXPECT_NE(log.Text().find("server returned wrong user(expected=u,received=someone) for "
                              "'rtmp://127.0.0.1:1935/relay/t'"),
              std::string::npos)
        << log.Text();
  }
  SeamPublisher second(route, Ring(), 3, &challenge);
  second.Handshake();
  const std::string app = second.ConnectApp();
  const std::string prefix = "relay?authmod=adobe&user=u&challenge=";
  ASSERT_EQ(app.rfind(prefix, 0), 0u) << app;
  const std::string challenge2 = GetUrlParameter(app, "challenge");
  ASSERT_EQ(challenge2.size(), 16u);
  EXPECT_EQ(GetUrlParameter(app, "opaque"), "0paq");
  const std::string expected = Python(
      "import hashlib,base64\n"
      "h=base64.b64encode(hashlib.md5(b'u'+b's4lt'+b'p').digest())\n"
      "print(base64.b64encode(hashlib.md5(h+b'Ch4l'+b'" +
      challenge2 + "').digest()).decode())");
  EXPECT_EQ(GetUrlParameter(app, "response"), expected);
}

TEST(RtmpPushClient, LimelightChallengeAndResponse) {
  LivePublishRouteConfig route = Route(PublishAuthSchema::kLimelight);
  route.dest_login = "u";
  route.dest_password = "p";
  SeamPublisher first(route);
  first.publisher.SetLlnwAuthState(1);
  first.Handshake();
  first.Reply(ErrorWithDescription("[ AccessManager.Reject ] : [ authmod=llnw ] : ?reason=needauth&nonce=N0nce"));
  EXPECT_TRUE(first.publisher.IsClosed());
  EXPECT_EQ(first.publisher.GetLlnwAuthState(), 2);
  EXPECT_EQ(first.publisher.GetLlnwNonce(), "N0nce");

  SeamPublisher second(route);
  second.publisher.SetLlnwAuthState(3);
  second.publisher.SetLlnwNonce("N0nce");
  second.Handshake();
  const std::string app = second.ConnectApp();
  ASSERT_EQ(app.rfind("relay?authmod=llnw&user=u&nonce=N0nce&cnonce=", 0), 0u) << app;
  const std::string cnonce = GetUrlParameter(app, "cnonce");
  ASSERT_EQ(cnonce.size(), 20u);
  EXPECT_EQ(GetUrlParameter(app, "nc"), "00000001");
  const std::string expected = Python(
      "import hashlib\n"
      "m=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
      "print(m(m('u:live:p')+':N0nce:00000001:" +
      cnonce + ":auth:'+m('publish:/relay/_definst_')))");
  EXPECT_EQ(GetUrlParameter(app, "response"), expected);
}

TEST(RtmpPushClient, SetChallengeIsAnsweredWithClientLogin) {
  EXPECT_EQ(RtmpSetChallengeSessionText(42), "42");
  EXPECT_EQ(RtmpSetChallengeSessionText(1234567), "1.23457e+06");
  for (double sid : {42.0, 1234567.0}) {
    LivePublishRouteConfig route = Route(PublishAuthSchema::kAkamai);
    route.dest_login = "u";
    route.dest_password = "p";
    SeamPublisher client(route);
    client.Handshake();
    client.Reply(Amf().S("setChallenge").N(0).Null().N(sid).S("n0nce").Body());
    ASSERT_FALSE(client.publisher.IsClosed());
    const Message* login = client.Find("ClientLogin");
    ASSERT_NE(login, nullptr);
    const std::string text = sid == 42 ? "encoder:0.0.0.0:u:42" : "encoder:0.0.0.0:u:1.23457e+06";
    EXPECT_EQ(FirstString(login->body, 3), text);
    const std::string expected = Python(
        "import hashlib\n"
        "m=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "print(m('n0nce:p'+m('" +
        text + ":n0nce:p')))");
    EXPECT_EQ(FirstString(login->body, 4), expected);
  }
  SeamPublisher broken(Route());
  test::MainLog log(kLogVerbose);
  broken.Handshake();
  broken.Reply(Amf().S("setChallenge").N(0).Null().S("x").Body());
  EXPECT_TRUE(broken.publisher.IsClosed());
  EXPECT_NE(log.Text().find("failed to read session-id for setChallenge"), std::string::npos);
}

TEST(RtmpPushClient, KeyFrameComesWithMetadataAndHeaderFirst) {
  RtmpStreamBufferPtr ring = Ring();
  const uint8_t metadata[] = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 3, 0, 0, 9};
  ring->setMetadata(metadata, sizeof(metadata), false);
  const uint8_t record[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80,
                            0xBF, 0xE5, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  ring->SetAvcSequenceHeader(record, sizeof(record), record, sizeof(record));
  ring->SetVideoTimescale(1000);
  const uint8_t frame[] = {0, 0, 0, 2, 0x65, 0x88};
  // The first read starts at the newest item: an inter frame, dropped.
  ring->AddAvcFrame(frame, sizeof(frame), 40, 0, 2);
  SeamPublisher client(Route(), ring);
  client.ToStreaming();
  const size_t before = client.sent.size();
  ASSERT_TRUE(client.publisher.SendLoop());
  EXPECT_TRUE(client.publisher.IsIdle());
  ring->AddAvcFrame(frame, sizeof(frame), 80, 0, 1);
  ring->AddAvcFrame(frame, sizeof(frame), 120, 0, 2);
  ASSERT_TRUE(client.publisher.HasNewItems());
  ASSERT_TRUE(client.publisher.SendLoop());
  client.Drain();
  std::vector<Message> media(client.sent.begin() + static_cast<std::ptrdiff_t>(before), client.sent.end());
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].type, 18);
  EXPECT_EQ(FirstString(media[0].body), "@setDataFrame");
  EXPECT_EQ(FirstString(media[0].body, 1), "onMetaData");
  EXPECT_EQ(media[1].type, 9);
  EXPECT_EQ(media[1].body[0], 0x17);
  EXPECT_EQ(media[1].body[1], 0x00);
  EXPECT_EQ(media[2].type, 9);
  EXPECT_EQ(media[2].body[0], 0x17);
  EXPECT_EQ(media[2].body[1], 0x01);
  EXPECT_EQ(media[2].timestamp, 80u);
  EXPECT_EQ(media[3].body[0], 0x27);
  for (const Message& message : media) EXPECT_EQ(message.stream_id, 1u);
  EXPECT_TRUE(client.publisher.IsIdle());
}

TEST(RtmpPushClient, StatsOfANewConnectionNeverGoNegative) {
  LivePublisherStats stats;
  stats.Start(100);
  stats.Update(110, 100000, 10);
  EXPECT_EQ(stats.GetBandwidth(), 80000u);
  stats.Start(200);
  stats.Update(210, 1000, 10);
  EXPECT_EQ(stats.GetBandwidth(), 800u);
  EXPECT_EQ(stats.GetRetryCount(), 2u);
  std::ostringstream out;
  stats.WriteJson(out);
  EXPECT_EQ(out.str(), "\"retry_count\":2,\"state\":\"connected\",\"session_duration\":20,\"bandwidth\":800");
}

}  // namespace
