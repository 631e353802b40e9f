#include "core/base/aes128_cbc.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/base/socket_buffer.h"
#include "core/base/string_utils.h"

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

bool Aes128CbcEncrypt(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t& out_size, const uint8_t key[16],
                      const uint8_t iv[16]) {
  out_size = 0;
  // EVP lengths are int; chunks never come near, but a caller's size must
  // not wrap into a negative one.
  if (size > static_cast<uint32_t>(INT32_MAX) - 16 || (size > 0 && data == nullptr)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(context.get(), out, &written, data, static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &last) != 1) {
    return false;
  }
  out_size = static_cast<uint32_t>(written + last);
  return true;
}

bool Aes128CbcDecrypt(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t& out_size, const uint8_t key[16],
                      const uint8_t iv[16]) {
  out_size = 0;
  // CBC works on whole blocks; OpenSSL would only notice at the final step.
  if (size == 0 || size % 16 != 0 || size > static_cast<uint32_t>(INT32_MAX) || data == nullptr) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
  int written = 0;
  int last = 0;
  if (EVP_DecryptUpdate(context.get(), out, &written, data, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1) {
    return false;
  }
  out_size = static_cast<uint32_t>(written + last);
  return true;
}

bool DecryptAes128ToBuffer(const uint8_t* data, uint32_t size, SocketBuffer& output, const uint8_t key[16],
                           const uint8_t iv[16]) {
  if (size == 0 || size % 16 != 0) return false;
  if (!output.Reserve(size)) return false;
  uint32_t plain = 0;
  if (!Aes128CbcDecrypt(data, size, output.Data(), plain, key, iv)) return false;
  output.SetSize(plain);
  return true;
}

void MakeSequenceIv(uint64_t number, uint8_t iv[16]) {
  std::memset(iv, 0, 8);
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(number >> (8 * i));
}

bool HexTextToBytes(std::string_view text, uint8_t* out, uint32_t length) {
  std::memset(out, 0, length);
  uint64_t digits = 0;
  const uint64_t capacity = static_cast<uint64_t>(length) * 2;
  for (size_t i = text.size(); i > 0 && digits < capacity; --i) {
    const int value = Utils::HexDigitValue(text[i - 1]);
    if (value < 0) break;
    const uint32_t byte = length - 1 - static_cast<uint32_t>(digits / 2);
    out[byte] |= static_cast<uint8_t>(digits % 2 == 0 ? value : value << 4);
    ++digits;
  }
  return digits > 0;
}
