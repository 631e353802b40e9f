// The loader over a real fragmented cache item (1 MiB fragments written by
// the test): a missing fragment is named by LoadNextChunkException and a
// later load succeeds; a header across two fragments waits for the second;
// sample data is copied through one growing scratch buffer; the DASH cut
// and segments equal the memory loader's; every mapping is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/cache/cache_test_util.h"
#include "vod/dash_movie_builder.h"
#include "vod/dash_vod_index.h"
#include "vod/mp4_fragment_source.h"
#include "vod/mp4_loader.h"
#include "vod/vod_exceptions.h"

namespace {

using test::kMiB;
using vodtest::Bytes;

uint32_t U32At(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// About 6 MiB: a moov of 1.2 MiB (fragments 0 and 1), then the samples.
const Bytes& BigMovie() {
  static const Bytes bytes = [] {
    vodtest::TrackPlan plan = vodtest::VideoPlan(300000, 40, {}, 16);
    plan.stss.clear();
    for (uint32_t n = 1; n <= 300000; n += 50) plan.stss.push_back(n);
    return vodtest::BuildMovie({plan});
  }();
  return bytes;
}

class FragmentLoaderTest : public test::CacheTest {
 protected:
  void SetUp() override { MakeCache(64 * kMiB, 64 * kMiB); }
  void TearDown() override {
    for (CacheItem* item : items_) {
      item->SetCanceled(0);
      item->Release();
    }
  }

  // A fragmented item of the bytes with the given fragments stored.
  CacheItem* Store(const std::string& key, const Bytes& bytes, const std::set<uint32_t>& present) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->GetOrReserve(key, &item, false), 2);
    EXPECT_TRUE(cache_->AllocateItemData(item, bytes.size(), kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented,
                                         0, kMiB));
    item->SetBeingDownloaded();
    items_.push_back(item);
    for (uint32_t i : present) Put(item, bytes, i);
    return item;
  }
  void Put(CacheItem* item, const Bytes& bytes, uint32_t i) {
    if (!item->HasFragment(i)) {
      ASSERT_TRUE(cache_->AllocateFragment(item, i));
    }
    const uint64_t from = uint64_t(i) * kMiB;
    const uint64_t to = std::min<uint64_t>(from + kMiB, bytes.size());
    uint8_t* data = item->MapFragment(i, false);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, bytes.data() + from, to - from);
    item->ReleaseFragment(i, false);
    item->SetFragmentsAvailable(from, to);
  }
  uint64_t LoadError(FragmentedMP4Loader& loader, CacheItem* item, const FragmentAvailability& view) {
    try {
      loader.LoadInit(FragmentedMP4File(item, &view));
    } catch (const LoadNextChunkException& e) {
      return e.fragment;
    }
    return UINT64_MAX;
  }
  // Every stored fragment is mapped by nobody: one release more is refused.
  void ExpectNoMappings(CacheItem* item, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!item->IsFragmentAvailable(i)) continue;
      item->ReleaseFragment(i, false);
      EXPECT_TRUE(Logged("releasing fragment=" + std::to_string(i) + " with ref_count_=0")) << i << "\n" << Log();
    }
  }

  std::vector<CacheItem*> items_;
};

TEST_F(FragmentLoaderTest, MissingFragmentIsNamedAndALaterLoadSucceeds) {
  const Bytes& bytes = BigMovie();
  ASSERT_GT(bytes.size(), 5 * kMiB);
  // The moov reaches into fragment 1: its track needs it, and the load
  // fails for it rather than dropping the track.
  ASSERT_GT(U32At(bytes, U32At(bytes, 0)), kMiB);
  CacheItem* item = Store("/remote/a.mp4", bytes, {0});
  const FragmentAvailability view(item);
  {
    FragmentedMP4Loader loader;
    EXPECT_EQ(LoadError(loader, item, view), 1u);
  }
  Put(item, bytes, 1);
  MP4Loader memory;
  memory.LoadInit(MemoryMP4Source(bytes.data(), bytes.size()));
  DashVodTrackIndex expected;
  memory.BuildDashTrackIndex(expected, 6, 6);
  {
    FragmentedMP4Loader loader;
    ASSERT_EQ(LoadError(loader, item, view), UINT64_MAX);
    ASSERT_EQ(loader.GetMoov().video.size(), 1u);
    // The tables lie in fragments 0 and 1: the cut needs nothing more,
    // and equals the memory loader's.
    DashVodTrackIndex index;
    loader.BuildDashTrackIndex(index, 6, 6);
    const DashVodVideoTrack* video = index.GetVideoTrack(0);
    const DashVodVideoTrack* reference = expected.GetVideoTrack(0);
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->segments.size(), reference->segments.size());
    for (const Mp4SegmentSpan& span : reference->segments) {
      const Mp4SegmentSpan got = video->FindSegmentByTime(span.start_time);
      EXPECT_EQ(got.first_sample, span.first_sample);
      EXPECT_EQ(got.sample_count, span.sample_count);
      EXPECT_EQ(got.cursor, span.cursor);
    }
    // A segment whose samples lie in an absent fragment asks for it.
    std::vector<uint8_t> buffer(1 << 20);
    uint32_t size = 0;
    const uint64_t last = reference->segments.back().start_time;
    try {
      loader.MakeDashVideoSegment(0, index, last, buffer.data(), uint32_t(buffer.size()), size, false);
      ADD_FAILURE() << "no exception";
    } catch (const LoadNextChunkException& e) {
      EXPECT_EQ(e.fragment, 5u);
    }
    // With every fragment present, every segment equals the memory one.
    for (uint32_t i = 2; i * kMiB < bytes.size(); ++i) Put(item, bytes, i);
    std::vector<uint8_t> mine(1 << 20);
    size_t checked = 0;
    for (const Mp4SegmentSpan& span : reference->segments) {
      const uint64_t start = span.start_time;
      if (span.number % 97 != 0 && span.number + 1 != reference->segments.size()) continue;
      uint32_t a = 0, b = 0;
      memory.MakeDashVideoSegment(0, expected, start, buffer.data(), uint32_t(buffer.size()), a, false);
      loader.MakeDashVideoSegment(0, index, start, mine.data(), uint32_t(mine.size()), b, false);
      ASSERT_EQ(a, b);
      EXPECT_EQ(0, std::memcmp(buffer.data(), mine.data(), a)) << span.number;
      ++checked;
    }
    EXPECT_GT(checked, 10u);
    // The init segment too.
    uint32_t a = 0, b = 0;
    memory.MakeVideoInitSegment(0, buffer.data(), uint32_t(buffer.size()), a);
    loader.MakeVideoInitSegment(0, mine.data(), uint32_t(mine.size()), b);
    ASSERT_EQ(a, b);
    EXPECT_EQ(0, std::memcmp(buffer.data(), mine.data(), a));
  }
  ExpectNoMappings(item, 6);
}

TEST_F(FragmentLoaderTest, HeaderAcrossFragmentsWaitsForTheSecond) {
  // ftyp, then a free box that puts the moov header at 3 MiB - 4: its 8
  // bytes lie in fragments 2 and 3.
  const Bytes movie = vodtest::BuildMovie({vodtest::VideoPlan(10, 40, {})});
  const size_t ftyp_end = U32At(movie, 0);
  Bytes bytes(movie.begin(), movie.begin() + long(ftyp_end));
  const uint32_t padding = uint32_t(3 * kMiB - 4 - ftyp_end);
  vodtest::Put32(bytes, padding);
  vodtest::PutType(bytes, "free");
  bytes.resize(bytes.size() + padding - 8, 0);
  ASSERT_EQ(bytes.size(), 3 * kMiB - 4);
  bytes.insert(bytes.end(), movie.begin() + long(ftyp_end), movie.end());
  CacheItem* item = Store("/remote/b.mp4", bytes, {0, 1, 2});
  const FragmentAvailability view(item);
  {
    FragmentedMP4Loader loader;
    EXPECT_EQ(LoadError(loader, item, view), 3u);
  }
  Put(item, bytes, 3);
  {
    FragmentedMP4Loader loader;
    EXPECT_EQ(LoadError(loader, item, view), UINT64_MAX);
    EXPECT_EQ(loader.GetMoov().video.size(), 1u);
  }
  ExpectNoMappings(item, 4);
}

TEST_F(FragmentLoaderTest, GetDataCopiesThroughOneScratchBuffer) {
  const Bytes& bytes = BigMovie();
  CacheItem* item = Store("/remote/c.mp4", bytes, {0, 1, 2, 3});
  const FragmentAvailability view(item);
  {
    FragmentedMP4Loader loader;
    ASSERT_EQ(LoadError(loader, item, view), UINT64_MAX);
    // 300 000 bytes over fragments 1 and 2: one contiguous copy.
    const uint64_t at = 2 * kMiB - 150000;
    const uint8_t* data = loader.GetData(at, 300000);
    EXPECT_EQ(0, std::memcmp(data, bytes.data() + at, 300000));
    EXPECT_EQ(loader.GetSource().ScratchCapacity(), 301024u);
    // A smaller request reuses it.
    const uint8_t* again = loader.GetData(10, 100);
    EXPECT_EQ(again, data);
    EXPECT_EQ(0, std::memcmp(again, bytes.data() + 10, 100));
    EXPECT_EQ(loader.GetSource().ScratchCapacity(), 301024u);
    // Fragments 4 and 5 are absent: the lower one is named.
    try {
      loader.GetData(4 * kMiB + 10, uint32_t(kMiB + 100));
      ADD_FAILURE() << "no exception";
    } catch (const LoadNextChunkException& e) {
      EXPECT_EQ(e.fragment, 4u);
    }
    // Past the item's size: a bad file, not a missing fragment.
    EXPECT_THROW(loader.GetData(bytes.size() - 10, 11), InvalidFileformatMP4LoaderException);
    try {
      loader.GetData(bytes.size() - 10, 11);
    } catch (const LoadNextChunkException&) {
      ADD_FAILURE() << "taken for a missing fragment";
    } catch (const BaseMP4LoaderException&) {
    }
  }
  ExpectNoMappings(item, 6);
}

}  // namespace

namespace {

// The byte readers the sample tables go through: words and copies that
// straddle fragments, a first read with nothing mapped, jumps back and
// forth, and a fragment stored later.
TEST_F(FragmentLoaderTest, ReadsAcrossFragmentsGiveTheStoredBytes) {
  Bytes bytes(2 * kMiB + 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 12));
  CacheItem* item = Store("reads", bytes, {0, 1});
  const FragmentAvailability view(item);
  {
    FragmentedMP4File file(item, &view);
    EXPECT_EQ(file.ReadByte(kMiB), bytes[kMiB]);  // nothing mapped yet
    for (uint64_t at : {uint64_t(0), kMiB - 4, kMiB - 3, kMiB - 2, kMiB - 1, kMiB, uint64_t(17), 2 * kMiB - 4}) {
      EXPECT_EQ(file.U32(at), U32At(bytes, at)) << at;
      EXPECT_EQ(file.ReadByte(at), bytes[at]) << at;
    }
    std::vector<uint8_t> out(kMiB + 10);
    file.Copy(out.data(), kMiB / 2, out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + kMiB / 2));
    file.Copy(out.data(), 5, 3);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3, bytes.begin() + 5));
    // Fragment 2 is not stored: the range test of a word reaching into it
    // names it; once stored, the word reads.
    try {
      file.Require(2 * kMiB - 2, 4);
      ADD_FAILURE() << "no exception";
    } catch (const LoadNextChunkException& e) {
      EXPECT_EQ(e.fragment, 2u);
    }
    Put(item, bytes, 2);
    EXPECT_EQ(file.U32(2 * kMiB - 2), U32At(bytes, 2 * kMiB - 2));
  }
  ExpectNoMappings(item, 3);
}

}  // namespace
