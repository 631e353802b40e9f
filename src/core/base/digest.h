#pragma once
// MD5, SHA-1 and SHA-256 digests and HMACs in the forms the server hands out. Hexadecimal text
// is lowercase; Base64 is standard with padding, on one line. No state: safe
// from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Utils {

// The 16 raw MD5 bytes; false only when the digest library fails.
bool Md5Digest(std::string_view bytes, uint8_t digest[16]);

// The 32 hex digits of the text's MD5 and a NUL into output (at least 33
// bytes). RTMP and RTSP authentication digests.
void Md5HexToBuffer(const char* text, char* output);
// 4 hex digits: MD5 bytes 0 and 1.
std::string Md5ShortHex(std::string_view text);
// Base64 of the 16 MD5 bytes (24 characters).
std::string Md5Base64(std::string_view text);
// MD5 bytes 0-3 as a big-endian unsigned number, modulo count: spreads
// streams over count threads the same way every time. count 0 gives 0.
uint32_t Md5FirstWordModulo(std::string_view text, uint32_t count);

// The 20 raw SHA-1 bytes; empty when the digest cannot be computed.
std::string Sha1Digest(std::string_view bytes);

// The 32 raw SHA-256 bytes; empty when the digest cannot be computed.
std::string Sha256Digest(std::string_view bytes);
// The 64 lowercase hexadecimal digits of the SHA-256 (empty on failure).
std::string Sha256Hex(std::string_view bytes);

// Raw HMAC-SHA256 (32 bytes) and Base64 of HMAC-SHA1 (28 characters). A
// failure of the library logs "HMAC_CTX_new() failed" and gives the empty
// string, so a signature built from it is simply wrong.
std::string HmacSha256(std::string_view key, std::string_view message);
std::string HmacSha1Base64(std::string_view key, std::string_view message);

}  // namespace Utils
