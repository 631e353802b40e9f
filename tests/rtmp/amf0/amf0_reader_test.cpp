// The AMF0 readers, the skipper's limits, stream titles and URL splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Write(const std::function<bool(uint8_t*&, const uint8_t*)>& writer, size_t room = 4096) {
  Bytes out(room);
  uint8_t* cursor = out.data();
  EXPECT_TRUE(writer(cursor, out.data() + out.size()));
  out.resize(cursor - out.data());
  return out;
}

TEST(Amf0Reader, ReadsWhatTheWritersWrite) {
  const Bytes body = Write([](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_std_string(c, e, "connect") && rtmp_write_number(c, e, 1) && rtmp_write_object_start(c, e) &&
           rtmp_write_property_name_string(c, e, "app") && rtmp_write_std_string(c, e, "live") &&
           rtmp_write_property_name_string(c, e, "fpad") && rtmp_write_bool(c, e, true) &&
           rtmp_write_object_end(c, e) && rtmp_write_null(c, e);
  });
  size_t position = 0;
  std::string text;
  double number = 0;
  uint8_t flag = 0;
  bool end = false;
  ASSERT_TRUE(rtmp_read_string(body.data(), body.size(), position, text));
  EXPECT_EQ(text, "connect");
  ASSERT_TRUE(rtmp_read_number(body.data(), body.size(), position, number));
  EXPECT_EQ(number, 1.0);
  ASSERT_TRUE(rtmp_check_marker(body.data(), body.size(), position, kAmf0Object, true));
  ASSERT_TRUE(rtmp_read_object_start(body.data(), body.size(), position));
  ASSERT_TRUE(rtmp_read_property_name(body.data(), body.size(), position, text, end));
  EXPECT_EQ(text, "app");
  EXPECT_FALSE(end);
  ASSERT_TRUE(rtmp_read_string(body.data(), body.size(), position, text));
  EXPECT_EQ(text, "live");
  ASSERT_TRUE(rtmp_read_property_name(body.data(), body.size(), position, text, end));
  ASSERT_TRUE(rtmp_read_bool(body.data(), body.size(), position, flag));
  EXPECT_EQ(flag, 1);
  ASSERT_TRUE(rtmp_read_property_name(body.data(), body.size(), position, text, end));
  EXPECT_TRUE(end);
  ASSERT_TRUE(rtmp_read_null(body.data(), body.size(), position));
  EXPECT_EQ(position, body.size());
  EXPECT_FALSE(rtmp_read_byte(body.data(), body.size(), position, flag));
}

TEST(Amf0Reader, FailuresLeaveThePositionAndLogTheirLines) {
  test::MainLog log;
  struct Case {
    Bytes bytes;
    int reader;  // 0 string, 1 number, 2 bool, 3 raw 32 bits, 4 property name, 5 ecma start
    const char* line;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 1, "rtmp_read_number buffer too small[8]"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0}, 1, "rtmp_read_number buffer not number[2]"},
      {{2, 0}, 0, "rtmp_read_string buffer too small[2]"},
      {{0, 0, 1, 'a'}, 0, "rtmp_read_string buffer not string[0]"},
      {{2, 0, 5, 'a', 'b'}, 0, nullptr},  // length beyond the data
      {{0, 1}, 2, "rtmp_read_number buffer not bool[0]"},
      {{1}, 2, nullptr},
      {{1, 2, 3}, 3, "rtmp_read_raw_be_32bits buffer too small[3]"},
      {{0, 0, 8}, 4, nullptr},      // empty name not followed by 9
      {{0, 9, 'a', 'b'}, 4, nullptr},  // name beyond the data
      {{8, 0, 0, 0}, 5, nullptr},
  };
  for (const Case& c : cases) {
    size_t position = 0;
    std::string text;
    double number = 0;
    uint8_t flag = 0;
    uint32_t value = 0;
    bool end = false;
    bool ok = true;
    switch (c.reader) {
      case 0: ok = rtmp_read_string(c.bytes.data(), c.bytes.size(), position, text); break;
      case 1: ok = rtmp_read_number(c.bytes.data(), c.bytes.size(), position, number); break;
      case 2: ok = rtmp_read_bool(c.bytes.data(), c.bytes.size(), position, flag); break;
      case 3: ok = rtmp_read_raw_be_32bits(c.bytes.data(), c.bytes.size(), position, value); break;
      case 4: ok = rtmp_read_property_name(c.bytes.data(), c.bytes.size(), position, text, end); break;
      case 5: ok = rtmp_read_ecma_array_start(c.bytes.data(), c.bytes.size(), position, value); break;
    }
    EXPECT_FALSE(ok) << c.reader;
    EXPECT_EQ(position, 0u) << c.reader;
    if (c.line != nullptr) {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line;
    }
  }
}

TEST(Amf0Reader, ValueTakesNumbersAndNumericStrings) {
  const Bytes body = Write([](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_std_string(c, e, "1280") && rtmp_write_number(c, e, 720) &&
           rtmp_write_std_string(c, e, "abc") && rtmp_write_null(c, e);
  });
  size_t position = 0;
  double value = -1;
  ASSERT_TRUE(rtmp_read_value(body.data(), body.size(), position, value));
  EXPECT_EQ(value, 1280);
  ASSERT_TRUE(rtmp_read_value(body.data(), body.size(), position, value));
  EXPECT_EQ(value, 720);
  ASSERT_TRUE(rtmp_read_value(body.data(), body.size(), position, value));
  EXPECT_EQ(value, 720);  // not a number: unchanged, still read
  EXPECT_FALSE(rtmp_read_value(body.data(), body.size(), position, value));
}

// depth objects, each holding the next under the name "a", around a number.
Bytes Nested(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {kAmf0Object, 0, 1, 'a'});
  out.insert(out.end(), {kAmf0Number, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0, 0, 9});
  return out;
}

Bytes StrictArray(uint32_t count, uint32_t present) {
  Bytes out = {kAmf0StrictArray, 0, 0, 0, 0};
  WriteUInt32BE(out.data() + 1, count);
  for (uint32_t i = 0; i < present; ++i) out.push_back(kAmf0Null);
  return out;
}

TEST(Amf0Reader, SkipperLimits) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  Bytes ecma_big = {kAmf0EcmaArray, 0, 0, 0x27, 0x11, 0, 0, 9};  // 10001 announced
  Bytes ecma_ok = {kAmf0EcmaArray, 0, 0, 0x27, 0x10, 0, 1, 'x', kAmf0Null, 0, 0, 9};
  Bytes many(1 + 4, 0);  // an ECMA array of 100001 properties x: null (the count is not used)
  many[0] = kAmf0EcmaArray;
  for (int i = 0; i < 50001; ++i) many.insert(many.end(), {0, 1, 'x', kAmf0Null});
  many.insert(many.end(), {0, 0, 9});
  const std::vector<Case> cases = {
      {Nested(10), true},
      {Nested(11), false},
      {StrictArray(10000, 10000), true},
      {StrictArray(10001, 10001), false},
      {StrictArray(3, 2), false},
      {ecma_big, false},
      {ecma_ok, true},
      {many, false},
      {{kAmf0Undefined}, false},
      {{kAmf0String, 0, 4, 'a'}, false},
      {{kAmf0Object, 0, 0, 8}, false},
      {{kAmf0Object, 0, 1, 'a'}, false},
      {{kAmf0Boolean, 1}, true},
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    size_t position = 0;
    EXPECT_EQ(rtmp_skip_value(cases[i].bytes.data(), cases[i].bytes.size(), position), cases[i].ok) << i;
    EXPECT_EQ(position, cases[i].ok ? cases[i].bytes.size() : 0u) << i;
  }
}

TEST(Amf0Reader, StreamTitleRoundTripAndRefusals) {
  const Bytes body =
      Write([](uint8_t*& c, const uint8_t* e) { return rtmp_write_stream_title(c, e, "Song", "http://x/"); });
  std::string title = "old", url = "old";
  ASSERT_TRUE(rtmp_read_stream_title(body.data(), body.size(), title, url));
  EXPECT_EQ(title, "Song");
  EXPECT_EQ(url, "http://x/");

  // An ECMA array with another property first; then one with neither.
  const Bytes ecma = Write([](uint8_t*& c, const uint8_t* e) {
    const uint8_t start[] = {kAmf0EcmaArray, 0, 0, 0, 2};
    return rtmp_write_std_string(c, e, "onMetaData") && rtmp_write_raw(c, e, start, sizeof(start)) &&
           rtmp_write_property_name_string(c, e, "width") && rtmp_write_number(c, e, 640) &&
           rtmp_write_property_name_string(c, e, "StreamUrl") && rtmp_write_std_string(c, e, "u") &&
           rtmp_write_object_end(c, e);
  });
  ASSERT_TRUE(rtmp_read_stream_title(ecma.data(), ecma.size(), title, url));
  EXPECT_EQ(title, "");
  EXPECT_EQ(url, "u");
  const Bytes none = Write([](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_std_string(c, e, "onMetaData") && rtmp_write_object_start(c, e) &&
           rtmp_write_property_name_string(c, e, "width") && rtmp_write_number(c, e, 640) &&
           rtmp_write_object_end(c, e);
  });
  EXPECT_FALSE(rtmp_read_stream_title(none.data(), none.size(), title, url));
  const Bytes wrong_type = Write([](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_std_string(c, e, "onMetaData") && rtmp_write_object_start(c, e) &&
           rtmp_write_property_name_string(c, e, "StreamTitle") && rtmp_write_number(c, e, 1) &&
           rtmp_write_object_end(c, e);
  });
  EXPECT_FALSE(rtmp_read_stream_title(wrong_type.data(), wrong_type.size(), title, url));
  // Cut anywhere, the reader fails without reading past the end.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    Bytes part(body.begin(), body.begin() + cut);
    EXPECT_FALSE(rtmp_read_stream_title(part.data(), part.size(), title, url)) << cut;
  }
}

TEST(Amf0Reader, ParseRtmpUrl) {
  struct Case {
    std::vector<std::string> parts;
    uint32_t default_port;
    std::string host;
    uint32_t port;
    std::string app, stream;
  };
  const std::vector<Case> cases = {
      {{"rtmp:", "a.host", "live", "inst", "key"}, 1935, "a.host", 1935, "live/inst", "key"},
      {{"rtmp:", "a.host:1940", "vod", "mp4:clips", "a.mp4"}, 1935, "a.host", 1940, "vod", "mp4:clips/a.mp4"},
      {{"rtmp:", "a.host", "live", "a", "b", "c"}, 1935, "a.host", 1935, "live/a", "b/c"},
      {{"rtmp:", "a.host", "live", "key"}, 1935, "a.host", 1935, "live", "key"},
      {{"rtmps:", "a.host", "live"}, 443, "a.host", 443, "live", ""},
      {{"rtmp:", "a.host"}, 1935, "a.host", 1935, "", ""},
      {{"rtmp:"}, 1935, "", 1935, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, app, stream;
    uint32_t port = 0;
    ParseRtmpUrl(c.parts, host, port, app, stream, c.default_port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(app, c.app);
    EXPECT_EQ(stream, c.stream);
  }
}

TEST(Amf0Reader, ByteOrderHelpers) {
  uint8_t bytes[4];
  WriteUInt24BE(bytes, 0x123456);
  EXPECT_EQ(ReadUInt24BE(bytes), 0x123456u);
  EXPECT_EQ(bytes[0], 0x12);
  WriteUInt32BE(bytes, 0x01020304);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(ReadUInt32BE(bytes), 0x01020304u);
  WriteUInt32LE(bytes, 0x01020304);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(ReadUInt32LE(bytes), 0x01020304u);
}

}  // namespace
