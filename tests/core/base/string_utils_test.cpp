#include "core/base/string_utils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Utils;

TEST(StringUtils, TrimSplitJoin) {
  EXPECT_EQ(Trim("  x \r\n", kBlankChars), "x");
  EXPECT_EQ(Trim("\t\t", kBlankChars), "");
  EXPECT_EQ(TrimLeft("  x ", " "), "x ");
  EXPECT_EQ(TrimRight("  x ", " "), "  x");

  std::vector<std::string> items{"keep"};
  Split("a, b ,c", ',', items, true);
  EXPECT_EQ(items, (std::vector<std::string>{"keep", "a", "b", "c"}));
  items.clear();
  Split("a, b ,c", ',', items, false);
  EXPECT_EQ(items, (std::vector<std::string>{"a", " b ", "c"}));
  items.clear();
  Split("a,,b,", ',', items, false);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  items.clear();
  SplitTrimmed(" , ", ',', items);
  EXPECT_TRUE(items.empty());

  std::string joined = "old";
  Join({"a", "", "b"}, ',', joined);
  EXPECT_EQ(joined, "a,,b");
  Join({}, ',', joined);
  EXPECT_EQ(joined, "");
}

TEST(StringUtils, PrefixSuffixAndExtensions) {
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_TRUE(IsMp4FileExtension("movie.M4V"));
  EXPECT_TRUE(IsMp4FileExtension(".MP4"));
  EXPECT_FALSE(IsMp4FileExtension("movie.mp4.part"));
  std::string bom = "\xEF\xBB\xBFtext";
  StripUtf8Bom(bom);
  EXPECT_EQ(bom, "text");
  std::string short_text = "\xEF\xBB";
  StripUtf8Bom(short_text);
  EXPECT_EQ(short_text.size(), 2u);
}

TEST(StringUtils, JsonEscapeQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    bool ascii;
    std::string out;
  } cases[] = {
      {"\t/\x01", false, "\\t\\/."},
      {"say \"hi\"\\", false, "say \\\"hi\\\"\\\\"},
      {"\b\f\n\r", false, "\\b\\f\\n\\r"},
      {"\x7f", false, "\x7f"},
      {"\xE9", false, "\xE9"},
      {"\xE9", true, "."},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonEscape(c.in, c.ascii), c.out) << c.in;
    std::ostringstream os;
    JsonEscapeTo(os, c.in, c.ascii);
    EXPECT_EQ(os.str(), c.out);
  }
}

TEST(StringUtils, HexAndUuid) {
  std::ostringstream os;
  const uint8_t bytes[] = {0x00, 0xab, 0x10};
  WriteHex(os, bytes, 3);
  EXPECT_EQ(os.str(), "0x00ab10");
  std::ostringstream empty;
  WriteHex(empty, bytes, 0);
  EXPECT_EQ(empty.str(), "0x");
  EXPECT_EQ(HexEncode(bytes, 3), "00ab10");
  EXPECT_EQ(HexEncode(bytes, 0), "");
  EXPECT_EQ(HexEncodeString(std::string("\xff\0A", 3)), "ff0041");

  std::vector<uint8_t> parsed;
  EXPECT_TRUE(ParseHexBytes("0x0aFF", parsed));
  EXPECT_EQ(parsed, (std::vector<uint8_t>{0x0a, 0xff}));
  parsed.clear();
  EXPECT_FALSE(ParseHexBytes("0x0a1", parsed));
  EXPECT_EQ(parsed, (std::vector<uint8_t>{0x0a}));
  parsed.clear();
  EXPECT_FALSE(ParseHexBytes("0X0a", parsed));
  EXPECT_TRUE(parsed.empty());
  EXPECT_TRUE(ParseHexBytes("0x", parsed));

  const std::string uuid = UuidTextToBytes("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_EQ(uuid.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(uuid[0]), 0x6b);
  EXPECT_EQ(static_cast<uint8_t>(uuid[15]), 0xc8);
  EXPECT_EQ(UuidTextToBytes("6ba7b8109dad11d180b400c04fd430c8"), std::string(16, '\0'));
  EXPECT_EQ(UuidBytesToText(std::vector<uint8_t>{1, 2, 3}), "01020300-0000-0000-0000-000000000000");
  std::vector<uint8_t> round(uuid.begin(), uuid.end());
  EXPECT_EQ(UuidBytesToText(round), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(StringUtils, ClientHashAndJoinPath) {
  EXPECT_EQ(ClientHash("a", "b"), "000170c0");
  EXPECT_EQ(ClientHash("", ""), "00000023");
  EXPECT_EQ(ClientHash("\xff", "").size(), 8u);

  EXPECT_EQ(JoinPath("C:", "x"), "C:x");
  EXPECT_EQ(JoinPath("dir/", "x"), "dir/x");
  EXPECT_EQ(JoinPath("dir", "/x"), "dir/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("dir", ""), "dir");
  EXPECT_EQ(JoinPath("dir", "x"), "dir/x");
  EXPECT_EQ(JoinPath("a", "b", "c"), "a/b/c");
}
