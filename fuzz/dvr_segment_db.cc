// fuzz-links: tarvex_dvr
// A DVR bucket's segment database as the loader reads it: line
// classification, the joined JSON parse (or the one-line fallback) and the
// turning of every record into a segment object. No disk access.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dvr/dvr_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DvrArchive* archive = new DvrArchive("app", "stream", "/nonexistent/dvr-fuzz", DvrStreamSettings());
  const std::string_view db(reinterpret_cast<const char*>(data), size);
  const DvrDbScan scan = ScanSegmentDb(db);
  std::vector<json_object*> objects;
  json_object* array = ParseWholeJsonText(JoinRecordLines(scan.records));
  if (array != nullptr && json_object_is_type(array, json_type_array)) {
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) objects.push_back(json_object_get(json_object_array_get_idx(array, i)));
  } else {
    for (const auto& line : scan.records) {
      if (json_object* object = ParseRecordLine(line.text)) objects.push_back(object);
    }
  }
  json_object_put(array);
  archive->BeginBucket(1000);
  DvrRecordFiles files;
  DvrArchivePeriod period(0);
  for (json_object* object : objects) {
    uint32_t format = 0;
    DvrSegmentPtr segment = archive->ParseSegmentRecords(object, files, &period, format);
    if (segment) {
      DvrSegmentRef ref;
      segment->GetLocation(ref);
      (void)archive->SerializeSegmentRecord(*segment, 0);
    }
    json_object_put(object);
  }
  return 0;
}
