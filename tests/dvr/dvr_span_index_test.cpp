// The periods' span arrays that the lists and manifests walk: they must
// hold the same segments in the same order as the ordered maps they mirror
// (equal starts in the order added), through adds out of order, front,
// middle and back removals, replaced audio entries, cleanups and loading.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;
using dvrtest::Settings;

std::vector<const DvrArchiveSegment*> Order(const DvrSpanList& list) {
  std::vector<const DvrArchiveSegment*> out;
  for (const DvrSpan& span : list) out.push_back(span.segment);
  return out;
}

std::vector<const DvrArchiveSegment*> Order(const std::multimap<uint64_t, const DvrArchiveSegment*>& model) {
  std::vector<const DvrArchiveSegment*> out;
  for (const auto& entry : model) out.push_back(entry.second);
  return out;
}

// The loader's table of the files a bucket's records name: one file per
// name whatever the order the names come in, the greatest name last, and
// nothing left over from the bucket before.
TEST(DvrRecordFiles, OneFilePerNameInAnyOrder) {
  DvrRecordFiles files;
  std::map<std::string, std::shared_ptr<DvrSegmentFile>> model;
  auto bucket = std::make_shared<DvrBucketDir>("/tmp/x", 1000);
  const char* rounds[][17] = {
      {"1000.m4v", "1000.m4a", "1006.m4v", "1006.m4a", "1012.m4v", nullptr},  // the writer's order
      {"1012.m4v", "1006.m4v", "1000.m4v", "1006.m4v", "1018.m4v", "1003.m4v", nullptr},
      {"5.dat", "5.dat", "5.dat", nullptr},
      // Near the end (in place), repeated, then far back (the map), then
      // after and near the end again with the map in use.
      {"1000.m4v", "1000.m4a", "1000.m4a", "1006.m4v", "1012.m4v", "1018.m4v", "1024.m4v", "1030.m4v", "1036.m4v",
       "1042.m4v", "1048.m4v", "1001.m4a", "1049.m4a", "1048.m4a", "1000.m4v", "1001.m4a", nullptr},
  };
  for (const auto& names : rounds) {
    files.Clear();
    model.clear();
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(files.Last(), nullptr);
    for (size_t i = 0; names[i] != nullptr; ++i) {
      std::shared_ptr<DvrSegmentFile>& file = files.Find(names[i]);
      std::shared_ptr<DvrSegmentFile>& expected = model[names[i]];
      EXPECT_EQ(file == nullptr, expected == nullptr) << names[i];
      if (!file) file = std::make_shared<DvrSegmentFile>(bucket, i, kDvrVideoSegment);
      if (!expected) expected = file;
      EXPECT_EQ(file, expected) << names[i];
    }
    EXPECT_EQ(files.Last(), model.rbegin()->second) << model.rbegin()->first;
  }
}

// The loader's reservation for the buckets left: a period of a few spans
// that expects a week's worth (its stream restarted every few minutes, say,
// so each of a thousand periods expects the rest) reserves a bounded
// multiple of what it holds, and gives the rest back once loaded.
TEST(DvrSpanList, ReservationsAreBoundedByWhatTheListHolds) {
  std::vector<std::unique_ptr<DvrArchiveSegment>> pool;
  DvrSpanList list;
  for (uint64_t start = 0; start < 100; ++start) {
    pool.push_back(std::make_unique<DvrArchiveSegment>());
    pool.back()->start_time = start;
    list.Add(*pool.back());
  }
  list.ReserveAhead(100, 100 * 1000);
  const size_t reserved = list.capacity();
  EXPECT_LE(reserved, 400u);
  EXPECT_GE(reserved, 200u);
  list.ReserveAhead(100, 100 * 1000);  // fits already: nothing changes
  EXPECT_EQ(list.capacity(), reserved);
  list.ShrinkIfSparse();
  EXPECT_LT(list.capacity(), 200u);
  EXPECT_EQ(list.size(), 100u);
  DvrSpanList sparse;
  pool.push_back(std::make_unique<DvrArchiveSegment>());
  sparse.Add(*pool.back());
  sparse.ReserveAhead(1, 100000);
  EXPECT_LE(sparse.capacity(), 4u);
  EXPECT_EQ(sparse.size(), 1u);
  EXPECT_EQ(sparse.front().segment, pool.back().get());
}

TEST(DvrSpanList, FollowsAnOrderedMultimap) {
  std::vector<std::unique_ptr<DvrArchiveSegment>> pool;
  auto make = [&pool](uint64_t start) {
    pool.push_back(std::make_unique<DvrArchiveSegment>());
    DvrArchiveSegment& segment = *pool.back();
    segment.start_time = start;
    segment.time = start * 1000;
    segment.duration = 10;
    segment.size = static_cast<uint32_t>(pool.size());
    segment.number = static_cast<uint32_t>(pool.size());
    return &segment;
  };
  DvrSpanList list;
  std::multimap<uint64_t, const DvrArchiveSegment*> model;
  auto add = [&](uint64_t start) {
    const DvrArchiveSegment* segment = make(start);
    list.Add(*segment);
    model.emplace(start, segment);
  };
  auto remove = [&](std::multimap<uint64_t, const DvrArchiveSegment*>::iterator at) {
    list.Remove(*at->second);
    model.erase(at);
  };
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };

  // Recording: in order, now and then two at one start.
  for (uint64_t i = 0; i < 600; ++i) {
    add(i * 10);
    if (i % 50 == 7) add(i * 10);
  }
  ASSERT_EQ(Order(list), Order(model));
  // Late arrivals close to the end, and some far back.
  for (int i = 0; i < 40; ++i) add(5990 - next(200));
  ASSERT_EQ(Order(list), Order(model));
  for (int i = 0; i < 40; ++i) add(next(6000));
  ASSERT_EQ(Order(list), Order(model));
  EXPECT_EQ(list.size(), model.size());

  // Removals at the front (past the point where the front is dropped in
  // one move), at the back, in the middle and of one of two equal starts.
  for (int i = 0; i < 300; ++i) remove(model.begin());
  ASSERT_EQ(Order(list), Order(model));
  for (int i = 0; i < 20; ++i) remove(std::prev(model.end()));
  ASSERT_EQ(Order(list), Order(model));
  for (int i = 0; i < 40; ++i) remove(std::next(model.begin(), static_cast<long>(next(static_cast<uint32_t>(model.size())))));
  ASSERT_EQ(Order(list), Order(model));
  add(4000);
  add(4000);
  remove(std::prev(model.upper_bound(4000)));
  ASSERT_EQ(Order(list), Order(model));
  // A segment the list does not hold changes nothing.
  list.Remove(*make(4000));
  ASSERT_EQ(Order(list), Order(model));

  // A replaced entry takes the new segment's figures in place.
  const auto middle = std::next(model.begin(), static_cast<long>(model.size() / 2));
  const DvrArchiveSegment* old_segment = middle->second;
  DvrArchiveSegment* replacement = make(middle->first);
  replacement->duration = 77;
  list.Replace(*old_segment, *replacement);
  middle->second = replacement;
  ASSERT_EQ(Order(list), Order(model));
  const DvrSpan& replaced = list.begin()[std::distance(model.begin(), middle)];
  EXPECT_EQ(replaced.duration, 77u);
  EXPECT_EQ(replaced.number, replacement->number);

  // The search by time lands on the first span at or after it.
  const uint64_t t = std::next(model.begin(), 100)->first;
  const DvrSpan* found = list.FirstAt(t);
  ASSERT_NE(found, list.end());
  EXPECT_EQ(found->segment, model.lower_bound(t)->second);
  EXPECT_EQ(list.FirstAt(100000), list.end());

  // Emptied from the front, then used again.
  while (!model.empty()) remove(model.begin());
  EXPECT_TRUE(list.empty());
  add(5);
  EXPECT_EQ(Order(list), Order(model));
}

class DvrSpanIndexTest : public ArchiveTest {
 protected:
  static void ExpectSpansFollowMaps(const DvrArchive& archive) {
    for (const auto& [number, period] : archive.GetPeriods()) {
      SCOPED_TRACE("period " + std::to_string(number));
      std::vector<const DvrArchiveSegment*> video;
      for (const auto& entry : period.timeline) {
        if (entry.second->type == kDvrVideoSegment) video.push_back(entry.second.get());
      }
      std::vector<const DvrArchiveSegment*> audio;
      for (const auto& entry : period.audio_segments) audio.push_back(entry.second.get());
      EXPECT_EQ(Order(period.video_spans), video);
      EXPECT_EQ(Order(period.audio_spans), audio);
      for (const DvrSpanList* list : {&period.video_spans, &period.audio_spans}) {
        for (const DvrSpan& span : *list) {
          const DvrArchiveSegment& segment = *span.segment;
          EXPECT_EQ(span.time, segment.time);
          EXPECT_EQ(span.start_time, segment.start_time);
          EXPECT_EQ(span.duration, segment.duration);
          EXPECT_EQ(span.size, segment.size);
          EXPECT_EQ(span.number, segment.number);
          EXPECT_EQ(span.period, segment.period);
        }
      }
    }
  }
};

TEST_F(DvrSpanIndexTest, SpansFollowTheMapsThroughStoringCleanupAndLoading) {
  constexpr uint64_t kStart = 1000;
  {
    auto archive = Open(Settings(2));
    ASSERT_TRUE(StoreInits(*archive, kStart));
    for (uint64_t i = 0; i < 30; ++i) {
      if (i == 12) continue;  // comes late
      ASSERT_TRUE(StoreVideo(*archive, kStart + i * 6000, i * 6000, 6000, static_cast<int>(i)));
      ASSERT_TRUE(StoreAudio(*archive, kStart + i * 6000, i * 288000, 288000, static_cast<int>(i)));
    }
    ASSERT_TRUE(StoreVideo(*archive, kStart + 12 * 6000, 12 * 6000));
    // Audio stored again at a start it already has replaces the entry.
    ASSERT_TRUE(StoreAudio(*archive, kStart + 20 * 6000, 20 * 288000, 288000, 3));
    archive->ResetPeriod();
    ASSERT_TRUE(StoreInits(*archive, kStart + 200000));
    for (uint64_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(StoreVideo(*archive, kStart + 200000 + i * 6000, i * 6000));
      ASSERT_TRUE(StoreAudio(*archive, kStart + 200000 + i * 6000, i * 288000));
    }
    std::lock_guard<std::mutex> lock(archive->GetMutex());
    ExpectSpansFollowMaps(*archive);
    // The oldest segments, then the newest.
    EXPECT_EQ(archive->Cleanup(false, 0, 0, 0, 0, (kStart + 5 * 6000) / 1000, 0), 1);
    ExpectSpansFollowMaps(*archive);
    EXPECT_EQ(archive->Cleanup(false, 0, 0, 0, 0, 0, (kStart + 200000 + 5 * 6000) / 1000), 2);
    ExpectSpansFollowMaps(*archive);
    ASSERT_EQ(archive->GetPeriods().size(), 2u);
    EXPECT_FALSE(archive->GetPeriods().begin()->second.video_spans.empty());
  }
  auto loaded = Open(Settings(2));
  std::lock_guard<std::mutex> lock(loaded->GetMutex());
  ASSERT_EQ(loaded->GetPeriods().size(), 2u);
  ExpectSpansFollowMaps(*loaded);
}

}  // namespace
