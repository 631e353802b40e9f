#pragma once
// The loader of "tarvex.conf": key = value lines and "ssl_server { ... }"
// blocks. Any bad line stops start-up.
#include <cstdint>
#include <iosfwd>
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

// "none" 0 .. "debug" 4, exactly and in lower case; -1 otherwise.
int ParseLogLevel(const std::string& text);

// Value kinds shared by the key rows.
// strtol semantics: leading blanks and a sign, stops at the first non-digit,
// no digits read as 0, saturates at the 32-bit limits.
int32_t ParseConfigInt(const std::string& value);
// Exactly "true".
bool ParseConfigBool(const std::string& value);
// ParseConfigInt, but false when the text holds no digits to read (the
// keys that test strtol for EINVAL).
bool ParseConfigIntStrict(const std::string& value, int32_t& result);
// strtoll semantics: as ParseConfigInt over the 64-bit range.
int64_t ParseConfigInt64(const std::string& value);
// strtoul semantics without the wrap of a negative number: false for a
// leading "-"; saturates at the 32-bit unsigned limit.
bool ParseConfigUnsigned(const std::string& value, uint64_t& result);
// The whole value one finite, non-negative floating-point number.
bool ParseConfigDouble(const std::string& value, double& result);
// An integer of at least 1 followed by its unit: "s"/"S" seconds, "m"/"M"
// minutes, anything else hours. Logs "invalid timeout value='%s'" and
// returns false otherwise.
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
