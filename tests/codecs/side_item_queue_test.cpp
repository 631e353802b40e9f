// The queue that carries caption payloads and timecodes from packets (in
// decode order) to frames (in presentation order), and the SMPTE 12M side
// data reader, checked against the values libavutil itself writes.
#include "codecs/side_item_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/timecode.h>
}

#include "support/main_log.h"

namespace {

struct Step {
  char op;  // 'i' insert, 't' take
  int64_t dts;
  int64_t pts;
};

struct QueueCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<int64_t> taken;          // pts of the items the takes returned (-1: none)
  std::vector<int64_t> left;           // pts of the entries left, in order
  std::vector<std::string> log_lines;  // each must appear
  std::vector<std::string> absent;     // none of these may appear
};

// The item of an entry remembers the pts it was queued under.
std::shared_ptr<void> Item(int64_t pts) { return std::make_shared<int64_t>(pts); }

TEST(SideItemQueue, Sequences) {
  const std::vector<QueueCase> cases = {
      {"reordered frames",
       {{'i', 0, 2}, {'i', 1, 1}, {'i', 2, 3}, {'t', 0, 2}},
       {2},
       {3},
       {"forward gap detected, removed item with dts=1 pts=1 for [live/x] pts=2"},
       {"backward gap"}},
      {"stream jumps back",
       {{'i', 5, 5}, {'i', 3, 4}},
       {},
       {4},
       {"backward gap detected, removed item with dts=5 pts=5 for [live/x], dts=3 pts=4"},
       {}},
      {"same pts twice",
       {{'i', 1, 7}, {'i', 2, 7}, {'t', 0, 7}, {'t', 0, 7}},
       {7, 7},
       {},
       {"multiple items with same pts=7 detected for [live/x]"},
       {}},
      {"take before every queued pts", {{'i', 1, 10}, {'i', 2, 20}, {'t', 0, 5}}, {-1}, {10, 20}, {}, {"forward gap"}},
      {"unset pts sorts last", {{'i', 1, AV_NOPTS_VALUE}, {'i', 2, 40}, {'t', 0, 40}}, {40}, {AV_NOPTS_VALUE}, {}, {}},
      {"equal dts stay", {{'i', 4, 9}, {'i', 4, 8}}, {}, {8, 9}, {}, {"backward gap"}},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::MainLog log;
    SideItemQueue queue;
    std::vector<int64_t> taken;
    for (const Step& step : c.steps) {
      if (step.op == 'i') {
        queue.Insert("live/x", step.dts, step.pts, Item(step.pts));
      } else {
        const auto item = std::static_pointer_cast<int64_t>(queue.TakeForPts("live/x", step.pts));
        taken.push_back(item != nullptr ? *item : -1);
      }
    }
    EXPECT_EQ(taken, c.taken);
    std::vector<int64_t> left;
    for (const SideItemQueue::Entry& entry : queue.GetEntries()) left.push_back(entry.pts);
    EXPECT_EQ(left, c.left);
    const std::string text = log.Text();
    for (const std::string& line : c.log_lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << text;
  }
}

TEST(SideItemQueue, SamePtsLoggedOncePerEqualEntry) {
  test::MainLog log;
  SideItemQueue queue;
  queue.Insert("live/x", 1, 7, Item(1));
  queue.Insert("live/x", 2, 7, Item(2));
  // The second of two equal entries goes after the first.
  EXPECT_EQ(*std::static_pointer_cast<int64_t>(queue.GetEntries()[0].item), 1);
  EXPECT_EQ(*std::static_pointer_cast<int64_t>(queue.GetEntries()[1].item), 2);
  const std::string text = log.Text();
  const std::string line = "multiple items with same pts=7 detected for [live/x]";
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST(SideItemQueue, FullQueueIsEmptiedBeforeTheNextInsert) {
  test::MainLog log;
  SideItemQueue queue;
  for (int64_t i = 0; i < 128; ++i) queue.Insert("live/x", i, i, Item(i));
  EXPECT_EQ(queue.Size(), 128u);
  EXPECT_EQ(log.Text().find("exceeded"), std::string::npos);
  queue.Insert("live/x", 128, 128, Item(128));
  EXPECT_NE(log.Text().find("max items count 128 exceeded, clear queue for [live/x]"), std::string::npos);
  ASSERT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.GetEntries()[0].pts, 128);
}

// S12M side data as libavcodec attaches it: a count, then the values.
std::shared_ptr<AVFrameWrapper> FrameWithS12m(const std::vector<uint32_t>& words, AVRational duration, int size = 16) {
  AVFrame* frame = av_frame_alloc();
  AVFrameSideData* side = av_frame_new_side_data(frame, AV_FRAME_DATA_S12M_TIMECODE, size);
  std::memset(side->data, 0, size);
  std::memcpy(side->data, words.data(), std::min<size_t>(words.size() * 4, size));
  // The record frees frames through the loaded library table, which this
  // test never fills: the frame is freed by what the record keeps alive.
  std::shared_ptr<AVFrame> holder(frame, [](AVFrame* owned) { av_frame_free(&owned); });
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 90000}, duration, holder);
}

struct S12mCase {
  std::string name;
  std::vector<uint32_t> words;
  AVRational duration;
  bool result;
  int frames;  // -1: no timecode
};

TEST(ReadS12mTimecode, FrameCountsAndFlags) {
  const uint32_t at25 = av_timecode_get_smpte({25, 1}, 0, 10, 20, 30, 12);
  const uint32_t at50_even = av_timecode_get_smpte({50, 1}, 0, 10, 20, 30, 24);
  const uint32_t at50_odd = av_timecode_get_smpte({50, 1}, 0, 10, 20, 30, 25);
  const uint32_t at60_odd = av_timecode_get_smpte({60, 1}, 0, 10, 20, 30, 25);
  const uint32_t drop = av_timecode_get_smpte({30000, 1001}, 1, 10, 20, 30, 12);
  const std::vector<S12mCase> cases = {
      {"25 fps", {1, at25}, {1, 25}, true, 12},
      {"50 fps even frame", {1, at50_even}, {1, 50}, true, 24},
      {"50 fps odd frame (flag A)", {1, at50_odd}, {1, 50}, true, 25},
      {"60 fps odd frame (field flag)", {1, at60_odd}, {1, 60}, true, 25},
      {"25 fps frame value read as is", {1, at50_odd}, {1, 25}, true, 12},
      {"unknown duration", {1, at25}, {0, 0}, true, 12},
      {"drop frame", {1, drop}, {1001, 30000}, true, -1},
      {"two timecodes", {2, at25, at25}, {1, 25}, false, -1},
  };
  for (const S12mCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimecodeSlot timecode;
    EXPECT_EQ(ReadS12mTimecode(FrameWithS12m(c.words, c.duration), &timecode), c.result);
    ASSERT_EQ(timecode != nullptr, c.frames >= 0);
    if (timecode != nullptr) {
      EXPECT_EQ(timecode->time_of_day.count(), 10 * 3600 + 20 * 60 + 30);
      EXPECT_EQ(timecode->frames, c.frames);
    }
  }
  TimecodeSlot none;
  EXPECT_FALSE(ReadS12mTimecode(FrameWithS12m({1, at25}, {1, 25}, 12), &none));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
