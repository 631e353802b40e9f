#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "core/base/output_buffer_item.h"
#include "core/base/pts_reorder_window.h"

TEST(PtsReorderWindow, BFrameOrderGivesNonDecreasingTimestamps) {
  PtsReorderWindow window;
  window.Reset(2);
  uint64_t out = 77;
  EXPECT_FALSE(window.PushAndGetMin(1, out));  // not filled yet
  EXPECT_EQ(out, 77u);
  window.Fill(0);
  std::vector<uint64_t> outputs;
  for (uint64_t pts : {3000, 9000, 6000}) {
    ASSERT_TRUE(window.PushAndGetMin(pts, out));
    outputs.push_back(out);
  }
  EXPECT_EQ(outputs, (std::vector<uint64_t>{0, 0, 3000}));

  // A longer I P B B P B B sequence at depth 2: every output already arrived
  // and none goes back.
  window.Fill(0);
  uint64_t previous = 0;
  for (uint64_t pts : {0, 9000, 3000, 6000, 18000, 12000, 15000, 27000, 21000, 24000}) {
    ASSERT_TRUE(window.PushAndGetMin(pts, out));
    EXPECT_GE(out, previous);
    previous = out;
  }
  window.Reset(1);
  EXPECT_FALSE(window.PushAndGetMin(5, out));

  // Start: the frames before the first PTS get decode times below it, so
  // they strictly increase from the first frame on.
  window.Reset(2);
  EXPECT_FALSE(window.Started());
  EXPECT_EQ(window.Start(10000, 3000), 4000u);
  EXPECT_TRUE(window.Started());
  outputs.clear();
  for (uint64_t pts : {19000, 13000, 16000, 28000}) {
    ASSERT_TRUE(window.PushAndGetMin(pts, out));
    outputs.push_back(out);
  }
  EXPECT_EQ(outputs, (std::vector<uint64_t>{7000, 10000, 13000, 16000}));
  window.Reset(0);
  EXPECT_EQ(window.Start(500, 1), 500u);
}

TEST(OutputBufferItem, ReleaseFreesBlockAndClosesFile) {
  OutputBufferItem item;
  item.data.reset(new uint8_t[16]);
  item.file = open("/dev/null", O_RDONLY);
  ASSERT_GT(item.file, 0);
  int fd = item.file;
  item.file_offset = 5LL << 30;  // past 4 GiB
  ReleaseOutputBufferItem(item);
  EXPECT_EQ(item.data, nullptr);
  EXPECT_EQ(item.file, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  ReleaseOutputBufferItem(item);      // nothing left
  EXPECT_EQ(item.file, -1);
}
