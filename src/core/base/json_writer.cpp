#include "core/base/json_writer.h"

#include <charconv>
#include <ostream>

#include "core/base/string_utils.h"

void JsonUInt64FieldAppend(std::string& out, std::string_view name, uint64_t value, bool quoted) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out += '"';
  Utils::JsonEscapeAppend(out, name);
  out += quoted ? "\":\"" : "\":";
  out.append(digits, end);
  if (quoted) out += '"';
}

std::string JsonUInt64Field(std::string_view name, uint64_t value, bool quoted) {
  std::string out;
  JsonUInt64FieldAppend(out, name, value, quoted);
  return out;
}

void JsonWriteNumberField(std::ostream& out, std::string_view name, uint64_t value, bool quoted) {
  std::string text;
  JsonUInt64FieldAppend(text, name, value, quoted);
  out << text;
}
