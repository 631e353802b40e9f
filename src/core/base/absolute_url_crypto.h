#pragma once
// Hides the absolute origin URL of a proxied playlist entry inside the link
// handed to the viewer, under the viewer session's 16-byte key
// (AES-128-CBC; the IV and a check value are MD5 digests). Equal texts under
// one key give equal outputs, so shared playlist entries stay cacheable.
#include <cstdint>
#include <string>
#include <string_view>

namespace Utils {

// The three outputs are standard Base64 on one line. False when the digest
// or cipher library fails.
bool EncryptAbsoluteUrl(const uint8_t key[16], std::string_view text, std::string& iv_text,
                        std::string& check_text, std::string& cipher_text);
// True, with text set, when the three values decode, decrypt with valid
// padding under key and the check value matches; otherwise text is left
// untouched.
bool DecryptAbsoluteUrl(const uint8_t key[16], std::string_view cipher_text, std::string_view iv_text,
                        std::string_view check_text, std::string& text);

}  // namespace Utils
