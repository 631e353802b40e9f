#pragma once
// Tight loops over MP4 sample tables for the DASH cut: sources whose bytes
// lie in one block of memory are read through a pointer, the others word
// by word through their presence checks.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vod_detail {

// Sources whose bytes lie in one block of memory (the table bounds were
// checked against the source when the movie was read).
template <class Source>
concept ContiguousMp4Source = requires(const Source& source, uint64_t at) {
  { source.Pointer(at) } -> std::convertible_to<const uint8_t*>;
};

inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// a / b, through the much cheaper 32-bit division when both fit (times and
// counts of real files do).
inline uint64_t Quotient(uint64_t a, uint64_t b) {
  if (((a | b) >> 32) == 0) return uint32_t(a) / uint32_t(b);
  return a / b;
}

// The sizes of samples [from, to), all below the sample count: the sum is
// the hot loop of the cut. A contiguous table is summed four entries a
// step, each big-endian word as its two 16-bit halves added up in 32-bit
// lanes (emptied before one could wrap); what is left one by one.
template <class Stsz>
uint64_t SumSampleSizes(const Stsz& stsz, uint64_t from, uint64_t to) {
  if (stsz.constant_size != 0) return uint64_t(stsz.constant_size) * (to - from);
  using Source = std::remove_cvref_t<decltype(*stsz.source)>;
  const uint64_t at = stsz.first_entry + from * 4;
  const uint64_t n = to - from;
  if constexpr (ContiguousMp4Source<Source>) {
    const uint8_t* p = stsz.source->Pointer(at);
    uint64_t sum = 0;
    uint64_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 4) {
      // A lane takes at most 0xFFFF a step: 65536 steps stay below 2^32.
      const uint64_t steps = std::min<uint64_t>((n - i) / 4, 65536);
      __m128i first_two = zero;
      __m128i last_two = zero;
      for (uint64_t k = 0; k < steps; ++k, i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
        // 16-bit lanes 2j and 2j+1 become the high and low halves of
        // entry j.
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        first_two = _mm_add_epi32(first_two, _mm_unpacklo_epi16(v, zero));
        last_two = _mm_add_epi32(last_two, _mm_unpackhi_epi16(v, zero));
      }
      alignas(16) uint32_t lanes[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), first_two);
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), last_two);
      sum += (uint64_t(lanes[0]) + lanes[2] + lanes[4] + lanes[6]) << 16;
      sum += uint64_t(lanes[1]) + lanes[3] + lanes[5] + lanes[7];
    }
#endif
    for (; i < n; ++i) sum += LoadBe32(p + 4 * i);
    return sum;
  } else {
    stsz.source->Require(at, n * 4);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += stsz.source->U32(at + i * 4);
    return sum;
  }
}

}  // namespace vod_detail
