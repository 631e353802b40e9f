// The AMF0 writers: exact bytes, windows too small, and the two metadata
// bodies the system writes itself.
#include "rtmp/amf0/amf0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& text) {
  Bytes out = {2, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes Name(const std::string& text) {
  Bytes out = {static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes Num(std::initializer_list<uint8_t> bits) {
  Bytes out(bits.size() + 1, 0);
  std::copy(bits.begin(), bits.end(), out.begin() + 1);
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Runs a writer over a window of the given size with a guard byte behind
// it; the bytes written. A failed write leaves the cursor where it was.
template <typename Writer>
bool Write(size_t window, Bytes& written, Writer writer) {
  std::vector<uint8_t> buffer(window + 1, 0xEE);
  uint8_t* cursor = buffer.data();
  const bool ok = writer(cursor, buffer.data() + window);
  if (!ok) {
    EXPECT_EQ(cursor, buffer.data());
  }
  EXPECT_EQ(buffer[window], 0xEE) << "written past the window";
  written.assign(buffer.data(), cursor);
  return ok;
}

TEST(Amf0Writer, Values) {
  Bytes out;
  ASSERT_TRUE(Write(64, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_string(c, e, "connect", 7); }));
  EXPECT_EQ(out, Str("connect"));
  ASSERT_TRUE(Write(64, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_number(c, e, 1.0); }));
  EXPECT_EQ(out, Num({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(Write(64, out, [](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_bool(c, e, true) && rtmp_write_null(c, e) && rtmp_write_object_start(c, e) &&
           rtmp_write_property_name_string(c, e, "a") && rtmp_write_std_string(c, e, "") &&
           rtmp_write_object_end(c, e) && rtmp_write_raw(c, e, "xy", 2);
  }));
  EXPECT_EQ(out, Join({{1, 1, 5, 3}, Name("a"), Str(""), {0, 0, 9, 'x', 'y'}}));
}

TEST(Amf0Writer, TooSmallWindowsWriteNothing) {
  Bytes out;
  EXPECT_FALSE(Write(2, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_object_end(c, e); }));
  EXPECT_FALSE(Write(8, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_number(c, e, 2.5); }));
  EXPECT_FALSE(Write(9, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_string(c, e, "connect", 7); }));
  EXPECT_TRUE(Write(10, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_string(c, e, "connect", 7); }));
  EXPECT_FALSE(Write(1, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_bool(c, e, false); }));
  EXPECT_FALSE(Write(0, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_null(c, e); }));
  // A 16-bit length cannot say more than 65535 bytes.
  const std::string long_text(65536, 'a');
  EXPECT_FALSE(Write(70000, out, [&](uint8_t*& c, const uint8_t* e) { return rtmp_write_std_string(c, e, long_text); }));
  EXPECT_FALSE(
      Write(70000, out, [&](uint8_t*& c, const uint8_t* e) { return rtmp_write_property_name_string(c, e, long_text); }));
  // A composite body that does not fit leaves the cursor where it was.
  EXPECT_FALSE(Write(40, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_on_metadata(c, e, 1, 2, 27, 15); }));
  EXPECT_FALSE(Write(30, out, [](uint8_t*& c, const uint8_t* e) { return rtmp_write_stream_title(c, e, "t", "u"); }));
}

TEST(Amf0Writer, OnMetadataByCodec) {
  const Bytes head = Join({Str("onMetaData"), {3}, Name("width"), Num({0x40, 0x84, 0, 0, 0, 0, 0, 0}), Name("height"),
                           Num({0x40, 0x76, 0x80, 0, 0, 0, 0, 0})});
  struct Case {
    uint8_t video, audio;
    Bytes codecs;
  } cases[] = {
      {27, 15, Join({Name("videocodecid"), Str("avc1"), Name("audiocodecid"), Str("mp4a")})},
      // H.265 is named by its FLV codec id, a number.
      {36, 4, Join({Name("videocodecid"), Num({0x40, 0x28, 0, 0, 0, 0, 0, 0}), Name("audiocodecid"), Str(".mp3")})},
      {250, 0, Join({Name("videocodecid"), Str("av01")})},
      {0, 15, Join({Name("audiocodecid"), Str("mp4a")})},
      {0x58, 0x81, {}},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(Write(1500, out, [&](uint8_t*& cur, const uint8_t* e) {
      return rtmp_write_on_metadata(cur, e, 640, 360, c.video, c.audio);
    }));
    EXPECT_EQ(out, Join({head, c.codecs, {0, 0, 9}})) << int(c.video) << " " << int(c.audio);
  }
}

TEST(Amf0Writer, StreamTitle) {
  Bytes out;
  ASSERT_TRUE(Write(200, out, [](uint8_t*& c, const uint8_t* e) {
    return rtmp_write_stream_title(c, e, "Artist - Song", "http://u");
  }));
  EXPECT_EQ(out, Join({Str("onMetaData"), {3}, Name("StreamTitle"), Str("Artist - Song"), Name("StreamUrl"),
                       Str("http://u"), {0, 0, 9}}));
}

}  // namespace
