// The subsample maps of a protected media segment, read by an outside
// walker (tests/live/senc_walker.py) rather than by our own box reader, so a
// fault shared by writer and reader cannot hide.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "formats/media_fixtures.h"

namespace test {

// One "clear:protected ..." line per sample of the first senc box.
inline std::vector<std::string> SencMaps(const std::string& segment_path) {
  const auto walked = Shell("python3 " + Quote(std::string(TARVEX_SOURCE_DIR) + "/tests/live/senc_walker.py") + " " +
                            Quote(segment_path));
  EXPECT_EQ(walked.exit_code, 0) << walked.output;
  std::vector<std::string> maps;
  std::istringstream lines(walked.output);
  for (std::string line; std::getline(lines, line);) maps.push_back(line);
  return maps;
}

}  // namespace test
