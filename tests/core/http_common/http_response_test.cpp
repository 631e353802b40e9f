#include "core/http_common/http_response.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "support/main_log.h"

namespace {

// The views of the record point into text, which must outlive their use
// (literals do).
bool ParseAll(HttpResponseParser& parser, std::string_view text, bool quiet = true) {
  parser.Reset();
  return parser.Parse(text.data(), text.size(), quiet);
}

TEST(HttpResponseParser, SlotsAndHeaderListAreViewsOfTheInput) {
  const std::string text =
      "HTTP/1.1 302 Found\r\nServer: origin/2\r\nCONTENT-TYPE: text/plain\r\nX-Other: 1\r\n"
      "Content-Range: bytes 0-1/2\r\nLocation: http://a/b\r\nconnection: close\r\nicy-br: 128\r\n"
      "icy-name: radio\r\nicy-private: x\r\nicy-metaint: 16000\r\nicy-url: http://r\r\nContent-Length: 2\r\n\r\nok";
  HttpResponseParser parser;
  ASSERT_TRUE(ParseAll(parser, text));
  const HttpResponse& response = parser.GetResponse();
  EXPECT_TRUE(parser.IsHeaderComplete());
  EXPECT_TRUE(parser.IsMessageComplete());
  EXPECT_EQ(parser.GetStatus(), 302);
  EXPECT_EQ(response.server.view(), "origin/2");
  EXPECT_EQ(parser.GetContentType("none"), "text/plain");
  EXPECT_EQ(parser.GetContentRange(), "bytes 0-1/2");
  EXPECT_EQ(response.location.view(), "http://a/b");
  EXPECT_EQ(parser.GetConnectionHeader(), "close");
  EXPECT_EQ(response.icy_br.view(), "128");
  EXPECT_EQ(response.icy_name.view(), "radio");
  EXPECT_EQ(response.icy_url.view(), "http://r");
  EXPECT_EQ(response.icy_private, 0);  // not a number
  EXPECT_EQ(response.icy_pub, -1);     // absent
  EXPECT_EQ(response.icy_metaint, 16000u);
  // Views point into the caller's bytes.
  EXPECT_EQ(response.server.data, text.data() + text.find("origin/2"));
  ASSERT_EQ(response.headers.size(), 12u);
  EXPECT_EQ(response.headers[0].first.view(), "Server");
  EXPECT_EQ(response.headers[2].first.view(), "X-Other");
  EXPECT_EQ(response.headers[2].second.view(), "1");
  EXPECT_EQ(response.headers[11].first.view(), "Content-Length");
  EXPECT_EQ(std::string(parser.GetBody(), parser.GetBodyLength()), "ok");

  // Reset starts a new response with nothing of the old one.
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(parser.GetStatus(), 200);
  EXPECT_TRUE(response.location.empty());
  EXPECT_EQ(response.icy_private, -1);
  EXPECT_EQ(response.icy_metaint, 0u);
  EXPECT_EQ(parser.GetContentType("none"), "none");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(parser.GetBodyLength(), 0u);
}

TEST(HttpResponseParser, ContentLengthValues) {
  // http-parser refuses a value that is not all digits before it reaches
  // the record, so only numbers, empty values and absent headers get here.
  struct Case {
    const char* header;
    bool present;
    uint64_t length;
  };
  const Case cases[] = {
      {"Content-Length: 1234\r\n", true, 1234},
      {"Content-Length:  0042 \r\n", true, 42},
      {"Content-Length: 18446744073709551615\r\n", false, 0},  // refused by the parser
      {"Content-Length:\r\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    HttpResponseParser parser;
    const std::string text = std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n";
    ParseAll(parser, text);
    uint64_t length = 99;
    EXPECT_EQ(parser.GetContentLength(length), c.present) << c.header;
    EXPECT_EQ(length, c.present ? c.length : 99u) << c.header;
  }
}

TEST(HttpResponseParser, BodyFragmentsAndAccumulation) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string start = head + "abc";
  HttpResponseParser parser;
  ASSERT_TRUE(ParseAll(parser, start));
  EXPECT_EQ(std::string(parser.GetBody(), parser.GetBodyLength()), "abc");
  const std::string rest = "defghij";
  ASSERT_TRUE(parser.Parse(rest.data(), 3));
  // Without accumulation only the last fragment is described.
  EXPECT_EQ(std::string(parser.GetBody(), parser.GetBodyLength()), "def");

  // Accumulating: the pointer stays where the caller put it and every fragment
  // adds its length (the caller reads the fragments into one run).
  char area[16] = "abcdefghij";
  ASSERT_TRUE(ParseAll(parser, head));
  parser.SetBodyPointer(area);
  parser.SetBodyLength(0);
  parser.SetAccumulateBody(true);
  ASSERT_TRUE(parser.Parse(area, 4));
  ASSERT_TRUE(parser.Parse(area + 4, 6));
  EXPECT_TRUE(parser.IsMessageComplete());
  EXPECT_EQ(parser.GetBody(), area);
  EXPECT_EQ(parser.GetBodyLength(), 10u);
}

TEST(HttpResponseParser, ChunkedBodiesAreDecodedUpToTheMaximum) {
  HttpResponseParser parser;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string whole = head + "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  ASSERT_TRUE(ParseAll(parser, whole));
  EXPECT_TRUE(parser.IsChunked());
  EXPECT_TRUE(parser.IsMessageComplete());
  EXPECT_EQ(std::string(parser.GetBody(), parser.GetBodyLength()), "hello world");
  // Trailers are not kept as headers.
  EXPECT_EQ(parser.GetResponse().headers.size(), 1u);
  parser.ClearChunkData();
  EXPECT_EQ(parser.GetBodyLength(), 0u);
  parser.ReleaseChunkData();
  parser.SetBodyPointer("xy");
  parser.SetBodyLength(2);
  EXPECT_EQ(std::string(parser.GetBody(), parser.GetBodyLength()), "xy");

  // 10 MiB decode; one byte more fails the parse.
  ASSERT_TRUE(ParseAll(parser, head));
  const std::string chunk = std::string("100000\r\n") + std::string(0x100000, 'z') + "\r\n";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(parser.Parse(chunk.data(), chunk.size())) << i;
  EXPECT_EQ(parser.GetBodyLength(), 10485760u);
  const std::string one = "1\r\nz\r\n";
  EXPECT_FALSE(parser.Parse(one.data(), one.size()));
}

TEST(HttpResponseParser, EndOfInput) {
  HttpResponseParser parser;
  // A body without length ends with the input.
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 200 OK\r\n\r\nuntil the end"));
  EXPECT_FALSE(parser.IsMessageComplete());
  EXPECT_TRUE(parser.Parse(nullptr, 0));
  EXPECT_TRUE(parser.IsMessageComplete());
  // A head or a chunked body cut off by the end fails.
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 200 OK\r\nA: b"));
  EXPECT_EQ(parser.GetStatus(), 0);  // set once the head is complete
  EXPECT_FALSE(parser.Parse(nullptr, 0));
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  EXPECT_FALSE(parser.Parse(nullptr, 0));
  EXPECT_FALSE(ParseAll(parser, "NOT HTTP\r\n\r\n"));
}

TEST(HttpResponseParser, KeepAlive) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: KEEP-ALIVE\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n\r\n", false},
  };
  for (const auto& [text, keep] : cases) {
    HttpResponseParser parser;
    ASSERT_TRUE(ParseAll(parser, text));
    EXPECT_EQ(parser.IsKeepAlive(), keep) << text;
  }
}

TEST(HttpResponseParser, DebugLineUnlessQuiet) {
  test::MainLog log;
  HttpResponseParser parser;
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false));
  ASSERT_TRUE(ParseAll(parser, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", true));
  EXPECT_NE(log.Text().find("[HReP::Pa] hc=1 st=404 r=1"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("st=500"), std::string::npos) << log.Text();
}

TEST(HttpResponseParser, CutAndMutatedInputNeverBreaksTheParser) {
  // Responses from the network may be cut anywhere or hold any byte: every
  // prefix and many mutations parse to true or false, nothing else, and
  // whatever the record then describes lies inside the input or the
  // parser's own buffer.
  const std::string seeds[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLocation: /x\r\nicy-metaint: 99\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.0 302 Found\r\nLocation: http://a/b\r\nConnection: close\r\n\r\nbody until close",
  };
  std::mt19937 random(12345);
  auto check = [](const std::string& input, bool end) {
    HttpResponseParser parser;
    parser.Parse(input.data(), input.size(), true);
    if (end) parser.Parse(nullptr, 0, true);
    const char* body = parser.GetBody();
    const uint64_t length = parser.GetBodyLength();
    if (body != nullptr && length > 0 && !parser.IsChunked()) {
      EXPECT_GE(body, input.data());
      EXPECT_LE(body + length, input.data() + input.size());
    }
    for (const auto& [name, value] : parser.GetResponse().headers) {
      EXPECT_GE(name.data, input.data());
      EXPECT_LE(name.data + name.length, input.data() + input.size());
    }
    uint64_t content_length = 0;
    parser.GetContentLength(content_length);
    parser.IsKeepAlive();
  };
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      check(seed.substr(0, cut), cut % 2 == 0);
    }
    for (int round = 0; round < 2000; ++round) {
      std::string mutated = seed;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
      check(mutated, round % 2 == 0);
    }
  }
}

}  // namespace
