#include "formats/ac3_channels.h"

#include <gtest/gtest.h>

namespace {

TEST(Ac3Channels, ChannelCountByCode) {
  struct Case {
    uint32_t code;
    uint32_t channels;
  } cases[] = {
      {15, 6},  // 3/2 + LFE
      {4, 2},   // 2/0
      {0, 2},   // 1+1
      {2, 1},   // 1/0
      {8, 3},   // 2/1
      {9, 4},   // 2/1 + LFE
      {1, 3},   // 1+1 + LFE
      {16, 2},  // not a channel code
      {255, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(Ac3ChannelCount(c.code), c.channels) << "code " << c.code;
}

TEST(Ac3Channels, SampleRateIndex) {
  EXPECT_EQ(Ac3SampleRateIndex(48000), 0);
  EXPECT_EQ(Ac3SampleRateIndex(44100), 1);
  EXPECT_EQ(Ac3SampleRateIndex(32000), 2);
  EXPECT_EQ(Ac3SampleRateIndex(22050), 0);
  EXPECT_EQ(Ac3SampleRateIndex(0), 0);
}

}  // namespace
