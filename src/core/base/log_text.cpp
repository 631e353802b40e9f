#include "core/base/log_text.h"

#include <array>
#include <cctype>

#include "core/base/url_utils.h"

namespace Utils {

namespace {

constexpr std::array<std::string_view, 10> kSecretNames = {"hash",      "token",   "password",    "passphrase",
                                                           "srtauth",   "rtspauth", "whipauth",   "sign",
                                                           "publishsign", "whipsign"};

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The length of "=" or "%3D" at position at, 0 for neither.
size_t EqualsLength(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '=') return 1;
  return StartsWithNoCase(text, at, "%3D") ? 3 : 0;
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
  const std::string source = MaskUrlUserinfo(std::string(text));
  const std::string_view in(source);
  std::string out;
  out.reserve(in.size());
  size_t at = 0;
  while (at < in.size()) {
    size_t value = std::string_view::npos;
    size_t equals = 0;
    // Every name begins with one of these letters: most bytes end here.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(in[at])));
    if (first != 'h' && first != 't' && first != 'p' && first != 's' && first != 'r' && first != 'w') {
      out.push_back(in[at++]);
      continue;
    }
    for (const std::string_view name : kSecretNames) {
      if (!StartsWithNoCase(in, at, name)) continue;
      equals = EqualsLength(in, at + name.size());
      if (equals != 0) {
        value = at + name.size() + equals;
        break;
      }
    }
    if (value == std::string_view::npos) {
      out.push_back(in[at++]);
      continue;
    }
    out.append(in.substr(at, value - at)).append("***");
    at = ValueEnd(in, value, equals == 3);
  }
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
