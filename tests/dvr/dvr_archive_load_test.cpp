// Loading DVR archives of earlier runs: round trips of both storage formats
// (LF and CRLF), directory rules, settings changes, and what crashes and
// damage leave behind: databases cut at every byte of their last record,
// writers killed with SIGKILL, garbage and binary noise in a database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "dvr_archive_fixture.h"
#include "support/main_log.h"

namespace {

namespace fs = std::filesystem;

using dvrtest::ArchiveTest;
using dvrtest::Bytes;
using dvrtest::DbLines;
using dvrtest::ExpectPythonParses;
using dvrtest::List;
using dvrtest::RealMedia;
using dvrtest::Settings;
using dvrtest::VideoCount;

const std::string kSub = std::string("\0\0\0\x05\x59\x03" "eng", 9) + std::string(4, '\0');

// Everything the index holds that a reload must give back.
std::string Snapshot(const DvrArchive& archive, bool db_offsets = true) {
  std::ostringstream out;
  auto segment = [&](const char* kind, uint64_t key, const DvrArchiveSegment& s) {
    uint64_t id3_offset = 0;
    uint32_t id3_size = 0;
    s.GetId3Info(id3_offset, id3_size);
    const auto commands = s.GetScte35Commands();
    out << kind << ' ' << key << " f=" << (s.file ? s.file->GetName() : "-") << " of=" << s.offset
        << " sz=" << s.size << " t=" << s.time << " st=" << s.start_time << " d=" << s.duration << " p=" << s.period
        << " no=" << s.number << " ty=" << s.type << " cc=" << int{s.cc} << " id3=" << id3_offset << '/' << id3_size
        << " scte=" << (commands ? commands->size() : 0);
    if (db_offsets) out << " db=" << s.db_offset;
    out << '\n';
  };
  for (const auto& [number, p] : archive.GetPeriods()) {
    out << "period " << number << " vc=" << p.video_count << " ac=" << p.audio_count << " vd=" << p.video_duration
        << " ad=" << p.audio_duration << " base=" << p.base_time << '/' << p.video_base << '/' << p.audio_base
        << " vcodec=" << p.GetVideoCodec(false) << " acodec=" << p.GetAudioCodec()
        << " dvb=" << (p.dvb_descriptor ? 1 : 0) << '\n';
    if (p.video_init) segment("vi", 0, *p.video_init);
    if (p.audio_init) segment("ai", 0, *p.audio_init);
    for (const auto& [key, s] : p.timeline) segment("tl", key, *s);
    for (const auto& [key, s] : p.audio_segments) segment("au", key, *s);
    for (const auto& [key, s] : p.thumbnails) segment("th", key, *s);
    for (const auto& [key, s] : p.subtitle_segments) segment("sb", key, *s);
  }
  out << "bytes " << archive.GetTotalBytes() << '/' << archive.GetVideoBytes() << '/' << archive.GetAudioBytes()
      << " counters " << archive.GetSegmentCounter() << '/' << archive.GetAudioSegmentCounter() << " first "
      << archive.GetFirstSegmentTime() << " current " << archive.GetCurrentPeriod() << '\n';
  return out.str();
}

// Where the writer continues.
std::string ResumePoint(const DvrArchive& archive) {
  std::ostringstream out;
  if (auto bucket = archive.GetCurrentBucket()) out << "bucket " << bucket->start_time;
  if (auto file = archive.GetCurrentFile()) {
    out << " file " << file->GetName() << " size " << file->size << " db_end " << file->bucket->GetDbEndOffset()
        << " allocated " << archive.GetDbAllocatedSize();
  }
  return out.str();
}

std::string ReadRange(const std::string& path, uint64_t offset, uint32_t size) {
  std::string bytes(size, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  const ssize_t n = pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

void CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::remove_all(to, error);
  fs::copy(from, to, fs::copy_options::recursive, error);
  ASSERT_FALSE(error) << error.message();
}

class DvrLoadTest : public ArchiveTest {
 protected:
  // Two periods with every kind of content.
  std::shared_ptr<DvrArchive> StoreEverything(int format) {
    DvrStreamSettings settings = Settings(format);
    settings.jpg_thumbnails = true;
    auto archive = Open(settings);
    archive->SetId3Info(std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}));
    uint64_t t = 1000;
    for (uint32_t period = 0; period < 2; ++period) {
      EXPECT_TRUE(StoreInits(*archive, t));
      for (int i = 0; i < 4; ++i, t += 6000) {
        EXPECT_TRUE(StoreVideo(*archive, t, i * 6000, 6000, i));
        EXPECT_TRUE(StoreAudio(*archive, t + 1, i * 288000, 288000, i));
        EXPECT_TRUE(archive->AddSegment(kDvrSubtitles, Bytes(kSub), static_cast<uint32_t>(kSub.size()), t + 2,
                                        i * 540000, 9000, nullptr, 0, 0, nullptr, nullptr));
      }
      ThumbnailResultsQueue queue(2);
      auto result = std::make_shared<ThumbnailResult>();
      result->period = period;
      result->start_time = 6000;
      result->jpg = std::shared_ptr<uint8_t[]>(new uint8_t[4]{0xFF, 0xD8, 0xFF, 0xD9});
      result->jpg_size = 4;
      EXPECT_TRUE(queue.Push(result));
      archive->AddThumbnail(queue);
      archive->ResetPeriod();
      t += 700000;  // the second period in a bucket of its own
    }
    return archive;
  }
};

TEST_F(DvrLoadTest, RoundTripOfBothFormats) {
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    fs::remove_all(path_);
    auto stored = StoreEverything(format);
    const std::string expected = Snapshot(*stored);
    // The writer's side of the resume point: it has moved to period 2.
    const std::string resume = ResumePoint(*stored);
    stored.reset();
    for (const auto& bucket : List(path_)) ExpectPythonParses(path_ + "/" + bucket + "/" + kDvrSegmentsDbName);
    auto loaded = Open(Settings(format));
    EXPECT_TRUE(loaded->IsReady());
    std::string got = Snapshot(*loaded);
    // Loading resumes at the newest period, not the one the writer opened.
    std::string want = expected;
    want.replace(want.find("current 2"), 9, "current 1");
    EXPECT_EQ(got, want);
    EXPECT_EQ(ResumePoint(*loaded), resume);
    EXPECT_EQ(loaded->GetTimelineResetTime(), now_);
    EXPECT_EQ(loaded->GetTimelineChangeTime(), (1000 + 24000 + 700000 + 18000) / 1000);
    // A copy with CR LF line breaks loads the same (offsets aside).
    const std::string crlf = dir_.File("crlf");
    CopyTree(path_, crlf);
    for (const auto& bucket : List(crlf)) {
      const std::string db = crlf + "/" + bucket + "/" + kDvrSegmentsDbName;
      std::string text = test::ReadFile(db);
      std::string converted;
      for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
      }
      test::WriteFile(db, converted);
    }
    auto crlf_archive = std::make_shared<DvrArchive>("app", "stream", crlf, Settings(format));
    ASSERT_TRUE(crlf_archive->LoadArchive());
    std::string crlf_snapshot = Snapshot(*crlf_archive, false);
    std::string loaded_snapshot = Snapshot(*loaded, false);
    EXPECT_EQ(crlf_snapshot, loaded_snapshot);
    // Storing goes on where it stopped.
    loaded->ResetPeriod();
    EXPECT_TRUE(StoreInits(*loaded, 2000000));
    EXPECT_TRUE(StoreVideo(*loaded, 2001000, 0));
    loaded.reset();
    auto again = Open(Settings(format));
    EXPECT_EQ(VideoCount(*again), 9u);
    for (const auto& bucket : List(path_)) ExpectPythonParses(path_ + "/" + bucket + "/" + kDvrSegmentsDbName);
  }
}

TEST_F(DvrLoadTest, DirectoryRules) {
  // Missing: empty and ready, both times now.
  auto missing = Open(Settings(1));
  EXPECT_TRUE(missing->IsReady());
  EXPECT_EQ(missing->GetPeriodCount(), 0u);
  EXPECT_EQ(missing->GetTimelineResetTime(), now_);
  EXPECT_EQ(missing->GetTimelineChangeTime(), now_);
  // Buckets in numeric order: 999 before 1000; names with other characters
  // are left alone.
  const std::string record999 =
      R"(    {"file": "999.m4mv", "time": 999, "size": 1, "period": 0, "type": ".m4mv", "props": {"timescale": 1000}},)";
  const std::string record1000 =
      R"(    {"file": "1000.m4v", "time": 1000, "size": 1, "period": 0, "type": ".m4v", "start_time": 0, "duration": 6000},)";
  fs::create_directories(path_ + "/999");
  fs::create_directories(path_ + "/1000");
  fs::create_directories(path_ + "/12x");
  fs::create_directories(path_ + "/0002000");
  test::WriteFile(path_ + "/999/" + kDvrSegmentsDbName, record999 + "\n");
  test::WriteFile(path_ + "/1000/" + kDvrSegmentsDbName, record1000 + "\n");
  test::WriteFile(path_ + "/12x/" + kDvrSegmentsDbName, record1000 + "\n");
  test::WriteFile(path_ + "/notadir", "x");
  auto archive = Open(Settings(1));
  EXPECT_TRUE(archive->IsReady());
  ASSERT_EQ(archive->GetPeriodCount(), 1u);
  EXPECT_EQ(VideoCount(*archive), 1u);
  // The last bucket read (2000, from "0002000", has no database) stays current.
  ASSERT_TRUE(archive->GetCurrentBucket());
  EXPECT_EQ(archive->GetCurrentBucket()->start_time, 2000u);
  fs::remove_all(path_ + "/0002000");
  auto without = Open(Settings(1));
  EXPECT_EQ(without->GetCurrentBucket()->start_time, 1000u);
  EXPECT_EQ(without->GetTimelineChangeTime(), 1u);
}

TEST_F(DvrLoadTest, UpdateSettingsSameAndNewPath) {
  DvrStreamSettings settings = Settings(1);
  settings.id3_info = true;
  auto archive = Open(settings);
  ASSERT_TRUE(StoreInits(*archive, 1000));
  archive->SetId3Info(std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'I', 'D', '3'}));
  ASSERT_TRUE(StoreAudio(*archive, 2000, 0));
  EXPECT_NE(DbLines(Db(1000)).back().find("id3_size"), std::string::npos);
  EXPECT_FALSE(archive->UpdateSettings(settings, path_));
  EXPECT_EQ(archive->GetPeriodCount(), 1u);
  settings.id3_info = false;
  EXPECT_FALSE(archive->UpdateSettings(settings, path_));
  EXPECT_TRUE(archive->IsReady());
  // The blob went: the next audio segment's record carries none.
  ASSERT_TRUE(StoreAudio(*archive, 900000, 288000));
  EXPECT_EQ(DbLines(Db(600000 + 1000)).back().find("id3"), std::string::npos);
  const std::string moved = dir_.File("moved");
  EXPECT_TRUE(archive->UpdateSettings(settings, moved));
  EXPECT_FALSE(archive->IsReady());
  EXPECT_EQ(archive->GetPeriodCount(), 0u);
  EXPECT_EQ(archive->GetPath(), moved);
  EXPECT_TRUE(archive->LoadArchive());
  EXPECT_TRUE(archive->IsReady());
}

TEST_F(DvrLoadTest, AbortedLoadEndsEmptyAndNotReady) {
  auto stored = StoreEverything(1);
  stored.reset();
  auto archive = Open(Settings(1), false);
  EXPECT_FALSE(archive->LoadArchive([] { return true; }));
  EXPECT_EQ(archive->GetState(), 0u);
  EXPECT_EQ(archive->GetPeriodCount(), 0u);
}

// A database cut at every byte of its last record: the records before it
// load, a cut inside the text is logged once, a cut just before the line
// break keeps the record, and the next stored record gets a line of its own.
TEST_F(DvrLoadTest, TruncationSweep) {
  test::MainLog log(kLogError);  // the sweep reads the log after every load
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    fs::remove_all(path_);
    {
      auto archive = Open(Settings(format));
      ASSERT_TRUE(StoreInits(*archive, 1000));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(StoreVideo(*archive, 2000 + i * 6000, i * 6000, 6000, i));
    }
    const std::string db = Db(1000);
    const std::string full = test::ReadFile(db);
    const size_t text_end = full.find('\0') == std::string::npos ? full.size() : full.find('\0');
    const size_t e = text_end - 1;  // the last line break
    const size_t s = full.rfind('\n', e - 1) + 1;
    const std::string tmpl = dir_.File("template");
    CopyTree(path_, tmpl);
    for (size_t c = s; c <= e; ++c) {
      SCOPED_TRACE(c);
      CopyTree(tmpl, path_);
      std::string cut = full.substr(0, c);
      if (format == 2) cut.resize(full.size(), '\0');
      test::WriteFile(db, cut);
      const size_t logged = test::CountOccurrences(log.Text(), "skipping invalid record in file='" + db + "'");
      auto archive = Open(Settings(format));
      ASSERT_TRUE(archive->IsReady());
      const bool complete = c == e;
      EXPECT_EQ(VideoCount(*archive), complete ? 3u : 2u);
      const size_t now_logged = test::CountOccurrences(log.Text(), "skipping invalid record in file='" + db + "'");
      EXPECT_EQ(now_logged - logged, (c >= s + 5 && !complete) ? 1u : 0u);
      ASSERT_TRUE(StoreVideo(*archive, 50000, 30000, 6000, 1));
      archive.reset();
      auto reloaded = Open(Settings(format));
      EXPECT_EQ(VideoCount(*reloaded), complete ? 4u : 3u);
      EXPECT_EQ(DbLines(db).back().substr(0, 5), "    {");
      if (c == s + 5 || complete) ExpectPythonParses(db);
      if (HasFailure()) return;
    }
  }
}

// A writer killed with SIGKILL at random moments: every segment it reported
// stored is there with its bytes after a load.
TEST_F(DvrLoadTest, KilledWriterLosesNothingAcknowledged) {
  RealMedia();  // made before forking
  std::mt19937 random(65);
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    fs::remove_all(path_);
    std::vector<uint64_t> acked;
    uint64_t next = 6000;
    for (int round = 0; round < 10; ++round) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(fds[0]);
        auto archive = std::make_shared<DvrArchive>("app", "stream", path_, Settings(format));
        if (!archive->LoadArchive()) _exit(3);
        archive->ResetPeriod();
        if (!StoreInits(*archive, next)) _exit(4);
        for (uint64_t t = next;; t += 6000) {
          const int n = static_cast<int>(t / 6000);
          if (!StoreVideo(*archive, t, t, 6000, n)) _exit(5);
          if (write(fds[1], &t, sizeof(t)) != sizeof(t)) _exit(6);
        }
      }
      close(fds[1]);
      std::vector<uint64_t> round_acked;
      // The kill comes at a random moment after the writer's first
      // acknowledgement: its start (fork, load, init segments) can take
      // longer than the whole random window under the sanitizers on a busy
      // machine, and a kill before it leaves nothing acknowledged to check.
      const auto start_limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (round_acked.empty() && std::chrono::steady_clock::now() < start_limit) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        uint64_t t = 0;
        if (read(fds[0], &t, sizeof(t)) != sizeof(t)) break;  // the writer failed: its status says why
        round_acked.push_back(t);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 150);
      auto drain = [&](int timeout_ms) {
        pollfd pfd{fds[0], POLLIN, 0};
        while (poll(&pfd, 1, timeout_ms) > 0) {
          uint64_t t = 0;
          const ssize_t n = read(fds[0], &t, sizeof(t));
          if (n != sizeof(t)) break;
          round_acked.push_back(t);
          if (timeout_ms != 0 && std::chrono::steady_clock::now() >= deadline) break;
        }
      };
      while (std::chrono::steady_clock::now() < deadline) drain(10);
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      drain(0);
      close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child exited " << WEXITSTATUS(status);
      acked.insert(acked.end(), round_acked.begin(), round_acked.end());
      auto archive = Open(Settings(format));
      ASSERT_TRUE(archive->IsReady());
      std::map<uint64_t, DvrSegmentPtr> by_time;
      for (const auto& [number, period] : archive->GetPeriods()) {
        for (const auto& [key, segment] : period.timeline) by_time.emplace(segment->time, segment);
      }
      for (uint64_t t : acked) {
        auto found = by_time.find(t);
        ASSERT_NE(found, by_time.end()) << "segment " << t << " lost";
        ASSERT_EQ(ReadRange(found->second->GetPath(), found->second->offset, found->second->size),
                  VideoBytes(static_cast<int>(t / 6000)))
            << t;
      }
      // At most the one in flight per round beyond what was acknowledged.
      EXPECT_LE(by_time.size(), acked.size() + static_cast<size_t>(round) + 1);
      next = (acked.empty() ? next : acked.back()) + 12000;
    }
    // Every round's writer had at least one segment acknowledged.
    EXPECT_GE(acked.size(), 10u);
  }
}

TEST_F(DvrLoadTest, GarbageRecordLinesAndNoise) {
  test::MainLog log;
  auto stored = StoreEverything(1);
  stored.reset();
  const std::string db = Db(1000);
  std::string text = test::ReadFile(db);
  // A garbage record line after the third record, binary noise after the sixth.
  size_t third = 0;
  for (int i = 0; i < 3; ++i) third = text.find('\n', third) + 1;
  text.insert(third, "    {x},\n");
  const size_t garbage_offset = third;
  size_t sixth = 0;
  for (int i = 0; i < 6; ++i) sixth = text.find('\n', sixth) + 1;
  std::string noise;
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) noise += static_cast<char>(random() % 256);
  text.insert(sixth, noise + "\n");
  test::WriteFile(db, text);
  auto archive = Open(Settings(1));
  EXPECT_TRUE(archive->IsReady());
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Failed to parse json from file='" + db + "'"), std::string::npos);
  EXPECT_NE(logged.find("skipping invalid record in file='" + db + "' offset=" + std::to_string(garbage_offset)),
            std::string::npos);
  EXPECT_EQ(VideoCount(*archive), 8u);
  // Marks land on the records' own lines: deleted content stays deleted.
  EXPECT_TRUE(archive->DeleteRange(0, 0, 0));
  archive.reset();
  auto reloaded = Open(Settings(1));
  EXPECT_EQ(reloaded->GetPeriodCount(), 0u);
}

TEST_F(DvrLoadTest, TwoObjectsOnALineSkipTheBucket) {
  test::MainLog log;
  auto stored = StoreEverything(1);
  stored.reset();
  const std::string db = Db(1000);
  std::string text = test::ReadFile(db);
  const size_t first_end = text.find("},\n");
  text.insert(first_end + 2, R"( {"file": "5.m4v", "time": 5},)");
  test::WriteFile(db, text);
  auto archive = Open(Settings(1));
  EXPECT_TRUE(archive->IsReady());
  EXPECT_NE(log.Text().find("invalid segments db='" + db + "' array_len="), std::string::npos);
  // Only the second period's bucket loads.
  EXPECT_EQ(archive->GetPeriods().count(0), 0u);
  EXPECT_EQ(archive->GetPeriods().count(1), 1u);
  EXPECT_EQ(VideoCount(*archive), 4u);
}

TEST_F(DvrLoadTest, UnreadableSubtitlesSegmentIsSkippedAlone) {
  test::MainLog log;
  auto stored = StoreEverything(1);
  stored.reset();
  fs::remove(Bucket(1000) + "/1002.sub");
  auto archive = Open(Settings(1));
  EXPECT_TRUE(archive->IsReady());
  EXPECT_NE(log.Text().find("skipping unreadable dvr subtitles segment f='" + Bucket(1000) + "/1002.sub'"),
            std::string::npos);
  EXPECT_EQ(archive->GetPeriods().at(0).subtitle_segments.size(), 3u);
  EXPECT_EQ(VideoCount(*archive), 8u);
}

}  // namespace
