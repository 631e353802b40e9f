#pragma once
// Hand-written JSON members: the few writers shared by the reports and files
// that are built as text rather than through a JSON library.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// "name":value, or "name":"value" when quoted. The name is JSON-escaped; no
// separator before or after.
std::string JsonUInt64Field(std::string_view name, uint64_t value, bool quoted);
void JsonUInt64FieldAppend(std::string& out, std::string_view name, uint64_t value, bool quoted);

// The same member written to a stream.
void JsonWriteNumberField(std::ostream& out, std::string_view name, uint64_t value, bool quoted);
