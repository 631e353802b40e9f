#include "core/base/base64.h"

#include <algorithm>
#include <array>

namespace Utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

void Base64EncodeAppend(std::string& out, const uint8_t* bytes, size_t length) {
  size_t start = out.size();
  out.resize(start + (length + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  size_t rest = length - i;
  if (rest != 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string Base64Encode(const uint8_t* bytes, size_t length) {
  std::string out;
  Base64EncodeAppend(out, bytes, length);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool IsPaddedBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t data = text.size();
  if (text[data - 1] == '=') --data;
  if (text[data - 1] == '=') --data;
  // One character of a last group carries no whole byte.
  if (data % 4 == 1) return false;
  for (size_t i = 0; i < data; ++i) {
    if (kDecode[static_cast<uint8_t>(text[i])] < 0) return false;
  }
  return true;
}

std::string Base64Decode(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(max_bytes, text.size() / 4 * 3 + 3));
  uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    int v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) break;  // padding, a line break or a stray character ends the value
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      char group[3] = {static_cast<char>(acc >> 16), static_cast<char>(acc >> 8),
                       static_cast<char>(acc)};
      size_t take = std::min<size_t>(3, max_bytes - out.size());
      out.append(group, take);
      if (out.size() >= max_bytes) return out;
      acc = 0;
      count = 0;
    }
  }
  // A last group of 2 or 3 characters (padded or not) carries 1 or 2 bytes;
  // a lone character carries none.
  if (count >= 2) {
    acc <<= 6 * (4 - count);
    char group[2] = {static_cast<char>(acc >> 16), static_cast<char>(acc >> 8)};
    size_t take = std::min<size_t>(static_cast<size_t>(count - 1), max_bytes - out.size());
    out.append(group, take);
  }
  return out;
}

std::string Base64DecodeShort(std::string_view text) {
  return Base64Decode(text, kBase64ShortMaxBytes);
}

}  // namespace Utils
