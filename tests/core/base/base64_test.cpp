#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using Utils::Base64Decode;
using Utils::Base64DecodeShort;
using Utils::Base64Encode;

namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace

TEST(Base64, KnownVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
}

TEST(Base64, LongInputStaysOnOneLineAndRoundTrips) {
  std::string hundred = RandomBytes(100, 1);
  std::string text = Base64Encode(hundred);
  EXPECT_EQ(text.size(), 136u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (size_t n = 0; n < 200; ++n) {
    std::string bytes = RandomBytes(n, static_cast<uint32_t>(n));
    ASSERT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << n;
  }
}

TEST(Base64, DecodeStopsAtMalformedInput) {
  // Unpadded tails still carry their bytes; a lone trailing character none.
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");
  // A line break or a stray character ends the value: what came before stays.
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy"), "foo");
  EXPECT_EQ(Base64Decode("Zm9v*YmFy"), "foo");
  EXPECT_EQ(Base64Decode("*Zm9v"), "");
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 4), "foob");
}

TEST(Base64, PaddedTextIsTellable) {
  for (const char* good : {"Zm9v", "Zm9vYg==", "Zm9vYmE=", "dTpw", "+/+/"}) EXPECT_TRUE(Utils::IsPaddedBase64(good)) << good;
  for (const char* bad : {"", "!!!###", "Zm9vYg", "Zm9vY===", "Zm9v=YmE", "Zm9v\nYmFy", "Zm9vY*==", "Z===", "===="}) {
    EXPECT_FALSE(Utils::IsPaddedBase64(bad)) << bad;
  }
}

TEST(Base64, ShortDecodeKeepsAtMost513Bytes) {
  std::string value = RandomBytes(800, 7);
  std::string text = Base64Encode(value);
  EXPECT_EQ(Base64DecodeShort(text), value.substr(0, 513));
  std::string small = RandomBytes(40, 8);
  EXPECT_EQ(Base64DecodeShort(Base64Encode(small)), small);
  std::string with_break = text.substr(0, 64) + "\n" + text.substr(64);
  EXPECT_LT(Base64DecodeShort(with_break).size(), 513u);
  EXPECT_EQ(Base64DecodeShort(""), "");
}
