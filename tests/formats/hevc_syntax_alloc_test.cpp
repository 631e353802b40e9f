// The H.265 syntax parser's memory against what a unit claims: counts of
// sets, long-term entries, tiles and entry points far beyond the H.265
// limits are refused before anything is sized (a counting operator new
// sees every allocation), and reading slice segment headers allocates
// nothing at all. Sanitizer builds keep their own allocator: the counts are
// checked in the normal build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "formats/hevc_syntax_bits.h"
#include "formats/hevc_syntax_parser.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEVC_ALLOC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HEVC_ALLOC_TEST_SANITIZED 1
#endif
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_largest{0};
}  // namespace

#ifndef HEVC_ALLOC_TEST_SANITIZED
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    uint64_t largest = g_largest.load(std::memory_order_relaxed);
    while (size > largest && !g_largest.compare_exchange_weak(largest, size)) {
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
// These operators pair with the malloc above; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using test::Bits;

struct Counted {
  uint64_t allocations;
  uint64_t largest;
};

template <typename F>
Counted Count(F&& f) {
  g_allocations = 0;
  g_largest = 0;
  g_counting = true;
  f();
  g_counting = false;
  return {g_allocations.load(), g_largest.load()};
}

NalUnit Unit(const Bytes& bytes) {
  NalUnit nalu;
  EXPECT_TRUE(nalu.Parse(NalUnitCodec::H265, bytes.data(), bytes.size()));
  return nalu;
}

class HevcSyntaxAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef HEVC_ALLOC_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
#endif
  }
};

TEST_F(HevcSyntaxAlloc, AbsurdParameterSetCountsAllocateNothingBig) {
  HevcSyntaxParser parser;
  // What a stored SPS and PPS cost, for scale.
  test::HevcSpsDraft plain_sps;
  const Bytes plain_sps_unit = test::HevcSpsUnit(plain_sps);
  int32_t id = 0;
  const Counted plain = Count([&] { parser.ReadSeqParameterSet(Unit(plain_sps_unit), &id); });
  ASSERT_GE(plain.allocations, 1u);

  struct Case {
    std::string name;
    Bytes unit;
    bool sps;
  };
  std::vector<Case> cases;
  for (uint64_t count : {65ull, 1000000ull, 0x7FFFFFFEull}) {
    test::HevcSpsDraft sets;
    sets.num_short_term_sets = count;
    cases.push_back({"short-term sets " + std::to_string(count), test::HevcSpsUnit(sets), true});
    test::HevcSpsDraft long_term;
    long_term.long_term = true;
    long_term.num_long_term = count;
    cases.push_back({"long-term " + std::to_string(count), test::HevcSpsUnit(long_term), true});
    test::HevcPpsDraft tiles;
    tiles.tiles = true;
    tiles.uniform = false;
    tiles.tile_columns_minus1 = count;
    cases.push_back({"tile columns " + std::to_string(count), test::HevcPpsUnit(tiles), false});
    tiles.tile_columns_minus1 = 1;
    tiles.column_widths_minus1 = {3};
    tiles.tile_rows_minus1 = count;
    cases.push_back({"tile rows " + std::to_string(count), test::HevcPpsUnit(tiles), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntaxParseStatus status = SyntaxParseStatus::Ok;
    const Counted counted = Count([&] {
      status = c.sps ? parser.ReadSeqParameterSet(Unit(c.unit), &id) : parser.ReadPicParameterSet(Unit(c.unit), &id);
    });
    EXPECT_EQ(status, SyntaxParseStatus::Malformed);
    // Nothing beyond the record itself: no list was sized.
    EXPECT_LE(counted.allocations, 2u);  // the record, and a one-entry column list
    EXPECT_LE(counted.largest, std::max<uint64_t>(plain.largest, sizeof(HevcPicParamSet)));
  }
}

TEST_F(HevcSyntaxAlloc, SliceSegmentHeadersAllocateNothing) {
  // As in service: failure lines are debug lines, and debug is off.
  SetLogLevel(kLogInfo);
  HevcSyntaxParser parser;
  test::HevcSpsDraft sps;
  sps.long_term = true;
  sps.num_long_term = 2;
  sps.lt_entries = {{1, true}, {2, false}};
  test::HevcPpsDraft pps;
  pps.tiles = true;
  pps.tile_columns_minus1 = 3;
  pps.entropy_sync = true;
  int32_t id = 0;
  ASSERT_EQ(parser.ReadSeqParameterSet(Unit(test::HevcSpsUnit(sps)), &id), SyntaxParseStatus::Ok);
  ASSERT_EQ(parser.ReadPicParameterSet(Unit(test::HevcPpsUnit(pps)), &id), SyntaxParseStatus::Ok);

  // A P slice with its own set, long-term entries and many entry points.
  auto slice = [](uint64_t long_term_pics, uint64_t entry_points) {
    Bits b;
    b.Flag(true).UE(0).UE(1).Put(3, 8).Flag(false).UE(1).UE(0).UE(0).Flag(true);
    b.UE(1).UE(long_term_pics).Put(0, 1).Flag(false);
    for (uint64_t i = 0; i < long_term_pics && i < 40; ++i) b.Put(9, 8).Flag(true).Flag(false);
    b.Flag(false).UE(0).SE(0).UE(entry_points);
    if (entry_points > 0) b.UE(15);
    for (uint64_t i = 0; i < entry_points && i < 2000; ++i) b.Put(i, 16);
    return test::HevcSliceUnit(1, b);
  };
  const Bytes ok = slice(20, 1000);
  const std::vector<Bytes> refused = {slice(32, 10), slice(0x7FFFFFFE, 10), slice(3, 1000000), slice(3, 0x7FFFFFFE)};
  HevcSliceSegmentHeader header;
  SyntaxParseStatus first = SyntaxParseStatus::Malformed;
  const Counted counted = Count([&] {
    first = parser.ReadSliceSegmentHeader(Unit(ok), &header);
    for (int i = 0; i < 100; ++i) parser.ReadSliceSegmentHeader(Unit(ok), &header);
    for (const Bytes& unit : refused) {
      if (parser.ReadSliceSegmentHeader(Unit(unit), &header) != SyntaxParseStatus::Malformed) {
        ADD_FAILURE() << "accepted";
      }
    }
  });
  EXPECT_EQ(first, SyntaxParseStatus::Ok);
  EXPECT_EQ(header.num_entry_point_offsets, 0x7FFFFFFE);  // the last refused one, as read
  EXPECT_EQ(counted.allocations, 0u);
  ASSERT_EQ(parser.ReadSliceSegmentHeader(Unit(ok), &header), SyntaxParseStatus::Ok);
  EXPECT_EQ(header.num_entry_point_offsets, 1000);
  EXPECT_EQ(header.used_by_curr_pic_lt_count, 21);
}

}  // namespace
