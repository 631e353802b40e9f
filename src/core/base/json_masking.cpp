#include "core/base/json_masking.h"

#include <cctype>

namespace Utils {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// End of the string token starting at text[begin] (a double quote): the
// index after its closing quote, or text.size() when it is not closed.
size_t StringEnd(std::string_view text, size_t begin, bool& closed) {
  closed = false;
  for (size_t i = begin + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      closed = true;
      return i + 1;
    }
  }
  return text.size();
}

// The token's text with its escapes resolved as far as names need it:
// \uXXXX below 0x80 gives its letter, any other escape its second byte.
std::string DecodeName(std::string_view token) {
  std::string name;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\' || i + 1 >= token.size()) {
      name += token[i];
      continue;
    }
    const char next = token[++i];
    if (next == 'u' && i + 4 < token.size()) {
      unsigned value = 0;
      bool hex = true;
      for (size_t k = 1; k <= 4 && hex; ++k) {
        const char d = token[i + k];
        hex = std::isxdigit(static_cast<unsigned char>(d)) != 0;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                                                                                              : (std::tolower(d) - 'a' + 10));
      }
      if (hex && value < 0x80) {
        name += static_cast<char>(value);
        i += 4;
        continue;
      }
    }
    name += next;
  }
  return name;
}

// Index of the first byte after blanks from i.
size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

}  // namespace

bool IsSecretJsonName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "key" alone is the panel's default HLS key; longer names holding
  // "key" (key_id, stream keys of the panel's lists) are not secrets.
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos || lower.find("passphrase") != std::string::npos ||
         lower == "key";
}

std::string MaskJsonSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool secret_value_next = false;  // after the colon of a secret member
  // Parameter lists name their members: {"name":"passphrase","value":"..."}.
  bool name_value_next = false;  // after the colon of a "name" member
  bool secret_pair = false;      // this object's "name" named a secret
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      bool closed = false;
      const size_t end = StringEnd(text, i, closed);
      const size_t after = SkipBlanks(text, end);
      if (after < text.size() && text[after] == ':') {
        // A member name.
        const std::string_view token = text.substr(i + 1, (closed ? end - 1 : end) - (i + 1));
        const std::string name = DecodeName(token);
        secret_value_next = IsSecretJsonName(name) || (secret_pair && name == "value");
        name_value_next = name == "name";
        out.append(text.data() + i, end - i);
      } else if (secret_value_next) {
        out += closed ? "\"***\"" : "\"***";
        secret_value_next = false;
      } else {
        if (name_value_next) {
          const std::string_view token = text.substr(i + 1, (closed ? end - 1 : end) - (i + 1));
          secret_pair = IsSecretJsonName(DecodeName(token));
          name_value_next = false;
        }
        out.append(text.data() + i, end - i);
      }
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/')) {
      // Comments are kept as they are and do not end the wait for a value.
      size_t end;
      if (text[i + 1] == '*') {
        const size_t close = text.find("*/", i + 2);
        end = close == std::string_view::npos ? text.size() : close + 2;
      } else {
        const size_t line_end = text.find('\n', i + 2);
        end = line_end == std::string_view::npos ? text.size() : line_end;
      }
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    if (!IsBlank(c) && c != ':') {
      secret_value_next = false;
      name_value_next = false;
    }
    if (c == '}' || c == '{') secret_pair = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace Utils
