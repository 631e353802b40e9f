#include "core/base/config_keys.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/base/config.h"
#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

using R = ConfigParamResult;

namespace {

// A comma-separated list of "file" or a yes-word (both: the log file) and
// "syslog"; a no-word alone, the default written out, is neither. Any
// other word refuses the whole value.
R ApplyLogDestinations(const char* key, const std::string& value, bool& to_file, bool& to_syslog) {
  bool yes = false;
  if (Utils::ReadBoolWord(value, yes) && !yes) {
    to_file = false;
    to_syslog = false;
    return R::kApplied;
  }
  std::vector<std::string> items;
  Utils::SplitTrimmed(value, ',', items);
  bool file = false, syslog = false;
  for (const std::string& item : items) {
    if (Utils::EqualsIgnoringCase(item, "file") || (Utils::ReadBoolWord(item, yes) && yes)) {
      file = true;
    } else if (Utils::EqualsIgnoringCase(item, "syslog")) {
      syslog = true;
    } else {
      LogRefusedWord(key, item,
                     "file (or true, yes, on, 1) and syslog, comma-separated, or off (false, no, 0) alone; in any "
                     "case");
      return R::kRejectedValue;
    }
  }
  to_file = file;
  to_syslog = syslog;
  return R::kApplied;
}

}  // namespace

const std::vector<ConfigKeyRow>& ConfigKeyTable::AllRows() {
  static const std::vector<ConfigKeyRow>* rows = [] {
    auto* all = new std::vector<ConfigKeyRow>();
    for (auto group : {ServerRows, LoggingRows, TlsBlockRows, DeliveryRows, LiveRows, TranscoderRows}) {
      std::vector<ConfigKeyRow> part = group();
      all->insert(all->end(), part.begin(), part.end());
    }
    return all;
  }();
  return *rows;
}

size_t ConfigKeyTable::AddSslServerBlock(Config& config) {
  config.ssl_servers_.emplace_back();
  return config.ssl_servers_.size() - 1;
}

SslServerSettings& ConfigKeyTable::SslServerBlock(Config& config, size_t index) {
  return config.ssl_servers_.at(index);
}

void ConfigKeyTable::StartLoading(Config& config) { config.allow_origin_written_ = false; }

bool ConfigKeyTable::FinishLoading(Config& config) {
  if (config.max_dante_port_ < config.min_dante_port_) {
    LogError("max_dante_port should be > min_dante_port");
    return false;
  }
  // Without a token every request is served: whoever reaches the port may
  // delete sessions and archives. Beyond loopback that is never meant.
  if (config.HasManagementPort() && config.management_token_.empty()) {
    for (const std::string& interface : config.GetManagementInterfaceList()) {
      if (Utils::IsLoopbackListenAddress(interface)) continue;
      LogError("management_listen_interfaces names '%s' beyond loopback, and management_token is empty: the "
               "management API would answer anyone who reaches the port; set management_token or listen on "
               "127.0.0.1",
               interface.c_str());
      return false;
    }
  }
  if (config.vod_cache_min_storage_time_ == 0) config.vod_cache_min_storage_time_ = 3600;
  if (config.crossdomain_xml_.empty()) config.GenerateCrossdomainPolicy();
  return true;
}

// Row kinds.

namespace {

R Reject(const char* message, const std::string& value) {
  LogError(message, value.c_str());
  return R::kRejectedValue;
}

// A value beyond 64 bits reads as the limit and is refused as out of range.
bool ReadUnsignedInRange(const std::string& value, uint64_t min, uint64_t max, uint64_t& result) {
  int64_t v = 0;
  if (value.empty() || value[0] == '-' || !ReadConfigDecimal(value, v) || v == INT64_MAX) return false;
  result = static_cast<uint64_t>(v);
  return result >= min && result <= max;
}

std::string JoinWords(const std::vector<ConfigEnumWord>& words, const char* last_joint) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) text += i + 1 == words.size() ? last_joint : ", ";
    text += words[i].word;
  }
  return text;
}

}  // namespace

void LogRefusedWord(std::string_view key, const std::string& value, const std::string& accepted) {
  LogError("invalid value for %.*s: '%s' (one of %s)", static_cast<int>(key.size()), key.data(), value.c_str(),
           accepted.c_str());
}

R ApplyBool(std::string_view key, const std::string& value, bool& field) {
  bool read = false;
  if (!ParseConfigBool(value, read)) {
    LogRefusedWord(key, value, kBoolWords);
    return R::kRejectedValue;
  }
  field = read;
  return R::kApplied;
}

ConfigKeyRow BoolRow(std::string_view key, bool Config::*field) {
  return {key, [key, field](Config& c, SslServerSettings&, const std::string& v) { return ApplyBool(key, v, c.*field); }};
}

ConfigKeyRow StringRow(std::string_view key, std::string Config::*field) {
  return {key, [field](Config& c, SslServerSettings&, const std::string& v) {
            c.*field = v;
            return R::kApplied;
          }};
}

ConfigKeyRow IntRow(std::string_view key, int32_t Config::*field, int64_t min, int64_t max,
                    const char* message) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            return ApplyIntRange(c.*field, v, min, max, message);
          }};
}

ConfigKeyRow StrictIntRow(std::string_view key, int32_t Config::*field, int64_t min, int64_t max,
                          const char* message) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            int32_t n = 0;
            if (!ParseConfigIntStrict(v, n) || n < min || n > max) return Reject(message, v);
            c.*field = n;
            return R::kApplied;
          }};
}

ConfigKeyRow Int64Row(std::string_view key, int64_t Config::*field, int64_t min, const char* message) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            const int64_t n = ParseConfigInt64(v);
            // The limits are what a number beyond 64 bits reads as.
            if (n < min || n == INT64_MAX || n == INT64_MIN) return Reject(message, v);
            c.*field = n;
            return R::kApplied;
          }};
}

namespace {

template <typename T>
ConfigKeyRow MakeUnsignedRow(std::string_view key, T Config::*field, uint64_t min, uint64_t max,
                             const char* message) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            uint64_t n = 0;
            if (!ReadUnsignedInRange(v, min, max, n) || n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
              return Reject(message, v);
            }
            c.*field = static_cast<T>(n);
            return R::kApplied;
          }};
}

}  // namespace

ConfigKeyRow UnsignedRow(std::string_view key, int32_t Config::*field, uint64_t min, uint64_t max,
                         const char* message) {
  return MakeUnsignedRow(key, field, min, max, message);
}

ConfigKeyRow UnsignedRow(std::string_view key, int64_t Config::*field, uint64_t min, uint64_t max,
                         const char* message) {
  return MakeUnsignedRow(key, field, min, max, message);
}

ConfigKeyRow UnsignedRow(std::string_view key, uint64_t Config::*field, uint64_t min, uint64_t max,
                         const char* message) {
  return MakeUnsignedRow(key, field, min, max, message);
}

ConfigKeyRow Uint16Row(std::string_view key, uint16_t Config::*field, int64_t min, int64_t max) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            int32_t n = 0;
            const R result = ApplyIntRange(n, v, min, max);
            if (result == R::kApplied) c.*field = static_cast<uint16_t>(n);
            return result;
          }};
}

ConfigKeyRow PortListRow(std::string_view key, std::string Config::*field) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            std::vector<std::string> ports;
            Utils::SplitTrimmed(v, ',', ports);
            for (const std::string& port : ports) {
              int64_t n = 0;
              if (!ReadConfigDecimal(port, n) || n < 0 || n > 65535) {
                LogError("invalid value for %.*s: '%s' (a port from 0 to 65535, 0: none; several comma-separated)",
                         static_cast<int>(key.size()), key.data(), port.c_str());
                return R::kRejectedValue;
              }
            }
            c.*field = v;
            return R::kApplied;
          }};
}

ConfigKeyRow ListenAddressRow(std::string_view key, std::string Config::*field) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            std::vector<std::string> addresses;
            std::string problem;
            if (!Utils::ReadListenAddressList(v, addresses, problem)) {
              LogError("invalid value for %.*s: %s", static_cast<int>(key.size()), key.data(), problem.c_str());
              return R::kRejectedValue;
            }
            c.*field = v;
            return R::kApplied;
          }};
}

ConfigKeyRow TimeoutRow(std::string_view key, int64_t Config::*field) {
  return {key, [field](Config& c, SslServerSettings&, const std::string& v) {
            int64_t seconds = 0;
            if (!ParseTimeout(v, seconds)) return R::kRejectedValue;
            c.*field = seconds;
            return R::kApplied;
          }};
}

ConfigKeyRow EnumRow(std::string_view key, int32_t Config::*field, std::vector<ConfigEnumWord> words,
                     const char* message) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            for (const ConfigEnumWord& w : words) {
              if (v == w.word) {
                c.*field = w.value;
                return R::kApplied;
              }
            }
            if (message == kInvalidParameterValue) {
              LogRefusedWord(key, v, JoinWords(words, " or "));
            } else {
              char text[256];
              std::snprintf(text, sizeof(text), message, v.c_str());
              LogError("%s (one of %s)", text, JoinWords(words, " or ").c_str());
            }
            return R::kRejectedValue;
          }};
}

ConfigKeyRow BoolOrWordRow(std::string_view key, int32_t Config::*field, std::vector<ConfigEnumWord> words) {
  return {key, [=](Config& c, SslServerSettings&, const std::string& v) {
            for (const ConfigEnumWord& w : words) {
              if (v == w.word) {
                c.*field = w.value;
                return R::kApplied;
              }
            }
            bool on = false;
            if (!ParseConfigBool(v, on)) {
              LogRefusedWord(key, v, words.empty() ? std::string(kBoolWords)
                                                   : JoinWords(words, ", ") + " or a yes/no word (" + kBoolWords + ")");
              return R::kRejectedValue;
            }
            c.*field = on ? 1 : 0;
            return R::kApplied;
          }};
}

ConfigKeyRow ObsoleteRow(std::string_view key) {
  return {key, [key](Config&, SslServerSettings&, const std::string&) {
            LogError("'%.*s' option is deprecated and always enabled, please remove it from tarvex.conf",
                     static_cast<int>(key.size()), key.data());
            return R::kApplied;
          }};
}

// Rows.

std::vector<ConfigKeyRow> ConfigKeyTable::LoggingRows() {
  return {
      // Items: a level name or "file:" + level set the file level,
      // "syslog:" + level the syslog level.
      {"logging",
       [](Config& c, SslServerSettings&, const std::string& v) {
         std::vector<std::string> items;
         Utils::SplitTrimmed(v, ',', items);
         int file_level = c.log_level_, syslog_level = c.syslog_level_;
         for (const std::string& item : items) {
           int* target = &file_level;
           std::string level = item;
           if (Utils::StartsWith(item, "file:")) {
             level = item.substr(5);
           } else if (Utils::StartsWith(item, "syslog:")) {
             level = item.substr(7);
             target = &syslog_level;
           }
           int parsed = ParseLogLevel(level);
           if (parsed < 0) {
             LogRefusedWord("logging", item,
                            std::string(kLogLevelWords) + "; file:LEVEL and syslog:LEVEL set one log, comma-separated");
             return R::kRejectedValue;
           }
           *target = parsed;
         }
         c.log_level_ = file_level;
         c.syslog_level_ = syslog_level;
         return R::kApplied;
       }},
      {"log_access",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyLogDestinations("log_access", v, c.log_access_to_file_,
                                     c.log_access_to_syslog_);
       }},
      {"log_sessions",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyLogDestinations("log_sessions", v, c.log_sessions_to_file_,
                                     c.log_sessions_to_syslog_);
       }},
      BoolRow("log_advertisements", &Config::log_advertisements_),
      BoolRow("rotate_log", &Config::rotate_log_),
      IntRow("max_log_file_size", &Config::max_log_file_size_mb_, 1, INT32_MAX,
             "invalid parameter value: %s (should be >= 1)"),
      IntRow("max_log_files_to_keep", &Config::max_log_files_to_keep_, 2, INT32_MAX,
             "invalid parameter value: %s (should be > 1)"),
      // "true" or "text": plain text; "gzip": a chain of gzip members;
      // "false" (or another no-word) switches the log off.
      BoolOrWordRow("management_log_access", &Config::management_log_access_, {{"text", 1}, {"gzip", 2}}),
  };
}

namespace {

// ssl_protocols: the listed protocols are switched on in a mask that starts
// with all four off. SSLv2 is accepted and changes nothing.
R ApplySslProtocols(SslServerSettings& block, const std::string& value) {
  static const struct {
    const char* name;
    uint32_t bit;
  } kProtocols[] = {{"SSLv2", 0},
                    {"SSLv3", 0x02000000},
                    {"TLSv1", 0x04000000},
                    {"TLSv1.1", 0x10000000},
                    {"TLSv1.2", 0x08000000}};
  std::vector<std::string> words;
  Utils::Split(value, ' ', words, true);
  uint32_t mask = 0x1E000000;
  for (const std::string& word : words) {
    bool known = false;
    for (const auto& p : kProtocols) {
      if (word == p.name) {
        mask &= ~p.bit;
        known = true;
        break;
      }
    }
    if (!known) {
      LogError("unknown SSL protocol '%s' (one of SSLv2, SSLv3, TLSv1, TLSv1.1 or TLSv1.2, blank-separated)",
               word.c_str());
      return R::kRejectedValue;
    }
  }
  block.disabled_protocols = mask;
  return R::kApplied;
}

}  // namespace

std::vector<ConfigKeyRow> ConfigKeyTable::TlsBlockRows() {
  return {
      {"server_name",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.server_names = v;
         return R::kApplied;
       }},
      {"ssl_certificate",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.certificate_file = v;
         return R::kApplied;
       }},
      {"ssl_certificate_key",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.key_file = v;
         return R::kApplied;
       }},
      {"ssl_certificate_key_pass",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.key_pass_phrase = v;
         return R::kApplied;
       }},
      {"ssl_protocols",
       [](Config&, SslServerSettings& b, const std::string& v) { return ApplySslProtocols(b, v); }},
      {"ssl_ciphers",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.cipher_list = v;
         return R::kApplied;
       }},
      {"ssl_prefer_server_ciphers",
       [](Config&, SslServerSettings& b, const std::string& v) {
         return ApplyBool("ssl_prefer_server_ciphers", v, b.prefer_server_ciphers);
       }},
      {"ssl_ecdh_curve",
       [](Config&, SslServerSettings& b, const std::string& v) {
         b.ecdh_curve = v;
         return R::kApplied;
       }},
      // Only a yes-word changes it: the block keeps what the default block
      // gave it otherwise.
      {"ssl_http2_enabled",
       [](Config&, SslServerSettings& b, const std::string& v) {
         bool on = false;
         const R result = ApplyBool("ssl_http2_enabled", v, on);
         if (on) b.http2 = true;
         return result;
       }},
  };
}
