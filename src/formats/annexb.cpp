#include "formats/annexb.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool AppendUnit(const uint8_t* begin, const uint8_t* end, NalUnitList& units, uint32_t max_units) {
  if (units.size() >= max_units) return false;
  units.emplace_back(begin, static_cast<uint32_t>(end - begin));
  return true;
}

uint32_t ScanBytes(const uint8_t* data, uint32_t size, uint32_t k) {
  for (; static_cast<uint64_t>(k) + 1 < size; ++k) {
    if (data[k] == 0 && data[k + 1] == 0) return k;
  }
  return size;
}

// Each form takes 64 bytes a step as a mask of their zero bytes, ANDs each
// bit with the next, and moves on by 63 so the last byte of a window is
// paired in the next one. The last window of data of 64 bytes or more ends
// with the data, its bits before k masked off.
#if defined(__x86_64__)
__attribute__((target("avx512bw"))) uint32_t ScanAvx512(const uint8_t* data, uint32_t size, uint32_t k) {
  const __m512i zero = _mm512_setzero_si512();
  while (k < size) {
    // Bytes past the end are neither loaded nor counted.
    const uint32_t left = size - k;
    const __mmask64 valid = left >= 64 ? ~0ull : (1ull << left) - 1;
    const uint64_t zeros = _mm512_mask_cmpeq_epi8_mask(valid, _mm512_maskz_loadu_epi8(valid, data + k), zero);
    const uint64_t pairs = zeros & (zeros >> 1);
    if (pairs != 0) return k + static_cast<uint32_t>(__builtin_ctzll(pairs));
    if (left <= 64) break;
    k += 63;
  }
  return size;
}

#endif

// The 64-byte windows of the forms that see 16 or 32 bytes at a time;
// Pairs gives a window's pair mask. Inlined into each form, so it is
// compiled for that form's instruction set.
template <uint64_t (*Pairs)(const uint8_t*)>
__attribute__((always_inline)) inline uint32_t ScanWindows(const uint8_t* data, uint32_t size, uint32_t k) {
  if (size < 64) return ScanBytes(data, size, k);
  while (static_cast<uint64_t>(k) + 64 <= size) {
    const uint64_t pairs = Pairs(data + k);
    if (pairs != 0) return k + static_cast<uint32_t>(__builtin_ctzll(pairs));
    k += 63;
  }
  if (static_cast<uint64_t>(k) + 1 >= size) return size;
  const uint32_t base = size - 64;
  const uint64_t pairs = Pairs(data + base) & (~0ull << (k - base));
  return pairs != 0 ? base + static_cast<uint32_t>(__builtin_ctzll(pairs)) : size;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t PairsAvx2(const uint8_t* q) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
  const uint64_t zeros =
      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)))) |
      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, zero)))) << 32;
  return zeros & (zeros >> 1);
}

__attribute__((target("avx2"))) uint32_t ScanAvx2(const uint8_t* data, uint32_t size, uint32_t k) {
  return ScanWindows<PairsAvx2>(data, size, k);
}
#endif

#if defined(__SSE2__)
uint64_t PairsSse2(const uint8_t* q) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int at = 0; at < 64; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << at;
  }
  return zeros & (zeros >> 1);
}
#endif

uint32_t ScanSse2(const uint8_t* data, uint32_t size, uint32_t k) {
#if defined(__SSE2__)
  return ScanWindows<PairsSse2>(data, size, k);
#else
  return ScanBytes(data, size, k);
#endif
}

ZeroBytePairScan ChooseScan() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return ScanAvx512;
  if (__builtin_cpu_supports("avx2")) return ScanAvx2;
#endif
  return ScanSse2;
}

bool CopyBytesFindingZeroPair(uint8_t* dst, const uint8_t* src, uint32_t size, bool zero_before) {
  bool found = false;
  for (uint32_t i = 0; i < size; ++i) {
    dst[i] = src[i];
    found = found || (src[i] == 0 && zero_before);
    zero_before = src[i] == 0;
  }
  return found;
}

// A plain copy, then the zero-pair scan over what was copied.
bool CopyThenFindZeroPair(uint8_t* dst, const uint8_t* src, uint32_t size, bool zero_before) {
  if (size == 0) return false;
  std::memcpy(dst, src, size);
  return (zero_before && dst[0] == 0) || FindZeroBytePair(dst, size, 0) < size;
}

#if defined(__x86_64__)
// 64 bytes a step, loaded once for the store and the compare; the last
// byte's zero is carried into the next step. The tail goes masked.
__attribute__((target("avx512bw"))) bool CopyFindingZeroPairAvx512(uint8_t* dst, const uint8_t* src, uint32_t size,
                                                                    bool zero_before) {
  const __m512i zero = _mm512_setzero_si512();
  uint64_t carry = zero_before ? 1 : 0;
  uint64_t pairs = 0;
  uint32_t k = 0;
  for (; static_cast<uint64_t>(k) + 64 <= size; k += 64) {
    const __m512i bytes = _mm512_loadu_si512(src + k);
    _mm512_storeu_si512(dst + k, bytes);
    const uint64_t zeros = _mm512_cmpeq_epi8_mask(bytes, zero);
    pairs |= zeros & ((zeros << 1) | carry);
    carry = zeros >> 63;
  }
  if (k < size) {
    const __mmask64 valid = (1ull << (size - k)) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(valid, src + k);
    _mm512_mask_storeu_epi8(dst + k, valid, bytes);
    const uint64_t zeros = _mm512_mask_cmpeq_epi8_mask(valid, bytes, zero);
    pairs |= zeros & ((zeros << 1) | carry);
  }
  return pairs != 0;
}
#endif

ZeroBytePairCopy ChooseZeroPairCopy() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return CopyFindingZeroPairAvx512;
#endif
  return CopyThenFindZeroPair;
}

}  // namespace

bool CopyFindingZeroBytePair(uint8_t* dst, const uint8_t* src, uint32_t size, bool zero_before) {
  static const ZeroBytePairCopy copy = ChooseZeroPairCopy();
  return copy(dst, src, size, zero_before);
}

std::vector<ZeroBytePairCopy> annexb_detail::ZeroBytePairCopies() {
  std::vector<ZeroBytePairCopy> copies = {CopyBytesFindingZeroPair, CopyThenFindZeroPair};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) copies.push_back(CopyFindingZeroPairAvx512);
#endif
  return copies;
}

uint32_t FindZeroBytePair(const uint8_t* data, uint32_t size, uint32_t from) {
  static const ZeroBytePairScan scan = ChooseScan();
  return scan(data, size, from);
}

std::vector<ZeroBytePairScan> annexb_detail::ZeroBytePairScans() {
  std::vector<ZeroBytePairScan> scans = {ScanBytes, ScanSse2};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) scans.push_back(ScanAvx2);
  if (__builtin_cpu_supports("avx512bw")) scans.push_back(ScanAvx512);
#endif
  return scans;
}

bool SplitAnnexB(const uint8_t* data, uint32_t size, NalUnitList& units, uint32_t max_units) {
  if (data == nullptr || size == 0) return false;
  const uint8_t* unit = nullptr;  // first byte of the open unit
  uint32_t i = 0;
  while (size >= 3 && i < size - 2) {
    // Pairs whose third byte is still inside the data.
    i = FindZeroBytePair(data, size - 1, i);
    if (i >= size - 2) break;
    if (!IsStartCode(data + i)) {
      ++i;
      continue;
    }
    if (unit != nullptr) {
      const uint8_t* end = data + i;
      while (end > unit && end[-1] == 0) --end;
      if (end > unit && !AppendUnit(unit, end, units, max_units)) return false;
    }
    unit = nullptr;
    if (i + 3 >= size) return true;  // the start code ends the data
    unit = data + i + 3;
    // The unit's first byte is its NAL header: never taken as a start code.
    i += 4;
  }
  if (unit != nullptr && !AppendUnit(unit, data + size, units, max_units)) return false;
  return true;
}

bool HasNoEmulationPrevention(const uint8_t* data, uint32_t size) {
  if (size < 3) return true;
  for (uint32_t i = FindZeroBytePair(data, size - 1, 0); i + 2 < size; i = FindZeroBytePair(data, size - 1, i + 1)) {
    if (data[i + 2] == 3) return false;
  }
  return true;
}

void StripEmulationPrevention(SocketBuffer& buffer) {
  uint8_t* bytes = buffer.Data();
  const uint32_t size = buffer.Size();
  uint32_t out = 0;
  uint32_t i = 0;
  while (i < size) {
    if (i + 2 < size && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 3) {
      bytes[out++] = 0;
      bytes[out++] = 0;
      i += 3;  // drop the 03; the byte after it is looked at afresh
      continue;
    }
    bytes[out++] = bytes[i++];
  }
  buffer.SetSize(out);
}

bool UnescapeRbsp(const uint8_t* data, uint32_t size, SocketBuffer& scratch, RbspView& view) {
  if (HasNoEmulationPrevention(data, size)) {
    view = {data, size};
    return true;
  }
  scratch.Clear();
  if (!scratch.Append(data, size)) return false;
  StripEmulationPrevention(scratch);
  view = {scratch.Data(), scratch.Size()};
  return true;
}

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

bool AppendStartCodeUnit(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size + 4)) return false;
  return output.Append(kStartCode, 4) && output.Append(data, size);
}

bool AppendLengthPrefixedAsAnnexB(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size)) return false;
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = (static_cast<uint32_t>(data[position]) << 24) |
                            (static_cast<uint32_t>(data[position + 1]) << 16) |
                            (static_cast<uint32_t>(data[position + 2]) << 8) | data[position + 3];
    position += 4;
    if (length > size - position) return false;
    if (!output.Append(kStartCode, 4) || !output.Append(data + position, length)) return false;
    position += length;
  }
  return true;
}

bool AppendParameterSetsAsAnnexB(SocketBuffer& output, const NalUnitList& vps, const NalUnitList& sps,
                                 const NalUnitList& pps) {
  for (const NalUnitList* list : {&vps, &sps, &pps}) {
    for (const NalUnitBuffer& unit : *list) AppendStartCodeUnit(output, unit.Data(), unit.Size());
  }
  return true;
}

bool AvcConfigToAnnexB(SocketBuffer& output, const uint8_t* record, uint32_t size) {
  output.Clear();
  if (size < 6) return false;
  uint32_t position = 6;
  // One parameter set: a 16-bit length, then its bytes.
  auto write_set = [&]() {
    if (position + 2 > size) return false;
    const uint32_t length = (static_cast<uint32_t>(record[position]) << 8) | record[position + 1];
    position += 2;
    if (length > size - position) return false;
    if (!AppendStartCodeUnit(output, record + position, length)) return false;
    position += length;
    return true;
  };
  const uint32_t sps_count = record[5] & 0x1F;
  for (uint32_t i = 0; i < sps_count; ++i) {
    if (!write_set()) return false;
  }
  if (position + 1 > size) return false;
  const uint32_t pps_count = record[position++];
  for (uint32_t i = 0; i < pps_count; ++i) {
    if (!write_set()) return false;
  }
  return true;
}
