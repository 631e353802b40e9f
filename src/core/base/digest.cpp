#include "core/base/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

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

const EVP_MD* Sha256() {
  static const EVP_MD* md = FetchedMd("SHA256");
  return md;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// One digest of bytes; empty when the library fails.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  if (md == nullptr) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// HMAC with the named digest; empty (logged) when the library fails.
std::string Hmac(const char* digest_name, std::string_view key, std::string_view message) {
  EVP_MAC* mac = HmacMac();
  EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (context == nullptr) {
    LogError("HMAC_CTX_new() failed");
    return std::string();
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  std::string result;
  if (EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
      EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      EVP_MAC_final(context, out, &length, sizeof(out)) == 1) {
    result.assign(reinterpret_cast<const char*>(out), length);
  } else {
    LogError("HMAC_CTX_new() failed");
  }
  EVP_MAC_CTX_free(context);
  return result;
}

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

std::string Sha1Digest(std::string_view bytes) { return Digest(Sha1(), bytes); }

std::string Sha256Digest(std::string_view bytes) { return Digest(Sha256(), bytes); }

std::string Sha256Hex(std::string_view bytes) { return HexEncodeString(Sha256Digest(bytes)); }

std::string HmacSha256(std::string_view key, std::string_view message) { return Hmac("SHA256", key, message); }

std::string HmacSha1Base64(std::string_view key, std::string_view message) {
  const std::string raw = Hmac("SHA1", key, message);
  return raw.empty() ? std::string() : Base64Encode(raw);
}

}  // namespace Utils
