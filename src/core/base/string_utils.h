#pragma once
// Byte-string helpers shared by every subsystem. No state; re-entrant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// Blank, tab, carriage return, line feed.
inline constexpr const char kBlankChars[] = " \t\r\n";

std::string TrimRight(std::string_view text, std::string_view set);
std::string TrimLeft(std::string_view text, std::string_view set);
std::string Trim(std::string_view text, std::string_view set);

// Removes a leading UTF-8 byte-order mark.
void StripUtf8Bom(std::string& text);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
// ASCII letters compared in any case.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix);
bool EqualsIgnoringCase(std::string_view text, std::string_view other);

// The one reading of a yes/no word in every settings file: "true",
// "yes", "on", "1" and "false", "no", "off", "0", letters in any case.
// False (value untouched) for any other text.
bool ReadBoolWord(std::string_view text, bool& value);

// ".mp4", ".m4a" or ".m4v" at the end, letters in any case.
bool IsMp4FileExtension(std::string_view name);

// Appends the non-empty items of text separated by delimiter (trimmed of
// blanks when trim is set); the list is not cleared first.
void Split(std::string_view text, char delimiter, std::vector<std::string>& items, bool trim);
void SplitTrimmed(std::string_view text, char delimiter, std::vector<std::string>& items);

// Replaces output with the items joined by separator.
void Join(const std::vector<std::string>& items, char separator, std::string& output);

// JSON string escaping without quotes; control bytes other than \b \t \n \f
// \r become '.', bytes 0x80-0xFF too when ascii_only is set.
void JsonEscapeTo(std::ostream& out, std::string_view text, bool ascii_only = false);
void JsonEscapeAppend(std::string& out, std::string_view text, bool ascii_only = false);
std::string JsonEscape(std::string_view text, bool ascii_only = false);

// "0x" and two lowercase hexadecimal digits per byte.
void WriteHex(std::ostream& out, const uint8_t* bytes, size_t length);

// Two lowercase hexadecimal digits per byte, no prefix (signatures,
// digests).
std::string HexEncode(const uint8_t* bytes, size_t length);
std::string HexEncodeString(std::string_view bytes);

// 0-15 for a hexadecimal digit, -1 otherwise.
int HexDigitValue(char c);

// Parses "0x" followed by pairs of hexadecimal digits, appending each byte.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& bytes);

// 8-4-4-4-12 UUID text to 16 bytes; 16 zero bytes when it does not parse.
std::string UuidTextToBytes(std::string_view text);
std::string UuidBytesToText(const std::vector<uint8_t>& bytes);
std::string UuidBytesToText(const std::array<uint8_t, 16>& bytes);

// Eight lowercase hexadecimal digits fingerprinting two texts (the session
// registry passes the client address and the user agent).
std::string ClientHash(std::string_view first, std::string_view second);

// Two letters fingerprinting a viewer's user agent: its device class and its
// browser or player (the tables of lookup_tables.h); "aa" when nothing is
// recognised. Letters only are compared without regard to case.
std::string UserAgentCode(std::string_view user_agent);

// Joins two (or three) path parts with one "/" unless a separator is there.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

}  // namespace Utils
