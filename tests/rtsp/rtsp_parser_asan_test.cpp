// The RTSP message and SDP parser: message pieces, header forms, bodies,
// SDP tracks, interleaved frames in strict and lenient mode, Digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtsp_parser.h"
#include "support/main_log.h"

namespace {

struct Fed {
  int result = 0;
  size_t consumed = 0;
};

Fed Feed(RTSPParser& parser, const std::string& bytes, const InterleavedKindMap& kinds = {},
         const InterleavedSessionMap& sessions = {}) {
  Fed fed;
  fed.result = parser.Parse(kinds, sessions, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                            fed.consumed);
  return fed;
}

std::string Frame(uint8_t channel, const std::string& payload) {
  std::string out = "$";
  out.push_back(static_cast<char>(channel));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  return out + payload;
}

TEST(RtspParser, ResponseInThreePiecesAndFramesBehindIt) {
  RTSPParser parser(false);
  const std::string first = "RTSP/1.0 200 OK\r\nCSe";
  Fed fed = Feed(parser, first);
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, 17u);  // the status line only
  EXPECT_FALSE(parser.IsComplete());
  fed = Feed(parser, "CSeq: 2\r\nSession: 12345678;timeout=60\r\n");
  EXPECT_EQ(fed.result, 0);
  EXPECT_FALSE(parser.IsComplete());
  const std::string tail = "\r\n" + Frame(7, std::string(12, 'x')) + Frame(7, "y");
  fed = Feed(parser, tail);
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, 2u);
  ASSERT_TRUE(parser.IsComplete());
  EXPECT_EQ(parser.GetStatusCode(), 200u);
  EXPECT_EQ(parser.GetHeader("CSEQ", ""), "2");
  EXPECT_EQ(parser.GetHeader("SESSION", ""), "12345678");
  EXPECT_EQ(parser.GetHeader("SESSION", "TIMEOUT"), "60");
  // The frames behind it go at the next call; channel 7 is unknown, so
  // both are consumed whole and dropped.
  fed = Feed(parser, tail.substr(2));
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, tail.size() - 2);
  EXPECT_FALSE(parser.IsComplete());
}

TEST(RtspParser, HeaderForms) {
  struct Case {
    const char* line;
    const char* name;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"cseq:  7 ", "CSEQ", "", "7"},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "TRANSPORT", "", "RTP/AVP/TCP"},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "TRANSPORT", "UNICAST", ""},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "TRANSPORT", "INTERLEAVED", "0-1"},
      {"Transport: RTP/AVP/TCP;;mode=record;", "TRANSPORT", "MODE", "record"},
      {"WWW-Authenticate: Digest realm=\"R\", nonce=\"N\"", "WWW-AUTHENTICATE-DIGEST", "REALM", "R"},
      {"WWW-Authenticate: Digest realm=\"R\", nonce=\"N\"", "WWW-AUTHENTICATE-DIGEST", "NONCE", "N"},
      {"WWW-Authenticate: Digest realm=\"R\", nonce=\"N\"", "WWW-AUTHENTICATE-DIGEST", "", "Digest"},
      {"Authorization: Digest username=\"u\", response=\"abc\"", "AUTHORIZATION-DIGEST", "RESPONSE", "abc"},
      {"Content-Base: rtsp://h/a;b=c/", "CONTENT-BASE", "", "rtsp://h/a;b=c/"},
      {"Date:12:30", "DATE:12", "", "30"},
      {"WWW-Authenticate: Negotiate abc", "WWW-AUTHENTICATE-NEGOTIATE", "", ""},
  };
  for (const Case& c : cases) {
    RTSPParser parser(false);
    Fed fed = Feed(parser, std::string("OPTIONS rtsp://h/a RTSP/1.0\r\n") + c.line + "\r\n\r\n");
    EXPECT_EQ(fed.result, 0) << c.line;
    EXPECT_TRUE(parser.IsComplete()) << c.line;
    EXPECT_EQ(parser.GetHeader(c.name, c.key), c.value) << c.line;
  }
  RTSPParser both(false);
  Feed(both, "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n"
             "WWW-Authenticate: Basic realm=\"B\"\r\n\r\n");
  EXPECT_EQ(both.GetHeader("WWW-AUTHENTICATE-DIGEST", "NONCE"), "N");
  EXPECT_EQ(both.GetHeader("WWW-AUTHENTICATE-BASIC", "REALM"), "B");
}

TEST(RtspParser, MalformedLinesFail) {
  test::MainLog log;
  const char* messages[] = {
      "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n",
      "RTSP/1.0 20 OK\r\n\r\n",
      "OPTIONS rtsp://h/a RTSP/2\r\n\r\n",
      "OPTIONS rtsp://h/a HTTP/1.0\r\n\r\n",
      "OPTIONS  rtsp://h/a\r\n\r\n",
      "OPTIONS rtsp://h/a RTSP/1.0\r\n folded: x\r\n\r\n",
      "OPTIONS rtsp://h/a RTSP/1.0\r\nno colon here\r\n\r\n",
  };
  for (const char* message : messages) {
    RTSPParser parser(false);
    EXPECT_EQ(Feed(parser, message).result, 1) << message;
    EXPECT_EQ(parser.GetState(), RTSPParser::State::kStart);
  }
  EXPECT_NE(log.Text().find("unable to parse request line for [UNKNOWN]: OPTIONS rtsp://h/a RTSP/2"),
            std::string::npos);
  EXPECT_NE(log.Text().find("unable to parse status line for [UNKNOWN]: RTSP/1.0 20 OK"), std::string::npos);
  EXPECT_NE(log.Text().find("unable to parse header line for [UNKNOWN]: WWW-Authenticate: Basic"),
            std::string::npos);
}

// Requests of another version are read whole, so that they can be
// answered; a repeated CSeq is noted for the owner to refuse.
TEST(RtspParser, OtherVersionsAndRepeatedCseq) {
  struct Case {
    const char* message;
    bool other_version;
    bool repeated_cseq;
  };
  const Case cases[] = {
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, false},
      {"OPTIONS rtsp://h/a RTSP/2.0\r\nCSeq: 1\r\n\r\n", true, false},
      {"OPTIONS rtsp://h/a RTSP/1.1\r\nCSeq: 1\r\n\r\n", true, false},
      {"ANNOUNCE rtsp://h/a RTSP/2.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 4\r\n\r\nv=0\n",
       true, false},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", false, true},
      {"OPTIONS rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\ncseq: 1\r\n\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RTSPParser parser(false);
    // Twice on one parser: the flags belong to one message.
    for (int round = 0; round < 2; ++round) {
      const Fed fed = Feed(parser, c.message);
      EXPECT_EQ(fed.result, 0);
      EXPECT_TRUE(parser.IsComplete());
      EXPECT_EQ(parser.IsOtherVersion(), c.other_version);
      EXPECT_EQ(parser.HasRepeatedCseq(), c.repeated_cseq);
    }
    Feed(parser, "OPTIONS rtsp://h/a RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_FALSE(parser.IsOtherVersion());
    EXPECT_FALSE(parser.HasRepeatedCseq());
  }
}

TEST(RtspParser, BodiesAndTunnel) {
  // A content type without a length: the body runs to the blank line.
  RTSPParser parser(false);
  const std::string head = "ANNOUNCE rtsp://h/a/s RTSP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
  Fed fed = Feed(parser, head + "abc\r\n");
  EXPECT_EQ(fed.consumed, head.size());
  EXPECT_FALSE(parser.IsComplete());
  EXPECT_EQ(parser.GetState(), RTSPParser::State::kBodyToBlankLine);
  fed = Feed(parser, "abc\r\n\r\nOPTIONS");
  EXPECT_EQ(fed.consumed, 7u);
  EXPECT_TRUE(parser.IsComplete());
  EXPECT_EQ(parser.GetContentLength(), 7);

  RTSPParser tunnel(true);
  fed = Feed(tunnel, "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nRTSP/1.0");
  EXPECT_TRUE(tunnel.IsComplete());
  EXPECT_EQ(tunnel.GetStatusCode(), 200u);
  EXPECT_EQ(fed.consumed, 63u);
}

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP/TCP 97\r\nb=AS:128\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1190\r\n"
    "a=control:trackID=2\r\n"
    "m=audio 0 RTP/AVP 14\r\na=control:streamid=2";

TEST(RtspParser, SdpTracks) {
  RTSPParser parser(false);
  const std::string body = kSdp;
  Feed(parser, "ANNOUNCE rtsp://h/a/s RTSP/1.0\r\nContent-Type: application/sdp; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(parser.IsComplete());
  const auto& tracks = parser.GetTracks();
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].media, "video");
  EXPECT_EQ(tracks[0].format, 96);
  EXPECT_EQ(tracks[0].payload_type, 96);
  EXPECT_EQ(tracks[0].encoding, "H264");
  EXPECT_EQ(tracks[0].clock_rate, 90000);
  EXPECT_EQ(tracks[0].channels, 0);
  EXPECT_EQ(tracks[0].transport, 1);
  EXPECT_EQ(tracks[0].control, "trackID=1");
  EXPECT_EQ(tracks[0].format_parameters,
            (std::map<std::string, std::string>{{"PACKETIZATION-MODE", "1"}, {"PROFILE-LEVEL-ID", "42e01f"}}));
  EXPECT_EQ(tracks[1].transport, 3);
  EXPECT_EQ(tracks[1].channels, 2);
  EXPECT_EQ(tracks[1].format_parameters.at("CONFIG"), "1190");
  EXPECT_EQ(tracks[1].format_parameters.at("MODE"), "AAC-hbr");
  EXPECT_EQ(tracks[2].format, 14);
  EXPECT_EQ(tracks[2].encoding, "");
  EXPECT_EQ(tracks[2].control, "streamid=2");
}

TEST(RtspParser, SdpAttributesStayInTheirSection) {
  // A media line of several formats makes a track of the first one; its
  // attributes never reach the track before it, nor do those of another
  // payload type or of a section whose media line is not understood.
  std::vector<SdpMediaTrack> tracks;
  RTSPParser::ParseSdp("a=control:session\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       "a=control:v\r\nm=audio 0 RTP/AVP 97 98\r\na=rtpmap:98 opus/48000/2\r\n"
                       "a=rtpmap:97 PCMU/8000\r\na=fmtp:98 x=1\r\na=control:a\r\n"
                       "m=text\r\na=control:t\r\na=rtpmap:96 VP8/90000\r\n",
                       tracks);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].encoding, "H264");
  EXPECT_EQ(tracks[0].control, "v");
  EXPECT_EQ(tracks[1].format, 97);
  EXPECT_EQ(tracks[1].encoding, "PCMU");
  EXPECT_EQ(tracks[1].clock_rate, 8000);
  EXPECT_TRUE(tracks[1].format_parameters.empty());
  EXPECT_EQ(tracks[1].control, "a");
}

TEST(RtspParser, LenientSkipsStrictFails) {
  const std::string bytes = "xy" + Frame(3, "abcd") + "\r\n";
  RTSPParser lenient(true);
  Fed fed = Feed(lenient, bytes);
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, bytes.size() - 2);  // "\r\n": fewer than 4 bytes left

  RTSPParser strict(false);
  fed = Feed(strict, bytes);
  EXPECT_EQ(fed.result, 1);
}

TEST(RtspParser, StrictReturnsFrameHandlerFailure) {
  test::MainLog log;
  std::shared_ptr<LiveStreamInfo> none;
  RtpReceiveSession session(none, "rtsp://h/live/cam", nullptr);
  InterleavedKindMap kinds{{0, kInterleavedRtp}, {1, kInterleavedRtcp}};
  InterleavedSessionMap sessions{{0, &session}, {1, &session}};
  std::string rtp(16, '\0');
  rtp[0] = 0x40;  // version 1
  RTSPParser strict(false);
  strict.SetStreamName("live", "cam");
  Fed fed = Feed(strict, Frame(0, rtp), kinds, sessions);
  EXPECT_EQ(fed.result, 1);
  EXPECT_NE(log.Text().find("parse_rtp returns 1 stream=[live/cam]"), std::string::npos);
  EXPECT_NE(log.Text().find("rtp_parse_interleaved returns 1, stream=[live/cam]"), std::string::npos);

  // A short RTCP packet; the lenient parser steps over it byte by byte.
  RTSPParser lenient(true);
  fed = Feed(lenient, Frame(1, "abcdef"), kinds, sessions);
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, 7u);  // the last three bytes wait for more
  // A channel with a kind but no session is logged and dropped.
  fed = Feed(strict, Frame(2, "abcd"), InterleavedKindMap{{2, kInterleavedRtp}}, sessions);
  EXPECT_EQ(fed.result, 0);
  EXPECT_EQ(fed.consumed, 8u);
  EXPECT_NE(log.Text().find("unable to get stream info channel=2 stream=[live/cam]"), std::string::npos);
}

TEST(RtspParser, RangeDigestAndPublic) {
  int a = -1;
  int b = -1;
  EXPECT_TRUE(RTSPParser::ParseRange("interleaved=2-3", a, b));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  EXPECT_TRUE(RTSPParser::ParseRange("x-5000-5001;", a, b));
  EXPECT_EQ(a, 5000);
  a = b = -1;
  EXPECT_FALSE(RTSPParser::ParseRange("2-", a, b));
  EXPECT_EQ(a, -1);

  EXPECT_EQ(MakeDigestResponse("Tarvex/1.0", "u", "p", "0123456789abcdef0123456789abcdef", "ANNOUNCE",
                               "rtsp://127.0.0.1/live/cam"),
            "f949d7f3b9e1bf13dc594c0eb0733c6c");

  RTSPParser parser(true);
  Feed(parser, "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE,\tget_parameter \r\n\r\n");
  EXPECT_TRUE(IsGetParameterSupported(parser));
  Feed(parser, "RTSP/1.0 200 OK\r\nPublic: OPTIONS, GET_PARAMETERS\r\n\r\n");
  EXPECT_FALSE(IsGetParameterSupported(parser));
}

}  // namespace
