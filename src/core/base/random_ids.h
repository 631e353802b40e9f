#pragma once
// Random identifiers and keys from the TLS library's generator (safe from
// several threads). Hexadecimal text is lowercase.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

// Mixes seed (when not null) into the generator, then writes 16 random bytes
// as 8-4-4-4-12 hex text and a NUL into output (at least 37 bytes). All 128
// bits are random (no version or variant bits). 36, or 0 with an empty text
// on failure.
size_t GenerateUuidText(const char* seed, char* output);
// GenerateUuidText without a seed; empty on failure.
std::string NewUuid();
// 2 x min(count, 50) hex digits; empty when count is 0 or on failure.
std::string RandomHex(const char* seed, size_t count);
bool RandomUint32(uint32_t* value);

// A session's key for the absolute-URL encryption; all zero means "none yet".
bool RandomUrlKey(uint8_t key[16]);
bool IsEmptyUrlKey(const uint8_t key[16]);

}  // namespace Utils
