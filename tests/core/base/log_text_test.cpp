#include "core/base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, MaskUrlSecrets) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      // Management requests: the hash is the caller's credential, the salt
      // alone is not.
      {"/manage/dvr/export?app=live&stream=s&salt=123&hash=abcdef", "/manage/dvr/export?app=live&stream=s&salt=123&hash=***"},
      {"GET /manage/sessions?hash=abc&salt=1 HTTP/1.1", "GET /manage/sessions?hash=***&salt=1 HTTP/1.1"},
      {"GET /manage/sessions?hash=abc HTTP/1.1", "GET /manage/sessions?hash=*** HTTP/1.1"},
      // Stream ids, plain and percent-encoded (either case of hex digits).
      {"live/c1?srtauth=u:p", "live/c1?srtauth=***"},
      {"live/c1%3Fsrtauth%3Du:p", "live/c1%3Fsrtauth%3D***"},
      {"live/c1%3fsrtauth%3du:p%26x%3D1", "live/c1%3fsrtauth%3d***%26x%3D1"},
      {"live?publishsign=abc/stream", "live?publishsign=***"},
      {"srtauth=u:p", "srtauth=***"},
      // Every credential name, and names compared without case.
      {"/a?token=t&password=p&passphrase=q&sign=s&whipsign=w&whipauth=a&rtspauth=r&HASH=h",
       "/a?token=***&password=***&passphrase=***&sign=***&whipsign=***&whipauth=***&rtspauth=***&HASH=***"},
      {"/live/s/playlist.m3u8?rtmpauth=pub:pw&qorAuthSign=abc", "/live/s/playlist.m3u8?rtmpauth=***&qorAuthSign=***"},
      {"live?authmod=adobe&user=u&challenge=c&response=r", "live?authmod=adobe&user=u&challenge=c&response=***"},
      // Names that merely begin alike stay; a name that ends one counts, as
      // the parameter readers take "xtoken=" for "token=".
      {"/a?hash_value=1&signature_time=3&tokens=5", "/a?hash_value=1&signature_time=3&tokens=5"},
      {"/a?xtoken=2&mytoken=4", "/a?xtoken=***&mytoken=***"},
      {"/live/c?x=1/token", "/live/c?x=1/token"},
      // Userinfo of a URL.
      {"rtsp://user:secret@h:554/live/s?rtspauth=x", "rtsp://***@h:554/live/s?rtspauth=***"},
      {"rtmp://h/app/s", "rtmp://h/app/s"},
      // Values end at a blank or a line end; "%26" ends only an encoded one.
      {"/m?hash=a b", "/m?hash=*** b"},
      {"/m?token=a\r\nHost: x", "/m?token=***\r\nHost: x"},
      {"live/c?srtauth=u:p%26q&x=1", "live/c?srtauth=***&x=1"},
      {"/m?token=", "/m?token=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::MaskUrlSecrets(c.text), c.shown) << c.text;
}

TEST(LogText, EscapeLogBytes) {
  struct Case {
    std::string bytes;
    size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"OPTIONS rtsp://h/ RTSP/1.0", 200, "OPTIONS rtsp://h/ RTSP/1.0"},
      {std::string("a\0b", 3), 200, "a\\x00b"},
      {"\x16\x03\x01\xff\x7f\t\r\n", 200, "\\x16\\x03\\x01\\xff\\x7f\\x09\\x0d\\x0a"},
      {"back\\slash", 200, "back\\\\slash"},
      {"abcdef", 4, "abcd...(6 bytes)"},
      {"abcd", 4, "abcd"},
      {"", 4, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::EscapeLogBytes(c.bytes, c.limit), c.shown);

  // Whatever the bytes, the line is printable ASCII and bounded.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (int round = 0; round < 4; ++round) all += all;
  const std::string shown = Utils::EscapeLogBytes(all);
  EXPECT_LE(shown.size(), 4 * Utils::kLogBytesLimit + 32);
  for (const char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
}

}  // namespace
