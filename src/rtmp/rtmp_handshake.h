#pragma once
// The RTMP handshake messages: the plain form (version bytes and a clock
// pattern, S2 echoing C1) and the digest form (HMAC-SHA256 digests keyed
// with the published handshake keys). The connection states that send and
// read them are in RTMPCamera and RTMPBaseClass.
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr size_t kRtmpHandshakeSize = 1536;
inline constexpr uint8_t kRtmpVersion = 3;
inline constexpr size_t kRtmpDigestSize = 32;

// HMAC-SHA256 of data (skipping the 32 bytes at hole when given) under key;
// false, with "HMAC_CTX_new() failed" logged, when OpenSSL cannot make a
// context.
bool HandshakeHmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
                         std::optional<size_t> hole, uint8_t out[kRtmpDigestSize]);

// Random bytes from OpenSSL's generator.
bool FillRandomBytes(uint8_t* out, size_t length);

// The version byte and a plain C1/S1 from the clock (1537 bytes of room).
bool WritePlainS0S1(uint8_t*& cursor, const uint8_t* end, uint32_t clock);

// The digest position of a 1536-byte C1/S1 by scheme (0 or 1).
size_t HandshakeDigestPosition(const uint8_t* c1, int scheme);

// Looks for the client's digest in C1 (scheme 1, then scheme 0). found is
// false when neither verifies; the result is false only when HMAC failed.
bool FindClientDigest(const uint8_t* c1, bool& found, size_t& position);

// The version byte and the digest S1 (1537 bytes of room); now in seconds.
bool WriteDigestS0S1(uint8_t*& cursor, const uint8_t* end, uint32_t now);
// The digest S2 answering the client's 32 digest bytes (1536 bytes of room).
bool WriteDigestS2(uint8_t*& cursor, const uint8_t* end, const uint8_t* client_digest);

// The key texts, for the tests that verify what the server wrote.
const uint8_t* RtmpServerKey();  // 68 bytes; the first 36 are the text alone
const uint8_t* RtmpClientKey();  // 30 bytes
inline constexpr size_t kRtmpServerKeyLength = 68;
inline constexpr size_t kRtmpServerTextKeyLength = 36;
inline constexpr size_t kRtmpClientKeyLength = 30;
