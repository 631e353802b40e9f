#include "core/base/aes128_cbc.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/base/socket_buffer.h"
#include "core/base/string_utils.h"

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

bool DecryptAes128ToBuffer(const uint8_t* data, uint32_t size, SocketBuffer& output, const uint8_t key[16],
                           const uint8_t iv[16]) {
  // CBC works on whole blocks; OpenSSL would only notice at the final step.
  if (size == 0 || size % 16 != 0) return false;
  if (!output.Reserve(size)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
  int written = 0;
  int last = 0;
  if (EVP_DecryptUpdate(context.get(), output.Data(), &written, data, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), output.Data() + written, &last) != 1) {
    return false;
  }
  output.SetSize(static_cast<uint32_t>(written + last));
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
