// Rows of the HTTP delivery, packaging, subtitle and advertising keys.
#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/ip_address.h"
#include "core/base/language_table.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

using R = ConfigParamResult;

std::vector<ConfigKeyRow> ConfigKeyTable::DeliveryRows() {
  return {
      // HTTP delivery.
      StringRow("user_agent", &Config::user_agent_),
      BoolRow("pass_headers", &Config::pass_headers_),
      StringRow("passed_header_prefix", &Config::passed_header_prefix_),
      StringRow("playlist_cache_control", &Config::playlist_cache_control_),
      StringRow("chunk_cache_control", &Config::chunk_cache_control_),
      StringRow("access_control_allow_credentials", &Config::access_control_allow_credentials_),
      StringRow("access_control_allow_headers", &Config::access_control_allow_headers_),
      StringRow("access_control_expose_headers", &Config::access_control_expose_headers_),
      StringRow("absolute_path", &Config::absolute_path_),
      BoolRow("cdn_origin", &Config::cdn_origin_),
      {"cdn_origin_trusted_proxies",
       [](Config& c, SslServerSettings&, const std::string& v) {
         // Addresses only: a name here would be trusted by whatever it
         // resolves to.
         std::vector<std::string> items, proxies;
         Utils::SplitTrimmed(v, ',', items);
         for (const std::string& item : items) {
           std::string address;
           if (!Utils::NormalizeIpAddress(item, address)) {
             LogError(kInvalidParameterValue, v.c_str());
             return R::kRejectedValue;
           }
           proxies.push_back(address);
         }
         c.cdn_origin_trusted_proxies_ = std::move(proxies);
         return R::kApplied;
       }},
      BoolRow("self_redirect_pd_sessions", &Config::self_redirect_pd_sessions_),
      BoolRow("merge_pd_sessions", &Config::merge_pd_sessions_),
      BoolRow("enable_pd_for_remote_vod", &Config::enable_pd_for_remote_vod_),
      StrictIntRow("vod_open_file_cache_entries", &Config::vod_open_file_cache_entries_, 0, 65536,
                   "invalid parameter value: %s. should be from 0 to 65536"),
      StrictIntRow("vod_open_file_cache_valid", &Config::vod_open_file_cache_valid_, 0, 3600,
                   "invalid parameter value: %s. should be from 0 to 3600"),
      BoolRow("enable_ims_processing", &Config::enable_ims_processing_),
      BoolRow("restreaming_add_x_forwarded_for", &Config::restreaming_add_x_forwarded_for_),
      // HTTP status codes.
      Uint16Row("qorauth_geo_deny_error_code", &Config::qorauth_geo_deny_error_code_, 100, 599),
      Uint16Row("qorauth_ip_range_deny_error_code", &Config::qorauth_ip_range_deny_error_code_, 100, 599),
      StringRow("tarvex_video_index", &Config::tarvex_video_index_),
      StringRow("tarvex_audio_index", &Config::tarvex_audio_index_),
      BoolRow("mpegts_for_audio_vod", &Config::mpegts_for_audio_vod_),
      BoolRow("fake_mpegts_vod_playlist_enabled", &Config::fake_mpegts_vod_playlist_enabled_),
      BoolRow("dvr_thumbnails_enabled", &Config::dvr_thumbnails_enabled_),
      BoolOrWordRow("keep_request_params_enabled", &Config::keep_request_params_enabled_, {{"keep-order", 2}}),
      // Live HLS packaging.
      BoolRow("hls_reset_video_audio_cc", &Config::hls_reset_video_audio_cc_),
      BoolRow("hls_add_program_date_time", &Config::hls_add_program_date_time_),
      BoolRow("hls_add_closed_caption_none", &Config::hls_add_closed_caption_none_),
      BoolRow("reset_pat_pmt_cc", &Config::reset_pat_pmt_cc_),
      BoolRow("add_stream_index_to_hls_chunk_name", &Config::add_stream_index_to_hls_chunk_name_),
      BoolRow("init_hls_sequence_by_timestamp", &Config::init_hls_sequence_by_timestamp_),
      BoolRow("hls_fmp4_audio_sync_enabled", &Config::hls_fmp4_audio_sync_enabled_),
      BoolRow("live_chunks_fast_cleanup_enabled", &Config::live_chunks_fast_cleanup_enabled_),
      EnumRow("split_chunk_on_ad_marker", &Config::split_chunk_on_ad_marker_, {{"none", 0}, {"time", 1}, {"any", 2}}),
      // A misspelt word would leave the markers out without a word: only
      // "none" means none.
      EnumRow("hls_ad_marker_format", &Config::hls_ad_marker_format_,
              {{"none", 0}, {"splicepoint", 1}, {"cue", 2}, {"cue-short", 3}}),
      BoolRow("hls_ad_splice_out_cont_marker_enabled",
              &Config::hls_ad_splice_out_cont_marker_enabled_),
      BoolRow("hls_ad_auto_splice_in_enabled", &Config::hls_ad_auto_splice_in_enabled_),
      BoolRow("hls_ad_scte35_forwarding_enabled", &Config::hls_ad_scte35_forwarding_enabled_),
      BoolRow("dvr_hls_add_program_date_time", &Config::dvr_hls_add_program_date_time_),
      // Live DASH packaging.
      StringRow("dash_live_profiles", &Config::dash_live_profiles_),
      StringRow("dash_vod_profiles", &Config::dash_vod_profiles_),
      StringRow("dash_audio_adaptation_default_language_id",
                &Config::dash_audio_adaptation_default_language_id_),
      Int64Row("dash_ready_segments", &Config::dash_ready_segments_, 1,
               "invalid parameter value: %s. should be >= 1"),
      BoolRow("dash_pto_enabled", &Config::dash_pto_enabled_),
      BoolRow("dash_hard_reset_enabled", &Config::dash_hard_reset_enabled_),
      EnumRow("dash_ad_marker_format", &Config::dash_ad_marker_format_, {{"bin", 1}, {"xml", 2}},
              "invalid dash_ad_marker_format parameter value: %s"),
      BoolRow("dvr_dash_package_segment_time_enabled",
              &Config::dvr_dash_package_segment_time_enabled_),
      // VOD packaging and subtitles.
      IntRow("vod_chunk_duration", &Config::vod_chunk_duration_, 0, 50),
      BoolRow("vod_start_chunk_duration_adjustment", &Config::vod_start_chunk_duration_adjustment_),
      BoolRow("enable_vod_subtitles", &Config::enable_vod_subtitles_),
      IntRow("vod_subtitle_chunk_duration_sec", &Config::vod_subtitle_chunk_duration_sec_, 1, INT32_MAX,
             "invalid parameter value: %s. should be >= 1"),
      // Advertising.
      StringRow("advertising_url", &Config::advertising_url_),
      IntRow("advertising_sync_interval", &Config::advertising_sync_interval_, 1, 3600,
             "invalid parameter value: %s. should be >= 1 && <=3600"),
      IntRow("max_advertising_download_sessions", &Config::max_advertising_download_sessions_, 1, 1000,
             "invalid parameter value: %s. should be >= 1 && <=1000"),
      IntRow("advertising_playlist_cache", &Config::advertising_playlist_cache_),
      IntRow("advertising_transmuxers_count", &Config::advertising_transmuxers_count_),
      IntRow("advertising_preroll_chunk_count", &Config::advertising_preroll_chunk_count_),
      BoolRow("advertising_preroll_x_start_enabled", &Config::advertising_preroll_x_start_enabled_),
      IntRow("advertising_session_rules_request_interval", &Config::advertising_session_rules_request_interval_, 0, 2592000,
             "invalid parameter value: %s. should be >= 0 && <= 2592000"),
      IntRow("advertising_session_rules_request_group_interval", &Config::advertising_session_rules_request_group_interval_, 10, 200,
             "invalid parameter value: %s. should be >= 10 && <= 200"),
      BoolRow("advertising_rtmp_wait_key_frame_to_insert_ad",
              &Config::advertising_rtmp_wait_key_frame_to_insert_ad_),
      // Values with their own syntax.
      // One origin, or a list of them; a repeated key adds to the list.
      {"access_control_allow_origin",
       [](Config& c, SslServerSettings&, const std::string& v) {
         std::vector<std::string> items;
         if (c.allow_origin_written_) {
           items = c.allowed_origins_;
           if (items.empty() && !c.access_control_allow_origin_.empty()) {
             items.push_back(c.access_control_allow_origin_);
           }
         }
         Utils::SplitTrimmed(v, ',', items);
         if (items.size() > 1) {
           c.allowed_origins_ = std::move(items);
           c.access_control_allow_origin_.clear();
         } else {
           c.allowed_origins_.clear();
           c.access_control_allow_origin_ = c.allow_origin_written_ && !items.empty() ? items[0] : v;
         }
         c.allow_origin_written_ = true;
         return R::kApplied;
       },
       true},
      // Empty: the policy is generated from the allowed domains.
      {"crossdomain_xml",
       [](Config& c, SslServerSettings&, const std::string& v) {
         if (v.empty()) {
           c.crossdomain_xml_.clear();
           return R::kApplied;
         }
         return c.LoadCrossdomainFile(v) ? R::kApplied : R::kRejectedValue;
       }},
      StringRow("crossdomain_xml_allow_access_from_domain", &Config::crossdomain_xml_allow_access_from_domain_),
      {"max_origin_playlist_size",
       [](Config& c, SslServerSettings&, const std::string& v) {
         uint64_t bytes = 0;
         if (!ParseSize(v, bytes)) {
           LogError(kInvalidParameterValue, v.c_str());
           return R::kRejectedValue;
         }
         c.max_origin_playlist_size_ = bytes;
         return R::kApplied;
       }},
      {"custom_pd_exts",
       [](Config& c, SslServerSettings&, const std::string& v) {
         std::vector<std::string> items;
         Utils::SplitTrimmed(v, ',', items);
         for (std::string& item : items) {
           if (item[0] != '.') item.insert(0, 1, '.');
         }
         c.custom_pd_exts_ = std::move(items);
         return R::kApplied;
       }},
      ObsoleteRow("hls_fmp4_hard_reset_enabled"),
      {"vod_subtitle_default_language_id",
       [](Config& c, SslServerSettings&, const std::string& v) {
         c.vod_subtitle_default_language_id_ = v;
         c.vod_subtitle_default_language_name_ = GetLanguageName(v);
         return R::kApplied;
       }},
  };
}
