// fuzz-links: tarvex_formats
// SCTE-35 splice_info_sections from ingest, and what an accepted cue prints
// into HLS playlists and DASH manifests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>

#include "formats/scte35.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpliceCommandList pending;
  uint32_t section_size = 0;
  // Several sections may follow each other in one payload.
  size_t offset = 0;
  while (offset < size) {
    if (!ParseSpliceInfoSection(pending, section_size, data + offset, static_cast<uint32_t>(size - offset), "app",
                                "stream", 0) ||
        section_size == 0) {
      break;
    }
    offset += section_size;
  }
  const std::optional<std::chrono::system_clock::time_point> date = std::chrono::system_clock::time_point{};
  for (const auto& command : pending) {
    std::ostringstream out;
    for (int format : {kHlsAdMarkerDateRange, kHlsAdMarkerSplicePoint, kHlsAdMarkerCue, kHlsAdMarkerCueShort}) {
      command->WriteHlsTags(out, format, date);
    }
    command->WriteDashEvent(out, kDashAdMarkerBin);
    command->WriteDashEvent(out, kDashAdMarkerXml);
  }
  return 0;
}
