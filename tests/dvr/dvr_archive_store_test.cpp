// Storing into a DVR archive: the record text of every segment type, the
// bucket and container choice of both storage formats, the database filler,
// ID3 blobs, refused and dropped segments and period resets.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/string_utils.h"
#include "dvr_archive_fixture.h"
#include "formats/scte35.h"

namespace {

using dvrtest::ArchiveTest;
using dvrtest::Bytes;
using dvrtest::DbLines;
using dvrtest::ExpectPythonParses;
using dvrtest::List;
using dvrtest::RealMedia;
using dvrtest::Settings;

std::shared_ptr<SpliceCommand> Section(uint32_t event_id, bool out, uint64_t duration_90khz, uint64_t pts) {
  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t length = WriteSpliceInfoSection(section, sizeof(section), event_id, out, false, duration_90khz, pts);
  EXPECT_GT(length, 0u);
  SpliceCommandList pending;
  uint32_t size = 0;
  EXPECT_TRUE(ParseSpliceInfoSection(pending, size, section, length, "app", "stream", 0));
  EXPECT_EQ(pending.size(), 1u);
  return pending.empty() ? nullptr : pending[0];
}

std::string EscapedBase64(const SpliceCommand& command) {
  return Utils::JsonEscape(Utils::Base64Encode(command.GetSectionData(), command.GetSectionSize()));
}

class DvrStoreTest : public ArchiveTest {};

TEST_F(DvrStoreTest, RecordLinesPerSegmentType) {
  auto archive = Open(Settings(1));
  const auto& media = RealMedia();
  const std::string vi = std::to_string(media.video_init.size());
  const std::string ai = std::to_string(media.audio_init.size());
  ASSERT_TRUE(StoreInits(*archive, 1000));
  // A video segment with a splice-out and a splice-in carrying a duration.
  const auto out = Section(1, true, 2700000, 90000);
  const auto in = Section(2, false, 2700000, 180000);
  ASSERT_TRUE(out && in);
  const SpliceCommandList commands = {out, in};
  const std::string& v = VideoBytes(0);
  ASSERT_TRUE(archive->AddSegment(kDvrVideoSegment, Bytes(v), static_cast<uint32_t>(v.size()), 2000, 0, 6000, nullptr,
                                  77, 5, &commands, nullptr));
  // An audio segment with the ID3 blob that follows it in its file.
  archive->SetId3Info(std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}));
  const std::string& a = AudioBytes(0);
  ASSERT_TRUE(archive->AddSegment(kDvrAudioSegment, Bytes(a), static_cast<uint32_t>(a.size()), 2001, 0, 288000,
                                  nullptr, 0, 0, nullptr, nullptr));
  // A DVB subtitles segment.
  const std::string sub = std::string("\0\0\0\x05\x59\x03" "eng", 9) + std::string(4, '\0');
  ASSERT_TRUE(archive->AddSegment(kDvrSubtitles, Bytes(sub), static_cast<uint32_t>(sub.size()), 2002, 900, 0, nullptr,
                                  0, 0, nullptr, nullptr));
  const std::vector<std::string> expected = {
      R"(    {"file": "1000.m4mv", "time": 1000, "size": )" + vi +
          R"(, "period": 0, "type": ".m4mv", "props": {"timescale": 1000, "width": 160, "height": 90, "object_type": 1, "avc_profile_indication": 100, "avc_profile_compatibility": 0, "avc_level_indication": 30}},)",
      R"(    {"file": "1000.m4ma", "time": 1000, "size": )" + ai +
          R"(, "period": 0, "type": ".m4ma", "props": {"object_type": 1, "aac_object_type": 2, "timescale": 48000, "sampling_rate": 48000, "channels": 2}},)",
      R"(    {"file": "2000.m4v", "time": 2000, "size": )" + std::to_string(v.size()) +
          R"(, "period": 0, "type": ".m4v", "start_time": 0, "duration": 6000, "proto_start_time": 77, "cc": 5, "scte35_commands": [{"data": ")" +
          EscapedBase64(*out) + R"("},{"data": ")" + EscapedBase64(*in) + R"(","duration": 2700000}]},)",
      R"(    {"file": "2001.m4a", "time": 2001, "size": )" + std::to_string(a.size()) +
          R"(, "period": 0, "type": ".m4a", "start_time": 0, "duration": 288000, "id3_offset": )" +
          std::to_string(a.size()) + R"(, "id3_size": 10},)",
      R"(    {"file": "2002.sub", "time": 2002, "size": 13, "period": 0, "type": ".sub", "start_time": 900, "duration": 0},)",
  };
  EXPECT_EQ(DbLines(Db(1000)), expected);
  // "/" is always escaped: the splice sections start with 0xFC ("/" in Base64).
  EXPECT_NE(expected[2].find("\\/"), std::string::npos);
  EXPECT_EQ(expected[2].find("\"/"), std::string::npos);
  ExpectPythonParses(Db(1000));
  // Thumbnails: "start_time" of their video segment, no duration.
  DvrStreamSettings settings = Settings(1);
  settings.jpg_thumbnails = true;
  archive->UpdateSettings(settings, path_);
  ThumbnailResultsQueue queue(4);
  auto result = std::make_shared<ThumbnailResult>();
  result->period = 0;
  result->start_time = 0;
  result->jpg = std::shared_ptr<uint8_t[]>(new uint8_t[3]{0xFF, 0xD8, 0xFF});
  result->jpg_size = 3;
  ASSERT_TRUE(queue.Push(result));
  archive->AddThumbnail(queue);
  EXPECT_EQ(DbLines(Db(1000)).back(),
            R"(    {"file": "2000.jpg", "time": 2000, "size": 3, "period": 0, "type": ".jpg", "start_time": 0},)");
  EXPECT_EQ(test::ReadFile(Bucket(1000) + "/2000.jpg"), "\xFF\xD8\xFF");
  EXPECT_EQ(archive->GetPeriods().at(0).thumbnails.size(), 1u);
  ExpectPythonParses(Db(1000));
}

TEST_F(DvrStoreTest, Format1BucketsOnTheTenMinuteGrid) {
  auto archive = Open(Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  for (uint64_t t : {1000, 500000, 600999, 1300000}) ASSERT_TRUE(StoreVideo(*archive, t, t));
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000", "1201000"}));
  EXPECT_EQ(List(Bucket(1201000)), (std::vector<std::string>{"1300000.m4v", kDvrSegmentsDbName}));
  EXPECT_EQ(test::ReadFile(Bucket(1000) + "/600999.m4v"), VideoBytes(0));
  // Older than the current bucket: refused, nothing written.
  EXPECT_FALSE(StoreVideo(*archive, 1200999, 1200999));
  EXPECT_FALSE(test::FileExists(Bucket(1000) + "/1200999.m4v"));
  EXPECT_EQ(DbLines(Db(1201000)).size(), 1u);
  ExpectPythonParses(Db(1000));
}

TEST_F(DvrStoreTest, DroppedAndRefusedSegments) {
  auto archive = Open(Settings(1));
  // Media before any init segment: accepted and dropped.
  EXPECT_TRUE(StoreVideo(*archive, 1000, 0));
  EXPECT_TRUE(StoreAudio(*archive, 1000, 0));
  EXPECT_FALSE(test::FileExists(path_));
  ASSERT_TRUE(StoreInits(*archive, 2000, false));
  // Audio without its init segment, and a second video init: dropped.
  EXPECT_TRUE(StoreAudio(*archive, 3000, 0));
  EXPECT_TRUE(StoreInits(*archive, 3000, false));
  EXPECT_EQ(List(Bucket(2000)), (std::vector<std::string>{"2000.m4mv", kDvrSegmentsDbName}));
  // Thumbnails and containers never come this way; unknown types neither.
  EXPECT_FALSE(archive->AddSegment(kDvrThumbnail, Bytes("x"), 1, 4000, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_FALSE(archive->AddSegment(kDvrContainer, Bytes("x"), 1, 4000, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_FALSE(archive->AddSegment(9, Bytes("x"), 1, 4000, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  // Subtitles without a descriptor for a period that has none: false, the
  // bytes and record stay.
  EXPECT_FALSE(archive->AddSegment(kDvrSubtitles, Bytes("\0\0\0\0"), 4, 5000, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(test::FileExists(Bucket(2000) + "/5000.sub"));
  EXPECT_TRUE(archive->GetPeriods().at(0).subtitle_segments.empty());
  // An archive that is not ready stores nothing.
  auto unloaded = Open(Settings(1), false);
  EXPECT_FALSE(StoreInits(*unloaded, 1000));
  // Any other storage format.
  auto odd = Open(Settings(3));
  EXPECT_FALSE(StoreInits(*odd, 1000));
}

TEST_F(DvrStoreTest, Format2ContainerStartsWithInitCopies) {
  DvrStreamSettings settings = Settings(2);
  const auto& media = RealMedia();
  // Room for the init segments and three video segments.
  settings.max_file_size = media.video_init.size() + media.audio_init.size() + 3 * VideoBytes(0).size();
  auto archive = Open(settings);
  ASSERT_TRUE(StoreInits(*archive, 1000));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(StoreVideo(*archive, 2000 + i * 6000, i * 6000));
  // The fourth did not fit: a new bucket and container at its time.
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000", "20000"}));
  EXPECT_EQ(List(Bucket(20000)), (std::vector<std::string>{"20000.dat", kDvrSegmentsDbName}));
  const std::string container = test::ReadFile(Bucket(20000) + "/20000.dat");
  EXPECT_EQ(container, media.video_init + media.audio_init + VideoBytes(0));
  const auto lines = DbLines(Db(20000));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("file": "20000.dat", "time": 1000, "size": )"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("type": ".m4mv")"), std::string::npos);
  // The copies carry the codec text the first install derived.
  EXPECT_NE(lines[0].find(R"("codec": "avc1.64001e")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("offset": )" + std::to_string(media.video_init.size())), std::string::npos);
  EXPECT_NE(lines[1].find(R"("type": ".m4ma")"), std::string::npos);
  const auto& period = archive->GetPeriods().at(0);
  EXPECT_EQ(period.video_init->file->GetName(), "20000.dat");
  EXPECT_EQ(period.audio_init->file->GetName(), "20000.dat");
  EXPECT_EQ(period.audio_init->offset, media.video_init.size());
  ExpectPythonParses(Db(1000));
  ExpectPythonParses(Db(20000));
}

TEST_F(DvrStoreTest, Format2DatabaseFiller) {
  auto archive = Open(Settings(2));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  // A new database: 512 KiB of zeros with the first record at offset 0.
  EXPECT_EQ(test::ReadFile(Db(1000)).size(), 524288u);
  EXPECT_EQ(test::ReadFile(Db(1000)).substr(0, 5), "    {");
  auto file = archive->GetCurrentFile();
  ASSERT_TRUE(file);
  // A record starting 512 bytes before the end stays inside the filler.
  file->bucket->SetDbEndOffset(523776);
  DvrArchiveSegment segment;
  segment.file = file;
  segment.type = kDvrVideoSegment;
  segment.time = 5;
  ASSERT_TRUE(archive->AppendDbRecord(file->GetDbPath(), segment, 0));
  EXPECT_EQ(segment.db_offset, 523776u);
  EXPECT_EQ(test::ReadFile(Db(1000)).size(), 524288u);
  // One byte later the database first grows by another step.
  file->bucket->SetDbEndOffset(523777);
  ASSERT_TRUE(archive->AppendDbRecord(file->GetDbPath(), segment, 0));
  EXPECT_EQ(segment.db_offset, 523777u);
  EXPECT_EQ(test::ReadFile(Db(1000)).size(), 1048576u);
  EXPECT_EQ(archive->GetDbAllocatedSize(), 1048576u);
  // A database end past 4 MiB closes the bucket.
  file->bucket->SetDbEndOffset(4194305);
  ASSERT_TRUE(StoreVideo(*archive, 9000, 0));
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000", "9000"}));
  EXPECT_EQ(test::ReadFile(Db(9000)).size(), 524288u);
  EXPECT_EQ(DbLines(Db(9000)).size(), 3u);  // two init copies and the segment
  ExpectPythonParses(Db(9000));
}

TEST_F(DvrStoreTest, Id3BlobFollowsTheFirstAudioSegmentOfAContainer) {
  auto archive = Open(Settings(2));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  const std::vector<uint8_t> blob = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  archive->SetId3Info(std::make_shared<std::vector<uint8_t>>(blob));
  const uint64_t before = archive->GetCurrentFile()->size;
  ASSERT_TRUE(StoreAudio(*archive, 2000, 0, 96000, 0));
  ASSERT_TRUE(StoreAudio(*archive, 4000, 96000, 96000, 1));
  const std::string container = test::ReadFile(Bucket(1000) + "/1000.dat");
  const uint64_t id3_offset = before + AudioBytes(0).size();
  EXPECT_EQ(container.substr(id3_offset, blob.size()), std::string(blob.begin(), blob.end()));
  EXPECT_EQ(container.size(), id3_offset + blob.size() + AudioBytes(1).size());
  const auto lines = DbLines(Db(1000));
  const std::string id3 = R"("id3_offset": )" + std::to_string(id3_offset) + R"(, "id3_size": 13})";
  EXPECT_NE(lines[2].find(id3), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(id3), std::string::npos) << lines[3];
  DvrSegmentRef ref;
  archive->GetPeriods().at(0).audio_segments.at(96000)->GetLocation(ref);
  EXPECT_EQ(ref.id3_offset, id3_offset);
  EXPECT_EQ(ref.id3_size, 13u);
  EXPECT_EQ(archive->GetTotalBytes(), container.size());
}

TEST_F(DvrStoreTest, ResetPeriodKeepsOrChangesTheBucket) {
  DvrStreamSettings settings = Settings(1);
  auto archive = Open(settings);
  ASSERT_TRUE(StoreInits(*archive, 1000));
  ASSERT_TRUE(StoreVideo(*archive, 2000, 0));
  // Same format: the next period continues in the bucket.
  archive->ResetPeriod();
  EXPECT_EQ(archive->GetCurrentPeriod(), 1u);
  ASSERT_TRUE(StoreInits(*archive, 3000));
  ASSERT_TRUE(StoreVideo(*archive, 4000, 0));
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000"}));
  EXPECT_NE(DbLines(Db(1000)).back().find(R"("period": 1)"), std::string::npos);
  // A new format takes effect at the next period: a bucket with a container.
  settings.storage_format = 2;
  EXPECT_FALSE(archive->UpdateSettings(settings, path_));
  EXPECT_EQ(archive->GetStorageFormat(), 1u);
  ASSERT_TRUE(StoreVideo(*archive, 5000, 6000));
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000"}));
  archive->ResetPeriod();
  EXPECT_EQ(archive->GetStorageFormat(), 2u);
  ASSERT_TRUE(StoreInits(*archive, 7000));
  ASSERT_TRUE(StoreVideo(*archive, 8000, 0));
  EXPECT_EQ(List(path_), (std::vector<std::string>{"1000", "7000"}));
  EXPECT_EQ(List(Bucket(7000)), (std::vector<std::string>{"7000.dat", kDvrSegmentsDbName}));
  ExpectPythonParses(Db(7000));
}

TEST_F(DvrStoreTest, ThumbnailRequestForAStoredVideoSegment) {
  DvrStreamSettings settings = Settings(1);
  settings.jpg_thumbnails = true;
  settings.jpg_thumbnail_width = 320;
  settings.jpg_thumbnail_height = 180;
  auto archive = Open(settings);
  ASSERT_TRUE(StoreInits(*archive, 1000));
  std::shared_ptr<ThumbnailRequest> request;
  const std::string& v = VideoBytes(1);
  ASSERT_TRUE(archive->AddSegment(kDvrVideoSegment, Bytes(v), static_cast<uint32_t>(v.size()), 2000, 6000, 6000,
                                  nullptr, 0, 0, nullptr, &request));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->app, "app");
  EXPECT_EQ(request->period, 0u);
  EXPECT_EQ(request->start_time, 6000u);
  EXPECT_EQ(request->init_path, Bucket(1000) + "/1000.m4mv");
  EXPECT_EQ(request->init_size, RealMedia().video_init.size());
  EXPECT_EQ(request->segment_path, Bucket(1000) + "/2000.m4v");
  EXPECT_EQ(request->segment_size, v.size());
  EXPECT_EQ(request->width, 320u);
  EXPECT_EQ(request->height, 180u);
  // A result without a video segment or without jpg bytes is dropped.
  ThumbnailResultsQueue queue(4);
  auto stray = std::make_shared<ThumbnailResult>();
  stray->start_time = 12345;
  stray->jpg = std::shared_ptr<uint8_t[]>(new uint8_t[1]{1});
  stray->jpg_size = 1;
  ASSERT_TRUE(queue.Push(stray));
  archive->AddThumbnail(queue);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_TRUE(archive->GetPeriods().at(0).thumbnails.empty());
}

// A record that cannot be written takes its bytes back out: the whole
// growth leaves the byte total, and an ID3 blob cut with the segment is
// written again after the next audio segment.
TEST_F(DvrStoreTest, RecordWriteFailureRollsBack) {
  namespace fs = std::filesystem;
  auto archive = Open(Settings(2));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  const std::vector<uint8_t> blob = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  archive->SetId3Info(std::make_shared<std::vector<uint8_t>>(blob));
  const std::string container = Bucket(1000) + "/1000.dat";
  const uint64_t size_before = test::ReadFile(container).size();
  const uint64_t total_before = archive->GetTotalBytes();
  // The database turns into a directory: no record can be written.
  const std::string saved = test::ReadFile(Db(1000));
  fs::remove(Db(1000));
  fs::create_directory(Db(1000));
  EXPECT_TRUE(StoreAudio(*archive, 2000, 0, 96000, 0));
  EXPECT_EQ(test::ReadFile(container).size(), size_before);
  EXPECT_EQ(archive->GetTotalBytes(), total_before);
  EXPECT_TRUE(archive->GetPeriods().at(0).audio_segments.empty());
  fs::remove(Db(1000));
  test::WriteFile(Db(1000), saved);
  // The next audio segment brings the blob again.
  ASSERT_TRUE(StoreAudio(*archive, 4000, 96000, 96000, 1));
  const std::string bytes = test::ReadFile(container);
  EXPECT_EQ(bytes.size(), size_before + AudioBytes(1).size() + blob.size());
  EXPECT_EQ(bytes.substr(size_before + AudioBytes(1).size()), std::string(blob.begin(), blob.end()));
  EXPECT_NE(DbLines(Db(1000)).back().find(R"("id3_offset": )" + std::to_string(size_before + AudioBytes(1).size())),
            std::string::npos);
  EXPECT_EQ(archive->GetTotalBytes(), bytes.size());
  // Format 1: the new file goes again.
  fs::remove_all(path_);
  auto format1 = Open(Settings(1));
  ASSERT_TRUE(StoreInits(*format1, 1000));
  fs::remove(Db(1000));
  fs::create_directory(Db(1000));
  EXPECT_TRUE(StoreVideo(*format1, 2000, 0));
  EXPECT_FALSE(test::FileExists(Bucket(1000) + "/2000.m4v"));
  EXPECT_EQ(format1->GetTotalBytes(), RealMedia().video_init.size() + RealMedia().audio_init.size());
}

class DvrAdBreakTest : public ArchiveTest {
 protected:
  void SetUp() override {
    std::istringstream in("hls_ad_splice_out_cont_marker_enabled = true\n");
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
};

TEST_F(DvrAdBreakTest, ContinuationMarkersDuringABreak) {
  auto archive = Open(Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1000));
  // A 30-s break on 6-s video segments.
  const SpliceCommandList out = {Section(1, true, 30 * 90000, 0)};
  ASSERT_TRUE(StoreVideo(*archive, 2000, 0, 6000, 0, &out));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(StoreVideo(*archive, 2000 + i * 6000, i * 6000));
  const auto& timeline = archive->GetPeriods().at(0).timeline;
  std::vector<uint64_t> elapsed;
  for (const auto& [key, segment] : timeline) {
    const auto commands = segment->GetScte35Commands();
    if (key == 0) continue;
    if (!commands) {
      elapsed.push_back(0);
      continue;
    }
    const auto* cont = dynamic_cast<const SpliceOutContCommand*>(commands->at(0).get());
    ASSERT_NE(cont, nullptr);
    elapsed.push_back(cont->GetElapsedTime().TotalMs());
  }
  EXPECT_EQ(elapsed, (std::vector<uint64_t>{6000, 12000, 18000, 24000, 0, 0}));
  // A splice-in ends a break early.
  const SpliceCommandList out2 = {Section(2, true, 60 * 90000, 0)};
  ASSERT_TRUE(StoreVideo(*archive, 50000, 42000, 6000, 0, &out2));
  ASSERT_TRUE(StoreVideo(*archive, 56000, 48000));
  const SpliceCommandList in = {Section(2, false, 0, 0)};
  ASSERT_TRUE(StoreVideo(*archive, 62000, 54000, 6000, 0, &in));
  ASSERT_TRUE(StoreVideo(*archive, 68000, 60000));
  EXPECT_TRUE(timeline.find(48000)->second->GetScte35Commands());
  EXPECT_FALSE(timeline.find(60000)->second->GetScte35Commands());
  // Generated continuations are never stored.
  for (const auto& line : DbLines(Db(1000))) {
    if (line.find(R"("time": 8000,)") != std::string::npos) {
      EXPECT_EQ(line.find("scte35"), std::string::npos);
    }
  }
  // HLS tags of a segment with its commands.
  std::ostringstream tags;
  DvrArchive::WriteScte35HlsTags(tags, kHlsAdMarkerCue, timeline.find(6000)->second);
  EXPECT_NE(tags.str(), "");
}

}  // namespace
