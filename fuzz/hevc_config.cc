// fuzz-links: tarvex_formats
// HEVC decoder configuration records (hvcC) and the SPS summary of every SPS
// the record holds; the input is also read as an SPS.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/hevc_config.h"
#include "formats/nal_unit_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  std::vector<NalUnitView> vps, sps, pps;
  if (ParseHvcC(data, length, vps, sps, pps)) {
    for (const NalUnitView& unit : sps) {
      HevcSpsInfo info;
      if (!ParseHevcSps(unit.data, unit.size, info)) continue;
      // The record the packager writes back from what it read.
      SocketBuffer out(4096, 1048576);
      NalUnitList v, s, p;
      for (const NalUnitView& u : vps) v.emplace_back(u.data, u.size);
      s.emplace_back(unit.data, unit.size);
      for (const NalUnitView& u : pps) p.emplace_back(u.data, u.size);
      info.WriteHvcC(out, v, s, p);
    }
  }
  NalUnitList vps_copies, sps_copies, pps_copies;
  ParseHvcCParameterSets(data, length, vps_copies, sps_copies, pps_copies);
  HevcSpsInfo info;
  ParseHevcSps(data, length, info);
  return 0;
}
