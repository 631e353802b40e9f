#include "core/base/absolute_url_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/base/base64.h"
#include "core/base/digest.h"

namespace Utils {
namespace {

const EVP_CIPHER* Aes128Cbc() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// MD5 of the parts one after the other.
bool Md5Of(std::string_view a, const uint8_t* b, size_t b_length, const uint8_t* c, size_t c_length,
           uint8_t digest[16]) {
  std::string joined;
  joined.reserve(a.size() + b_length + c_length);
  joined.append(a);
  joined.append(reinterpret_cast<const char*>(b), b_length);
  joined.append(reinterpret_cast<const char*>(c), c_length);
  return Md5Digest(joined, digest);
}

// AES-128-CBC with PKCS#7 padding; false on any library failure (and, when
// decrypting, on bad padding).
bool RunCipher(bool encrypt, const uint8_t key[16], const uint8_t iv[16], std::string_view input,
               std::string& output) {
  const EVP_CIPHER* cipher = Aes128Cbc();
  CipherContext context(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !context) return false;
  if (EVP_CipherInit_ex2(context.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return false;
  output.resize(input.size() + 16);
  int written = 0;
  int final_written = 0;
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out + written, &final_written) != 1) {
    return false;
  }
  output.resize(static_cast<size_t>(written + final_written));
  return true;
}

// IV and check texts are 8 to 27 characters: whole 4-character groups minus
// the most padding that can follow 16 bytes.
bool PlausibleDigestTextLength(size_t length) {
  long bytes = static_cast<long>(length / 4 * 3) - 4;
  return bytes >= 0 && bytes <= 16;
}

}  // namespace

bool EncryptAbsoluteUrl(const uint8_t key[16], std::string_view text, std::string& iv_text,
                        std::string& check_text, std::string& cipher_text) {
  if (text.size() > 0x7fffffef) return false;
  uint8_t iv[16];
  uint8_t check[16];
  std::string cipher;
  if (!Md5Of(text, key, 16, nullptr, 0, iv) || !RunCipher(true, key, iv, text, cipher) ||
      !Md5Of(text, iv, 16, key, 16, check)) {
    return false;
  }
  iv_text = Base64Encode(iv, 16);
  check_text = Base64Encode(check, 16);
  cipher_text = Base64Encode(cipher);
  return true;
}

bool DecryptAbsoluteUrl(const uint8_t key[16], std::string_view cipher_text, std::string_view iv_text,
                        std::string_view check_text, std::string& text) {
  if (cipher_text.empty() || cipher_text.size() > 0x7fffffef || !PlausibleDigestTextLength(iv_text.size()) ||
      !PlausibleDigestTextLength(check_text.size())) {
    return false;
  }
  std::string iv = Base64Decode(iv_text, 17);
  std::string check = Base64Decode(check_text, 32);
  std::string cipher = Base64Decode(cipher_text, cipher_text.size());
  if (iv.size() != 16 || check.size() != 16 || cipher.empty()) return false;
  const auto* iv_bytes = reinterpret_cast<const uint8_t*>(iv.data());
  std::string plain;
  if (!RunCipher(false, key, iv_bytes, cipher, plain)) return false;
  uint8_t expected[16];
  if (!Md5Of(plain, iv_bytes, 16, key, 16, expected)) return false;
  if (CRYPTO_memcmp(expected, check.data(), 16) != 0) return false;
  text = std::move(plain);
  return true;
}

}  // namespace Utils
