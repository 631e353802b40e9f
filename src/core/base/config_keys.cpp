#include "core/base/config_keys.h"

#include <cstdint>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

using R = ConfigParamResult;

const std::vector<ConfigKeyRow>& ConfigKeyTable::AllRows() {
  static const std::vector<ConfigKeyRow>* rows = [] {
    auto* all = new std::vector<ConfigKeyRow>();
    for (auto group : {ServerRows, LoggingRows, TlsBlockRows}) {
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

bool ConfigKeyTable::FinishLoading(Config&) { return true; }

std::vector<ConfigKeyRow> ConfigKeyTable::ServerRows() {
  return {
      {"worker_threads",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyIntRange(c.worker_threads_, v, 1, INT32_MAX);
       }},
      {"cache_path",
       [](Config& c, SslServerSettings&, const std::string& v) {
         c.cache_path_ = v;
         return R::kApplied;
       }},
  };
}

std::vector<ConfigKeyRow> ConfigKeyTable::LoggingRows() {
  return {
      // Items: a level name or "file:" + level set the file level,
      // "syslog:" + level the syslog level. A bad level has no message of
      // its own; the invalid-line message reports it.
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
           if (parsed < 0) return R::kRejectedValue;
           *target = parsed;
         }
         c.log_level_ = file_level;
         c.syslog_level_ = syslog_level;
         return R::kApplied;
       }},
  };
}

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
  };
}
