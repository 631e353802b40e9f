#include "core/base/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>

namespace Utils {

std::string TrimRight(std::string_view text, std::string_view set) {
  size_t end = text.find_last_not_of(set);
  if (end == std::string_view::npos) return std::string();
  return std::string(text.substr(0, end + 1));
}

std::string TrimLeft(std::string_view text, std::string_view set) {
  size_t begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin));
}

std::string Trim(std::string_view text, std::string_view set) {
  size_t begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) return std::string();
  size_t end = text.find_last_not_of(set);
  return std::string(text.substr(begin, end - begin + 1));
}

void StripUtf8Bom(std::string& text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.erase(0, 3);
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ReadBoolWord(std::string_view text, bool& value) {
  static const struct {
    const char* word;
    bool value;
  } kWords[] = {{"true", true}, {"yes", true}, {"on", true},  {"1", true},
                {"false", false}, {"no", false}, {"off", false}, {"0", false}};
  for (const auto& entry : kWords) {
    const std::string_view word(entry.word);
    if (word.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == word[i];
    }
    if (same) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const size_t start = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = text[start + i];
    char b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view other) {
  return text.size() == other.size() && EndsWithIgnoringCase(text, other);
}

bool IsMp4FileExtension(std::string_view name) {
  if (name.size() < 4) return false;
  char ext[5];
  for (int i = 0; i < 4; ++i) {
    char c = name[name.size() - 4 + i];
    ext[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  ext[4] = '\0';
  return std::strcmp(ext, ".mp4") == 0 || std::strcmp(ext, ".m4a") == 0 ||
         std::strcmp(ext, ".m4v") == 0;
}

void Split(std::string_view text, char delimiter, std::vector<std::string>& items, bool trim) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    if (trim) {
      std::string trimmed = Trim(item, kBlankChars);
      if (!trimmed.empty()) items.push_back(std::move(trimmed));
    } else if (!item.empty()) {
      items.emplace_back(item);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
}

void SplitTrimmed(std::string_view text, char delimiter, std::vector<std::string>& items) {
  Split(text, delimiter, items, true);
}

void Join(const std::vector<std::string>& items, char separator, std::string& output) {
  output.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) output.push_back(separator);
    output += items[i];
  }
}

namespace {

// The escape of one byte, or nullptr when it is written unchanged.
inline const char* JsonEscapeOf(unsigned char c, bool ascii_only) {
  switch (c) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case 0x22: return "\\\"";
    case 0x2F: return "\\/";
    case 0x5C: return "\\\\";
    default: break;
  }
  if (c < 0x20) return ".";
  if (c >= 0x80 && ascii_only) return ".";
  return nullptr;
}

}  // namespace

void JsonEscapeAppend(std::string& out, std::string_view text, bool ascii_only) {
  size_t run = 0;  // start of the current run of unchanged bytes
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = JsonEscapeOf(static_cast<unsigned char>(text[i]), ascii_only);
    if (escape == nullptr) continue;
    out.append(text.data() + run, i - run);
    out.append(escape);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void JsonEscapeTo(std::ostream& out, std::string_view text, bool ascii_only) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = JsonEscapeOf(static_cast<unsigned char>(text[i]), ascii_only);
    if (escape == nullptr) continue;
    out.write(text.data() + run, static_cast<std::streamsize>(i - run));
    out << escape;
    run = i + 1;
  }
  out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
}

std::string JsonEscape(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size());
  JsonEscapeAppend(out, text, ascii_only);
  return out;
}

void WriteHex(std::ostream& out, const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  out << "0x";
  for (size_t i = 0; i < length; ++i) {
    char pair[2] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
    out.write(pair, 2);
  }
}

std::string HexEncode(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string HexEncodeString(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& bytes) {
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x') return false;
  size_t i = 2;
  while (i < text.size()) {
    if (i + 1 >= text.size()) return false;
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string UuidTextToBytes(std::string_view text) {
  std::string bytes(16, '\0');
  size_t pos = 0;
  auto next_significant = [&](char& out) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) return false;
    out = text[pos++];
    return true;
  };
  for (int i = 0; i < 16; ++i) {
    char hi, lo;
    if (!next_significant(hi) || !next_significant(lo)) return std::string(16, '\0');
    int h = HexDigitValue(hi), l = HexDigitValue(lo);
    if (h < 0 || l < 0) return std::string(16, '\0');
    bytes[i] = static_cast<char>(h * 16 + l);
    if (i == 3 || i == 5 || i == 7 || i == 9) {
      char dash;
      if (!next_significant(dash) || dash != '-') return std::string(16, '\0');
    }
  }
  return bytes;
}

namespace {
std::string UuidText(const uint8_t* b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 15]);
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
}
}  // namespace

std::string UuidBytesToText(const std::vector<uint8_t>& bytes) {
  uint8_t value[16] = {};
  std::memcpy(value, bytes.data(), std::min<size_t>(bytes.size(), 16));
  return UuidText(value);
}

std::string UuidBytesToText(const std::array<uint8_t, 16>& bytes) { return UuidText(bytes.data()); }

std::string ClientHash(std::string_view first, std::string_view second) {
  uint32_t h = 0;
  for (char c : first) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  h = h * 31u + 35u;
  for (char c : second) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  char text[9];
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) text[i] = kDigits[(h >> (28 - 4 * i)) & 15];
  text[8] = '\0';
  return text;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  const bool a_ends_with_separator =
      !a.empty() && (a.back() == '/' || a.back() == '\\' || a.back() == ':');
  const bool b_starts_with_separator = b.front() == '/' || b.front() == '\\';
  if (!a.empty() && !a_ends_with_separator && !b_starts_with_separator) out.push_back('/');
  out.append(b);
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

}  // namespace Utils
