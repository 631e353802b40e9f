#include "core/base/random_ids.h"

#include <openssl/rand.h>

#include <cstring>

namespace Utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void MixSeed(const char* seed) {
  if (seed == nullptr) return;
  size_t length = std::strlen(seed);
  if (length == 0) return;
  RAND_add(seed, static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length),
           static_cast<double>(length));
}

char* WriteHexBytes(char* out, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

size_t GenerateUuidText(const char* seed, char* output) {
  MixSeed(seed);
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    output[0] = '\0';
    return 0;
  }
  char* p = output;
  p = WriteHexBytes(p, bytes, 4);
  *p++ = '-';
  p = WriteHexBytes(p, bytes + 4, 2);
  *p++ = '-';
  p = WriteHexBytes(p, bytes + 6, 2);
  *p++ = '-';
  p = WriteHexBytes(p, bytes + 8, 2);
  *p++ = '-';
  p = WriteHexBytes(p, bytes + 10, 6);
  *p = '\0';
  return 36;
}

std::string NewUuid() {
  char text[37];
  size_t length = GenerateUuidText(nullptr, text);
  return std::string(text, length);
}

std::string RandomHex(const char* seed, size_t count) {
  MixSeed(seed);
  if (count > 50) count = 50;
  if (count == 0) return std::string();
  uint8_t bytes[50];
  if (RAND_bytes(bytes, static_cast<int>(count)) != 1) return std::string();
  char text[100];
  WriteHexBytes(text, bytes, count);
  return std::string(text, count * 2);
}

bool RandomUint32(uint32_t* value) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(value), sizeof(*value)) == 1;
}

bool RandomUrlKey(uint8_t key[16]) { return RAND_bytes(key, 16) == 1; }

bool IsEmptyUrlKey(const uint8_t key[16]) {
  uint8_t any = 0;
  for (int i = 0; i < 16; ++i) any |= key[i];
  return any == 0;
}

}  // namespace Utils
