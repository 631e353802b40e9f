#include "core/base/log_text.h"

#include <array>
#include <cctype>

#include "core/base/url_utils.h"

namespace Utils {

namespace {

// Every query parameter the server reads a credential from: publish and
// play logins ("rtmpauth", "rtspauth", "srtauth", "whipauth"), signed links
// and publish signatures (all end in "sign"), management hashes and tokens,
// and the digest an Adobe-style RTMP login answers its challenge with
// ("response", made from the password).
constexpr std::array<std::string_view, 12> kSecretNames = {
    "hash",     "token", "password",    "passphrase", "srtauth",  "rtspauth",
    "rtmpauth", "whipauth", "sign", "publishsign", "whipsign", "response"};

// ASCII only: the names are ASCII, and a request line is masked per request,
// where the locale-aware call per byte showed in profiles.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Every name begins with one of these letters: most bytes are skipped by a
// table look-up.
constexpr std::array<bool, 256> kNameStarts = [] {
  std::array<bool, 256> starts{};
  for (const char c : {'h', 't', 'p', 's', 'r', 'w'}) {
    starts[static_cast<unsigned char>(c)] = true;
    starts[static_cast<unsigned char>(c - ('a' - 'A'))] = true;
  }
  return starts;
}();

// The length of "=" or "%3D" at position at, 0 for neither.
size_t EqualsLength(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '=') return 1;
  return StartsWithNoCase(text, at, "%3d") ? 3 : 0;
}

// A value ends at a blank or a line end, and at the next parameter: "&", or
// "%26" when the parameters themselves are percent-encoded.
size_t ValueEnd(std::string_view text, size_t at, bool encoded) {
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    if (encoded && c == '%' && StartsWithNoCase(text, at, "%26")) break;
  }
  return at;
}

}  // namespace

std::string MaskUrlSecrets(std::string_view text) {
  // Userinfo only stands behind a scheme: without one the text is read in
  // place rather than copied first.
  std::string with_userinfo;
  std::string_view in = text;
  if (text.find("://") != std::string_view::npos) {
    with_userinfo = MaskUrlUserinfo(std::string(text));
    in = with_userinfo;
  }
  std::string out;
  out.reserve(in.size());
  size_t copied = 0;  // in[copied, at) is still to append
  size_t at = 0;
  while (at < in.size()) {
    if (!kNameStarts[static_cast<unsigned char>(in[at])]) {
      ++at;
      continue;
    }
    size_t value = std::string_view::npos;
    size_t equals = 0;
    for (const std::string_view name : kSecretNames) {
      if (!StartsWithNoCase(in, at, name)) continue;
      equals = EqualsLength(in, at + name.size());
      if (equals != 0) {
        value = at + name.size() + equals;
        break;
      }
    }
    if (value == std::string_view::npos) {
      ++at;
      continue;
    }
    out.append(in.substr(copied, value - copied)).append("***");
    at = ValueEnd(in, value, equals == 3);
    copied = at;
  }
  out.append(in.substr(copied));
  return out;
}

std::string EscapeLogBytes(std::string_view bytes, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = bytes.substr(0, limit);
  std::string out;
  out.reserve(shown.size() + 24);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out.append("\\\\");
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  if (bytes.size() > limit) out.append("...(").append(std::to_string(bytes.size())).append(" bytes)");
  return out;
}

}  // namespace Utils
