// The request heads of Icecast sources and metadata updates as their
// clients write them (SOURCE and PUT, ICE/1.0 and HTTP/1.1, bare "\n"
// line ends), and the content types a source may name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "icecast/icecast_source.h"

namespace {

TEST(IcecastSourceHead, RequestHeadsAreRead) {
  IcecastSource::Head head;
  ASSERT_TRUE(IcecastSource::ParseHead(
      "PUT /radio/r1?publishsign=abc HTTP/1.1\r\nHost: x\r\nAuthorization: Basic Y2FzdGVyOnMzOmNyZXQ=\r\n"
      "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\nIce-Name: Tarvex Radio\r\nice-genre: Jazz\r\n"
      "Ice-Public: 1\r\nice-bitrate: 128\r\nice-description: All day\r\nice-url: http://radio.example\r\n"
      "ice-audio-info: channels=2;samplerate=44100",
      head));
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(head.target, "/radio/r1?publishsign=abc");
  EXPECT_EQ(head.app, "radio");
  EXPECT_EQ(head.stream, "r1");
  EXPECT_TRUE(head.has_authorization);
  EXPECT_EQ(head.user, "caster");
  EXPECT_EQ(head.password, "s3:cret");  // only the first colon separates
  EXPECT_EQ(head.content_type, "audio/mpeg");
  EXPECT_TRUE(head.expect_continue);
  EXPECT_EQ(head.info.name, "Tarvex Radio");
  EXPECT_EQ(head.info.genre, "Jazz");
  EXPECT_EQ(head.info.public_flag, 1);
  EXPECT_EQ(head.info.bitrate, "128");
  EXPECT_EQ(head.info.description, "All day");
  EXPECT_EQ(head.info.url, "http://radio.example");
  EXPECT_EQ(head.info.audio_info, "channels=2;samplerate=44100");

  // The old form, with icy- names and bare line ends; no credentials.
  IcecastSource::Head old;
  ASSERT_TRUE(IcecastSource::ParseHead("SOURCE /live/s2/extra ICE/1.0\nicy-name: Old\nicy-pub: no\n", old));
  EXPECT_EQ(old.method, "SOURCE");
  EXPECT_EQ(old.app, "live");
  EXPECT_EQ(old.stream, "s2");
  EXPECT_FALSE(old.has_authorization);
  EXPECT_FALSE(old.expect_continue);
  EXPECT_EQ(old.info.name, "Old");
  EXPECT_EQ(old.info.public_flag, 0);
}

TEST(IcecastSourceHead, MalformedHeadsAndMountsAndCredentials) {
  struct Case {
    const char* head;
    bool parses;
    const char* app;
    bool authorised;
    bool malformed = false;
  };
  const Case cases[] = {
      {"", false, "", false},
      {"garbage", false, "", false},
      {"SOURCE /radio/r1", false, "", false},
      {"SOURCE /radio/r1 FTP/1.0", false, "", false},
      {"SOURCE /radio/r1 ICE/1.0\r\nno colon here", false, "", false},
      {"SOURCE /radio ICE/1.0", true, "", false},
      {"SOURCE radio/r1 ICE/1.0", true, "", false},
      {"SOURCE //r1 ICE/1.0", true, "", false},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Digest abc", true, "radio", false},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Basic !!!", true, "radio", false, true},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Basic !!!###", true, "radio", false, true},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Basic dTpw!!", true, "radio", false, true},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Basic bm9jb2xvbg==", true, "radio", false, true},
      {"SOURCE /radio/r1 ICE/1.0\r\nAuthorization: Basic dTpw", true, "radio", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    IcecastSource::Head head;
    EXPECT_EQ(IcecastSource::ParseHead(c.head, head), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(head.app, c.app);
    EXPECT_EQ(head.has_authorization, c.authorised);
    EXPECT_EQ(head.bad_authorization, c.malformed);
  }
}

TEST(IcecastSourceHead, ContentTypes) {
  struct Case {
    const char* type;
    bool known;
    IcecastSource::Codec codec;
  };
  const Case cases[] = {
      {"audio/mpeg", true, IcecastSource::Codec::kMp3},     {"Audio/MPEG; charset=x", true, IcecastSource::Codec::kMp3},
      {"audio/mp3", true, IcecastSource::Codec::kMp3},      {"audio/aac", true, IcecastSource::Codec::kAac},
      {"audio/aacp", true, IcecastSource::Codec::kAac},     {"audio/x-aac", true, IcecastSource::Codec::kAac},
      {"audio/ogg", false, IcecastSource::Codec::kMp3},     {"video/mp4", false, IcecastSource::Codec::kMp3},
      {"", false, IcecastSource::Codec::kMp3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    IcecastSource::Codec codec = IcecastSource::Codec::kMp3;
    EXPECT_EQ(IcecastSource::CodecOfContentType(c.type, codec), c.known);
    if (c.known) {
      EXPECT_EQ(codec, c.codec);
    }
  }
}

// The body's framing (RFC 9112 6.3): a Content-Length of digits within 64
// bits, one value only; chunked or no transfer coding.
TEST(IcecastSourceHead, BodyFraming) {
  struct Case {
    const char* headers;
    bool bad_length;
    bool has_length;
    uint64_t length;
    bool chunked;
    bool bad_encoding;
  };
  const Case cases[] = {
      {"", false, false, 0, false, false},
      {"Content-Length: 100\r\n", false, true, 100, false, false},
      {"Content-Length: 18446744073709551615\r\n", false, true, UINT64_MAX, false, false},
      {"Content-Length: 18446744073709551616\r\n", true, true, 0, false, false},
      {"Content-Length: -5\r\n", true, true, 0, false, false},
      {"Content-Length: x\r\n", true, true, 0, false, false},
      {"Content-Length: \r\n", true, true, 0, false, false},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", true, true, 6, false, false},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", false, true, 5, false, false},
      {"Transfer-Encoding: chunked\r\n", false, false, 0, true, false},
      {"Transfer-Encoding: gzip\r\n", false, false, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    IcecastSource::Head head;
    ASSERT_TRUE(IcecastSource::ParseHead(std::string("PUT /radio/r1 HTTP/1.1\r\n") + c.headers, head));
    EXPECT_EQ(head.bad_length, c.bad_length);
    EXPECT_EQ(head.has_length, c.has_length);
    if (!c.bad_length) {
      EXPECT_EQ(head.content_length, c.length);
    }
    EXPECT_EQ(head.chunked, c.chunked);
    EXPECT_EQ(head.bad_encoding, c.bad_encoding);
  }
}

}  // namespace
