#pragma once
// The segment database of a DVR bucket ("tarvex-dvr-segments.db") as text:
// one record line per stored segment, "    {json}," and a line break. Lines
// whose first two bytes were overwritten with "//" are deleted records;
// zero bytes are the filler a container bucket's database is grown with;
// anything else (a record cut by a crash, damage) is skipped with a log
// line. Nothing here touches the disk: the archive reads and writes the file,
// these functions classify and parse what it read.
#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct DvrStreamProperties;

inline constexpr char kDvrSegmentsDbName[] = "tarvex-dvr-segments.db";

inline constexpr uint32_t kDvrVideoInit = 0;
inline constexpr uint32_t kDvrAudioInit = 1;
inline constexpr uint32_t kDvrVideoSegment = 2;
inline constexpr uint32_t kDvrAudioSegment = 3;
inline constexpr uint32_t kDvrContainer = 4;
inline constexpr uint32_t kDvrThumbnail = 5;
inline constexpr uint32_t kDvrSubtitles = 6;

// The type of a segment file extension (".m4v" 2 ...), -1 for none.
int DvrSegmentTypeOfExtension(std::string_view extension);

struct DvrDbRecordLine {
  uint64_t offset = 0;  // where the line starts: the record's "//" mark goes here
  std::string_view text;  // trimmed on the right: "    {...},"
};

struct DvrDbScan {
  std::vector<DvrDbRecordLine> records;
  std::vector<uint64_t> invalid_offsets;  // line starts of the skipped lines
  // Where a container bucket's writer continues: after the last record or
  // deleted record.
  uint64_t end_offset = 0;
  // The last line holds text but no line break: the archive writes one at
  // break_offset, so the next record gets a line of its own. When that line is
  // a record, end_offset already counts the break.
  bool needs_break = false;
  uint64_t break_offset = 0;
};

// Classifies the whole database text. A line's text ends at its first zero
// byte; a run of zero bytes is filler, and text after it starts a new line.
// Lines are read whole whatever their length. The result points into db.
DvrDbScan ScanSegmentDb(std::string_view db);
// The same into scan, whose lists keep their allocations.
void ScanSegmentDb(std::string_view db, DvrDbScan& scan);

// The record lines as one JSON text: "[" + lines + "{}]".
std::string JoinRecordLines(const std::vector<DvrDbRecordLine>& records);
// The same into text, whose allocation is reused.
void JoinRecordLines(const std::vector<DvrDbRecordLine>& records, std::string& text);
// The whole text parsed as one value (nothing after it but blanks); null on
// failure. The caller puts the result.
json_object* ParseWholeJsonText(std::string_view text);
// The same with the caller's tokener (reset first), for many texts in a row.
json_object* ParseWholeJsonText(json_tokener* tokener, std::string_view text);
// The object of one record line ("    {...},"), or null.
json_object* ParseRecordLine(std::string_view line);

// One record as read, before it becomes a segment object.
struct DvrSegmentRecord {
  std::string file;           // the "file" text
  uint64_t file_start = 0;    // the number it starts with
  bool container = false;     // "file" names a container (".dat")
  uint32_t type = 0;
  uint64_t time = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t period = 0;
  uint64_t start_time = 0;
  uint64_t duration = 0;
  uint8_t cc = 0;
  std::shared_ptr<DvrStreamProperties> props;
  // "scte35_commands": the decoded section bytes and the break duration (90 kHz).
  std::vector<std::pair<std::string, uint64_t>> scte35;
  uint64_t id3_offset = 0;
  uint32_t id3_size = 0;
};

// False when the object is not a segment (unknown file or type, no time,
// an init record without "props", a file name with anything but a decimal
// start time and an extension).
bool ReadSegmentRecord(json_object* object, DvrSegmentRecord& record);
