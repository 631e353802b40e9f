// Rows of the server, listener, management, control panel, cache and
// session keys.
#include <sched.h>

#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/system_info.h"

using R = ConfigParamResult;

namespace {

constexpr int64_t kMebibyte = 1048576;

// A count of MiB stored as bytes, at least min and at most max MiB.
R ApplyMebibytes32(int32_t& field, const std::string& v, int32_t min, int32_t max, const char* low_message) {
  const int32_t n = ParseConfigInt(v);
  if (n < min) {
    LogError(low_message, v.c_str());
    return R::kRejectedValue;
  }
  if (n > max) {
    LogError("invalid parameter value: %s (from %d to %d)", v.c_str(), min, max);
    return R::kRejectedValue;
  }
  field = static_cast<int32_t>(n * kMebibyte);
  return R::kApplied;
}

// A 64-bit count of MiB, 0 or more, stored as bytes.
R ApplyMebibytes64(int64_t& field, const std::string& v) {
  const int64_t n = ParseConfigInt64(v);
  if (n < 0 || n > INT64_MAX / kMebibyte) {
    LogError("invalid parameter value: %s (from 0 to %lld)", v.c_str(), static_cast<long long>(INT64_MAX / kMebibyte));
    return R::kRejectedValue;
  }
  field = n * kMebibyte;
  return R::kApplied;
}

// The processors of this process's affinity mask (a container's or a
// taskset's share), else of the machine.
int32_t UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return Utils::GetProcessorCount();
}

// The largest MiB count whose byte count fits the 32-bit field.
constexpr int32_t kMaxTransmuxingBufferMib = 2047;
// The largest minute count whose second count fits the 32-bit field.
constexpr int32_t kMaxSessionTimeoutMinutes = 35791394;

}  // namespace

std::vector<ConfigKeyRow> ConfigKeyTable::ServerRows() {
  return {
      // "auto": one worker per processor the process may run on.
      {"worker_threads",
       [](Config& c, SslServerSettings& b, const std::string& v) {
         if (v == "auto") {
           c.worker_threads_ = UsableProcessorCount();
           return R::kApplied;
         }
         static const ConfigKeyRow numeric = IntRow("worker_threads", &Config::worker_threads_, 1, kMaxConfigThreads);
         return numeric.apply(c, b, v);
       }},
      PortListRow("port", &Config::port_),
      PortListRow("ssl_port", &Config::ssl_port_),
      ListenAddressRow("listen_interfaces", &Config::listen_interfaces_),
      BoolRow("enable_ipv6", &Config::enable_ipv6_),
      BoolRow("ssl_partial_write_enabled", &Config::ssl_partial_write_enabled_),
      IntRow("transmuxer_threads", &Config::transmuxer_threads_, 1, kMaxConfigThreads),
      IntRow("dvr_transmuxer_threads", &Config::dvr_transmuxer_threads_, 1, kMaxConfigThreads),
      IntRow("udp_so_receive_buffer", &Config::udp_so_receive_buffer_, 1, INT32_MAX),
      // -1, the documented default, keeps the system's buffer; 0 is no size.
      {"udp_so_send_buffer",
       [](Config& c, SslServerSettings& b, const std::string& v) {
         static const ConfigKeyRow sized = IntRow("udp_so_send_buffer", &Config::udp_so_send_buffer_, 1, INT32_MAX);
         if (ParseConfigInt(v) == -1) {
           c.udp_so_send_buffer_ = -1;
           return R::kApplied;
         }
         return sized.apply(c, b, v);
       }},
      StringRow("multicast_iface", &Config::multicast_iface_),
      BoolRow("udp_socket_reuse", &Config::udp_socket_reuse_),
      // Management API and control panel.
      // 0 or below: off.
      StrictIntRow("management_port", &Config::management_port_, INT32_MIN, 65535,
                   "invalid parameter value: %s (a port up to 65535; 0 or below: off)"),
      StrictIntRow("management_ssl_port", &Config::management_ssl_port_, INT32_MIN, 65535,
                   "invalid parameter value: %s (a port up to 65535; 0 or below: off)"),
      ListenAddressRow("management_listen_interfaces", &Config::management_listen_interfaces_),
      StringRow("management_token", &Config::management_token_),
      StrictIntRow("panel_port", &Config::panel_port_, 1, 65535, "invalid parameter value: %s (a port from 1 to 65535)"),
      StringRow("panel_uuid", &Config::panel_uuid_),
      StringRow("panel_password", &Config::panel_password_),
      BoolRow("panel_ssl_disabled", &Config::panel_ssl_disabled_),
      StringRow("panel_server_name", &Config::panel_server_name_),
      BoolRow("enable_tasks", &Config::enable_tasks_),
      BoolRow("instantly_check_enabled", &Config::instantly_check_enabled_),
      // Cache and sessions.
      BoolRow("vod_to_ram_cache_first", &Config::vod_to_ram_cache_first_),
      TimeoutRow("vod_cache_timeout", &Config::vod_cache_timeout_),
      TimeoutRow("vod_cache_min_storage_time", &Config::vod_cache_min_storage_time_),
      IntRow("transmuxer_playlists_cache", &Config::transmuxer_playlists_cache_, 0, INT32_MAX,
             "invalid parameter value: %s. should be >= 0"),
      IntRow("client_inactivity_timeout", &Config::client_inactivity_timeout_, 0, INT32_MAX),
      IntRow("max_http_connections_per_ip", &Config::max_http_connections_per_ip_, 0, INT32_MAX),
      IntRow("max_sessions", &Config::max_sessions_, 0, INT32_MAX),
      IntRow("worker_max_connections", &Config::worker_max_connections_, 0, INT32_MAX),
      IntRow("auth_handler_timeout", &Config::auth_handler_timeout_, 0, 3600),
      BoolRow("restrict_session_ip", &Config::restrict_session_ip_),
      BoolRow("restrict_session_url", &Config::restrict_session_url_),
      BoolRow("strip_port_from_session_host", &Config::strip_port_from_session_host_),
      BoolRow("update_origin_session_params", &Config::update_origin_session_params_),
      BoolRow("http_origin", &Config::http_origin_),
      EnumRow("sessions_load_mode", &Config::sessions_load_mode_, {{"auto", 0}, {"partially", 1}, {"entirely", 2}}),
      StringRow("cache_path", &Config::cache_path_),
      StringRow("panel_domain", &Config::panel_domain_),
      {"panel_access_proxy",
       [](Config& c, SslServerSettings&, const std::string& v) {
         ProxySettings proxy;
         if (!Utils::ParseHostPortRecord(v, proxy)) {
           LogError("invalid parameter value: '%s'", v.c_str());
           return R::kRejectedValue;
         }
         c.panel_access_proxy_ = std::move(proxy);
         return R::kApplied;
       }},
      BoolOrWordRow("update_geoip_database", &Config::update_geoip_database_, {}),
      {"max_cache_size",
       [](Config& c, SslServerSettings&, const std::string& v) { return ApplyMebibytes64(c.max_cache_size_, v); }},
      {"max_disk_cache_size",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyMebibytes64(c.max_disk_cache_size_, v);
       }},
      {"ram_cache_for_vod_threshold",
       [](Config& c, SslServerSettings&, const std::string& v) {
         double threshold = 0;
         if (!ParseConfigDouble(v, threshold) || threshold > 1) {
           LogError("invalid parameter value: %s (from 0 to 1)", v.c_str());
           return R::kRejectedValue;
         }
         c.ram_cache_for_vod_threshold_ = threshold;
         return R::kApplied;
       }},
      IntRow("cache_granularity_for_remote_vod", &Config::cache_granularity_for_remote_vod_, 1, 100,
             "invalid parameter value: %s. should be >= 1 && <= 100"),
      {"vod_transmuxing_buffer",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyMebibytes32(c.vod_transmuxing_buffer_, v, 5, kMaxTransmuxingBufferMib,
                                 "invalid parameter value: %s. 5M is a minimum value");
       }},
      {"live_transmuxing_buffer",
       [](Config& c, SslServerSettings&, const std::string& v) {
         return ApplyMebibytes32(c.live_transmuxing_buffer_, v, 5, kMaxTransmuxingBufferMib,
                                 "invalid parameter value: %s. 5M is a minimum value");
       }},
      {"session_timeout",
       [](Config& c, SslServerSettings&, const std::string& v) {
         int32_t minutes = 0;
         const R result = ApplyIntRange(minutes, v, 0, kMaxSessionTimeoutMinutes);
         if (result == R::kApplied) c.session_timeout_ = minutes * 60;
         return result;
       }},
      // Any number; 0 would keep no address at all and means 1.
      {"ppv_max_client_ips_in_report",
       [](Config& c, SslServerSettings&, const std::string& v) {
         int32_t n = 0;
         const R result = ApplyIntRange(n, v, INT32_MIN, INT32_MAX);
         if (result == R::kApplied) c.ppv_max_client_ips_in_report_ = n == 0 ? 1 : n;
         return result;
       }},
  };
}
