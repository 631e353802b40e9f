#pragma once
// The Widevine key server's messages: the JSON request for the keys of a
// content (one per track type and crypto period), its AES-256-CBC signature
// over the SHA-1 of the request, the envelope that carries both, and the
// reading of the reply's Base64-wrapped JSON into key entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct json_object;

// One key of a reply.
struct WidevineKeyEntry {
  std::string type;  // "AUDIO", "SD" or "HD"
  std::vector<uint8_t> key;
  std::vector<uint8_t> key_id;
  std::vector<uint8_t> pssh;  // the boxes for init segments (or segments)
  uint32_t crypto_period_index = 0;
};

// The track type of a track: "AUDIO" for audio, "HD" for video above
// 768 x 576 pixels, "SD" otherwise.
std::string WidevineTrackTypeOf(bool is_video, uint64_t width, uint64_t height);

// The request body (the envelope). Crypto-period members are written only
// when both count and period_seconds are non-zero. Hex texts are read from
// their end; missing digits leave zero bytes.
std::string BuildWidevineKeyRequest(const std::string& signer, const std::string& signing_key_hex,
                                    const std::string& signing_iv_hex, const std::string& content_id,
                                    uint32_t first_period, uint32_t period_count, uint32_t period_seconds);
// The message that is Base64-encoded into the envelope's "request".
std::string BuildWidevineRequestMessage(const std::string& content_id, uint32_t first_period, uint32_t period_count,
                                        uint32_t period_seconds);
// AES-256-CBC (PKCS#7) of the message's SHA-1; empty when the cipher fails.
std::string SignWidevineRequest(const std::string& message, const std::string& signing_key_hex,
                                const std::string& signing_iv_hex);
// output must hold length + 16 bytes; output_length receives what was
// written.
bool Aes256CbcEncrypt(const uint8_t* input, size_t length, uint8_t* output, size_t& output_length,
                      const uint8_t key[32], const uint8_t iv[16]);

// True with the status when the reply could be read: entries only for a
// status "OK" (any case). False (logged without the body, which holds keys)
// for anything malformed.
bool ParseWidevineKeyResponse(const uint8_t* body, size_t length, std::string& status,
                              std::vector<WidevineKeyEntry>& entries);
// True and the text when member exists and is a JSON string.
bool JsonGetStringMember(json_object* object, const char* member, std::string& text);
