#pragma once
// The one process-wide record of the server's settings: the command-line
// values and one field per key of "tarvex.conf", each with its default. It
// is filled on the main thread before any other thread starts and read
// without a lock afterwards; accessors are plain field reads.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// One TLS server identity ("ssl_server { ... }" block); the first block of
// Config::GetSslServers is the default one.
struct SslServerSettings {
  std::string server_names;          // server_name: blank-separated names
  std::string certificate_file;      // ssl_certificate
  std::string key_file;              // ssl_certificate_key
  std::string key_pass_phrase;       // ssl_certificate_key_pass
  uint32_t disabled_protocols = 0x02000000;  // ssl_protocols (OpenSSL 1.1 no-protocol bits)
  std::string cipher_list;           // ssl_ciphers
  bool prefer_server_ciphers = false;  // ssl_prefer_server_ciphers
  std::string ecdh_curve = "prime256v1";  // ssl_ecdh_curve
  bool http2 = false;                // ssl_http2_enabled
};

class Config {
 public:
  Config();

  // Command line.
  bool GetRunAsService() const { return run_as_service_; }
  const std::string& GetLogDirOption() const { return log_dir_; }
  const std::string& GetConfDirOption() const { return conf_dir_; }
  const std::string& GetConfigFileOption() const { return config_file_; }
  const std::string& GetRulesFileOption() const { return rules_file_; }
  const std::string& GetPidfilePath() const { return pidfile_; }
  bool HasFixedRulesFile() const { return !rules_file_.empty(); }

  // TLS server blocks, default block first; never empty.
  const std::vector<SslServerSettings>& GetSslServers() const { return ssl_servers_; }

  // Server and threads.
  int GetWorkerThreads() const { return worker_threads_; }

  // Logging.
  int GetLogLevel() const { return log_level_; }
  int GetSyslogLevel() const { return syslog_level_; }
  int GetManagementLogAccess() const { return management_log_access_; }
  bool IsManagementLogAccessEnabled() const { return management_log_access_ != 0; }

  // Cache: the cache_path key as written, else the install directory's
  // "cache/".
  std::string GetCachePath() const;
  std::string GetDefaultDvrPath() const;

 private:
  friend struct ConfigKeyTable;     // the loader's key rows write the fields
  friend bool ParseCommandLine(int argc, char** argv, Config& config, std::ostream& out);

  // Command line.
  bool run_as_service_ = false;
  std::string log_dir_;
  std::string conf_dir_;
  std::string config_file_;
  std::string rules_file_;
  std::string pidfile_;

  std::vector<SslServerSettings> ssl_servers_;

  int worker_threads_ = 1;

  int log_level_ = 2;
  int syslog_level_ = 0;
  int management_log_access_ = 0;

  std::string cache_path_;
};

// The process-wide instance.
Config& GetConfig();
