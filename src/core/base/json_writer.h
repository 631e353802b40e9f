#pragma once
// Hand-written JSON members: the few writers shared by the reports, files
// and requests that are built as text rather than through a JSON library.
// Values go through the one escaping rule of Utils::JsonEscape; nothing
// writes separators before or after a member.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// "name":value, or "name":"value" when quoted. The name is JSON-escaped.
std::string JsonUInt64Field(std::string_view name, uint64_t value, bool quoted);
void JsonUInt64FieldAppend(std::string& out, std::string_view name, uint64_t value, bool quoted);

// The same member written to a stream.
void JsonWriteNumberField(std::ostream& out, std::string_view name, uint64_t value, bool quoted);

// "name":"value" with the value escaped; the name is written as given (a
// constant of the caller). Returns out.
std::ostream& JsonWriteStringField(std::ostream& out, std::string_view name, std::string_view value);

// "name":value with the name escaped.
std::string MakeJsonNumberField(std::string_view name, uint32_t value);
std::string JsonIntField(std::string_view name, int32_t value);
// "name":true or "name":false, the name escaped.
std::string JsonBoolField(std::string_view name, bool value);
// "name":"value", both escaped.
std::string JsonStringField(std::string_view name, std::string_view value);
