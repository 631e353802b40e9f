#pragma once
// The loader of "tarvex.conf": key = value lines and "ssl_server { ... }"
// blocks. Any bad line stops start-up; every bad line is logged first.
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

class Config;
struct SslServerSettings;

enum class ConfigParamResult { kApplied, kRejectedValue, kUnknownKey };

// 0 on success, 1 on failure (logged). An empty path means
// GetConfigFilePath().
int OpenConfigFile(const std::string& path = std::string());
int LoadConfigFile(std::istream& in);
int LoadConfigFile(std::istream& in, Config& config);

bool IsSkippableConfigLine(const std::string& line);
bool SplitConfigLine(const std::string& line, std::string& key, std::string& value);
ConfigParamResult ApplyConfigParam(const std::string& key, const std::string& value, Config& config,
                                   SslServerSettings& current_block);

// "none" 0 .. "debug" 4, letters in any case; -1 otherwise.
int ParseLogLevel(const std::string& text);
inline constexpr char kLogLevelWords[] = "none, error, info, verbose or debug, in any case";

// Value kinds shared by the key rows. A number is read whole and in
// decimal: an optional "-" and digits, nothing before or after ("12abc",
// "0x10", " 5" and "" are no numbers); "lots" must not read as 0.

// What ParseConfigInt and ParseConfigInt64 throw for a text that is no
// number; ApplyConfigParam refuses the line with the key and value named.
class ConfigNumberError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The whole text as a decimal integer, saturated at the 64-bit limits;
// false (result untouched) for anything else.
bool ReadConfigDecimal(const std::string& value, int64_t& result);
// Saturates at the 32-bit limits; throws ConfigNumberError for no number.
int32_t ParseConfigInt(const std::string& value);
// A yes/no word (Utils::ReadBoolWord); false for any other text, which
// the caller refuses with the key.
bool ParseConfigBool(const std::string& value, bool& result);
// ParseConfigInt, but false instead of the exception (the keys whose own
// message names a refused value, and readers of other files).
bool ParseConfigIntStrict(const std::string& value, int32_t& result);
// ParseConfigInt over the 64-bit range.
int64_t ParseConfigInt64(const std::string& value);
// A whole decimal number without sign; saturates at the 32-bit unsigned
// limit. False for anything else (a negative number too).
bool ParseConfigUnsigned(const std::string& value, uint64_t& result);
// The whole value one finite, non-negative decimal number (digits with at
// most one "."; no sign, exponent or hexadecimal form).
bool ParseConfigDouble(const std::string& value, double& result);
// An integer of at least 1 followed by an optional unit: "s"/"S" seconds,
// "m"/"M" minutes, "h"/"H" or none hours. Logs "invalid timeout
// value='%s'" and returns false otherwise.
bool ParseTimeout(const std::string& text, int64_t& seconds);
// A decimal number (fractions allowed) directly followed by an optional
// "GB"/"G", "MB"/"M" or "KB"/"K" (upper case only); without a unit the
// number counts in unit. Truncated to whole bytes. False for anything else,
// for negative or non-finite numbers and for sizes beyond 64 bits.
bool ParseSize(const std::string& text, uint64_t& bytes, uint64_t unit = 1);

// Stores an integer within [min, max]; otherwise logs message (a format with
// one %s for the value) and rejects.
ConfigParamResult ApplyIntRange(int32_t& field, const std::string& value, int64_t min, int64_t max,
                                const char* message = "invalid parameter value: %s");
