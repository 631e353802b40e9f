#pragma once
// The segment databases of a 7-day DVR archive (1008 buckets of 200
// records, 6-s segments, a SCTE-35 cue every 50 records) in storage format
// 1 or 2; the records name files that are not there. Returns the database
// texts wrapped as JSON arrays, for a parsing reference.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/file_utils.h"
#include "dvr/dvr_archive.h"

namespace bench {

inline std::vector<std::string> WriteSevenDayArchive(const std::string& path, int format) {
  std::vector<std::string> texts;
  const uint64_t start = 1700000000000;
  const std::string splice = Utils::Base64Encode(std::string("\xFC\x30\x11\0\0\0\0\0\0\0\xFF\xF0\0\0\0\0\x7A\x4F\xBF\xFF", 20));
  for (int b = 0; b < 1008; ++b) {
    const uint64_t bucket = start + static_cast<uint64_t>(b) * 600000;
    std::string text;
    for (int r = 0; r < 200; ++r) {
      const uint64_t t = bucket + static_cast<uint64_t>(r / 2) * 6000;
      const bool video = r % 2 == 0;
      std::string line = "    {\"file\": \"";
      line += format == 1 ? std::to_string(t) + (video ? ".m4v" : ".m4a") : std::to_string(bucket) + ".dat";
      line += "\", \"time\": " + std::to_string(t);
      if (format == 2) line += ", \"offset\": " + std::to_string(r * 400000);
      line += ", \"size\": 400000, \"period\": 0, \"type\": \"";
      line += video ? ".m4v" : ".m4a";
      line += "\", \"start_time\": " + std::to_string(video ? (t - start) * 90 : (t - start) * 48);
      line += ", \"duration\": " + std::string(video ? "540000" : "288000");
      if (r % 50 == 0 && video) line += ", \"scte35_commands\": [{\"data\": \"" + splice + "\"}]";
      line += "},\n";
      text += line;
    }
    const std::string dir = path + "/" + std::to_string(bucket);
    std::filesystem::create_directories(dir);
    std::string stored = text;
    if (format == 2) stored.resize((stored.size() / 524288 + 1) * 524288, '\0');
    Utils::WriteFile(dir + "/" + kDvrSegmentsDbName, stored);
    texts.push_back("[" + text + "{}]");
  }
  return texts;
}

}  // namespace bench
