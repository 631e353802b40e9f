// Every key of "tarvex.conf": its default, the edge values it accepts and
// refuses with their exact messages, and one file naming all keys, loaded
// in-process and by the real server.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/ip_address.h"
#include "core/base/language_table.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

using namespace std::chrono_literals;

std::string Show(bool v) { return v ? "true" : "false"; }
std::string Show(int32_t v) { return std::to_string(v); }
std::string Show(int64_t v) { return std::to_string(v); }
std::string Show(uint64_t v) { return std::to_string(v); }
std::string Show(uint16_t v) { return std::to_string(v); }
std::string Show(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
std::string Show(const std::string& v) { return v; }
std::string Show(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& item : v) out += (out.empty() ? "" : ",") + item;
  return out;
}
std::string Show(const ProxySettings& p) {
  return p.host + "|" + std::to_string(p.port) + "|" + p.user + "|" + p.password;
}
std::string Hex(uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

// What "auto" gives: the processors this process may run on.
std::string UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return std::to_string(CPU_COUNT(&set));
}

using Getter = std::function<std::string(const Config&)>;
#define G(getter) [](const Config& c) { return Show(c.getter()); }
#define TLS(field) [](const Config& c) { return Show(c.GetSslServers()[0].field); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct KeyCase {
  std::string key;
  Getter get;                // the accessor's value as text; empty for obsolete keys
  std::string default_text;  // after loading an empty file
  std::string fixture_value;  // accepted value in the all-keys file
  std::string fixture_text;   // accessor text after loading it
  Pairs accepted;            // value, accessor text
  Pairs rejected;            // value, the key's own message ("" when it has none)
};

// Every yes/no key reads the same words; any other is refused, key named.
std::string BoolRefusal(const std::string& key, const std::string& word) {
  return "invalid value for " + key + ": '" + word + "' (one of " + kBoolWords + ")";
}
KeyCase Bool(const char* key, Getter get, bool d) {
  return {key, get, Show(d), d ? "false" : "true", Show(!d),
          {{"true", "true"}, {"false", "false"}, {"1", "true"}, {"True", "true"}, {"yes", "true"}, {"off", "false"}},
          {{"ture", BoolRefusal(key, "ture")}, {"2", BoolRefusal(key, "2")}}};
}
std::string LogDestinationRefusal(const std::string& key, const std::string& word) {
  return "invalid value for " + key + ": '" + word +
         "' (one of file (or true, yes, on, 1) and syslog, comma-separated, or off (false, no, 0) alone; in any case)";
}
KeyCase Str(const char* key, Getter get, const char* d, const char* fixture) {
  return {key, get, d, fixture, fixture, {{"a b", "a b"}}, {}};
}
KeyCase Num(const char* key, Getter get, const char* d, const char* fixture, Pairs accepted, Pairs rejected) {
  return {key, get, d, fixture, fixture, std::move(accepted), std::move(rejected)};
}
KeyCase Custom(const char* key, Getter get, std::string d, std::string fixture, std::string fixture_text,
               Pairs accepted, Pairs rejected) {
  return {key, get, std::move(d), std::move(fixture), std::move(fixture_text), std::move(accepted),
          std::move(rejected)};
}

const char kPolicy[] =
    "<?xml version=\"1.0\" ?>\n<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n"
    "</cross-domain-policy>\n";
const char kFixturePolicy[] = "<cross-domain-policy>fixture</cross-domain-policy>\n";

std::string CrossdomainText(const Config& c) { return c.LoadCrossdomainXml(); }
std::string Origin(const Config& c) {
  bool list = false;
  const std::string& value = c.MatchAllowedOrigin("", 0, list);
  return value + (list ? "|list" : "");
}

const std::vector<KeyCase>& Cases() {
  static const std::vector<KeyCase> cases = {
      Num("port", G(GetPort), "8081", "{HTTP}", {{"80, 8080", "80, 8080"}, {"0", "0"}, {"65535", "65535"}},
          {{"70000", "invalid value for port: '70000' (a port from 0 to 65535, 0: none; several comma-separated)"},
           {"80 8080", "invalid value for port: '80 8080' (a port from 0 to 65535, 0: none; several comma-separated)"},
           {"-1", "invalid value for port: '-1' (a port from 0 to 65535, 0: none; several comma-separated)"}}),
      Num("ssl_port", G(GetSslPort), "", "{HTTPS}", {{"443", "443"}},
          {{"65536", "invalid value for ssl_port: '65536' (a port from 0 to 65535, 0: none; several comma-separated)"}}),
      Num("listen_interfaces", G(GetListenInterfaces), "*", "127.0.0.1",
          {{"127.0.0.1, ::1", "127.0.0.1, ::1"}, {"[::1]", "[::1]"}, {"localhost", "localhost"}},
          {{"127.0.0.1 192.0.2.2",
            "invalid value for listen_interfaces: '127.0.0.1 192.0.2.2' holds a blank: separate addresses with commas"},
           {"tv.example", std::string("invalid value for listen_interfaces: 'tv.example' is not an address (") +
                              Utils::kListenAddressForms + ")"},
           {"0", std::string("invalid value for listen_interfaces: '0' is not an address (") +
                     Utils::kListenAddressForms + ")"}}),
      Bool("enable_ipv6", G(GetEnableIpv6), false),
      Bool("ssl_partial_write_enabled", G(GetSslPartialWriteEnabled), false),
      Num("worker_threads", G(GetWorkerThreads), "1", "2", {{"1", "1"}, {"auto", UsableProcessors()}},
          {{"0", "invalid parameter value: 0"},
           {"Auto", "invalid number for worker_threads: 'Auto' (whole decimal digits expected)"}}),
      Num("transmuxer_threads", G(GetTransmuxerThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("dvr_transmuxer_threads", G(GetDvrTransmuxerThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("udp_so_receive_buffer", G(GetUdpSoReceiveBuffer), "1048576", "1048577", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("udp_so_send_buffer", G(GetUdpSoSendBuffer), "-1", "65536", {{"1", "1"}, {"-1", "-1"}}, {{"0", "invalid parameter value: 0"}, {"-2", "invalid parameter value: -2"}}),
      Str("multicast_iface", G(GetMulticastIface), "", "127.0.0.1"),
      Bool("udp_socket_reuse", G(GetUdpSocketReuse), false),
      Num("management_port", G(GetManagementPort), "8082", "{MGMT}", {{"-5", "-5"}}, {{"abc", "invalid parameter value: abc"}, {"12abc", "invalid parameter value: 12abc"}}),
      Num("management_ssl_port", G(GetManagementSslPort), "-1", "{MGMTS}", {{"-5", "-5"}}, {{"abc", "invalid parameter value: abc"}, {"12abc", "invalid parameter value: 12abc"}}),
      // Beyond loopback only with a token (ConfigLoaderTest); "" is off.
      Custom("management_listen_interfaces", G(GetManagementListenInterfaces), "", "127.0.0.1", "127.0.0.1",
             {{"127.0.0.1, ::1", "127.0.0.1, ::1"}, {"\"\"", ""}, {"", ""}}, {}),
      Str("management_token", G(GetManagementToken), "", "v-management-token"),
      Num("panel_port", G(GetPanelPort), "443", "{CLOSED}", {{"1", "1"}, {"65535", "65535"}}, {{"abc", "invalid parameter value: abc"}, {"12abc", "invalid parameter value: 12abc"}, {"-5", "invalid parameter value: -5 (a port from 1 to 65535)"}, {"65536", "invalid parameter value: 65536 (a port from 1 to 65535)"}}),
      Str("panel_uuid", G(GetPanelUuid), "", "v-panel-uuid"),
      Str("panel_password", G(GetPanelPassword), "", "v-panel-password"),
      Bool("panel_ssl_disabled", G(GetPanelSslDisabled), false),
      Str("panel_server_name", G(GetPanelServerName), "", "v-panel-server-name"),
      Bool("enable_tasks", G(GetEnableTasks), false),
      Bool("instantly_check_enabled", G(GetInstantlyCheckEnabled), false),
      Bool("vod_to_ram_cache_first", G(GetVodToRamCacheFirst), false),
      Num("transmuxer_playlists_cache", G(GetTransmuxerPlaylistsCache), "500", "501", {{"0", "0"}}, {{"-1", "invalid parameter value: -1. should be >= 0"}}),
      Num("client_inactivity_timeout", G(GetClientInactivityTimeout), "60", "61", {{"0", "0"}}, {{"-1", "invalid parameter value: -1"}}),
      Num("max_http_connections_per_ip", G(GetMaxHttpConnectionsPerIp), "1000", "1001", {{"0", "0"}, {"1", "1"}}, {{"-1", "invalid parameter value: -1"}}),
      Num("max_sessions", G(GetMaxSessions), "250000", "1000", {{"0", "0"}}, {{"-1", "invalid parameter value: -1"}}),
      Num("worker_max_connections", G(GetWorkerMaxConnections), "0", "12000", {{"1", "1"}}, {{"-1", "invalid parameter value: -1"}}),
      Num("auth_handler_timeout", G(GetAuthHandlerTimeout), "5", "2", {{"0", "0"}, {"3600", "3600"}},
          {{"-1", "invalid parameter value: -1"}, {"3601", "invalid parameter value: 3601"}}),
      Bool("restrict_session_ip", G(GetRestrictSessionIp), true),
      Bool("restrict_session_url", G(GetRestrictSessionUrl), true),
      Bool("strip_port_from_session_host", G(GetStripPortFromSessionHost), true),
      Bool("update_origin_session_params", G(GetUpdateOriginSessionParams), true),
      Bool("http_origin", G(GetHttpOrigin), false),
      Str("user_agent", G(GetUserAgent), "", "v-user-agent"),
      Bool("pass_headers", G(GetPassHeaders), false),
      Str("passed_header_prefix", G(GetPassedHeaderPrefix), "X-Peer-Header-", "v-passed-header-prefix"),
      Str("playlist_cache_control", G(GetPlaylistCacheControl), "no-cache", "v-playlist-cache-control"),
      Str("chunk_cache_control", G(GetChunkCacheControl), "no-cache", "v-chunk-cache-control"),
      Str("access_control_allow_credentials", G(GetAccessControlAllowCredentials), "", "v-access-control-allow-credentials"),
      Str("access_control_allow_headers", G(GetAccessControlAllowHeaders), "", "v-access-control-allow-headers"),
      Str("access_control_expose_headers", G(GetAccessControlExposeHeaders), "", "v-access-control-expose-headers"),
      Str("absolute_path", G(GetAbsolutePath), "", "http://127.0.0.1:{HTTP}"),
      Bool("cdn_origin", G(GetCdnOrigin), false),
      Custom("cdn_origin_trusted_proxies", G(GetCdnOriginTrustedProxies), "", "10.0.0.1, ::ffff:10.0.0.2, 2001:DB8::1",
             "10.0.0.1,10.0.0.2,2001:db8::1", {{" 192.168.0.1 ,", "192.168.0.1"}},
             {{"10.0.0.1, cdn.example", "invalid parameter value: 10.0.0.1, cdn.example"},
              {"10.0.0.256", "invalid parameter value: 10.0.0.256"}}),
      Bool("self_redirect_pd_sessions", G(GetSelfRedirectPdSessions), true),
      Bool("merge_pd_sessions", G(GetMergePdSessions), false),
      Bool("enable_pd_for_remote_vod", G(GetEnablePdForRemoteVod), false),
      Num("vod_open_file_cache_entries", G(GetVodOpenFileCacheEntries), "64", "65", {{"0", "0"}, {"65536", "65536"}}, {{"-1", "invalid parameter value: -1. should be from 0 to 65536"}, {"65537", "invalid parameter value: 65537. should be from 0 to 65536"}, {"many", "invalid parameter value: many. should be from 0 to 65536"}}),
      Num("vod_open_file_cache_valid", G(GetVodOpenFileCacheValid), "1", "2", {{"0", "0"}, {"3600", "3600"}}, {{"-1", "invalid parameter value: -1. should be from 0 to 3600"}, {"3601", "invalid parameter value: 3601. should be from 0 to 3600"}}),
      Bool("enable_ims_processing", G(GetEnableImsProcessing), false),
      Bool("restreaming_add_x_forwarded_for", G(GetRestreamingAddXForwardedFor), true),
      Num("qorauth_geo_deny_error_code", G(GetQorauthGeoDenyErrorCode), "403", "404", {{"599", "599"}}, {{"65537", "invalid parameter value: 65537 (from 100 to 599)"}, {"99", "invalid parameter value: 99 (from 100 to 599)"}, {"12abc", "invalid number for qorauth_geo_deny_error_code: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for qorauth_geo_deny_error_code: 'abc' (whole decimal digits expected)"}}),
      Num("qorauth_ip_range_deny_error_code", G(GetQorauthIpRangeDenyErrorCode), "403", "404", {{"100", "100"}}, {{"65537", "invalid parameter value: 65537 (from 100 to 599)"}, {"12abc", "invalid number for qorauth_ip_range_deny_error_code: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for qorauth_ip_range_deny_error_code: 'abc' (whole decimal digits expected)"}}),
      Str("tarvex_video_index", G(GetTarvexVideoIndex), "tarvex_video_index", "v-tarvex-video-index"),
      Str("tarvex_audio_index", G(GetTarvexAudioIndex), "tarvex_audio_index", "v-tarvex-audio-index"),
      Bool("mpegts_for_audio_vod", G(GetMpegtsForAudioVod), false),
      Bool("fake_mpegts_vod_playlist_enabled", G(GetFakeMpegtsVodPlaylistEnabled), false),
      Bool("dvr_thumbnails_enabled", G(GetDvrThumbnailsEnabled), true),
      Bool("hls_reset_video_audio_cc", G(GetHlsResetVideoAudioCc), false),
      Bool("hls_add_program_date_time", G(GetHlsAddProgramDateTime), false),
      Bool("hls_add_closed_caption_none", G(GetHlsAddClosedCaptionNone), false),
      Bool("reset_pat_pmt_cc", G(GetResetPatPmtCc), false),
      Bool("add_stream_index_to_hls_chunk_name", G(GetAddStreamIndexToHlsChunkName), true),
      Bool("init_hls_sequence_by_timestamp", G(GetInitHlsSequenceByTimestamp), false),
      Bool("hls_fmp4_audio_sync_enabled", G(GetHlsFmp4AudioSyncEnabled), false),
      Bool("live_chunks_fast_cleanup_enabled", G(GetLiveChunksFastCleanupEnabled), false),
      Bool("hls_ad_splice_out_cont_marker_enabled", G(GetHlsAdSpliceOutContMarkerEnabled), false),
      Bool("hls_ad_auto_splice_in_enabled", G(GetHlsAdAutoSpliceInEnabled), false),
      Bool("hls_ad_scte35_forwarding_enabled", G(GetHlsAdScte35ForwardingEnabled), false),
      Bool("dvr_hls_add_program_date_time", G(GetDvrHlsAddProgramDateTime), false),
      Str("dash_live_profiles", G(GetDashLiveProfiles), "urn:mpeg:dash:profile:isoff-live:2011", "v-dash-live-profiles"),
      Str("dash_vod_profiles", G(GetDashVodProfiles), "urn:mpeg:dash:profile:isoff-live:2011", "v-dash-vod-profiles"),
      Str("dash_audio_adaptation_default_language_id", G(GetDashAudioAdaptationDefaultLanguageId), "", "v-dash-audio-adaptation-default-language-id"),
      Num("dash_ready_segments", G(GetDashReadySegments), "3", "4", {{"1", "1"}}, {{"0", "invalid parameter value: 0. should be >= 1"}, {"-1", "invalid parameter value: -1. should be >= 1"}}),
      Bool("dash_pto_enabled", G(GetDashPtoEnabled), true),
      Bool("dash_hard_reset_enabled", G(GetDashHardResetEnabled), false),
      Bool("dvr_dash_package_segment_time_enabled", G(GetDvrDashPackageSegmentTimeEnabled), true),
      Num("vod_chunk_duration", G(GetVodChunkDuration), "6", "7", {{"0", "0"}, {"50", "50"}}, {{"-1", "invalid parameter value: -1"}, {"51", "invalid parameter value: 51"}}),
      Bool("vod_start_chunk_duration_adjustment", G(GetVodStartChunkDurationAdjustment), false),
      Bool("enable_vod_subtitles", G(GetEnableVodSubtitles), true),
      Num("vod_subtitle_chunk_duration_sec", G(GetVodSubtitleChunkDurationSec), "500", "501", {{"1", "1"}}, {{"0", "invalid parameter value: 0. should be >= 1"}}),
      Str("advertising_url", G(GetAdvertisingUrl), "", "http://127.0.0.1:{CLOSED}/ads"),
      Num("advertising_sync_interval", G(GetAdvertisingSyncInterval), "60", "61", {{"1", "1"}, {"3600", "3600"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=3600"}, {"3601", "invalid parameter value: 3601. should be >= 1 && <=3600"}}),
      Num("max_advertising_download_sessions", G(GetMaxAdvertisingDownloadSessions), "10", "11", {{"1", "1"}, {"1000", "1000"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=1000"}, {"1001", "invalid parameter value: 1001. should be >= 1 && <=1000"}}),
      Num("advertising_playlist_cache", G(GetAdvertisingPlaylistCache), "500", "501", {{"-5", "-5"}}, {{"12abc", "invalid number for advertising_playlist_cache: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for advertising_playlist_cache: 'abc' (whole decimal digits expected)"}}),
      Num("advertising_transmuxers_count", G(GetAdvertisingTransmuxersCount), "1", "2", {{"-5", "-5"}}, {{"12abc", "invalid number for advertising_transmuxers_count: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for advertising_transmuxers_count: 'abc' (whole decimal digits expected)"}}),
      Num("advertising_preroll_chunk_count", G(GetAdvertisingPrerollChunkCount), "0", "1", {{"-5", "-5"}}, {{"12abc", "invalid number for advertising_preroll_chunk_count: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for advertising_preroll_chunk_count: 'abc' (whole decimal digits expected)"}}),
      Bool("advertising_preroll_x_start_enabled", G(GetAdvertisingPrerollXStartEnabled), true),
      Num("advertising_session_rules_request_interval", G(GetAdvertisingSessionRulesRequestInterval), "30", "31", {{"0", "0"}, {"2592000", "2592000"}}, {{"-1", "invalid parameter value: -1. should be >= 0 && <= 2592000"}, {"2592001", "invalid parameter value: 2592001. should be >= 0 && <= 2592000"}}),
      Num("advertising_session_rules_request_group_interval", G(GetAdvertisingSessionRulesRequestGroupInterval), "10", "11", {{"10", "10"}, {"200", "200"}}, {{"9", "invalid parameter value: 9. should be >= 10 && <= 200"}, {"201", "invalid parameter value: 201. should be >= 10 && <= 200"}}),
      Bool("advertising_rtmp_wait_key_frame_to_insert_ad", G(GetAdvertisingRtmpWaitKeyFrameToInsertAd), false),
      Num("rtmp_buffer_items", G(GetRtmpBufferItems), "1024", "1025", {{"500", "500"}, {"20480", "20480"}}, {{"499", "invalid parameter value: 499. should be >= 500 && <=20480"}, {"20481", "invalid parameter value: 20481. should be >= 500 && <=20480"}}),
      Num("rtmp_buffer_initial_offset", G(GetRtmpBufferInitialOffset), "0", "1", {{"0", "0"}, {"1024", "1024"}}, {{"-1", "invalid parameter value: -1. should be >= 0 && <= 1024"}, {"1025", "invalid parameter value: 1025. should be >= 0 && <= 1024"}}),
      Num("decoder_buffer_initial_offset", G(GetDecoderBufferInitialOffset), "75", "76", {{"0", "0"}, {"1024", "1024"}}, {{"-1", "invalid parameter value: -1. should be >= 0 && <= 1024"}, {"1025", "invalid parameter value: 1025. should be >= 0 && <= 1024"}}),
      Num("dvr_buffer_initial_offset", G(GetDvrBufferInitialOffset), "512", "513", {{"0", "0"}, {"1024", "1024"}}, {{"-1", "invalid parameter value: -1. should be >= 0 && <= 1024"}, {"1025", "invalid parameter value: 1025. should be >= 0 && <= 1024"}}),
      Num("rtmp_max_viewers", G(GetRtmpMaxViewers), "2500", "2501", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("rtmp_worker_threads", G(GetRtmpWorkerThreads), "4", "5", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("rtmp_camera_worker_threads", G(GetRtmpCameraWorkerThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("rtmp_publisher_inactivity_check_interval", G(GetRtmpPublisherInactivityCheckInterval), "20", "21", {{"1", "1"}, {"100", "100"}}, {{"0", "invalid parameter value: 0"}, {"101", "invalid parameter value: 101"}}),
      Num("rtmp_publisher_threads", G(GetRtmpPublisherThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("live_pull_threads", G(GetLivePullThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Bool("rtmp_max_chunksize_enabled", G(GetRtmpMaxChunksizeEnabled), false),
      Bool("rtmp_sample_access", G(GetRtmpSampleAccess), false),
      Bool("rtmp_fcsubscribe_enabled", G(GetRtmpFcsubscribeEnabled), false),
      Bool("rtmp_handshake_digest_enabled", G(GetRtmpHandshakeDigestEnabled), true),
      Bool("rtmp_handshake_client_version_disabled", G(GetRtmpHandshakeClientVersionDisabled), false),
      Bool("rtmp_check_stream_id_for_protocol_control_messages", G(GetRtmpCheckStreamIdForProtocolControlMessages), true),
      Bool("rtmp_check_chunk_id_for_protocol_control_messages", G(GetRtmpCheckChunkIdForProtocolControlMessages), true),
      Bool("rtmp_avc_video_only_buflen_enabled", G(GetRtmpAvcVideoOnlyBuflenEnabled), true),
      Bool("ignore_rtmp_pause_command", G(GetIgnoreRtmpPauseCommand), false),
      Bool("rtmp_instant_pull_remove", G(GetRtmpInstantPullRemove), false),
      Bool("enhanced_rtmp_enabled", G(GetEnhancedRtmpEnabled), true),
      Num("rtsp_max_viewers", G(GetRtspMaxViewers), "2500", "2501", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("rtsp_worker_threads", G(GetRtspWorkerThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("rtsp_frame_buffer_max_size", G(GetRtspFrameBufferMaxSize), "2097152", "2097153", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("websocket_live_max_viewers", G(GetWebsocketLiveMaxViewers), "2500", "2501", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("websocket_live_worker_threads", G(GetWebsocketLiveWorkerThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Bool("kwiq_add_steady_timestamps", G(GetKwiqAddSteadyTimestamps), false),
      Bool("webrtc_whip_support", G(GetWebrtcWhipSupport), false),
      Num("webrtc_whip_control_port", G(GetWebrtcWhipControlPort), "0", "{WHIP}", {{"0", "0"}, {"65534", "65534"}}, {{"-1", "invalid parameter value: -1"}, {"65535", "invalid parameter value: 65535"}, {"abc", "invalid parameter value: abc"}}),
      Num("mpeg2ts_camera_threads", G(GetMpeg2tsCameraThreads), "1", "2", {{"1", "1"}, {"512", "512"}}, {{"0", "invalid parameter value: 0"}, {"513", "invalid parameter value: 513"}}),
      Num("mpegts_inactivity_check_interval", G(GetMpegtsInactivityCheckInterval), "10", "11", {{"1", "1"}, {"60", "60"}}, {{"0", "invalid parameter value: 0"}, {"61", "invalid parameter value: 61"}}),
      Num("mpeg2ts_pat_pmt_msec_interval", G(GetMpeg2tsPatPmtMsecInterval), "100", "101", {{"10", "10"}, {"5000", "5000"}}, {{"9", "invalid parameter value: 9 (should be >= 10 && <= 5000)"}, {"5001", "invalid parameter value: 5001 (should be >= 10 && <= 5000)"}}),
      Num("mpeg2ts_pcr_retransmit_msec_interval", G(GetMpeg2tsPcrRetransmitMsecInterval), "20", "21", {{"10", "10"}, {"5000", "5000"}}, {{"9", "invalid parameter value: 9 (should be >= 10 && <= 5000)"}, {"5001", "invalid parameter value: 5001 (should be >= 10 && <= 5000)"}}),
      Num("mpeg2ts_sdt_msec_interval", G(GetMpeg2tsSdtMsecInterval), "500", "501", {{"10", "10"}, {"5000", "5000"}}, {{"9", "invalid parameter value: 9 (should be >= 10 && <= 5000)"}, {"5001", "invalid parameter value: 5001 (should be >= 10 && <= 5000)"}}),
      Bool("mpegts_sender_max_bitrate_desc", G(GetMpegtsSenderMaxBitrateDesc), false),
      Bool("mpegts_latm_probe_enabled", G(GetMpegtsLatmProbeEnabled), false),
      Bool("mpegts_join_timestamps_enabled", G(GetMpegtsJoinTimestampsEnabled), false),
      Bool("mpeg2ts_instant_camera_remove", G(GetMpeg2tsInstantCameraRemove), false),
      Bool("mpeg2ts_timestamp_overrun_processing_enabled", G(GetMpeg2tsTimestampOverrunProcessingEnabled), false),
      Bool("hls_pull_in_keep_alive_mode_enabled", G(GetHlsPullInKeepAliveModeEnabled), false),
      Bool("dvb_subtitles_processing_enabled", G(GetDvbSubtitlesProcessingEnabled), false),
      Bool("scte35_processing_enabled", G(GetScte35ProcessingEnabled), false),
      Bool("scte35_forwarding_enabled", G(GetScte35ForwardingEnabled), false),
      Num("max_forwarded_klv_streams", G(GetMaxForwardedKlvStreams), "0", "1", {{"0", "0"}, {"5", "5"}}, {{"-1", "invalid parameter value: -1. should be >= 0 && <= 5"}, {"6", "invalid parameter value: 6. should be >= 0 && <= 5"}}),
      Bool("srt_multipoint_listener_enabled", G(GetSrtMultipointListenerEnabled), false),
      Num("icecast_chunk_duration_sec", G(GetIcecastChunkDurationSec), "6", "7", {{"1", "1"}, {"10", "10"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=10"}, {"11", "invalid parameter value: 11. should be >= 1 && <=10"}}),
      Bool("icecast_update_metadata_request_enabled", G(GetIcecastUpdateMetadataRequestEnabled), true),
      Bool("icecast_reset_adts_mpeg_version_enabled", G(GetIcecastResetAdtsMpegVersionEnabled), false),
      Bool("icecast_forward_metadata_through_encoder_enabled", G(GetIcecastForwardMetadataThroughEncoderEnabled), false),
      Num("icecast_metadata_list_size", G(GetIcecastMetadataListSize), "32", "33", {{"10", "10"}, {"1024", "1024"}}, {{"9", "invalid parameter value: 9. should be <= 1024 and >= 10"}, {"1025", "invalid parameter value: 1025. should be <= 1024 and >= 10"}, {"-1", "invalid parameter value: -1. should be <= 1024 and >= 10"}}),
      Num("fmp4_hls_pull_min_delay_ms", G(GetFmp4HlsPullMinDelayMs), "0", "1", {{"1", "1"}, {"0", "0"}}, {{"-1", "invalid parameter value: -1. should be >= 0"}}),
      Num("fmp4_hls_pull_max_delay_ms", G(GetFmp4HlsPullMaxDelayMs), "15000", "15001", {{"1", "1"}}, {{"0", "invalid parameter value: 0. should be > 0"}, {"-1", "invalid parameter value: -1. should be > 0"}}),
      Num("fmp4_hls_pull_max_queue_items", G(GetFmp4HlsPullMaxQueueItems), "750", "751", {{"1", "1"}}, {{"0", "invalid parameter value: 0. should be > 0"}, {"-1", "invalid parameter value: -1. should be > 0"}}),
      Num("dvr_default_writer_threads", G(GetDvrDefaultWriterThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("dvr_management_threads", G(GetDvrManagementThreads), "1", "2", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("transcoder_buffer_items", G(GetTranscoderBufferItems), "1024", "1025", {{"200", "200"}, {"20480", "20480"}}, {{"199", "invalid parameter value: 199. should be >= 200 && <=20480"}, {"20481", "invalid parameter value: 20481. should be >= 200 && <=20480"}}),
      Num("transcoder_drop_limit", G(GetTranscoderDropLimit), "50", "51", {{"0", "0"}, {"100", "100"}}, {{"-1", "invalid parameter value: -1. should be from 0 to 100"}, {"101", "invalid parameter value: 101. should be from 0 to 100"}}),
      Num("transcoder_cuda_frame_limit", G(GetTranscoderCudaFrameLimit), "40", "41", {{"1", "1"}, {"20480", "20480"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=20480"}, {"20481", "invalid parameter value: 20481. should be >= 1 && <=20480"}}),
      Num("transcoder_qsv_frame_limit", G(GetTranscoderQsvFrameLimit), "40", "41", {{"1", "1"}, {"20480", "20480"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=20480"}, {"20481", "invalid parameter value: 20481. should be >= 1 && <=20480"}}),
      Num("transcoder_max_decode_interval", G(GetTranscoderMaxDecodeInterval), "1", "2", {{"1", "1"}, {"30", "30"}}, {{"0", "invalid parameter value: 0. should be >= 1 && <=30"}, {"31", "invalid parameter value: 31. should be >= 1 && <=30"}}),
      Bool("transcoder_change_params_on_the_fly_enabled", G(GetTranscoderChangeParamsOnTheFlyEnabled), false),
      Num("thumbnail_transmuxer_threads", G(GetThumbnailTransmuxerThreads), "1", "2", {{"-5", "-5"}}, {{"12abc", "invalid number for thumbnail_transmuxer_threads: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for thumbnail_transmuxer_threads: 'abc' (whole decimal digits expected)"}}),
      Num("max_video_filter_threads", G(GetMaxVideoFilterThreads), "8", "9", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("max_audio_filter_threads", G(GetMaxAudioFilterThreads), "4", "5", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Num("max_libx264_encoder_threads", G(GetMaxLibx264EncoderThreads), "16", "17", {{"1", "1"}}, {{"0", "invalid parameter value: 0"}}),
      Bool("video_filter_reset_by_pts_enabled", G(GetVideoFilterResetByPtsEnabled), false),
      Bool("video_filter_preserve_cc_enabled", G(GetVideoFilterPreserveCcEnabled), false),
      Num("video_filter_max_cc_size", G(GetVideoFilterMaxCcSize), "1000", "1001", {{"1000", "1000"}, {"10000", "10000"}}, {{"999", "invalid parameter value: 999 (should be >= 1000 && <= 10000)"}, {"10001", "invalid parameter value: 10001 (should be >= 1000 && <= 10000)"}}),
      Bool("parse_us_directv_cc", G(GetParseUsDirectvCc), true),
      Bool("encoder_thread_debug_enabled", G(GetEncoderThreadDebugEnabled), false),
      Bool("nvenc_context_cache_enable", G(GetNvencContextCacheEnable), false),
      Str("nvenc_context_cache_init", G(GetNvencContextCacheInit), "", "v-nvenc-context-cache-init"),
      Bool("nvenc_context_create_lock", G(GetNvencContextCreateLock), false),
      Bool("nvenc_context_reuse_enable", G(GetNvencContextReuseEnable), false),
      Num("nvenc_context_create_flag", G(GetNvencContextCreateFlag), "0", "1", {{"-5", "-5"}}, {{"12abc", "invalid number for nvenc_context_create_flag: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for nvenc_context_create_flag: 'abc' (whole decimal digits expected)"}}),
      Num("nvdec_context_create_flag", G(GetNvdecContextCreateFlag), "4", "5", {{"-5", "-5"}}, {{"12abc", "invalid number for nvdec_context_create_flag: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for nvdec_context_create_flag: 'abc' (whole decimal digits expected)"}}),
      Bool("nvenc_context_share_enable", G(GetNvencContextShareEnable), false),
      Bool("nvenc_context_share_lock_enable", G(GetNvencContextShareLockEnable), false),
      Bool("nvdec_set_frame_scan_from_sequence_header", G(GetNvdecSetFrameScanFromSequenceHeader), false),
      Num("nvenc_autoassign_decoder_penalty", G(GetNvencAutoassignDecoderPenalty), "5", "6", {{"-5", "-5"}}, {{"12abc", "invalid number for nvenc_autoassign_decoder_penalty: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for nvenc_autoassign_decoder_penalty: 'abc' (whole decimal digits expected)"}}),
      Num("nvenc_autoassign_encoder_penalty", G(GetNvencAutoassignEncoderPenalty), "5", "6", {{"-5", "-5"}}, {{"12abc", "invalid number for nvenc_autoassign_encoder_penalty: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for nvenc_autoassign_encoder_penalty: 'abc' (whole decimal digits expected)"}}),
      Bool("ndi_sender_cbr_enabled", G(GetNdiSenderCbrEnabled), false),
      Num("min_dante_port", G(GetMinDantePort), "10000", "10001", {{"15000", "15000"}}, {{"65537", "invalid parameter value: 65537 (from 1 to 65535)"}, {"0", "invalid parameter value: 0 (from 1 to 65535)"}, {"12abc", "invalid number for min_dante_port: '12abc' (whole decimal digits expected)"}, {"abc", "invalid number for min_dante_port: 'abc' (whole decimal digits expected)"}}),
      Num("max_dante_port", G(GetMaxDantePort), "20000", "20001", {{"30000", "30000"}}, {{"75536", "invalid parameter value: 75536 (from 1 to 65535)"}}),
      Num("dante_sender_cache_ms", G(GetDanteSenderCacheMs), "500", "501", {{"1", "1"}}, {{"0", "invalid parameter value: 0. should be > 0"}, {"-1", "invalid parameter value: -1. should be > 0"}}),
      Str("server_playlist_sync_url", G(GetServerPlaylistSyncUrl), "", "http://127.0.0.1:{CLOSED}/playlists"),

      // Logging.
      Custom("logging", [](const Config& c) { return Show(c.GetLogLevel()) + "," + Show(c.GetSyslogLevel()); },
             "2,0", "file:info,syslog:none", "2,0",
             {{"file:debug,syslog:error", "4,1"}, {"verbose", "3,0"}, {"syslog:info", "2,2"}, {"file:Debug", "4,0"},
              {"INFO", "2,0"}},
             {{"loud", std::string("invalid value for logging: 'loud' (one of ") + kLogLevelWords +
                           "; file:LEVEL and syslog:LEVEL set one log, comma-separated)"},
              {"info, warning", std::string("invalid value for logging: 'warning' (one of ") + kLogLevelWords +
                                    "; file:LEVEL and syslog:LEVEL set one log, comma-separated)"}}),
      Custom("log_access",
             [](const Config& c) {
               return Show(c.IsAccessLogEnabled()) + "," + Show(c.GetLogAccessToFile()) + "," +
                      Show(c.GetLogAccessToSyslog());
             },
             "false,false,false", "file", "true,true,false",
             {{"true", "true,true,false"}, {"syslog", "true,false,true"}, {"file, syslog", "true,true,true"},
              {"off", "false,false,false"}, {"false", "false,false,false"}, {"TRUE", "true,true,false"},
              {"Yes", "true,true,false"}, {"on", "true,true,false"}, {"1", "true,true,false"},
              {"NO", "false,false,false"}, {"0", "false,false,false"}, {"File, SYSLOG", "true,true,true"}},
             {{"file,false", LogDestinationRefusal("log_access", "false")},
              {"file,x", LogDestinationRefusal("log_access", "x")}}),
      Custom("log_sessions",
             [](const Config& c) { return Show(c.GetLogSessionsToFile()) + "," + Show(c.GetLogSessionsToSyslog()); },
             "false,false", "true", "true,false",
             {{"syslog", "false,true"}, {"no", "false,false"}, {"YES", "true,false"}, {"Off", "false,false"}},
             {{"maybe", LogDestinationRefusal("log_sessions", "maybe")}}),
      Bool("log_advertisements", G(GetLogAdvertisements), false),
      Bool("rotate_log", G(GetRotateLog), true),
      Custom("max_log_file_size", G(GetMaxLogFileSize), "134217728", "64", "67108864",
             {{"1", "1048576"}, {"4096", "4294967296"}},
             {{"0", "invalid parameter value: 0 (should be >= 1)"}}),
      Custom("max_log_files_to_keep", G(GetMaxLogFilesToKeep), "10", "5", "5", {{"2", "2"}},
             {{"1", "invalid parameter value: 1 (should be > 1)"}}),
      Custom("management_log_access",
             [](const Config& c) {
               return Show(c.GetManagementLogAccess()) + "," + Show(c.IsManagementLogAccessEnabled());
             },
             "0,false", "text", "1,true", {{"true", "1,true"}, {"gzip", "2,true"}, {"false", "0,false"}},
             {{"zip", std::string("invalid value for management_log_access: 'zip' (one of text, gzip or a yes/no word (") +
                          kBoolWords + "))"}}),
      // TLS server block (the default block here).
      Custom("server_name", TLS(server_names), "", "localhost", "localhost", {{"a.example b.example", "a.example b.example"}}, {}),
      Custom("ssl_certificate", TLS(certificate_file), "", "{DIR}/cert.pem", "{DIR}/cert.pem", {{"/c.pem", "/c.pem"}}, {}),
      Custom("ssl_certificate_key", TLS(key_file), "", "{DIR}/key.pem", "{DIR}/key.pem", {{"/k.pem", "/k.pem"}}, {}),
      Custom("ssl_certificate_key_pass", TLS(key_pass_phrase), "", "pass-1", "pass-1", {{"p w", "p w"}}, {}),
      Custom("ssl_protocols", [](const Config& c) { return Hex(c.GetSslServers()[0].disabled_protocols); },
             "0x2000000", "TLSv1.2", "0x16000000",
             {{"TLSv1.2", "0x16000000"}, {"TLSv1.1  TLSv1.2", "0x6000000"}, {"SSLv2", "0x1e000000"},
              {"SSLv3 TLSv1 TLSv1.1 TLSv1.2", "0x0"}},
             {{"TLSv1.3", "unknown SSL protocol 'TLSv1.3' (one of SSLv2, SSLv3, TLSv1, TLSv1.1 or TLSv1.2, blank-separated)"},
              {"TLSv1.2 tls1", "unknown SSL protocol 'tls1' (one of SSLv2, SSLv3, TLSv1, TLSv1.1 or TLSv1.2, blank-separated)"}}),
      Custom("ssl_ciphers", TLS(cipher_list), "", "HIGH:!aNULL", "HIGH:!aNULL", {{"DEFAULT", "DEFAULT"}}, {}),
      Custom("ssl_prefer_server_ciphers", TLS(prefer_server_ciphers), "false", "true", "true",
             {{"true", "true"}, {"yes", "true"}, {"no", "false"}},
             {{"maybe", BoolRefusal("ssl_prefer_server_ciphers", "maybe")}}),
      Custom("ssl_ecdh_curve", TLS(ecdh_curve), "prime256v1", "secp384r1", "secp384r1", {{"x25519", "x25519"}}, {}),
      Custom("ssl_http2_enabled", TLS(http2), "false", "true", "true", {{"true", "true"}, {"false", "false"}},
             {{"ture", BoolRefusal("ssl_http2_enabled", "ture")}}),
      // Server, panel, cache and sessions.
      Custom("panel_domain", G(GetPanelHost), kPanelApiHost, "127.0.0.1", "127.0.0.1",
             {{kDefaultPanelDomain, kPanelApiHost}, {"panel.example.org", "panel.example.org"}}, {}),
      Custom("panel_access_proxy", G(GetPanelAccessProxy), "|0||", "127.0.0.1:{CLOSED}", "127.0.0.1|{CLOSED}||",
             {{"proxy.example", "proxy.example|80||"},
              {"u:p@proxy.example:3128", "proxy.example|3128|u|p"},
              {"u:p:q@h", "h|80|u|p:q"},
              {"u@h:81", "u@h|81||"},
              {"[::1]:8080", "[::1]|8080||"},
              {"[::1]", "[::1]|80||"},
              {"h:0", "h|80||"},
              {"h:abc", "h|80||"},
              {"h:65535", "h|65535||"}},
             {{":80", "invalid parameter value: ':80'"},
              {"h:65536", "invalid parameter value: 'h:65536'"},
              {"h:-1", "invalid parameter value: 'h:-1'"}}),
      Custom("update_geoip_database",
             [](const Config& c) {
               return std::string(c.IsGeoipUpdateAlways() ? "always" : c.IsGeoipUpdateNever() ? "never" : "asked");
             },
             "asked", "false", "never", {{"true", "always"}, {"false", "never"}, {"yes", "always"}},
             {{"sometimes", BoolRefusal("update_geoip_database", "sometimes")}}),
      Custom("cache_path", G(GetCachePath), "{INSTALL}cache/", "{DIR}/cache", "{DIR}/cache", {{"/c", "/c"}}, {}),
      Custom("max_cache_size", G(GetMaxCacheSize), "0", "100", "104857600",
             {{"0", "0"}, {"1", "1048576"}, {"8796093022207", "9223372036853727232"}},
             {{"-1", "invalid parameter value: -1"}, {"8796093022208", "invalid parameter value: 8796093022208"},
              {"lots", "invalid number for max_cache_size: 'lots' (whole decimal digits expected)"},
              {"12abc", "invalid number for max_cache_size: '12abc' (whole decimal digits expected)"},
              {"0x10", "invalid number for max_cache_size: '0x10' (whole decimal digits expected)"},
              {"1.5", "invalid number for max_cache_size: '1.5' (whole decimal digits expected)"}}),
      Custom("max_disk_cache_size", G(GetMaxDiskCacheSize), "0", "200", "209715200", {{"3", "3145728"}},
             {{"-1", "invalid parameter value: -1"}}),
      Custom("ram_cache_for_vod_threshold", G(GetRamCacheForVodThreshold), "0.8", "0.5", "0.5",
             {{"0.25", "0.25"}, {"1", "1"}, {"0", "0"}},
             {{"abc", "invalid parameter value: abc (from 0 to 1)"},
              {"1.5", "invalid parameter value: 1.5 (from 0 to 1)"},
              {"0.5x", "invalid parameter value: 0.5x (from 0 to 1)"},
              {"-0.5", "invalid parameter value: -0.5 (from 0 to 1)"},
              {"nan", "invalid parameter value: nan (from 0 to 1)"},
              {"1e999", "invalid parameter value: 1e999 (from 0 to 1)"},
              {"1e-1", "invalid parameter value: 1e-1 (from 0 to 1)"},
              {"0x1", "invalid parameter value: 0x1 (from 0 to 1)"}}),
      Custom("vod_cache_timeout", G(GetVodCacheTimeout), "86400", "2m", "120",
             {{"2", "7200"}, {"2s", "2"}, {"2m", "120"}, {"3S", "3"}, {"1M", "60"}, {"2h", "7200"}},
             {{"0m", "invalid timeout value='0m'"}, {"-5s", "invalid timeout value='-5s'"},
              {"abc", "invalid timeout value='abc'"}, {"30x", "invalid timeout value='30x'"},
              {"5ms", "invalid timeout value='5ms'"}, {"s", "invalid timeout value='s'"},
              {"2147483648m", "invalid timeout value='2147483648m'"}}),
      Custom("vod_cache_min_storage_time", G(GetVodCacheMinStorageTime), "3600", "30s", "30", {{"5m", "300"}},
             {{"0", "invalid timeout value='0'"}}),
      Custom("cache_granularity_for_remote_vod", G(GetCacheGranularityForRemoteVod), "1048576", "2", "2097152",
             {{"1", "1048576"}, {"100", "104857600"}},
             {{"0", "invalid parameter value: 0. should be >= 1 && <= 100"},
              {"101", "invalid parameter value: 101. should be >= 1 && <= 100"}}),
      Custom("vod_transmuxing_buffer", G(GetVodTransmuxingBuffer), "67108864", "65", "68157440",
             {{"5", "5242880"}, {"2047", "2146435072"}},
             {{"4", "invalid parameter value: 4. 5M is a minimum value"}, {"2048", "invalid parameter value: 2048"}}),
      Custom("live_transmuxing_buffer", G(GetLiveTransmuxingBuffer), "67108864", "66", "69206016",
             {{"5", "5242880"}, {"2047", "2146435072"}},
             {{"4", "invalid parameter value: 4. 5M is a minimum value"}, {"2048", "invalid parameter value: 2048"}}),
      Custom("session_timeout", G(GetSessionTimeout), "3600", "61", "3660", {{"0", "0"}, {"35791394", "2147483640"}},
             {{"-1", "invalid parameter value: -1"}, {"35791395", "invalid parameter value: 35791395"}}),
      Custom("sessions_load_mode", G(GetSessionsLoadMode), "0", "entirely", "2",
             {{"auto", "0"}, {"partially", "1"}, {"entirely", "2"}}, {{"Auto", "invalid value for sessions_load_mode: 'Auto' (one of auto, partially or entirely)"}}),
      Custom("ppv_max_client_ips_in_report", G(GetPpvMaxClientIpsInReport), "1", "3", "3",
             {{"0", "1"}, {"-2", "-2"}, {"5", "5"}}, {}),
      // Delivery, packaging and advertising.
      Custom("access_control_allow_origin", Origin, "*", "https://a.example, https://b.example",
             "https://a.example|list", {{"https://x.example", "https://x.example"}, {" , a ,", ", a ,"}}, {}),
      // Empty, written out: the generated policy.
      Custom("crossdomain_xml", CrossdomainText, kPolicy, "{DIR}/crossdomain.xml", kFixturePolicy, {{"", kPolicy}},
             {{"/nonexistent.xml", "failed to load crossdomain.xml content from '/nonexistent.xml'"}}),
      Custom("crossdomain_xml_allow_access_from_domain", CrossdomainText, kPolicy, "*.example.com", kFixturePolicy,
             {{"a.example",
               "<?xml version=\"1.0\" ?>\n<cross-domain-policy>\n<allow-access-from domain=\"a.example\" />\n"
               "</cross-domain-policy>\n"}},
             {}),
      Custom("max_origin_playlist_size", G(GetMaxOriginPlaylistSize), "2097152", "3M", "3145728",
             {{"1.5M", "1572864"}, {"512", "512"}, {"1K", "1024"}, {"2KB", "2048"}, {"1G", "1073741824"},
              {"0.5MB", "524288"}, {"1.5GB", "1610612736"}, {"0.7", "0"}},
             {{"2mb", "invalid parameter value: 2mb"}, {"2 MB", "invalid parameter value: 2 MB"},
              {"-1M", "invalid parameter value: -1M"}, {"M", "invalid parameter value: M"},
              {"1e30G", "invalid parameter value: 1e30G"}, {"inf", "invalid parameter value: inf"}}),
      Custom("custom_pd_exts", G(GetCustomPdExts), "", "mkv, .webm", ".mkv,.webm", {{"mkv", ".mkv"}, {",,.a,", ".a"}}, {}),
      Custom("keep_request_params_enabled",
             [](const Config& c) {
               return Show(c.GetKeepRequestParamsEnabled()) + "," + Show(c.GetKeepRequestParamsKeepOrder());
             },
             "true,false", "keep-order", "true,true",
             {{"false", "false,false"}, {"true", "true,false"}, {"no", "false,false"}},
             {{"keep", std::string("invalid value for keep_request_params_enabled: 'keep' (one of keep-order or a yes/no "
                       "word (") + kBoolWords + "))"}}),
      Custom("split_chunk_on_ad_marker", G(GetSplitChunkOnAdMarker), "2", "time", "1", {{"none", "0"}, {"any", "2"}},
             {{"foo", "invalid value for split_chunk_on_ad_marker: 'foo' (one of none, time or any)"}}),
      Custom("hls_ad_marker_format", G(GetHlsAdMarkerFormat), "0", "cue", "2",
             {{"splicepoint", "1"}, {"cue-short", "3"}, {"none", "0"}},
             {{"foo", "invalid value for hls_ad_marker_format: 'foo' (one of none, splicepoint, cue or cue-short)"},
              {"CUE", "invalid value for hls_ad_marker_format: 'CUE' (one of none, splicepoint, cue or cue-short)"}}),
      Custom("dash_ad_marker_format",
             [](const Config& c) { return Show(c.GetDashAdMarkerFormat()) + "," + Show(c.IsDashAdMarkerEnabled()); },
             "0,false", "xml", "2,true", {{"bin", "1,true"}},
             {{"foo", "invalid dash_ad_marker_format parameter value: foo (one of bin or xml)"}}),
      Custom("hls_fmp4_hard_reset_enabled", nullptr, "", "true", "", {{"false", ""}}, {}),
      Custom("vod_subtitle_default_language_id",
             [](const Config& c) {
               return c.GetVodSubtitleDefaultLanguageId() + "|" + c.GetVodSubtitleDefaultLanguageName();
             },
             "eng|English", "ger", "ger|German", {{"zho", "zho|Chinese"}, {"xx", "xx|xx"}}, {}),
      // Live protocols and DVR.
      Custom("rtmp_chunk_size", G(GetRtmpChunkSize), "4128750", "2M", "2097152", {{"1M", "1048576"}, {"3M", "3145728"}},
             {{"4M", "invalid parameter value: 4M. should be 1M / 2M / 3M"},
              {"1048576", "invalid parameter value: 1048576. should be 1M / 2M / 3M"},
              {"1m", "invalid parameter value: 1m. should be 1M / 2M / 3M"}}),
      Custom("webrtc_whip_control_interface", G(GetWebrtcWhipControlInterface), "", "127.0.0.1", "127.0.0.1",
             {{"10.0.0.1", "10.0.0.1"}},
             {{"localhost", "invalid parameter webrtc_listen_interface value: localhost"},
              {"0.0.0.0", "invalid parameter webrtc_listen_interface value: 0.0.0.0"},
              {"255.255.255.255", "invalid parameter webrtc_listen_interface value: 255.255.255.255"}}),
      Custom("mpeg2ts_lock_free_enabled", nullptr, "", "true", "", {{"false", ""}}, {}),
      // Transcoder, workers and server playlists.
      Custom("ffmpeg_log_level", G(GetFfmpegLogLevel), "0", "error", "1", {{"debug", "4"}, {"none", "0"}, {"Error", "1"}},
             {{"warning", std::string("invalid value for ffmpeg_log_level: 'warning' (one of ") + kLogLevelWords + ")"}}),
      Custom("server_playlist_sync_interval", G(GetServerPlaylistSyncInterval), "10000", "20000", "20000",
             {{"1000", "1000"}, {"3600000", "3600000"}},
             {{"999", "invalid parameter value: 999. should be >= 1000 && <=3600000"},
              {"3600001", "invalid parameter value: 3600001. should be >= 1000 && <=3600000"}}),
  };
  return cases;
}

class ConfigKeysTest : public MainLogTest {
 protected:
  void SetUp() override {
    InitLanguageTable();
    MainLogTest::SetUp();
    test::WriteFile(dir_.File("crossdomain.xml"), kFixturePolicy);
    values_ = {{"{DIR}", dir_.path()},  {"{INSTALL}", GetInstallDir()}, {"{HTTP}", "18080"},
               {"{HTTPS}", "18443"},    {"{MGMT}", "18082"},            {"{MGMTS}", "18083"},
               {"{WHIP}", "18084"},     {"{CLOSED}", "18085"}};
  }
  std::string Fill(std::string text) const {
    for (const auto& [name, value] : values_) {
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
  }
  // Loads text into config; returns the loader's result and what it logged.
  int Load(Config& config, const std::string& text, std::string* logged = nullptr) {
    const size_t before = Log().size();
    std::istringstream in(text);
    const int result = LoadConfigFile(in, config);
    if (logged != nullptr) *logged = Log().substr(before);
    return result;
  }
  std::map<std::string, std::string> values_;
};

TEST_F(ConfigKeysTest, TableNamesEveryRow) {
  std::set<std::string> rows, table;
  for (const ConfigKeyRow& row : ConfigKeyTable::AllRows()) EXPECT_TRUE(rows.insert(std::string(row.key)).second) << row.key;
  for (const KeyCase& c : Cases()) EXPECT_TRUE(table.insert(c.key).second) << "twice in the table: " << c.key;
  for (const std::string& key : rows) EXPECT_EQ(table.count(key), 1u) << "untested row " << key;
  for (const std::string& key : table) EXPECT_EQ(rows.count(key), 1u) << "no row for " << key;
  EXPECT_EQ(rows.size(), 227u);
}

TEST_F(ConfigKeysTest, ShippedFileLoads) {
  Config shipped;
  std::string logged;
  ASSERT_EQ(Load(shipped, test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/tarvex.conf"), &logged), 0) << logged;
  EXPECT_EQ(std::to_string(shipped.GetWorkerThreads()), UsableProcessors());
  EXPECT_EQ(shipped.GetMaxHttpConnectionsPerIp(), 1000);
}

TEST_F(ConfigKeysTest, EveryRowDefaultsAcceptsAndRefuses) {
  Config defaults;
  ASSERT_EQ(Load(defaults, ""), 0);
  for (const KeyCase& c : Cases()) {
    SCOPED_TRACE(c.key);
    if (c.get) {
      EXPECT_EQ(c.get(defaults), Fill(c.default_text));
    }
    for (const auto& [value, shown] : c.accepted) {
      Config config;
      std::string logged;
      EXPECT_EQ(Load(config, c.key + " = " + value + "\n", &logged), 0) << value << "\n" << logged;
      if (c.get) {
        EXPECT_EQ(c.get(config), Fill(shown)) << value;
      }
    }
    for (const auto& [value, message] : c.rejected) {
      Config config;
      std::string logged;
      const std::string line = c.key + " = " + value;
      EXPECT_EQ(Load(config, "# first\n" + line + "\n", &logged), 1) << value;
      const std::string invalid = "E: failed to load config file. invalid line 2: '" + line + "'\n";
      if (!message.empty()) {
        // The line may go on naming the range or the words taken.
        const bool whole = logged.find("E: " + message + "\n") != std::string::npos;
        const bool ranged = logged.find("E: " + message + " (") != std::string::npos;
        EXPECT_TRUE(whole || ranged) << logged;
        EXPECT_LT(logged.find("E: " + message), logged.find(invalid)) << logged;
      }
      EXPECT_NE(logged.find(invalid), std::string::npos) << logged;
      EXPECT_EQ(logged.find("invalid parameter name"), std::string::npos) << logged;
      Config untouched;
      Load(untouched, "");
      if (c.get) {
        EXPECT_EQ(c.get(config), c.get(untouched)) << "a refused value changes nothing";
      }
    }
  }
}

// A file naming every key with an accepted value other than its default.
std::string AllKeysFile(const std::vector<KeyCase>& cases, bool for_server) {
  std::string text = "# every key\n";
  for (const KeyCase& c : cases) {
    // An empty panel_uuid keeps the panel sync off; a value cannot be
    // empty, so the server's copy leaves the key out.
    if (for_server && c.key == "panel_uuid") continue;
    text += c.key + " = " + c.fixture_value + "\n";
  }
  return text;
}

TEST_F(ConfigKeysTest, FileNamingEveryKeyLoads) {
  Config config;
  std::string logged;
  ASSERT_EQ(Load(config, Fill(AllKeysFile(Cases(), false)), &logged), 0) << logged;
  for (const KeyCase& c : Cases()) {
    if (c.get) {
      EXPECT_EQ(c.get(config), Fill(c.fixture_text)) << c.key;
    }
  }
  EXPECT_NE(logged.find("E: 'mpeg2ts_lock_free_enabled' option is deprecated and always enabled, please remove "
                        "it from tarvex.conf\n"),
            std::string::npos);
  EXPECT_NE(logged.find("E: 'hls_fmp4_hard_reset_enabled' option is deprecated and always enabled, please remove "
                        "it from tarvex.conf\n"),
            std::string::npos);
}

TEST_F(ConfigKeysTest, FinalChecks) {
  std::string logged;
  Config low_max;
  EXPECT_EQ(Load(low_max, "min_dante_port = 30000\n", &logged), 1);
  EXPECT_NE(logged.find("E: max_dante_port should be > min_dante_port\n"), std::string::npos);
  EXPECT_EQ(logged.find("invalid line"), std::string::npos);
  Config equal;
  EXPECT_EQ(Load(equal, "min_dante_port = 30000\nmax_dante_port = 30000\n"), 0);
  // The TLS block keys write into the current block, every other key into
  // the record itself, also inside a block; http2 is only ever switched on.
  Config blocks;
  EXPECT_EQ(Load(blocks,
                 "ssl_server {\nssl_protocols = TLSv1.2\nssl_http2_enabled = true\nssl_http2_enabled = false\n"
                 "worker_threads = 3\n}\n"),
            0);
  ASSERT_EQ(blocks.GetSslServers().size(), 2u);
  EXPECT_EQ(blocks.GetSslServers()[0].disabled_protocols, 0x02000000u);
  EXPECT_EQ(blocks.GetSslServers()[1].disabled_protocols, 0x16000000u);
  EXPECT_TRUE(blocks.GetSslServers()[1].http2);
  EXPECT_EQ(blocks.GetWorkerThreads(), 3);
}

TEST_F(ConfigKeysTest, AllowedOriginsAndCustomExtensions) {
  Config config;
  ASSERT_EQ(Load(config, "access_control_allow_origin = https://a.example, https://b.example\n"
                         "custom_pd_exts = mkv, .webm\n"),
            0);
  struct Case {
    const char* origin;
    const char* answer;
  } cases[] = {{"https://b.example", "https://b.example"}, {"https://a.example", "https://a.example"},
               {"https://B.example", "https://a.example"}, {"https://b.example/", "https://a.example"},
               {"", "https://a.example"}};
  for (const Case& c : cases) {
    bool list = false;
    EXPECT_EQ(config.MatchAllowedOrigin(c.origin, strlen(c.origin), list), c.answer) << c.origin;
    EXPECT_TRUE(list);
  }
  bool list = false;
  EXPECT_EQ(config.MatchAllowedOrigin("https://b.example", 9, list), "https://a.example") << "length counts";
  Config single;
  ASSERT_EQ(Load(single, ""), 0);
  list = true;
  EXPECT_EQ(single.MatchAllowedOrigin("https://b.example", 17, list), "*");
  EXPECT_FALSE(list);
  // A repeated key adds to the list.
  Config repeated;
  ASSERT_EQ(Load(repeated, "access_control_allow_origin = https://a.example, https://b.example\n"
                           "access_control_allow_origin = https://c.example\n"),
            0);
  EXPECT_EQ(repeated.MatchAllowedOrigin("https://c.example", 17, list), "https://c.example");
  EXPECT_TRUE(list);
  // One origin a line: each line's is answered, and the repeat is no
  // mistake.
  Config lines;
  std::string logged;
  ASSERT_EQ(Load(lines,
                 "access_control_allow_origin = https://a.example\naccess_control_allow_origin = https://b.example\n",
                 &logged),
            0);
  EXPECT_EQ(logged.find("set twice"), std::string::npos) << logged;
  EXPECT_EQ(lines.MatchAllowedOrigin("https://a.example", 17, list), "https://a.example");
  EXPECT_EQ(lines.MatchAllowedOrigin("https://b.example", 17, list), "https://b.example");
  EXPECT_TRUE(list);

  EXPECT_TRUE(config.IsCustomPdExtension("/v/X.MKV"));
  EXPECT_TRUE(config.IsCustomPdExtension("/v/a.webm"));
  EXPECT_FALSE(config.IsCustomPdExtension("/v/amkv"));
  EXPECT_FALSE(config.IsCustomPdExtension("/v/a.mp4"));
  EXPECT_FALSE(single.IsCustomPdExtension("/v/a.mkv"));
}

TEST(ConfigValueSyntax, ServerPlaylistIntervalRange) {
  EXPECT_FALSE(Config::IsValidServerPlaylistSyncInterval(999));
  EXPECT_TRUE(Config::IsValidServerPlaylistSyncInterval(1000));
  EXPECT_TRUE(Config::IsValidServerPlaylistSyncInterval(3600000));
  EXPECT_FALSE(Config::IsValidServerPlaylistSyncInterval(3600001));
}

// The server itself on the same file: it starts and stops cleanly.
class ConfigKeysServerTest : public ConfigKeysTest {
 protected:
  void SetUp() override {
    ConfigKeysTest::SetUp();
    conf_ = dir_.File("conf");
    log_ = dir_.File("log");
    std::filesystem::create_directories(conf_);
    std::filesystem::create_directories(log_);
  }
  int RunServer(const std::string& conf) {
    test::WriteFile(conf_ + "/tarvex.conf", conf);
    return test::Run(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_}, 30s).exit_code;
  }
  std::string MainLog() const { return test::ReadFile(log_ + "/tarvex.log"); }
  std::string conf_, log_;
};

TEST_F(ConfigKeysServerTest, StartsOnFileNamingEveryKey) {
  for (const char* key : {"{HTTP}", "{HTTPS}", "{MGMT}", "{MGMTS}", "{WHIP}", "{CLOSED}"}) {
    values_[key] = std::to_string(test::FreeTcpPort());
  }
  const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
  ASSERT_EQ(test::Run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"},
                      30s)
                .exit_code,
            0);
  test::WriteFile(conf_ + "/tarvex.conf", Fill(AllKeysFile(Cases(), true)));
  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_});
  // The listening line comes after the server is published: a stop request
  // before that would end the process with exit code 1.
  const std::string listening = "listening '127.0.0.1:" + values_["{HTTP}"] + "' (plain)";
  ASSERT_TRUE(test::WaitFor([&] { return MainLog().find(listening) != std::string::npos; }, 20s))
      << MainLog();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(20s), 0) << MainLog();
  const std::string log = MainLog();
  EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
  EXPECT_NE(log.find("'mpeg2ts_lock_free_enabled' option is deprecated"), std::string::npos);
}

TEST_F(ConfigKeysServerTest, RefusedFilesStopStartUp) {
  struct Case {
    std::string conf;
    int code;
    std::vector<std::string> logged;  // in this order
  } cases[] = {
      {"rtmp_buffer_items = 499\n", 1,
       {"E: invalid parameter value: 499. should be >= 500 && <=20480\n",
        "E: failed to load config file. invalid line 1: 'rtmp_buffer_items = 499'\n"}},
      {"min_dante_port = 30000\n", 1, {"E: max_dante_port should be > min_dante_port\n"}},
      {"crossdomain_xml = /nonexistent.xml\n", 1,
       {"E: failed to load crossdomain.xml content from '/nonexistent.xml'\n",
        "invalid line 1: 'crossdomain_xml = /nonexistent.xml'"}},
      {"worker_threads = 0\r\n", 1, {"E: invalid parameter value: 0 (from 1 to 1024)\n", "invalid line 1: 'worker_threads = 0'\n"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_ + "/tarvex.log");
    EXPECT_EQ(RunServer(c.conf), c.code) << c.conf;
    const std::string log = MainLog();
    EXPECT_EQ(test::FirstMissingInOrder(log, c.logged), "") << log;
    EXPECT_EQ(log.find("started ***"), std::string::npos) << log;
  }
}

TEST_F(ConfigKeysServerTest, DeprecatedKeyStillStarts) {
  const std::string port = std::to_string(test::FreeTcpPort());
  test::WriteFile(conf_ + "/tarvex.conf", "mpeg2ts_lock_free_enabled = true\nport = " + port + "\n");
  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_});
  ASSERT_TRUE(test::WaitFor(
      [&] { return MainLog().find("listening '*:" + port + "' (plain)") != std::string::npos; }, 20s))
      << MainLog();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(20s), 0);
  EXPECT_NE(MainLog().find("E: 'mpeg2ts_lock_free_enabled' option is deprecated and always enabled, please "
                           "remove it from tarvex.conf\n"),
            std::string::npos);
}

}  // namespace
