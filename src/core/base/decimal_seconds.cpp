#include "core/base/decimal_seconds.h"

#include <charconv>
#include <ostream>

namespace {

// Digits from the start of text up to the first non-digit, saturating
// instead of wrapping on absurdly long inputs; no digits give 0.
uint64_t ReadLeadingUnsigned(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void AppendDecimalSeconds(std::string& out, uint64_t seconds, uint64_t milliseconds) {
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof(buffer), seconds).ptr;
  if (milliseconds != 0) {
    milliseconds %= 1000;
    *end++ = '.';
    *end++ = static_cast<char>('0' + milliseconds / 100);
    if (milliseconds % 100 != 0) {
      *end++ = static_cast<char>('0' + milliseconds / 10 % 10);
      if (milliseconds % 10 != 0) *end++ = static_cast<char>('0' + milliseconds % 10);
    }
  }
  out.append(buffer, end);
}

void WriteDecimalSeconds(std::ostream& out, uint64_t seconds, uint64_t milliseconds) {
  std::string text;
  AppendDecimalSeconds(text, seconds, milliseconds);
  out << text;
}

void DecimalSeconds::Set(uint64_t seconds, uint64_t milliseconds) {
  seconds_ = seconds + milliseconds / 1000;
  milliseconds_ = milliseconds % 1000;
  text_.clear();
  AppendDecimalSeconds(text_, seconds_, milliseconds_);
}

void DecimalSeconds::Parse(std::string_view text) {
  size_t point = text.find('.');
  if (point == std::string_view::npos) {
    Set(ReadLeadingUnsigned(text), 0);
    return;
  }
  uint64_t seconds = ReadLeadingUnsigned(text.substr(0, point));
  char fraction[3] = {'0', '0', '0'};
  std::string_view digits = text.substr(point + 1, 3);
  for (size_t i = 0; i < digits.size(); ++i) fraction[i] = digits[i];
  Set(seconds, ReadLeadingUnsigned(std::string_view(fraction, 3)));
}

bool IsDecimalNumber(std::string_view text) {
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}
