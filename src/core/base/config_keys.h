#pragma once
// The rows of "tarvex.conf": one per key, each parsing its value into the
// Config field it owns. Internal to the configuration loader.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config_loader.h"

class Config;
struct SslServerSettings;

using ConfigKeyApplier = ConfigParamResult (*)(Config& config, SslServerSettings& block,
                                               const std::string& value);

struct ConfigKeyRow {
  std::string_view key;
  ConfigKeyApplier apply;
};

// Friend of Config: the only writer of its key fields.
struct ConfigKeyTable {
  static const std::vector<ConfigKeyRow>& AllRows();
  // Appends a TLS block with the defaults; returns its index.
  static size_t AddSslServerBlock(Config& config);
  static SslServerSettings& SslServerBlock(Config& config, size_t index);
  // The checks after the last line; false stops start-up (logged).
  static bool FinishLoading(Config& config);

 private:
  static std::vector<ConfigKeyRow> ServerRows();
  static std::vector<ConfigKeyRow> LoggingRows();
  static std::vector<ConfigKeyRow> TlsBlockRows();
};
