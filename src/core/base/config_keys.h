#pragma once
// The rows of "tarvex.conf": one per key, each parsing its value into the
// Config field it owns. Internal to the configuration loader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config_loader.h"

class Config;
struct SslServerSettings;

using ConfigKeyApplier =
    std::function<ConfigParamResult(Config& config, SslServerSettings& block, const std::string& value)>;

struct ConfigKeyRow {
  std::string_view key;
  ConfigKeyApplier apply;
  // Each line of the key adds to what the lines before gave (a list), so a
  // repeat is no mistake.
  bool accumulates = false;
};

// Friend of Config: the only writer of its key fields. Each group of rows
// lives in its own source file.
struct ConfigKeyTable {
  static const std::vector<ConfigKeyRow>& AllRows();
  // Appends a TLS block with the defaults; returns its index.
  static size_t AddSslServerBlock(Config& config);
  static SslServerSettings& SslServerBlock(Config& config, size_t index);
  // The checks after the last line; false stops start-up (logged).
  // What one file's reading keeps between its lines starts anew with each
  // file: a list key repeated in one file adds to its list, a key of the
  // file read before does not.
  static void StartLoading(Config& config);
  static bool FinishLoading(Config& config);

 private:
  static std::vector<ConfigKeyRow> ServerRows();      // server, panel, cache, sessions
  static std::vector<ConfigKeyRow> LoggingRows();
  static std::vector<ConfigKeyRow> TlsBlockRows();
  static std::vector<ConfigKeyRow> DeliveryRows();    // HTTP, packaging, advertising
  static std::vector<ConfigKeyRow> LiveRows();        // live protocols and DVR
  static std::vector<ConfigKeyRow> TranscoderRows();  // transcoder, workers, playlists
};

// Builders of the common row kinds. A rejected value logs message, a format
// with one %s for the value, unless the kind says otherwise.
inline constexpr char kInvalidParameterValue[] = "invalid parameter value: %s";
// The most threads of one kind a key may ask for: each is a thread with its
// own stack and descriptors, and a typo of a few digits must not start
// thousands of them until the descriptors run out.
inline constexpr int64_t kMaxConfigThreads = 1024;

// The yes/no words every boolean key takes, for refusals.
inline constexpr char kBoolWords[] = "true, yes, on, 1, false, no, off or 0, in any case";
// A yes/no word (Utils::ReadBoolWord) into field; any other text is
// refused with the key, the word and the words taken.
ConfigParamResult ApplyBool(std::string_view key, const std::string& value, bool& field);
ConfigKeyRow BoolRow(std::string_view key, bool Config::*field);
ConfigKeyRow StringRow(std::string_view key, std::string Config::*field);
// 32-bit strtol reading within [min, max].
ConfigKeyRow IntRow(std::string_view key, int32_t Config::*field, int64_t min = INT32_MIN,
                    int64_t max = INT32_MAX, const char* message = kInvalidParameterValue);
// IntRow that also refuses a text without digits.
ConfigKeyRow StrictIntRow(std::string_view key, int32_t Config::*field, int64_t min, int64_t max,
                          const char* message = kInvalidParameterValue);
// 64-bit strtoll reading of at least min.
ConfigKeyRow Int64Row(std::string_view key, int64_t Config::*field, int64_t min, const char* message);
// Unsigned reading within [min, max]; a negative number is refused.
ConfigKeyRow UnsignedRow(std::string_view key, int32_t Config::*field, uint64_t min, uint64_t max,
                         const char* message);
ConfigKeyRow UnsignedRow(std::string_view key, int64_t Config::*field, uint64_t min, uint64_t max,
                         const char* message);
ConfigKeyRow UnsignedRow(std::string_view key, uint64_t Config::*field, uint64_t min, uint64_t max,
                         const char* message);
// A whole number within [min, max] (at most 65535).
ConfigKeyRow Uint16Row(std::string_view key, uint16_t Config::*field, int64_t min, int64_t max);
// A comma-separated list of ports, each a whole number from 0 to 65535 (0:
// none), kept as written.
ConfigKeyRow PortListRow(std::string_view key, std::string Config::*field);
// Listen addresses as Utils::ReadListenAddressList reads them, kept as
// written; a word that is none is refused with the key and the word.
ConfigKeyRow ListenAddressRow(std::string_view key, std::string Config::*field);
ConfigKeyRow TimeoutRow(std::string_view key, int64_t Config::*field);

struct ConfigEnumWord {
  std::string_view word;
  int32_t value;
};
// One of words, exactly as listed; any other word is refused with message
// (with the key when it is the plain one) and the words taken.
ConfigKeyRow EnumRow(std::string_view key, int32_t Config::*field, std::vector<ConfigEnumWord> words,
                     const char* message = kInvalidParameterValue);
// Logs the refusal of value for key: "invalid value for KEY: 'VALUE' (one
// of ACCEPTED)".
void LogRefusedWord(std::string_view key, const std::string& value, const std::string& accepted);
// A yes/no word (1 or 0) or one of words; anything else is refused with
// every word taken.
ConfigKeyRow BoolOrWordRow(std::string_view key, int32_t Config::*field, std::vector<ConfigEnumWord> words);
// A key that is accepted, changes nothing and asks to be removed.
ConfigKeyRow ObsoleteRow(std::string_view key);
