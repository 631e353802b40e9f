// Parsers on several threads at once, one parser per thread as the frame
// threads use them, all reaching the process-wide "not supported" message
// switches together: no data race, and each message still written once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "formats/avc_syntax_bits.h"
#include "formats/avc_syntax_parser.h"
#include "support/main_log.h"

namespace {

TEST(AvcSyntaxThreads, NotSupportedSwitchesAreRaceFree) {
  test::MainLog log;
  const std::vector<uint8_t> sps = test::AvcSpsUnit(test::AvcSpsDraft());
  test::AvcPpsDraft groups;
  groups.slice_groups_minus1 = 2;
  const std::vector<uint8_t> pps = test::AvcPpsUnit(groups);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      AvcSyntaxParser parser;
      NalUnit nalu;
      int32_t id = 0;
      if (!nalu.Parse(NalUnitCodec::H264, sps.data(), sps.size())) return;
      parser.ReadSeqParameterSet(nalu, &id);
      for (int i = 0; i < 200; ++i) {
        if (nalu.Parse(NalUnitCodec::H264, pps.data(), pps.size())) parser.ReadPicParameterSet(nalu, &id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = log.Text();
  size_t count = 0;
  for (size_t at = text.find("Slice groups not supported"); at != std::string::npos;
       at = text.find("Slice groups not supported", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
