#include "drm/widevine_messages.h"

#include <json-c/json.h>
#include <openssl/evp.h>

#include <strings.h>

#include <memory>
#include <string_view>

#include "core/base/aes128_cbc.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/drm_constants.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

// A track type is one of three words; the key values are 16 bytes and the
// PSSH boxes a few hundred. A reply holding more than this is not one.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
constexpr size_t kMaxDecodedValue = 64 * 1024;

struct JsonFree {
  void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonFree>;

JsonPtr ParseJson(std::string_view text) {
  if (text.size() > kMaxReplyBytes) return nullptr;
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* value = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  json_tokener_free(tokener);
  if (!complete) {
    json_object_put(value);
    return nullptr;
  }
  return JsonPtr(value);
}

// Replies carry content keys: what is logged of them is their length.
bool Unexpected(size_t length) {
  LogError("[Widevine] unexpected response body_len=%llu", static_cast<unsigned long long>(length));
  return false;
}

std::vector<uint8_t> Decode(const std::string& text) {
  const std::string bytes = Utils::Base64Decode(text, kMaxDecodedValue);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool ReadEntry(json_object* track, WidevineKeyEntry& entry) {
  if (!json_object_is_type(track, json_type_object)) return false;
  std::string text;
  if (!JsonGetStringMember(track, "key_id", text)) return false;
  entry.key_id = Decode(text);
  if (!JsonGetStringMember(track, "key", text)) return false;
  entry.key = Decode(text);
  json_object* cpi = nullptr;
  if (json_object_object_get_ex(track, "crypto_period_index", &cpi)) {
    // A whole number only: a string or a fraction is not a period.
    if (!json_object_is_type(cpi, json_type_int)) return false;
    const int64_t value = json_object_get_int64(cpi);
    if (value < 0 || value > UINT32_MAX) return false;
    entry.crypto_period_index = static_cast<uint32_t>(value);
  }
  if (!JsonGetStringMember(track, "type", entry.type)) return false;
  json_object* pssh = nullptr;
  if (!json_object_object_get_ex(track, "pssh", &pssh) || !json_object_is_type(pssh, json_type_array) ||
      json_object_array_length(pssh) == 0) {
    return false;
  }
  json_object* first = json_object_array_get_idx(pssh, 0);
  if (!json_object_is_type(first, json_type_object) || !JsonGetStringMember(first, "boxes", text)) return false;
  entry.pssh = Decode(text);
  return true;
}

}  // namespace

std::string WidevineTrackTypeOf(bool is_video, uint64_t width, uint64_t height) {
  if (!is_video) return std::string(kWidevineTrackTypes[0]);
  return std::string(width * height > 768ull * 576ull ? kWidevineTrackTypes[2] : kWidevineTrackTypes[1]);
}

std::string BuildWidevineRequestMessage(const std::string& content_id, uint32_t first_period, uint32_t period_count,
                                        uint32_t period_seconds) {
  std::string out = "{\n  \"content_id\": \"";
  out += Utils::Base64Encode(content_id);
  out += "\",\n  \"tracks\": [\n    ";
  for (size_t i = 0; i < kWidevineTrackTypeCount; ++i) {
    if (i != 0) out += ',';
    out += "{\"type\":\"";
    out += kWidevineTrackTypes[i];
    out += "\"}";
  }
  out += "\n  ],\n  \"drm_types\": [ \"WIDEVINE\" ],\n";
  if (period_seconds != 0 && period_count != 0) {
    out += "  \"first_crypto_period_index\": " + std::to_string(first_period) + ",\n";
    out += "  \"crypto_period_count\": " + std::to_string(period_count) + ",\n";
    out += "  \"crypto_period_seconds\": " + std::to_string(period_seconds) + ",\n";
  }
  out += "  \"policy\": \"\"\n}\n";
  return out;
}

bool Aes256CbcEncrypt(const uint8_t* input, size_t length, uint8_t* output, size_t& output_length,
                      const uint8_t key[32], const uint8_t iv[16]) {
  output_length = 0;
  if (length > INT32_MAX - 16) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) return false;
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), output, &written, input, static_cast<int>(length)) != 1) return false;
  int last = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), output + written, &last) != 1) return false;
  output_length = static_cast<size_t>(written) + static_cast<size_t>(last);
  return true;
}

std::string SignWidevineRequest(const std::string& message, const std::string& signing_key_hex,
                                const std::string& signing_iv_hex) {
  uint8_t key[32];
  uint8_t iv[16];
  HexTextToBytes(signing_key_hex, key, sizeof(key));
  HexTextToBytes(signing_iv_hex, iv, sizeof(iv));
  const std::string digest = Utils::Sha1Digest(message);
  if (digest.size() != 20) return std::string();
  uint8_t signature[48];
  size_t length = 0;
  if (!Aes256CbcEncrypt(reinterpret_cast<const uint8_t*>(digest.data()), digest.size(), signature, length, key, iv)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(signature), length);
}

std::string BuildWidevineKeyRequest(const std::string& signer, const std::string& signing_key_hex,
                                    const std::string& signing_iv_hex, const std::string& content_id,
                                    uint32_t first_period, uint32_t period_count, uint32_t period_seconds) {
  const std::string message = BuildWidevineRequestMessage(content_id, first_period, period_count, period_seconds);
  std::string out = "{\"request\": \"";
  out += Utils::Base64Encode(message);
  out += "\",\"signature\": \"";
  out += Utils::Base64Encode(SignWidevineRequest(message, signing_key_hex, signing_iv_hex));
  out += "\", \"signer\": \"";
  // The signer is the operator's text: escaped so that it stays one value.
  Utils::JsonEscapeAppend(out, signer);
  out += "\" }";
  return out;
}

bool JsonGetStringMember(json_object* object, const char* member, std::string& text) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, member, &value) || !json_object_is_type(value, json_type_string)) {
    return false;
  }
  text.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  return true;
}

bool ParseWidevineKeyResponse(const uint8_t* body, size_t length, std::string& status,
                              std::vector<WidevineKeyEntry>& entries) {
  entries.clear();
  const std::string_view raw(reinterpret_cast<const char*>(body), body != nullptr ? length : 0);
  JsonPtr top = ParseJson(raw);
  if (!top) {
    LogError("[Widevine] error parsing json body_len=%llu", static_cast<unsigned long long>(raw.size()));
    return false;
  }
  std::string encoded;
  if (!json_object_is_type(top.get(), json_type_object) || !JsonGetStringMember(top.get(), "response", encoded)) {
    return Unexpected(raw.size());
  }
  const std::string decoded = Utils::Base64Decode(encoded, kMaxReplyBytes);
  LogDebug("Widevine decoded response_len=%llu", static_cast<unsigned long long>(decoded.size()));
  JsonPtr reply = ParseJson(decoded);
  if (!reply) {
    LogError("[Widevine] error parsing json body_len=%llu", static_cast<unsigned long long>(raw.size()));
    return false;
  }
  if (!json_object_is_type(reply.get(), json_type_object)) return Unexpected(raw.size());
  JsonGetStringMember(reply.get(), "status", status);
  if (status.size() != 2 || strncasecmp(status.data(), "OK", 2) != 0) return true;
  json_object* tracks = nullptr;
  if (!json_object_object_get_ex(reply.get(), "tracks", &tracks) || !json_object_is_type(tracks, json_type_array) ||
      json_object_array_length(tracks) == 0) {
    return Unexpected(raw.size());
  }
  const size_t count = json_object_array_length(tracks);
  for (size_t i = 0; i < count; ++i) {
    WidevineKeyEntry entry;
    if (!ReadEntry(json_object_array_get_idx(tracks, i), entry)) {
      entries.clear();
      return Unexpected(raw.size());
    }
    entries.push_back(std::move(entry));
  }
  return !entries.empty();
}
