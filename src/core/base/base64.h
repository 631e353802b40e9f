#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), always on one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Utils {

std::string Base64Encode(const uint8_t* bytes, size_t length);
std::string Base64Encode(std::string_view bytes);
// Appends the encoding to out (no allocation when out has the room).
void Base64EncodeAppend(std::string& out, const uint8_t* bytes, size_t length);

// Decodes until the end of the text, the padding, or the first character
// outside the alphabet (a line break included): the bytes decoded before that
// point are returned, possibly none. At most max_bytes bytes are produced.
std::string Base64Decode(std::string_view text, size_t max_bytes = SIZE_MAX);

// The whole text is Base64 as RFC 4648 writes it: alphabet characters only,
// in groups of four, the last padded with "=" (credentials of HTTP Basic
// authentication, RFC 7617). Empty text is not.
bool IsPaddedBase64(std::string_view text);

// Short encoded values (signed-link blobs, publish-control values, DRM
// fields): at most kBase64ShortMaxBytes bytes of output.
inline constexpr size_t kBase64ShortMaxBytes = 513;
std::string Base64DecodeShort(std::string_view text);

}  // namespace Utils
