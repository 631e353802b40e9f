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
// Stores an integer within [min, max]; otherwise logs message (a format with
// one %s for the value) and rejects.
ConfigParamResult ApplyIntRange(int32_t& field, const std::string& value, int64_t min, int64_t max,
                                const char* message = "invalid parameter value: %s");
