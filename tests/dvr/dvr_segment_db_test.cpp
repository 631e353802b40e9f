// The segment database text: line classification (records, deleted lines,
// filler, blank and damaged lines, cut tails) and the reading of one record.
#include <gtest/gtest.h>

#include <string>

#include "dvr/dvr_archive_index.h"
#include "dvr/dvr_segment_db.h"

namespace {

const std::string kRec1 = R"(    {"file": "1000.m4v", "time": 1000, "size": 10, "period": 0, "type": ".m4v", "start_time": 0, "duration": 6000},)";
const std::string kRec2 = R"(    {"file": "7000.m4v", "time": 7000, "size": 10, "period": 0, "type": ".m4v", "start_time": 6000, "duration": 6000},)";

struct ScanCase {
  const char* name;
  std::string db;
  std::vector<uint64_t> record_offsets;
  std::vector<uint64_t> invalid_offsets;
  uint64_t end_offset;
  bool needs_break;
  uint64_t break_offset;
};

TEST(DvrSegmentDbScan, ClassifiesLines) {
  const uint64_t l1 = kRec1.size() + 1;
  const uint64_t l2 = kRec2.size() + 1;
  const std::string deleted = "//" + kRec1.substr(2);
  const std::string zeros(64, '\0');
  const std::string long_record =
      R"(    {"file": "1000.m4v", "time": 1000, "type": ".m4v", "x": ")" + std::string(900, 'a') + R"("},)";
  const std::vector<ScanCase> cases = {
      {"empty", "", {}, {}, 0, false, 0},
      {"two records LF", kRec1 + "\n" + kRec2 + "\n", {0, l1}, {}, l1 + l2, false, 0},
      {"CRLF", kRec1 + "\r\n" + kRec2 + "\r\n", {0, l1 + 1}, {}, l1 + l2 + 2, false, 0},
      {"deleted only", deleted + "\n", {}, {}, l1, false, 0},
      {"deleted then record", deleted + "\n" + kRec2 + "\n", {l1}, {}, l1 + l2, false, 0},
      // The record's own line start, not the end of the last record, even
      // after blank lines and damage.
      {"blank lines before", "\n\n  \n" + kRec1 + "\n", {5}, {}, 5 + l1, false, 0},
      {"damage before", "garbage\n" + kRec1 + "\n", {8}, {0}, 8 + l1, false, 0},
      {"filler after", kRec1 + "\n" + zeros, {0}, {}, l1, false, 0},
      {"filler only", zeros, {}, {}, 0, false, 0},
      // A cut inside the last record: skipped; the writer continues after
      // the record before it and a line break is added at the end of file.
      {"cut in text", kRec1 + "\n" + kRec2.substr(0, 30), {0}, {l1}, l1, true, l1 + 30},
      // Cut inside a filler-backed database: the next record overwrites it.
      {"cut over filler", kRec1 + "\n" + kRec2.substr(0, 30) + zeros, {0}, {l1}, l1, false, 0},
      // Cut just before the line break: the record counts, the break is added.
      {"cut before break", kRec1 + "\n" + kRec2, {0, l1}, {}, l1 + l2, true, l1 + kRec2.size()},
      {"cut before break over filler", kRec1 + "\n" + kRec2 + zeros, {0, l1}, {}, l1 + l2, true,
       l1 + kRec2.size()},
      // Only blanks of a cut record: no record, but the line still needs a break.
      {"cut in blanks", kRec1 + "\n" + "  ", {0}, {}, l1, true, l1 + 2},
      // Zeros inside a line end its text; text after a run of zeros starts
      // a line of its own.
      {"text after zeros", kRec1 + "\n" + zeros + kRec2 + "\n", {0, l1 + 64}, {}, l1 + 64 + l2, false, 0},
      // Whole lines, however long.
      {"long record", long_record + "\n", {0}, {}, long_record.size() + 1, false, 0},
      {"no comma", kRec1.substr(0, kRec1.size() - 1) + "\n", {}, {0}, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DvrDbScan scan = ScanSegmentDb(c.db);
    std::vector<uint64_t> offsets;
    for (const auto& r : scan.records) offsets.push_back(r.offset);
    EXPECT_EQ(offsets, c.record_offsets);
    EXPECT_EQ(scan.invalid_offsets, c.invalid_offsets);
    EXPECT_EQ(scan.end_offset, c.end_offset);
    EXPECT_EQ(scan.needs_break, c.needs_break);
    if (c.needs_break) {
      EXPECT_EQ(scan.break_offset, c.break_offset);
    }
  }
}

TEST(DvrSegmentDbScan, JoinedRecordsParseAsOneArray) {
  // The scan points into the text, which must outlive it.
  const std::string db = kRec1 + "\r\n" + kRec2 + "\n";
  const DvrDbScan scan = ScanSegmentDb(db);
  json_object* array = ParseWholeJsonText(JoinRecordLines(scan.records));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(json_object_array_length(array), 3u);
  json_object_put(array);
  // An empty database wraps to one element.
  json_object* empty = ParseWholeJsonText(JoinRecordLines({}));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(json_object_array_length(empty), 1u);
  json_object_put(empty);
  // A garbage record line breaks the whole array but not its neighbours.
  const std::string damaged_db = kRec1 + "\n    {x},\n";
  const DvrDbScan damaged = ScanSegmentDb(damaged_db);
  ASSERT_EQ(damaged.records.size(), 2u);
  EXPECT_EQ(ParseWholeJsonText(JoinRecordLines(damaged.records)), nullptr);
  json_object* first = ParseRecordLine(damaged.records[0].text);
  EXPECT_NE(first, nullptr);
  json_object_put(first);
  EXPECT_EQ(ParseRecordLine(damaged.records[1].text), nullptr);
  // Two objects on one line parse as an array one element too long.
  const std::string two_db = "    {\"a\": 1}, {\"b\": 2},\n";
  json_object* two = ParseWholeJsonText(JoinRecordLines(ScanSegmentDb(two_db).records));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(json_object_array_length(two), 3u);
  json_object_put(two);
  EXPECT_EQ(ParseRecordLine("    {\"a\": 1}, {\"b\": 2},"), nullptr);
}

struct RecordCase {
  const char* name;
  const char* json;
  bool ok;
  uint32_t type;
  bool container;
  uint64_t time;
  uint8_t object_type;
};

TEST(DvrSegmentDbRecord, ReadingRules) {
  const std::vector<RecordCase> cases = {
      {"video in container", R"({"file": "5.dat", "time": 9, "type": ".m4v"})", true, 2, true, 9, 0},
      {"container typed as container", R"({"file": "5.dat", "time": 9, "type": ".dat"})", false, 0, false, 0, 0},
      {"time from the file name", R"({"file": "123456.m4a"})", true, 3, false, 123456, 0},
      {"time 0 given", R"({"file": "123456.m4a", "time": 0})", false, 0, false, 0, 0},
      {"file name 0", R"({"file": "0.m4a"})", false, 0, false, 0, 0},
      {"unknown extension", R"({"file": "1.mp4", "time": 1})", false, 0, false, 0, 0},
      {"directory in the name", R"({"file": "..\/1.m4v", "time": 1})", false, 0, false, 0, 0},
      {"init without props", R"({"file": "1.m4mv", "time": 1})", false, 0, false, 0, 0},
      {"video init defaults to AVC", R"({"file": "1.m4mv", "time": 1, "props": {"timescale": 90000}})", true, 0,
       false, 1, 1},
      {"audio init MP3", R"({"file": "1.m4ma", "time": 1, "props": {"aac_object_type": 34}})", true, 1, false, 1, 2},
      {"audio init AAC", R"({"file": "1.m4ma", "time": 1, "props": {"aac_object_type": 2}})", true, 1, false, 1, 1},
      {"audio init none", R"({"file": "1.m4ma", "time": 1, "props": {}})", true, 1, false, 1, 0},
      {"subtitles", R"({"file": "1.sub", "time": 1})", true, 6, false, 1, 0},
      {"thumbnail", R"({"file": "1.jpg", "time": 1})", true, 5, false, 1, 0},
      {"not an object", R"([1])", false, 0, false, 0, 0},
      {"file not a string", R"({"file": 1})", false, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json_object* object = ParseWholeJsonText(c.json);
    ASSERT_NE(object, nullptr);
    DvrSegmentRecord record;
    EXPECT_EQ(ReadSegmentRecord(object, record), c.ok);
    if (c.ok) {
      EXPECT_EQ(record.type, c.type);
      EXPECT_EQ(record.container, c.container);
      EXPECT_EQ(record.time, c.time);
      if (record.props) {
        EXPECT_EQ(record.props->object_type, c.object_type);
      }
    }
    json_object_put(object);
  }
}

TEST(DvrSegmentDbRecord, Scte35DataWithSlashDecodes) {
  // "/DA..." holds "/" in Base64, stored as backslash-slash.
  json_object* object = ParseWholeJsonText(
      R"({"file": "1.m4v", "time": 1, "scte35_commands": [{"data": "\/DARAAAAAAAAAP\/wAAAAAHpPv\/8="},7,{"data": ""},{"data": "AAAA","duration": 90}]})");
  ASSERT_NE(object, nullptr);
  DvrSegmentRecord record;
  ASSERT_TRUE(ReadSegmentRecord(object, record));
  ASSERT_EQ(record.scte35.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(record.scte35[0].first[0]), 0xFC);
  EXPECT_EQ(record.scte35[0].first.size(), 20u);
  EXPECT_EQ(record.scte35[0].second, 0u);
  EXPECT_EQ(record.scte35[1].second, 90u);
  json_object_put(object);
}

}  // namespace
