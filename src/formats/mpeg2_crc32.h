#pragma once
// The MPEG-2 CRC-32 (ISO/IEC 13818-1 Annex A: polynomial 0x04C11DB7, initial
// value 0xFFFFFFFF, most significant bit first, no final XOR) that closes
// every PSI/SI and SCTE-35 section. Over a whole section including its CRC
// bytes it gives 0.
#include <cstddef>
#include <cstdint>

uint32_t Mpeg2Crc32(const uint8_t* bytes, size_t length);
