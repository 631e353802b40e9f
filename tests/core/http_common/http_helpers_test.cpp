#include "core/http_common/http_helpers.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/http_common/http_message.h"
#include "core/client/url_request.h"

namespace {

TEST(HttpHelpers, HttpDateIsUtcWithEnglishNames) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Names do not follow the locale (when another one is installed at all).
  if (setlocale(LC_ALL, "de_DE.UTF-8") != nullptr || setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr) {
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    setlocale(LC_ALL, "C");
  }
  const time_t before = time(nullptr);
  const std::string now = FormatHttpDate(0);
  const time_t after = time(nullptr);
  EXPECT_TRUE(now == FormatHttpDate(before) || now == FormatHttpDate(after)) << now;
}

TEST(HttpHelpers, ServerNameAndUserAgent) {
  EXPECT_EQ(GetServerName(), "Tarvex/4.0.1-4");
  EXPECT_EQ(GetUserAgent(), "Tarvex/4.0.1-4");
  std::istringstream config("user_agent = Probe/1.0 (test)\n");
  ASSERT_EQ(LoadConfigFile(config, GetConfig()), 0);
  EXPECT_EQ(GetUserAgent(), "Probe/1.0 (test)");
  EXPECT_EQ(GetServerName(), "Tarvex/4.0.1-4");
}

TEST(HttpHelpers, FindHeaderEnd) {
  const std::pair<std::string, size_t> cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"\r\n\r\n", 4},
      {"\n\n", 2},
      {"a\r\nb\r\n", 0},
      {"a\r\n\nb", 0},     // CR LF LF
      {"a\n\r\nb", 0},     // LF CR LF
      {"a\r\r\n\r\n", 0},  // a CR after a CR starts nothing
      {"", 0},
  };
  for (const auto& [text, end] : cases) {
    EXPECT_EQ(FindHeaderEnd(text.data(), text.size()), end) << text;
  }
  const std::string cut = "A: b\r\n\r";
  EXPECT_EQ(FindHeaderEnd(cut.data(), cut.size()), 0u);
}

TEST(HttpMessage, SchemeAndHeaderNames) {
  EXPECT_TRUE(IsHttpsUrl("https://a/"));
  EXPECT_TRUE(IsHttpsUrl("HTTPS://a/"));
  EXPECT_FALSE(IsHttpsUrl("http://a/"));
  EXPECT_FALSE(IsHttpsUrl("https:/"));
  EXPECT_FALSE(IsHttpsUrl(" https://a/"));
  EXPECT_TRUE(UrlRequest(kUrlRequestGet, "HtTpS://x/").is_https);
  EXPECT_FALSE(UrlRequest(kUrlRequestGet, "http://x/").is_https);

  const UrlRequest defaults(kUrlRequestPost, "http://x/y");
  EXPECT_EQ(defaults.method, kUrlRequestPost);
  EXPECT_EQ(defaults.range_from, 0u);
  EXPECT_EQ(defaults.range_to, 0u);
  EXPECT_EQ(defaults.buffer, nullptr);
  EXPECT_FALSE(defaults.keep_alive);
  EXPECT_TRUE(defaults.log_body);
  EXPECT_EQ(defaults.connection, nullptr);

  EXPECT_EQ(FindHttpHeaderCode("Host", 4), kHttpHeaderHost);
  EXPECT_EQ(FindHttpHeaderCode("HOST", 4), kHttpHeaderHost);
  EXPECT_EQ(FindHttpHeaderCode("Hosts", 5), kHttpHeaderOther);
  EXPECT_EQ(FindHttpHeaderCode("content-length", 14), kHttpHeaderContentLength);
  EXPECT_EQ(FindHttpHeaderCode("Origin", 6), kHttpHeaderOrigin);
  // "Keep-Alive" is in the name table but never a slot.
  EXPECT_EQ(FindHttpHeaderCode("Keep-Alive", 10), kHttpHeaderOther);
  EXPECT_EQ(kHttpHeaderNames[kHttpHeaderKeepAlive], "Keep-Alive");
  for (int32_t code = 1; code <= kHttpHeaderOrigin; ++code) {
    const std::string_view name = kHttpHeaderNames[code];
    EXPECT_EQ(FindHttpHeaderCode(name.data(), name.size()), code) << name;
  }
}

// Relative references only (RFC 3986 §4.2): nothing a request sends can
// make the Location name another host.
TEST(HttpHelpers, SessionRedirectLocationIsRelative) {
  const std::pair<const char*, const char*> cases[] = {
      {"/vod/movie.mp4", "/vod/movie.mp4?tarvexsessionid=42"},
      {"/vod/movie.mp4?a=1", "/vod/movie.mp4?a=1&tarvexsessionid=42"},
      {"//evil.example/vod/movie.mp4", "/evil.example/vod/movie.mp4?tarvexsessionid=42"},
      {"///evil.example/x?q", "/evil.example/x?q&tarvexsessionid=42"},
      {"/\\evil.example/x", "/evil.example/x?tarvexsessionid=42"},
      {"\\/evil.example/x", "/?tarvexsessionid=42"},
      {"http://h/\\evil.example/x", "/evil.example/x?tarvexsessionid=42"},
      {"/a/\\b//c", "/a/\\b//c?tarvexsessionid=42"},
      {"http://evil.example:81/vod/m.mp4?a", "/vod/m.mp4?a&tarvexsessionid=42"},
      {"https://evil.example?a", "/?a&tarvexsessionid=42"},
      {"http://evil.example", "/?tarvexsessionid=42"},
      {"evil.example", "/?tarvexsessionid=42"},
      {"", "/?tarvexsessionid=42"},
      {"/", "/?tarvexsessionid=42"},
  };
  for (const auto& [target, location] : cases) EXPECT_EQ(SessionRedirectLocation(target, 42), location) << target;
}

}  // namespace
