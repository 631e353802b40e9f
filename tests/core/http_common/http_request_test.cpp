// ParseHttpRequest against requests as clients send them: whole, cut into
// pieces, pipelined, malformed; the keep-alive rule.
#include "core/http_common/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const HttpView& view) { return view.str(); }

TEST(HttpRequestParser, SlotsListAndVersion) {
  const std::string text =
      "GET /app/stream/playlist.m3u8?a=1&b=2 HTTP/1.1\r\n"
      "HOST: example.com:8080\r\n"
      "Hosts: not.the.host\r\n"
      "User-Agent: Player/1.0\r\n"
      "Range: bytes=0-1\r\n"
      "X-Forwarded-For: 1.2.3.4\r\n"
      "Referer: http://r.example/\r\n"
      "Origin: https://o.example\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n"
      "ice-public: 1\r\n"
      "X-Custom: value\r\n"
      "\r\n";
  HttpRequest request;
  size_t consumed = 0;
  ASSERT_TRUE(ParseHttpRequest(text.data(), text.size(), request, &consumed));
  EXPECT_EQ(consumed, text.size());
  EXPECT_TRUE(request.message_complete);
  EXPECT_EQ(request.method, kHttpMethodGet);
  EXPECT_EQ(request.http_major, 1);
  EXPECT_EQ(request.http_minor, 1);
  EXPECT_EQ(request.GetUrl(), "/app/stream/playlist.m3u8?a=1&b=2");
  EXPECT_EQ(Str(request.host), "example.com:8080");  // HOST in capitals, not Hosts
  EXPECT_EQ(Str(request.user_agent), "Player/1.0");
  EXPECT_EQ(Str(request.range), "bytes=0-1");
  EXPECT_EQ(Str(request.x_forwarded_for), "1.2.3.4");
  EXPECT_EQ(Str(request.referer), "http://r.example/");
  EXPECT_EQ(Str(request.origin), "https://o.example");
  EXPECT_EQ(Str(request.authorization), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(request.ice_public, 1);
  EXPECT_TRUE(request.connection.data == nullptr);
  // Views point into the caller's bytes.
  EXPECT_GE(request.host.data, text.data());
  EXPECT_LT(request.host.data, text.data() + text.size());
  ASSERT_EQ(request.headers.size(), 10u);
  EXPECT_EQ(Str(request.headers[1].first), "Hosts");
  EXPECT_EQ(Str(request.headers[9].first), "X-Custom");
  EXPECT_EQ(Str(request.headers[9].second), "value");
}

TEST(HttpRequestParser, IcePublic) {
  const std::pair<std::string, int32_t> cases[] = {{"", -1}, {"ice-public: 1\r\n", 1}, {"ice-public: no\r\n", 0}};
  for (const auto& [header, value] : cases) {
    HttpRequest request;
    const std::string put = "PUT /live HTTP/1.0\r\n" + header + "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(ParseHttpRequest(put.data(), put.size(), request)) << put;
    EXPECT_EQ(request.ice_public, value) << header;
    EXPECT_EQ(request.method, kHttpMethodPut);
  }
}

TEST(HttpRequestParser, ArrivesInPieces) {
  const std::string text = "GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n";
  HttpRequest request;
  for (size_t length = 1; length < text.size(); ++length) {
    ASSERT_TRUE(ParseHttpRequest(text.data(), length, request)) << length;
    ASSERT_FALSE(request.message_complete) << length;
  }
  ASSERT_TRUE(ParseHttpRequest(text.data(), text.size(), request));
  EXPECT_TRUE(request.message_complete);
  ASSERT_EQ(request.headers.size(), 2u);  // each header once after many passes
  EXPECT_EQ(Str(request.headers[0].second), "h");
  EXPECT_EQ(Str(request.headers[1].second), "u");
}

TEST(HttpRequestParser, BodyAndPipelinedRequests) {
  const std::string first = "POST /whip HTTP/1.1\r\nHost: h\r\nContent-Type: application/sdp\r\nContent-Length: 4\r\n\r\nv=0\n";
  const std::string second = "GET /next HTTP/1.1\r\nHost: other\r\n\r\n";
  const std::string both = first + second;
  HttpRequest request;
  size_t consumed = 0;
  ASSERT_TRUE(ParseHttpRequest(both.data(), both.size(), request, &consumed));
  EXPECT_TRUE(request.message_complete);
  EXPECT_EQ(consumed, first.size());
  // The second request has not touched the first one's slots.
  EXPECT_EQ(request.GetUrl(), "/whip");
  EXPECT_EQ(Str(request.host), "h");
  EXPECT_EQ(Str(request.content_type), "application/sdp");
  EXPECT_EQ(Str(request.body), "v=0\n");
  EXPECT_EQ(request.headers.size(), 3u);

  request.Clear();
  ASSERT_TRUE(ParseHttpRequest(both.data() + consumed, both.size() - consumed, request, &consumed));
  EXPECT_EQ(consumed, second.size());
  EXPECT_EQ(request.GetUrl(), "/next");
  EXPECT_EQ(Str(request.host), "other");
  EXPECT_TRUE(request.body.data == nullptr);

  // The next one only begun: complete first, the rest waits.
  const std::string partial = second + "GET /th";
  request.Clear();
  ASSERT_TRUE(ParseHttpRequest(partial.data(), partial.size(), request, &consumed));
  EXPECT_EQ(consumed, second.size());
}

TEST(HttpRequestParser, RejectsGarbage) {
  for (const std::string& text : {std::string("\x01\x02garbage\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHo\x01st: a\r\n\r\n"),
                                  std::string("GET / HTTP/9.9x\r\n\r\n"), std::string("BREW /pot HTTP/1.1\r\n\r\n"),
                                  std::string("GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n")}) {
    HttpRequest request;
    EXPECT_FALSE(ParseHttpRequest(text.data(), text.size(), request)) << text;
  }
}

// RFC 9112 §2.3 and §3.2: the version and Host rules, checked when the
// header block ends (a request still arriving is not refused early).
TEST(HttpRequestParser, VersionAndHostRules) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nhost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", true},  // empty: a target without authority
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", true},  // a later 1.x is read as 1.1
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUser-Agent: u\r\nX-Host: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", true},  // 1.0 knows no Host rule
      {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/3.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    HttpRequest request;
    EXPECT_EQ(ParseHttpRequest(text.data(), text.size(), request), c.accepted) << text;
    if (!c.accepted) continue;
    EXPECT_TRUE(request.message_complete) << text;
    // Parsed again from the first byte, as after every read: counted once.
    ASSERT_TRUE(ParseHttpRequest(text.data(), text.size(), request)) << text;
  }
  // Without its Host yet, an HTTP/1.1 request is only incomplete.
  const std::string head = "GET / HTTP/1.1\r\nUser-Agent: u\r\n";
  HttpRequest request;
  EXPECT_TRUE(ParseHttpRequest(head.data(), head.size(), request));
  EXPECT_FALSE(request.message_complete);
}

TEST(HttpRequestParser, KeepAlive) {
  const struct {
    const char* version;
    const char* connection;  // null: no header
    bool keep;
  } cases[] = {
      {"1.1", nullptr, true},          {"1.0", nullptr, false},
      {"1.1", "close", false},         {"1.0", "keep-alive", true},
      {"1.0", "KEEP-ALIVE", true},     {"1.1", "Keep-Alive", true},
      {"1.1", "keep-alive, Upgrade", false}, {"1.1", "Upgrade", false},
  };
  for (const auto& c : cases) {
    std::string text = std::string("GET / HTTP/") + c.version + "\r\nHost: h\r\n";
    if (c.connection != nullptr) text += std::string("Connection: ") + c.connection + "\r\n";
    text += "\r\n";
    HttpRequest request;
    size_t consumed = 0;
    ASSERT_TRUE(ParseHttpRequest(text.data(), text.size(), request, &consumed)) << text;
    EXPECT_EQ(request.IsKeepAlive(), c.keep) << text;
  }
}

TEST(HttpRequestParser, ClearKeepsNothingButStorage) {
  const std::string text = "GET /a HTTP/1.1\r\nHost: h\r\nRange: bytes=1-\r\n\r\n";
  HttpRequest request;
  ASSERT_TRUE(ParseHttpRequest(text.data(), text.size(), request));
  request.Clear();
  EXPECT_EQ(request.method, 0u);
  EXPECT_TRUE(request.url.data == nullptr);
  EXPECT_TRUE(request.host.data == nullptr);
  EXPECT_TRUE(request.range.data == nullptr);
  EXPECT_EQ(request.ice_public, -1);
  EXPECT_FALSE(request.message_complete);
  EXPECT_TRUE(request.headers.empty());
  EXPECT_EQ(request.http_major, 0);
}

}  // namespace
