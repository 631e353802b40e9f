#include "core/base/json_writer.h"

#include <charconv>
#include <ostream>

#include "core/base/string_utils.h"

namespace {

// '"' escaped name '":'
void AppendName(std::string& out, std::string_view name) {
  out += '"';
  Utils::JsonEscapeAppend(out, name);
  out += "\":";
}

template <class Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

void JsonUInt64FieldAppend(std::string& out, std::string_view name, uint64_t value, bool quoted) {
  AppendName(out, name);
  if (quoted) out += '"';
  AppendDecimal(out, value);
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

std::ostream& JsonWriteStringField(std::ostream& out, std::string_view name, std::string_view value) {
  out << '"' << name << "\":\"";
  Utils::JsonEscapeTo(out, value);
  out << '"';
  return out;
}

std::string MakeJsonNumberField(std::string_view name, uint32_t value) {
  std::string out;
  AppendName(out, name);
  AppendDecimal(out, value);
  return out;
}

std::string JsonIntField(std::string_view name, int32_t value) {
  std::string out;
  AppendName(out, name);
  AppendDecimal(out, value);
  return out;
}

std::string JsonBoolField(std::string_view name, bool value) {
  std::string out;
  AppendName(out, name);
  out += value ? "true" : "false";
  return out;
}

std::string JsonStringField(std::string_view name, std::string_view value) {
  std::string out;
  AppendName(out, name);
  out += '"';
  Utils::JsonEscapeAppend(out, value);
  out += '"';
  return out;
}
