#include "core/base/digest.h"

#include <openssl/evp.h>

#include "core/base/base64.h"

namespace Utils {
namespace {

// Fetched once: the implicit fetch inside EVP_md5() costs a provider lookup
// per call, and these digests run per request.
const EVP_MD* FetchedMd(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}

const EVP_MD* Md5() {
  static const EVP_MD* md = FetchedMd("MD5");
  return md;
}

const EVP_MD* Sha1() {
  static const EVP_MD* md = FetchedMd("SHA1");
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool Md5Digest(std::string_view bytes, uint8_t digest[16]) {
  const EVP_MD* md = Md5();
  unsigned int length = 0;
  return md != nullptr && EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) == 1 &&
         length == 16;
}

void Md5HexToBuffer(const char* text, char* output) {
  uint8_t digest[16];
  if (!Md5Digest(text, digest)) {
    output[0] = '\0';
    return;
  }
  for (int i = 0; i < 16; ++i) {
    output[2 * i] = kHexDigits[digest[i] >> 4];
    output[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  output[32] = '\0';
}

std::string Md5ShortHex(std::string_view text) {
  uint8_t digest[16];
  if (!Md5Digest(text, digest)) return std::string();
  return {kHexDigits[digest[0] >> 4], kHexDigits[digest[0] & 15], kHexDigits[digest[1] >> 4],
          kHexDigits[digest[1] & 15]};
}

std::string Md5Base64(std::string_view text) {
  uint8_t digest[16];
  if (!Md5Digest(text, digest)) return std::string();
  return Base64Encode(digest, sizeof(digest));
}

uint32_t Md5FirstWordModulo(std::string_view text, uint32_t count) {
  uint8_t digest[16];
  if (count == 0 || !Md5Digest(text, digest)) return 0;
  uint32_t word = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                  (uint32_t{digest[2]} << 8) | digest[3];
  return word % count;
}

std::string Sha1Digest(std::string_view bytes) {
  const EVP_MD* md = Sha1();
  if (md == nullptr) return std::string();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::string();
  std::string result;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context, md, nullptr) == 1 &&
      EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(context, digest, &length) == 1) {
    result.assign(reinterpret_cast<const char*>(digest), length);
  }
  EVP_MD_CTX_free(context);
  return result;
}

}  // namespace Utils
