#pragma once
// Small box trees and byte helpers shared by the box writer tests.
// Header-only.
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_movie.h"
#include "formats/isobmff_sample_entries.h"

namespace test {

// The chain of containers down to an stsd, for writing one sample entry or
// one table on its own.
struct StsdChain {
  Dash::ISOBMFF::Moov moov;
  Dash::ISOBMFF::Trak trak{moov};
  Dash::ISOBMFF::Mdia mdia{trak};
  Dash::ISOBMFF::Minf minf{mdia};
  Dash::ISOBMFF::Stbl stbl{minf};
  Dash::ISOBMFF::Stsd stsd{stbl};
};

// ... down to the schi of an 'encv' entry.
struct SchiChain : StsdChain {
  Dash::ISOBMFF::EncryptedVisualSampleEntry entry{stsd, 16, 16};
  Dash::ISOBMFF::Sinf sinf{entry};
  Dash::ISOBMFF::Schi schi{sinf};
};

inline std::vector<uint8_t> JoinBoxes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& piece : parts) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// count bytes counting up from first.
inline std::vector<uint8_t> Range(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

}  // namespace test
