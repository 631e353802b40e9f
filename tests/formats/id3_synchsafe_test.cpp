// ID3v2 synchsafe sizes: the packed-audio HLS pull walks tags by them and
// rebuilds a tag with them.
#include <gtest/gtest.h>

#include <array>

#include "formats/id3_timestamp.h"

TEST(Id3Synchsafe, ReadWriteTable) {
  struct Case {
    uint32_t value;
    std::array<uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}},
      {0x3F, {0, 0, 0, 0x3F}},
      {0x80, {0, 0, 1, 0}},
      {257, {0, 0, 2, 1}},
      {0x0FFFFFFF, {0x7F, 0x7F, 0x7F, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadId3SynchsafeSize(c.bytes.data()), c.value);
    std::array<uint8_t, 4> written{0xFF, 0xFF, 0xFF, 0xFF};
    WriteId3SynchsafeSize(c.value, written.data());
    EXPECT_EQ(written, c.bytes) << c.value;
  }
}

TEST(Id3Synchsafe, TopBitsAreIgnoredOnReadAndDroppedOnWrite) {
  const uint8_t set[4] = {0x80, 0x80, 0x81, 0xFF};
  EXPECT_EQ(ReadId3SynchsafeSize(set), (1u << 7) | 0x7F);
  std::array<uint8_t, 4> written{};
  WriteId3SynchsafeSize(0x10000000 | 5, written.data());
  EXPECT_EQ(written, (std::array<uint8_t, 4>{0, 0, 0, 5}));
}
