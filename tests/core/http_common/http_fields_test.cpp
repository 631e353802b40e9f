// The HTTP helper tables: status texts and error pages, header writers,
// Range, MIME types, playlist content types, the Host check, HTTP dates
// and the client address behind proxies.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_status.h"

namespace {

TEST(HttpStatus, TextsAndPages) {
  EXPECT_EQ(HttpStatusText(200), "200 OK");
  EXPECT_EQ(HttpStatusText(206), "206 Partial Content");
  EXPECT_EQ(HttpStatusText(416), "416 Requested Range Not Satisfiable");
  EXPECT_EQ(HttpStatusText(451), "451 Unavailable For Legal Reasons");
  EXPECT_EQ(HttpStatusText(503), "503 Service Unavailable");
  for (uint16_t unknown : {0, 100, 299, 418, 500, 599, 65535}) {
    EXPECT_EQ(HttpStatusText(unknown), "500 Internal Server Error") << unknown;
  }
  // Page sizes that the answers announce in Content-Length.
  const std::pair<uint16_t, size_t> pages[] = {{200, 72}, {404, 72}, {403, 72}, {406, 126}, {416, 116},
                                               {500, 96}, {501, 84}, {503, 92}, {302, 0},  {304, 0},
                                               {400, 0},  {412, 0}};
  for (const auto& [status, size] : pages) EXPECT_EQ(HttpErrorPage(status).size(), size) << status;
  EXPECT_EQ(HttpErrorPage(200), HttpErrorPage(404));
  EXPECT_EQ(HttpErrorPage(404), "<html><head><title>Not found</title></head><body>Not found</body></html>");
}

TEST(HttpHeaderWriters, LinesAndConnection) {
  std::string out;
  AppendStatusLine(out, 404);
  AppendHeaderLine(out, "Content-Length: ", uint64_t{18446744073709551615u});
  WriteConnectionHeader(out, true);
  WriteConnectionHeader(out, false);
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 18446744073709551615\r\nConnection: Keep-Alive\r\n"
            "Connection: close\r\n");
  out.clear();
  AppendDateLine(out, 784111777);
  AppendServerLine(out);
  EXPECT_EQ(out, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Tarvex/4.0.1-4\r\n");
}

void LoadConfig(const std::string& text) {
  std::istringstream in(text);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

TEST(HttpHeaderWriters, CorsDefaults) {
  std::string out;
  WriteCorsHeaders(out, nullptr, 0);
  EXPECT_EQ(out, "Access-Control-Allow-Origin: *\r\n");
}

TEST(HttpHeaderWriters, CorsWithTwoOrigins) {
  LoadConfig(
      "access_control_allow_origin = https://a.example, https://b.example\n"
      "access_control_allow_credentials = true\naccess_control_allow_headers = Range\n"
      "access_control_expose_headers = Content-Length\n");
  const std::string tail =
      "Vary: Origin\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: Range\r\n"
      "Access-Control-Expose-Headers: Content-Length\r\n";
  const struct {
    std::string origin;
    std::string allowed;
  } cases[] = {{"https://b.example", "https://b.example"},
               {"", "https://a.example"},  // no Origin: the first, still with Vary
               {"https://c.example", "https://a.example"},
               {"https://b.example.evil", "https://a.example"},
               {"https://B.example", "https://a.example"}};
  for (const auto& c : cases) {
    std::string out;
    WriteCorsHeaders(out, c.origin.empty() ? nullptr : c.origin.data(), c.origin.size());
    EXPECT_EQ(out, "Access-Control-Allow-Origin: " + c.allowed + "\r\n" + tail) << c.origin;
  }
}

TEST(HttpFields, ParseRange) {
  const struct {
    const char* value;
    bool ok;
    HttpByteRange range;
  } cases[] = {
      {"bytes=100-", true, {100, 0, true, false}},
      {"bytes=-500", true, {0, 500, false, true}},
      {"bytes=0-0", true, {0, 0, true, true}},
      {"bytes=5-2", true, {5, 2, true, true}},
      {"bytes=0-1,5-6", true, {0, 1, true, true}},
      {"bytes=10-19", true, {10, 19, true, true}},
      {"bytes=-", true, {0, 0, false, false}},
      {"bytes=a-1", false, {}},
      {"bytes=1-b", false, {}},
      {"bytes=", false, {}},
      {"bytes=12", false, {}},
      {"Bytes=0-1", false, {}},
      {"items=0-1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    HttpByteRange range{7, 7, true, true};
    ASSERT_EQ(ParseRange(c.value, range), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(range.first, c.range.first) << c.value;
    EXPECT_EQ(range.last, c.range.last) << c.value;
    EXPECT_EQ(range.has_first, c.range.has_first) << c.value;
    EXPECT_EQ(range.has_last, c.range.has_last) << c.value;
  }
}

TEST(HttpFields, ResolveByteRange) {
  const struct {
    const char* value;
    uint64_t size;
    bool ok;
    uint64_t offset, length;
  } cases[] = {
      {"bytes=0-0", 1000, true, 0, 1},          // exactly one byte
      {"bytes=-500", 1000, true, 500, 500},     // the last 500
      {"bytes=-5000", 1000, true, 0, 1000},     // more than there is: all
      {"bytes=100-", 1000, true, 100, 900},
      {"bytes=100-5000", 1000, true, 100, 900}, // cut to the end
      {"bytes=999-999", 1000, true, 999, 1},
      {"bytes=1000-", 1000, false, 0, 0},       // past the end
      {"bytes=5-2", 1000, false, 0, 0},         // last below first
      {"bytes=-0", 1000, false, 0, 0},
      {"bytes=-1", 0, false, 0, 0},
      {"bytes=0-", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    HttpByteRange range;
    ASSERT_TRUE(ParseRange(c.value, range)) << c.value;
    uint64_t offset = 77, length = 77;
    ASSERT_EQ(ResolveByteRange(range, c.size, offset, length), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(offset, c.offset) << c.value;
    EXPECT_EQ(length, c.length) << c.value;
  }
}

TEST(HttpFields, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp3", "audio/mpeg"},       {"a.MP3", "application/octet-stream"},
      {"a.aac", "audio/aac"},
      {"a.mp4", "video/mp4"},        {"a.MP4", "video/mp4"},
      {"a.M4a", "video/mp4"},        {"a.m4v", "video/mp4"},
      {"a.flv", "video/x-flv"},      {"a.oga", "audio/ogg"},
      {"a.ogv", "video/ogg"},        {"a.wav", "audio/x-wav"},
      {"a.webm", "video/webm"},      {"a.jpg", "image/jpeg"},
      {"a.png", "image/png"},        {"a.webvtt", "text/vtt"},
      {"a.ttml", "application/ttml+xml"}, {"a.mp4.txt", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(MimeTypeByExtension(name), type) << name;
}

TEST(HttpFields, PlaylistContentTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/vnd.apple.mpegurl", true},
      {"application/vnd.apple.mpegurl; charset=utf-8", true},
      {"application/vnd.apple.mpegurl ; charset=utf-8", false},
      {"APPLICATION/X-MPEGURL", true},
      {"audio/x-mpegurl", true},
      {"audio/mpegurl", true},
      {"audio/mpegurl2", false},
      {"video/mp2t", false},
      {"", false},
  };
  for (const auto& [type, playlist] : cases) EXPECT_EQ(IsPlaylistContentType(std::string_view(type)), playlist) << type;
  EXPECT_FALSE(IsPlaylistContentType(nullptr, 0));
}

TEST(HttpFields, HostHeader) {
  for (const char* valid : {"", "example.com", "example.com:8080", "127.0.0.1:80", "[::1]:8081", "a_b-c.d"}) {
    EXPECT_TRUE(IsValidHostHeader(valid)) << valid;
  }
  for (const char* invalid : {"a b", "a/b", "a?b", "a#b", "a\\b", "a\"b", "a<b", "a>b", "a^b", "a`b", "a{b", "a|b",
                              "a}b", "a\tb", "a\x7f", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsValidHostHeader(invalid)) << invalid;
  }
  EXPECT_FALSE(IsValidHostHeader(std::string_view("a\0b", 3)));
}

TEST(HttpFields, HttpDates) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun 06 Nov 1994 08:49:37 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 8:49:37 GMT ", "Sun, 06 Nov 1994 25:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(bad), 0) << bad;
  }
}

TEST(HttpFields, ClientAddressBehindProxies) {
  const std::vector<std::string> none;
  const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2", "2001:db8::1"};
  const struct {
    std::string peer;
    std::string forwarded;
    bool cdn_origin;
    const std::vector<std::string>* proxies;
    std::string client;
  } cases[] = {
      {"10.0.0.1", "1.2.3.4", false, &none, "10.0.0.1"},  // not behind a CDN: the header is ignored
      {"10.0.0.1", "", true, &none, "10.0.0.1"},
      // The entry the peer appended, not the client's own claims to its left.
      {"10.0.0.1", "6.6.6.6, 1.2.3.4", true, &none, "1.2.3.4"},
      {"10.0.0.1", " 1.2.3.4 ", true, &none, "1.2.3.4"},
      {"10.0.0.1", "::ffff:1.2.3.4", true, &none, "1.2.3.4"},
      {"10.0.0.1", "2001:DB8::5", true, &none, "2001:db8::5"},
      // Through two of our proxies: the first untrusted entry from the right.
      {"10.0.0.2", "6.6.6.6, 1.2.3.4, 10.0.0.1", true, &trusted, "1.2.3.4"},
      {"10.0.0.2", "1.2.3.4,2001:db8::1", true, &trusted, "1.2.3.4"},
      // A peer that is no proxy of ours: its header counts for nothing.
      {"5.5.5.5", "1.2.3.4", true, &trusted, "5.5.5.5"},
      // Only proxies listed: the left-most is where it came from.
      {"10.0.0.2", "10.0.0.1", true, &trusted, "10.0.0.1"},
      // Not an address: the peer.
      {"10.0.0.1", "unknown", true, &none, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, x\" y", true, &none, "10.0.0.1"},
      {"10.0.0.1", ",,", true, &none, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectClientAddress(c.peer, c.forwarded, c.cdn_origin, *c.proxies), c.client)
        << c.peer << " / " << c.forwarded;
  }
}

}  // namespace
