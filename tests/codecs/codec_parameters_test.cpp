// The scenario parameter helpers as the adapters read panel values: the
// pinned readings, values that would overflow 32 bits, and FFmpeg options
// set on a real libx264 context.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "codecs/codec_libraries.h"
#include "codecs/codec_parameters.h"
#include "support/main_log.h"

namespace {

constexpr int32_t kDefault = -77;

TEST(CodecParameters, IntegerReadingsTable) {
  enum Helper { kInt, kBool, kRange, kSuffix };
  const struct {
    Helper helper;
    const char* value;  // null: key absent
    int32_t expected;
  } cases[] = {
      {kInt, nullptr, kDefault},
      {kInt, "", kDefault},
      {kInt, "  -12abc", -12},
      {kInt, "+7", 7},
      {kInt, "abc", 0},
      // Panel values past 32 bits saturate instead of wrapping.
      {kInt, "99999999999", INT32_MAX},
      {kInt, "-99999999999", INT32_MIN},
      {kInt, "99999999999999999999999999", INT32_MAX},
      {kBool, "true", 1},
      {kBool, "True", 0},
      {kBool, "1", 0},
      {kBool, "", kDefault},
      {kRange, "5", 5},
      {kRange, "10", 10},
      {kRange, "11", kDefault},
      {kRange, "0", kDefault},
      {kRange, "4294967301", kDefault},  // 2^32 + 5 must not wrap to 5
      {kSuffix, "2M", 2000000},
      {kSuffix, "2m", 2},
      {kSuffix, "3k", 3000},
      {kSuffix, "3K", 3000},
      {kSuffix, "0k", kDefault},
      {kSuffix, "-5", kDefault},
      {kSuffix, "", kDefault},
      {kSuffix, "2147483647", INT32_MAX},
      {kSuffix, "3000M", kDefault},  // 3e9 does not fit
      {kSuffix, "2147484k", kDefault},
      {kSuffix, "99999999999", kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(absent)") + " helper " + std::to_string(c.helper));
    ParameterMap map;
    if (c.value != nullptr) map["k"] = c.value;
    switch (c.helper) {
      case kInt:
        EXPECT_EQ(GetParamInt(map, "k", kDefault), c.expected);
        break;
      case kBool:
        if (c.expected == kDefault) {
          EXPECT_TRUE(GetParamBool(map, "k", true));
          EXPECT_FALSE(GetParamBool(map, "k", false));
        } else {
          EXPECT_EQ(GetParamBool(map, "k", !c.expected), c.expected != 0);
        }
        break;
      case kRange:
        EXPECT_EQ(GetParamIntInRange(map, "k", 1, 10, kDefault), c.expected);
        break;
      case kSuffix:
        EXPECT_EQ(GetParamIntWithSuffix(map, "k", kDefault), c.expected);
        break;
    }
  }
}

TEST(CodecParameters, BitrateTakesTheFirstKeyWithAValue) {
  const struct {
    ParameterMap map;
    int32_t expected;
  } cases[] = {
      {{{"b", "128k"}, {"bitrate", "64000"}}, 128000},
      {{{"b", ""}, {"ab", "96k"}}, 96000},
      {{{"bitrate", "64000"}}, 64000},
      {{{"b", "2M"}}, kDefault},  // reads 2, below the minimum
      {{{"b", "100"}}, kDefault},
      {{}, kDefault},
      {{{"b", "3000000K"}}, kDefault},  // 3e9 passes the maximum, never wraps into it
      {{{"b", "99999999999999999999k"}}, kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBitrateParam(c.map, 1000, 10000000, kDefault), c.expected) << c.map.begin()->second;
  }
  EXPECT_EQ(GetBitrateParam({{"b", "2M"}}, 1, 10, kDefault), 2);
}

TEST(CodecParameters, RationalNeedsExactlyTwoParts) {
  const AVRational fallback{-1, -1};
  const struct {
    const char* value;
    AVRational expected;
  } cases[] = {
      {"16:9", {16, 9}},     {" 16 :\t9\r\n", {16, 9}}, {"16:9:1", fallback}, {"16", fallback},
      {"", fallback},        {"a:b", {0, 0}},           {"1001:30000", {1001, 30000}},
      {"99999999999:1", {INT32_MAX, 1}},
  };
  for (const auto& c : cases) {
    const AVRational r = GetParamRational({{"sar", c.value}}, "sar", fallback);
    EXPECT_EQ(r.num, c.expected.num) << c.value;
    EXPECT_EQ(r.den, c.expected.den) << c.value;
  }
}

TEST(CodecParameters, GpuAndFilterThreads) {
  EXPECT_EQ(GetGpuParam({}), "0");
  EXPECT_EQ(GetGpuParam({{"gpu", "auto"}}), "auto");
  EXPECT_EQ(GetGpuParam({{"gpu", ""}}), "");
  const struct {
    int32_t cpus, limit, expected;
  } cases[] = {{1, 4, 1}, {2, 4, 3}, {8, 4, 4}, {0, 4, 1}, {3, 8, 4}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(GetFilterThreadCount(c.limit, c.cpus), c.expected) << c.cpus;
}

TEST(CodecParameters, RefusedOptionsAreLoggedAndLaterOnesStillApplied) {
  test::MainLog log;
  ASSERT_TRUE(InitTranscoding());
  EXPECT_GE(GetFilterThreadCount(INT32_MAX), 1);
  const AVCodec* codec = AvCodecApi().avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = AvCodecApi().avcodec_alloc_context3(codec);
  ASSERT_NE(context, nullptr);
  // Applied in key order: crf, foo, qmin fail; threads and g (generic) and
  // the private x264-params still go in after them.
  ApplyCodecOptions(context, {{"foo", "1"}, {"qmin", "100"}, {"crf", "abc"}, {"threads", "3"}, {"g", "48"}}, "t");
  EXPECT_EQ(context->thread_count, 3);
  EXPECT_EQ(context->gop_size, 48);
  const std::string text = log.Text();
  EXPECT_NE(text.find("invalid param name: foo=1 for [t]"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid param range: qmin=100 for [t]"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid param value: crf=abc for [t]"), std::string::npos) << text;
  EXPECT_EQ(test::CountOccurrences(text, "invalid param"), 3u) << text;
  FreeCodecContext(context);
}

}  // namespace
