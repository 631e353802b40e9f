#include "core/base/format_seconds.h"

#include <charconv>

void FormatSeconds(std::string& out, uint64_t seconds, uint64_t ms) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  out.append(buffer, end);
  ms %= 1000;
  if (ms == 0) return;
  char digits[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
  size_t length = 4;
  while (digits[length - 1] == '0') --length;
  out.append(digits, length);
}
