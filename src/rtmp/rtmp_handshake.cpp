#include "rtmp/rtmp_handshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"

namespace {

const uint8_t kServerKey[kRtmpServerKeyLength] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's',
    'h', ' ', 'M', 'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1',
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
const char kClientKey[] = "Genuine Adobe Flash Player 001";

bool Fits(const uint8_t* cursor, const uint8_t* end, size_t n) {
  return cursor != nullptr && end >= cursor && static_cast<size_t>(end - cursor) >= n;
}

}  // namespace

const uint8_t* RtmpServerKey() { return kServerKey; }
const uint8_t* RtmpClientKey() { return reinterpret_cast<const uint8_t*>(kClientKey); }

bool HandshakeHmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
                         std::optional<size_t> hole, uint8_t out[kRtmpDigestSize]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (context == nullptr) {
    LogError("HMAC_CTX_new() failed");
    EVP_MAC_free(mac);
    return false;
  }
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  size_t written = 0;
  bool ok = EVP_MAC_init(context, key, key_length, params) == 1;
  if (ok && hole && *hole + kRtmpDigestSize <= length) {
    ok = EVP_MAC_update(context, data, *hole) == 1 &&
         EVP_MAC_update(context, data + *hole + kRtmpDigestSize, length - *hole - kRtmpDigestSize) == 1;
  } else if (ok) {
    ok = EVP_MAC_update(context, data, length) == 1;
  }
  ok = ok && EVP_MAC_final(context, out, &written, kRtmpDigestSize) == 1 && written == kRtmpDigestSize;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return ok;
}

bool FillRandomBytes(uint8_t* out, size_t length) {
  return length == 0 || RAND_bytes(out, static_cast<int>(length)) == 1;
}

bool WritePlainS0S1(uint8_t*& cursor, const uint8_t* end, uint32_t clock) {
  if (!Fits(cursor, end, 1 + kRtmpHandshakeSize)) return false;
  uint8_t* p = cursor;
  *p++ = kRtmpVersion;
  std::memset(p, 0, 8);
  if (!GetConfig().GetRtmpHandshakeClientVersionDisabled()) {
    p[4] = 0x0A;
    p[7] = 0x01;
  }
  p += 8;
  uint8_t c = clock & 0xFF, d = (clock >> 8) & 0xFF, b = (clock >> 16) & 0xFF, e = (clock >> 24) & 0xFF;
  for (int i = 0; i < 382; ++i) {
    switch (i % 4) {
      case 0: c = static_cast<uint8_t>(d + b); break;
      case 1: d = static_cast<uint8_t>(b + e); break;
      case 2: b = static_cast<uint8_t>(c + d); break;
      default: e = static_cast<uint8_t>(c + b); break;
    }
    *p++ = c;
    *p++ = d;
    *p++ = b;
    *p++ = e;
  }
  cursor = p;
  return true;
}

size_t HandshakeDigestPosition(const uint8_t* c1, int scheme) {
  const size_t base = scheme == 0 ? 8 : 772;
  const size_t sum = size_t{c1[base]} + c1[base + 1] + c1[base + 2] + c1[base + 3];
  return sum % 728 + base + 4;
}

bool FindClientDigest(const uint8_t* c1, bool& found, size_t& position) {
  found = false;
  for (int scheme : {1, 0}) {
    const size_t at = HandshakeDigestPosition(c1, scheme);
    uint8_t digest[kRtmpDigestSize];
    if (!HandshakeHmacSha256(RtmpClientKey(), kRtmpClientKeyLength, c1, kRtmpHandshakeSize, at, digest)) {
      return false;
    }
    if (std::memcmp(digest, c1 + at, kRtmpDigestSize) == 0) {
      found = true;
      position = at;
      return true;
    }
  }
  return true;
}

bool WriteDigestS0S1(uint8_t*& cursor, const uint8_t* end, uint32_t now) {
  if (!Fits(cursor, end, 1 + kRtmpHandshakeSize)) return false;
  uint8_t* s1 = cursor + 1;
  cursor[0] = kRtmpVersion;
  const uint32_t time_field = static_cast<uint32_t>(uint64_t{now} * 1000);
  for (int i = 0; i < 4; ++i) s1[i] = static_cast<uint8_t>(time_field >> (8 * i));
  std::memset(s1 + 4, 0, 4);
  s1[8] = 0x0A;
  s1[9] = 0x00;
  s1[10] = 0x00;
  s1[11] = 0x01;
  if (!FillRandomBytes(s1 + 12, kRtmpHandshakeSize - 12)) return false;
  const size_t at = HandshakeDigestPosition(s1, 0);
  uint8_t digest[kRtmpDigestSize];
  if (!HandshakeHmacSha256(kServerKey, kRtmpServerTextKeyLength, s1, kRtmpHandshakeSize, at, digest)) return false;
  std::memcpy(s1 + at, digest, kRtmpDigestSize);
  cursor += 1 + kRtmpHandshakeSize;
  return true;
}

bool WriteDigestS2(uint8_t*& cursor, const uint8_t* end, const uint8_t* client_digest) {
  if (!Fits(cursor, end, kRtmpHandshakeSize)) return false;
  uint8_t key[kRtmpDigestSize];
  if (!HandshakeHmacSha256(kServerKey, kRtmpServerKeyLength, client_digest, kRtmpDigestSize, std::nullopt, key) ||
      !FillRandomBytes(cursor, kRtmpHandshakeSize - kRtmpDigestSize)) {
    return false;
  }
  const size_t body = kRtmpHandshakeSize - kRtmpDigestSize;
  if (!HandshakeHmacSha256(key, sizeof(key), cursor, body, std::nullopt, cursor + body)) return false;
  cursor += kRtmpHandshakeSize;
  return true;
}
