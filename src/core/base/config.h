#pragma once
// The one process-wide record of the server's settings: the command-line
// values and one field per key of "tarvex.conf", each with its default. It
// is filled on the main thread before any other thread starts and read
// without a lock afterwards; accessors are plain field reads. The one part
// that changes later, the crossdomain.xml cache, has its own mutex.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/host_utils.h"

// One TLS server identity ("ssl_server { ... }" block); the first block of
// Config::GetSslServers is the default one.
struct SslServerSettings {
  std::string server_names;          // server_name: blank-separated names
  std::string certificate_file;      // ssl_certificate
  std::string key_file;              // ssl_certificate_key
  std::string key_pass_phrase;       // ssl_certificate_key_pass
  uint32_t disabled_protocols = 0x02000000;  // ssl_protocols (OpenSSL no-protocol bits)
  std::string cipher_list;           // ssl_ciphers
  bool prefer_server_ciphers = false;  // ssl_prefer_server_ciphers
  std::string ecdh_curve = "prime256v1";  // ssl_ecdh_curve
  bool http2 = false;                // ssl_http2_enabled
};

// The control panel's public domain, and the host its API answers on.
inline constexpr char kDefaultPanelDomain[] = "panel.tarvex.example";
inline constexpr char kPanelApiHost[] = "api.panel.tarvex.example";

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Command line.
  bool GetRunAsService() const { return run_as_service_; }
  // "--check" or "-t": read the settings files, report, exit.
  bool GetCheckOnly() const { return check_only_; }
  const std::string& GetLogDirOption() const { return log_dir_; }
  const std::string& GetConfDirOption() const { return conf_dir_; }
  const std::string& GetConfigFileOption() const { return config_file_; }
  const std::string& GetRulesFileOption() const { return rules_file_; }
  const std::string& GetPidfilePath() const { return pidfile_; }
  bool HasFixedRulesFile() const { return !rules_file_.empty(); }

  // TLS server blocks, default block first; never empty.
  const std::vector<SslServerSettings>& GetSslServers() const { return ssl_servers_; }

  // Server, listeners and TLS.
  int GetWorkerThreads() const { return worker_threads_; }
  const std::string& GetPort() const { return port_; }
  const std::string& GetSslPort() const { return ssl_port_; }
  const std::string& GetListenInterfaces() const { return listen_interfaces_; }
  // The addresses of listen_interfaces in the forms the listeners bind
  // (Utils::ReadListenAddressList; the loader refused any other value).
  std::vector<std::string> GetListenInterfaceList() const;
  bool GetEnableIpv6() const { return enable_ipv6_; }
  bool GetSslPartialWriteEnabled() const { return ssl_partial_write_enabled_; }
  int32_t GetTransmuxerThreads() const { return transmuxer_threads_; }
  int32_t GetDvrTransmuxerThreads() const { return dvr_transmuxer_threads_; }
  int32_t GetUdpSoReceiveBuffer() const { return udp_so_receive_buffer_; }
  int32_t GetUdpSoSendBuffer() const { return udp_so_send_buffer_; }
  const std::string& GetMulticastIface() const { return multicast_iface_; }
  bool GetUdpSocketReuse() const { return udp_socket_reuse_; }

  // Management API and control panel.
  int32_t GetManagementPort() const { return management_port_; }
  int32_t GetManagementSslPort() const { return management_ssl_port_; }
  const std::string& GetManagementListenInterfaces() const { return management_listen_interfaces_; }
  // The addresses of management_listen_interfaces in the forms the
  // listeners bind, as GetListenInterfaceList. Empty: the API is off.
  std::vector<std::string> GetManagementInterfaceList() const;
  // A management port or SSL port in 1-65535.
  bool HasManagementPort() const;
  const std::string& GetManagementToken() const { return management_token_; }
  int32_t GetPanelPort() const { return panel_port_; }
  const std::string& GetPanelUuid() const { return panel_uuid_; }
  const std::string& GetPanelPassword() const { return panel_password_; }
  bool GetPanelSslDisabled() const { return panel_ssl_disabled_; }
  const std::string& GetPanelServerName() const { return panel_server_name_; }
  bool GetEnableTasks() const { return enable_tasks_; }
  bool GetInstantlyCheckEnabled() const { return instantly_check_enabled_; }
  // panel_domain, with the panel's default domain mapped to its API host.
  std::string GetPanelHost() const;
  const ProxySettings& GetPanelAccessProxy() const { return panel_access_proxy_; }
  bool IsGeoipUpdateAlways() const { return update_geoip_database_ == 1; }
  bool IsGeoipUpdateNever() const { return update_geoip_database_ == 0; }

  // Logging.
  int GetLogLevel() const { return log_level_; }
  int GetSyslogLevel() const { return syslog_level_; }
  int GetManagementLogAccess() const { return management_log_access_; }
  bool IsManagementLogAccessEnabled() const { return management_log_access_ != 0; }
  bool IsAccessLogEnabled() const { return log_access_to_file_ || log_access_to_syslog_; }
  bool GetLogAccessToFile() const { return log_access_to_file_; }
  bool GetLogAccessToSyslog() const { return log_access_to_syslog_; }
  bool GetLogSessionsToFile() const { return log_sessions_to_file_; }
  bool GetLogSessionsToSyslog() const { return log_sessions_to_syslog_; }
  bool GetLogAdvertisements() const { return log_advertisements_; }
  bool GetRotateLog() const { return rotate_log_; }
  // Bytes. 64-bit: megabyte values of 2048 and more stay exact.
  int64_t GetMaxLogFileSize() const { return int64_t{max_log_file_size_mb_} * 1048576; }
  int GetMaxLogFilesToKeep() const { return max_log_files_to_keep_; }

  // Cache and sessions.
  bool GetVodToRamCacheFirst() const { return vod_to_ram_cache_first_; }
  int64_t GetVodCacheTimeout() const { return vod_cache_timeout_; }
  int64_t GetVodCacheMinStorageTime() const { return vod_cache_min_storage_time_; }
  int32_t GetTransmuxerPlaylistsCache() const { return transmuxer_playlists_cache_; }
  int32_t GetClientInactivityTimeout() const { return client_inactivity_timeout_; }
  // HTTP connections one client address may hold at once (0: no limit).
  int32_t GetMaxHttpConnectionsPerIp() const { return max_http_connections_per_ip_; }
  // Seconds a viewer waits for the external authorisation handler before
  // the default decision applies; 0: only the request's inactivity ends it.
  int32_t GetAuthHandlerTimeout() const { return auth_handler_timeout_; }
  bool GetRestrictSessionIp() const { return restrict_session_ip_; }
  bool GetRestrictSessionUrl() const { return restrict_session_url_; }
  bool GetStripPortFromSessionHost() const { return strip_port_from_session_host_; }
  bool GetUpdateOriginSessionParams() const { return update_origin_session_params_; }
  bool GetHttpOrigin() const { return http_origin_; }
  int32_t GetSessionsLoadMode() const { return sessions_load_mode_; }
  int64_t GetMaxCacheSize() const { return max_cache_size_; }            // bytes
  int64_t GetMaxDiskCacheSize() const { return max_disk_cache_size_; }    // bytes
  double GetRamCacheForVodThreshold() const { return ram_cache_for_vod_threshold_; }
  int64_t GetCacheGranularityForRemoteVod() const {  // bytes
    return static_cast<int64_t>(cache_granularity_for_remote_vod_) * 1048576;
  }
  int32_t GetVodTransmuxingBuffer() const { return vod_transmuxing_buffer_; }    // bytes
  int32_t GetLiveTransmuxingBuffer() const { return live_transmuxing_buffer_; }  // bytes
  int32_t GetSessionTimeout() const { return session_timeout_; }                 // seconds
  // Viewer sessions the registry holds at most (0: no limit).
  int32_t GetMaxSessions() const { return max_sessions_; }
  // Connections one HTTP worker holds at once; 0 derives it from the open
  // files limit.
  int32_t GetWorkerMaxConnections() const { return worker_max_connections_; }
  int32_t GetPpvMaxClientIpsInReport() const { return ppv_max_client_ips_in_report_; }
  // The cache_path key as written, else the install directory's "cache/".
  std::string GetCachePath() const;
  std::string GetDefaultDvrPath() const;

  // HTTP delivery.
  const std::string& GetUserAgent() const { return user_agent_; }
  bool GetPassHeaders() const { return pass_headers_; }
  const std::string& GetPassedHeaderPrefix() const { return passed_header_prefix_; }
  const std::string& GetPlaylistCacheControl() const { return playlist_cache_control_; }
  const std::string& GetChunkCacheControl() const { return chunk_cache_control_; }
  const std::string& GetAccessControlAllowCredentials() const { return access_control_allow_credentials_; }
  const std::string& GetAccessControlAllowHeaders() const { return access_control_allow_headers_; }
  const std::string& GetAccessControlExposeHeaders() const { return access_control_expose_headers_; }
  const std::string& GetAbsolutePath() const { return absolute_path_; }
  bool GetCdnOrigin() const { return cdn_origin_; }
  // The proxies in front of the server whose X-Forwarded-For entries are
  // believed (cdn_origin_trusted_proxies), as normalized address texts;
  // empty: every peer is.
  const std::vector<std::string>& GetCdnOriginTrustedProxies() const { return cdn_origin_trusted_proxies_; }
  bool GetSelfRedirectPdSessions() const { return self_redirect_pd_sessions_; }
  bool GetMergePdSessions() const { return merge_pd_sessions_; }
  bool GetEnablePdForRemoteVod() const { return enable_pd_for_remote_vod_; }
  // Local VOD files each HTTP worker keeps open, and the seconds before an
  // open one is checked on disk again (either 0: no open-file cache).
  int32_t GetVodOpenFileCacheEntries() const { return vod_open_file_cache_entries_; }
  int32_t GetVodOpenFileCacheValid() const { return vod_open_file_cache_valid_; }
  bool GetEnableImsProcessing() const { return enable_ims_processing_; }
  bool GetRestreamingAddXForwardedFor() const { return restreaming_add_x_forwarded_for_; }
  uint16_t GetQorauthGeoDenyErrorCode() const { return qorauth_geo_deny_error_code_; }
  uint16_t GetQorauthIpRangeDenyErrorCode() const { return qorauth_ip_range_deny_error_code_; }
  const std::string& GetTarvexVideoIndex() const { return tarvex_video_index_; }
  const std::string& GetTarvexAudioIndex() const { return tarvex_audio_index_; }
  bool GetMpegtsForAudioVod() const { return mpegts_for_audio_vod_; }
  bool GetFakeMpegtsVodPlaylistEnabled() const { return fake_mpegts_vod_playlist_enabled_; }
  bool GetDvrThumbnailsEnabled() const { return dvr_thumbnails_enabled_; }
  // The Access-Control-Allow-Origin value for a request's Origin: the one
  // configured value (is_list cleared), or the list item equal to origin
  // (case-sensitive), else the first item (is_list set).
  const std::string& MatchAllowedOrigin(const char* origin, size_t length, bool& is_list) const;
  uint64_t GetMaxOriginPlaylistSize() const { return max_origin_playlist_size_; }  // bytes
  // Items of custom_pd_exts, each starting with ".".
  const std::vector<std::string>& GetCustomPdExts() const { return custom_pd_exts_; }
  // Whether path ends with one of custom_pd_exts, letters in any case.
  bool IsCustomPdExtension(std::string_view path) const;
  bool GetKeepRequestParamsEnabled() const { return keep_request_params_enabled_ != 0; }
  bool GetKeepRequestParamsKeepOrder() const { return keep_request_params_enabled_ == 2; }
  // crossdomain.xml: the configured file, re-read when it changed (checked at
  // most once every 10 seconds), or the policy generated from
  // crossdomain_xml_allow_access_from_domain. Safe from any thread.
  std::string LoadCrossdomainXml() const;
  // Seconds since 1970 for the crossdomain.xml freshness check.
  using ClockFunction = int64_t (*)();
  void SetCrossdomainClock(ClockFunction clock) { crossdomain_clock_ = clock; }

  // Live HLS packaging.
  bool GetHlsResetVideoAudioCc() const { return hls_reset_video_audio_cc_; }
  bool GetHlsAddProgramDateTime() const { return hls_add_program_date_time_; }
  bool GetHlsAddClosedCaptionNone() const { return hls_add_closed_caption_none_; }
  bool GetResetPatPmtCc() const { return reset_pat_pmt_cc_; }
  bool GetAddStreamIndexToHlsChunkName() const { return add_stream_index_to_hls_chunk_name_; }
  bool GetInitHlsSequenceByTimestamp() const { return init_hls_sequence_by_timestamp_; }
  bool GetHlsFmp4AudioSyncEnabled() const { return hls_fmp4_audio_sync_enabled_; }
  bool GetLiveChunksFastCleanupEnabled() const { return live_chunks_fast_cleanup_enabled_; }
  int32_t GetSplitChunkOnAdMarker() const { return split_chunk_on_ad_marker_; }
  int32_t GetHlsAdMarkerFormat() const { return hls_ad_marker_format_; }
  bool GetHlsAdSpliceOutContMarkerEnabled() const { return hls_ad_splice_out_cont_marker_enabled_; }
  bool GetHlsAdAutoSpliceInEnabled() const { return hls_ad_auto_splice_in_enabled_; }
  bool GetHlsAdScte35ForwardingEnabled() const { return hls_ad_scte35_forwarding_enabled_; }
  bool GetDvrHlsAddProgramDateTime() const { return dvr_hls_add_program_date_time_; }

  // Live DASH packaging.
  const std::string& GetDashLiveProfiles() const { return dash_live_profiles_; }
  const std::string& GetDashVodProfiles() const { return dash_vod_profiles_; }
  const std::string& GetDashAudioAdaptationDefaultLanguageId() const { return dash_audio_adaptation_default_language_id_; }
  int64_t GetDashReadySegments() const { return dash_ready_segments_; }
  bool GetDashPtoEnabled() const { return dash_pto_enabled_; }
  bool GetDashHardResetEnabled() const { return dash_hard_reset_enabled_; }
  int32_t GetDashAdMarkerFormat() const { return dash_ad_marker_format_; }
  bool GetDvrDashPackageSegmentTimeEnabled() const { return dvr_dash_package_segment_time_enabled_; }
  bool IsDashAdMarkerEnabled() const { return dash_ad_marker_format_ != 0; }

  // VOD packaging and subtitles.
  int32_t GetVodChunkDuration() const { return vod_chunk_duration_; }
  bool GetVodStartChunkDurationAdjustment() const { return vod_start_chunk_duration_adjustment_; }
  bool GetEnableVodSubtitles() const { return enable_vod_subtitles_; }
  int32_t GetVodSubtitleChunkDurationSec() const { return vod_subtitle_chunk_duration_sec_; }
  const std::string& GetVodSubtitleDefaultLanguageId() const { return vod_subtitle_default_language_id_; }
  const std::string& GetVodSubtitleDefaultLanguageName() const {
    return vod_subtitle_default_language_name_;
  }

  // Advertising.
  const std::string& GetAdvertisingUrl() const { return advertising_url_; }
  int32_t GetAdvertisingSyncInterval() const { return advertising_sync_interval_; }
  int32_t GetMaxAdvertisingDownloadSessions() const { return max_advertising_download_sessions_; }
  int32_t GetAdvertisingPlaylistCache() const { return advertising_playlist_cache_; }
  int32_t GetAdvertisingTransmuxersCount() const { return advertising_transmuxers_count_; }
  int32_t GetAdvertisingPrerollChunkCount() const { return advertising_preroll_chunk_count_; }
  bool GetAdvertisingPrerollXStartEnabled() const { return advertising_preroll_x_start_enabled_; }
  int32_t GetAdvertisingSessionRulesRequestInterval() const { return advertising_session_rules_request_interval_; }
  int32_t GetAdvertisingSessionRulesRequestGroupInterval() const { return advertising_session_rules_request_group_interval_; }
  bool GetAdvertisingRtmpWaitKeyFrameToInsertAd() const { return advertising_rtmp_wait_key_frame_to_insert_ad_; }

  // Stream ring and RTMP.
  int32_t GetRtmpBufferItems() const { return rtmp_buffer_items_; }
  int32_t GetRtmpBufferInitialOffset() const { return rtmp_buffer_initial_offset_; }
  int32_t GetDecoderBufferInitialOffset() const { return decoder_buffer_initial_offset_; }
  int32_t GetDvrBufferInitialOffset() const { return dvr_buffer_initial_offset_; }
  int32_t GetRtmpMaxViewers() const { return rtmp_max_viewers_; }
  int32_t GetRtmpWorkerThreads() const { return rtmp_worker_threads_; }
  int32_t GetRtmpCameraWorkerThreads() const { return rtmp_camera_worker_threads_; }
  int32_t GetRtmpPublisherInactivityCheckInterval() const { return rtmp_publisher_inactivity_check_interval_; }
  int32_t GetRtmpPublisherThreads() const { return rtmp_publisher_threads_; }
  int32_t GetLivePullThreads() const { return live_pull_threads_; }
  bool GetRtmpMaxChunksizeEnabled() const { return rtmp_max_chunksize_enabled_; }
  bool GetRtmpSampleAccess() const { return rtmp_sample_access_; }
  bool GetRtmpFcsubscribeEnabled() const { return rtmp_fcsubscribe_enabled_; }
  bool GetRtmpHandshakeDigestEnabled() const { return rtmp_handshake_digest_enabled_; }
  bool GetRtmpHandshakeClientVersionDisabled() const { return rtmp_handshake_client_version_disabled_; }
  bool GetRtmpCheckStreamIdForProtocolControlMessages() const { return rtmp_check_stream_id_for_protocol_control_messages_; }
  bool GetRtmpCheckChunkIdForProtocolControlMessages() const { return rtmp_check_chunk_id_for_protocol_control_messages_; }
  bool GetRtmpAvcVideoOnlyBuflenEnabled() const { return rtmp_avc_video_only_buflen_enabled_; }
  bool GetIgnoreRtmpPauseCommand() const { return ignore_rtmp_pause_command_; }
  bool GetRtmpInstantPullRemove() const { return rtmp_instant_pull_remove_; }
  bool GetEnhancedRtmpEnabled() const { return enhanced_rtmp_enabled_; }
  int32_t GetRtmpChunkSize() const { return rtmp_chunk_size_; }  // bytes

  // RTSP, websocket live and WHIP.
  int32_t GetRtspMaxViewers() const { return rtsp_max_viewers_; }
  int32_t GetRtspWorkerThreads() const { return rtsp_worker_threads_; }
  int32_t GetRtspFrameBufferMaxSize() const { return rtsp_frame_buffer_max_size_; }
  int32_t GetWebsocketLiveMaxViewers() const { return websocket_live_max_viewers_; }
  int32_t GetWebsocketLiveWorkerThreads() const { return websocket_live_worker_threads_; }
  bool GetKwiqAddSteadyTimestamps() const { return kwiq_add_steady_timestamps_; }
  bool GetWebrtcWhipSupport() const { return webrtc_whip_support_; }
  int32_t GetWebrtcWhipControlPort() const { return webrtc_whip_control_port_; }
  const std::string& GetWebrtcWhipControlInterface() const { return webrtc_whip_control_interface_; }

  // MPEG-TS, SRT and Icecast.
  int32_t GetMpeg2tsCameraThreads() const { return mpeg2ts_camera_threads_; }
  int32_t GetMpegtsInactivityCheckInterval() const { return mpegts_inactivity_check_interval_; }
  int32_t GetMpeg2tsPatPmtMsecInterval() const { return mpeg2ts_pat_pmt_msec_interval_; }
  int32_t GetMpeg2tsPcrRetransmitMsecInterval() const { return mpeg2ts_pcr_retransmit_msec_interval_; }
  int32_t GetMpeg2tsSdtMsecInterval() const { return mpeg2ts_sdt_msec_interval_; }
  bool GetMpegtsSenderMaxBitrateDesc() const { return mpegts_sender_max_bitrate_desc_; }
  bool GetMpegtsLatmProbeEnabled() const { return mpegts_latm_probe_enabled_; }
  bool GetMpegtsJoinTimestampsEnabled() const { return mpegts_join_timestamps_enabled_; }
  bool GetMpeg2tsInstantCameraRemove() const { return mpeg2ts_instant_camera_remove_; }
  bool GetMpeg2tsTimestampOverrunProcessingEnabled() const { return mpeg2ts_timestamp_overrun_processing_enabled_; }
  bool GetHlsPullInKeepAliveModeEnabled() const { return hls_pull_in_keep_alive_mode_enabled_; }
  bool GetDvbSubtitlesProcessingEnabled() const { return dvb_subtitles_processing_enabled_; }
  bool GetScte35ProcessingEnabled() const { return scte35_processing_enabled_; }
  bool GetScte35ForwardingEnabled() const { return scte35_forwarding_enabled_; }
  int32_t GetMaxForwardedKlvStreams() const { return max_forwarded_klv_streams_; }
  bool GetSrtMultipointListenerEnabled() const { return srt_multipoint_listener_enabled_; }
  int32_t GetIcecastChunkDurationSec() const { return icecast_chunk_duration_sec_; }
  bool GetIcecastUpdateMetadataRequestEnabled() const { return icecast_update_metadata_request_enabled_; }
  bool GetIcecastResetAdtsMpegVersionEnabled() const { return icecast_reset_adts_mpeg_version_enabled_; }
  bool GetIcecastForwardMetadataThroughEncoderEnabled() const { return icecast_forward_metadata_through_encoder_enabled_; }
  uint64_t GetIcecastMetadataListSize() const { return icecast_metadata_list_size_; }

  // Interleaving of pulled fMP4 HLS, and DVR.
  int64_t GetFmp4HlsPullMinDelayMs() const { return fmp4_hls_pull_min_delay_ms_; }
  int64_t GetFmp4HlsPullMaxDelayMs() const { return fmp4_hls_pull_max_delay_ms_; }
  int64_t GetFmp4HlsPullMaxQueueItems() const { return fmp4_hls_pull_max_queue_items_; }
  int32_t GetDvrDefaultWriterThreads() const { return dvr_default_writer_threads_; }
  int32_t GetDvrManagementThreads() const { return dvr_management_threads_; }

  // Transcoder.
  int32_t GetTranscoderBufferItems() const { return transcoder_buffer_items_; }
  int32_t GetTranscoderDropLimit() const { return transcoder_drop_limit_; }
  int32_t GetTranscoderCudaFrameLimit() const { return transcoder_cuda_frame_limit_; }
  int32_t GetTranscoderQsvFrameLimit() const { return transcoder_qsv_frame_limit_; }
  int32_t GetTranscoderMaxDecodeInterval() const { return transcoder_max_decode_interval_; }
  bool GetTranscoderChangeParamsOnTheFlyEnabled() const { return transcoder_change_params_on_the_fly_enabled_; }
  int32_t GetThumbnailTransmuxerThreads() const { return thumbnail_transmuxer_threads_; }
  int32_t GetMaxVideoFilterThreads() const { return max_video_filter_threads_; }
  int32_t GetMaxAudioFilterThreads() const { return max_audio_filter_threads_; }
  int32_t GetMaxLibx264EncoderThreads() const { return max_libx264_encoder_threads_; }
  bool GetVideoFilterResetByPtsEnabled() const { return video_filter_reset_by_pts_enabled_; }
  bool GetVideoFilterPreserveCcEnabled() const { return video_filter_preserve_cc_enabled_; }
  int32_t GetVideoFilterMaxCcSize() const { return video_filter_max_cc_size_; }
  bool GetParseUsDirectvCc() const { return parse_us_directv_cc_; }
  bool GetEncoderThreadDebugEnabled() const { return encoder_thread_debug_enabled_; }
  int32_t GetFfmpegLogLevel() const { return ffmpeg_log_level_; }

  // NVIDIA contexts.
  bool GetNvencContextCacheEnable() const { return nvenc_context_cache_enable_; }
  const std::string& GetNvencContextCacheInit() const { return nvenc_context_cache_init_; }
  bool GetNvencContextCreateLock() const { return nvenc_context_create_lock_; }
  bool GetNvencContextReuseEnable() const { return nvenc_context_reuse_enable_; }
  int32_t GetNvencContextCreateFlag() const { return nvenc_context_create_flag_; }
  int32_t GetNvdecContextCreateFlag() const { return nvdec_context_create_flag_; }
  bool GetNvencContextShareEnable() const { return nvenc_context_share_enable_; }
  bool GetNvencContextShareLockEnable() const { return nvenc_context_share_lock_enable_; }
  bool GetNvdecSetFrameScanFromSequenceHeader() const { return nvdec_set_frame_scan_from_sequence_header_; }
  int32_t GetNvencAutoassignDecoderPenalty() const { return nvenc_autoassign_decoder_penalty_; }
  int32_t GetNvencAutoassignEncoderPenalty() const { return nvenc_autoassign_encoder_penalty_; }

  // NDI, Dante and server playlists.
  bool GetNdiSenderCbrEnabled() const { return ndi_sender_cbr_enabled_; }
  uint16_t GetMinDantePort() const { return min_dante_port_; }
  uint16_t GetMaxDantePort() const { return max_dante_port_; }
  int64_t GetDanteSenderCacheMs() const { return dante_sender_cache_ms_; }
  const std::string& GetServerPlaylistSyncUrl() const { return server_playlist_sync_url_; }
  int32_t GetServerPlaylistSyncInterval() const { return server_playlist_sync_interval_; }  // ms
  // 1000 to 3600000 ms, the range of server_playlist_sync_interval.
  static bool IsValidServerPlaylistSyncInterval(int64_t interval_ms);

 private:
  friend struct ConfigKeyTable;     // the loader's key rows write the fields
  friend bool ParseCommandLine(int argc, char** argv, Config& config, std::ostream& out, int* exit_code);

  // Reads the crossdomain_xml file as the key is loaded; false when it
  // cannot be read (logged).
  bool LoadCrossdomainFile(const std::string& path);
  // Builds the policy from crossdomain_xml_allow_access_from_domain.
  void GenerateCrossdomainPolicy();

  // Command line.
  bool run_as_service_ = false;
  bool check_only_ = false;
  std::string log_dir_;
  std::string conf_dir_;
  std::string config_file_;
  std::string rules_file_;
  std::string pidfile_;

  std::vector<SslServerSettings> ssl_servers_;

  // Server, listeners and TLS.
  int worker_threads_ = 1;
  std::string port_ = "8081";
  std::string ssl_port_;
  std::string listen_interfaces_ = "*";
  bool enable_ipv6_ = false;
  bool ssl_partial_write_enabled_ = false;
  int32_t transmuxer_threads_ = 1;
  int32_t dvr_transmuxer_threads_ = 1;
  int32_t udp_so_receive_buffer_ = 1048576;
  int32_t udp_so_send_buffer_ = -1;
  std::string multicast_iface_;
  bool udp_socket_reuse_ = false;

  // Management API and control panel.
  int32_t management_port_ = 8082;
  int32_t management_ssl_port_ = -1;
  std::string management_listen_interfaces_;
  std::string management_token_;
  int32_t panel_port_ = 443;
  std::string panel_uuid_;
  std::string panel_password_;
  bool panel_ssl_disabled_ = false;
  std::string panel_server_name_;
  bool enable_tasks_ = false;
  bool instantly_check_enabled_ = false;
  std::string panel_domain_;  // set by the constructor
  ProxySettings panel_access_proxy_;
  int32_t update_geoip_database_ = 2;  // 0 never, 1 always, 2 when asked

  // Logging.
  int log_level_ = 2;
  int syslog_level_ = 0;
  int management_log_access_ = 0;  // 0 off, 1 text, 2 gzip
  bool log_access_to_file_ = false;
  bool log_access_to_syslog_ = false;
  bool log_sessions_to_file_ = false;
  bool log_sessions_to_syslog_ = false;
  bool log_advertisements_ = false;
  bool rotate_log_ = true;
  int32_t max_log_file_size_mb_ = 128;
  int32_t max_log_files_to_keep_ = 10;

  // Cache and sessions.
  bool vod_to_ram_cache_first_ = false;
  int64_t vod_cache_timeout_ = 86400;
  int64_t vod_cache_min_storage_time_ = 3600;
  int32_t transmuxer_playlists_cache_ = 500;
  int32_t client_inactivity_timeout_ = 60;
  int32_t max_http_connections_per_ip_ = 1000;
  int32_t auth_handler_timeout_ = 5;
  bool restrict_session_ip_ = true;
  bool restrict_session_url_ = true;
  bool strip_port_from_session_host_ = true;
  bool update_origin_session_params_ = true;
  bool http_origin_ = false;
  int32_t sessions_load_mode_ = 0;
  int64_t max_cache_size_ = 0;
  int64_t max_disk_cache_size_ = 0;
  double ram_cache_for_vod_threshold_ = 0.8;
  int32_t cache_granularity_for_remote_vod_ = 1;  // MiB
  int32_t vod_transmuxing_buffer_ = 64 * 1048576;
  int32_t live_transmuxing_buffer_ = 64 * 1048576;
  int32_t session_timeout_ = 3600;
  int32_t max_sessions_ = 250000;
  int32_t worker_max_connections_ = 0;
  int32_t ppv_max_client_ips_in_report_ = 1;
  std::string cache_path_;

  // HTTP delivery.
  std::string user_agent_;
  bool pass_headers_ = false;
  std::string passed_header_prefix_ = "X-Peer-Header-";
  std::string playlist_cache_control_ = "no-cache";
  std::string chunk_cache_control_ = "no-cache";
  std::string access_control_allow_credentials_;
  std::string access_control_allow_headers_;
  std::string access_control_expose_headers_;
  std::string absolute_path_;
  bool cdn_origin_ = false;
  std::vector<std::string> cdn_origin_trusted_proxies_;
  bool self_redirect_pd_sessions_ = true;
  bool merge_pd_sessions_ = false;
  bool enable_pd_for_remote_vod_ = false;
  int32_t vod_open_file_cache_entries_ = 64;
  int32_t vod_open_file_cache_valid_ = 1;
  bool enable_ims_processing_ = false;
  bool restreaming_add_x_forwarded_for_ = true;
  uint16_t qorauth_geo_deny_error_code_ = 403;
  uint16_t qorauth_ip_range_deny_error_code_ = 403;
  std::string tarvex_video_index_ = "tarvex_video_index";
  std::string tarvex_audio_index_ = "tarvex_audio_index";
  bool mpegts_for_audio_vod_ = false;
  bool fake_mpegts_vod_playlist_enabled_ = false;
  bool dvr_thumbnails_enabled_ = true;
  int32_t keep_request_params_enabled_ = 1;
  std::string access_control_allow_origin_ = "*";  // the one value, or empty
  std::vector<std::string> allowed_origins_;       // two or more, or empty
  bool allow_origin_written_ = false;              // a line of the key was read
  uint64_t max_origin_playlist_size_ = 2097152;
  std::vector<std::string> custom_pd_exts_;
  std::string crossdomain_xml_;  // policy file path
  std::string crossdomain_xml_allow_access_from_domain_ = "*";
  ClockFunction crossdomain_clock_;
  mutable std::mutex crossdomain_mutex_;  // guards the three below
  mutable int64_t crossdomain_file_time_ = 0;   // ns since 1970
  mutable int64_t crossdomain_last_check_ = 0;  // s since 1970
  mutable std::string crossdomain_content_;

  // Live HLS packaging.
  bool hls_reset_video_audio_cc_ = false;
  bool hls_add_program_date_time_ = false;
  bool hls_add_closed_caption_none_ = false;
  bool reset_pat_pmt_cc_ = false;
  bool add_stream_index_to_hls_chunk_name_ = true;
  bool init_hls_sequence_by_timestamp_ = false;
  bool hls_fmp4_audio_sync_enabled_ = false;
  bool live_chunks_fast_cleanup_enabled_ = false;
  int32_t split_chunk_on_ad_marker_ = 2;
  int32_t hls_ad_marker_format_ = 0;
  bool hls_ad_splice_out_cont_marker_enabled_ = false;
  bool hls_ad_auto_splice_in_enabled_ = false;
  bool hls_ad_scte35_forwarding_enabled_ = false;
  bool dvr_hls_add_program_date_time_ = false;

  // Live DASH packaging.
  std::string dash_live_profiles_ = "urn:mpeg:dash:profile:isoff-live:2011";
  std::string dash_vod_profiles_ = "urn:mpeg:dash:profile:isoff-live:2011";
  std::string dash_audio_adaptation_default_language_id_;
  int64_t dash_ready_segments_ = 3;
  bool dash_pto_enabled_ = true;
  bool dash_hard_reset_enabled_ = false;
  int32_t dash_ad_marker_format_ = 0;
  bool dvr_dash_package_segment_time_enabled_ = true;

  // VOD packaging and subtitles.
  int32_t vod_chunk_duration_ = 6;
  bool vod_start_chunk_duration_adjustment_ = false;
  bool enable_vod_subtitles_ = true;
  int32_t vod_subtitle_chunk_duration_sec_ = 500;
  std::string vod_subtitle_default_language_id_ = "eng";
  std::string vod_subtitle_default_language_name_ = "English";

  // Advertising.
  std::string advertising_url_;
  int32_t advertising_sync_interval_ = 60;
  int32_t max_advertising_download_sessions_ = 10;
  int32_t advertising_playlist_cache_ = 500;
  int32_t advertising_transmuxers_count_ = 1;
  int32_t advertising_preroll_chunk_count_ = 0;
  bool advertising_preroll_x_start_enabled_ = true;
  int32_t advertising_session_rules_request_interval_ = 30;
  int32_t advertising_session_rules_request_group_interval_ = 10;
  bool advertising_rtmp_wait_key_frame_to_insert_ad_ = false;

  // Stream ring and RTMP.
  int32_t rtmp_buffer_items_ = 1024;
  int32_t rtmp_buffer_initial_offset_ = 0;
  int32_t decoder_buffer_initial_offset_ = 75;
  int32_t dvr_buffer_initial_offset_ = 512;
  int32_t rtmp_max_viewers_ = 2500;
  int32_t rtmp_worker_threads_ = 4;
  int32_t rtmp_camera_worker_threads_ = 1;
  int32_t rtmp_publisher_inactivity_check_interval_ = 20;
  int32_t rtmp_publisher_threads_ = 1;
  int32_t live_pull_threads_ = 1;
  bool rtmp_max_chunksize_enabled_ = false;
  bool rtmp_sample_access_ = false;
  bool rtmp_fcsubscribe_enabled_ = false;
  bool rtmp_handshake_digest_enabled_ = true;
  bool rtmp_handshake_client_version_disabled_ = false;
  bool rtmp_check_stream_id_for_protocol_control_messages_ = true;
  bool rtmp_check_chunk_id_for_protocol_control_messages_ = true;
  bool rtmp_avc_video_only_buflen_enabled_ = true;
  bool ignore_rtmp_pause_command_ = false;
  bool rtmp_instant_pull_remove_ = false;
  bool enhanced_rtmp_enabled_ = true;
  int32_t rtmp_chunk_size_ = 4128750;

  // RTSP, websocket live and WHIP.
  int32_t rtsp_max_viewers_ = 2500;
  int32_t rtsp_worker_threads_ = 1;
  int32_t rtsp_frame_buffer_max_size_ = 2097152;
  int32_t websocket_live_max_viewers_ = 2500;
  int32_t websocket_live_worker_threads_ = 1;
  bool kwiq_add_steady_timestamps_ = false;
  bool webrtc_whip_support_ = false;
  int32_t webrtc_whip_control_port_ = 0;
  std::string webrtc_whip_control_interface_;

  // MPEG-TS, SRT and Icecast.
  int32_t mpeg2ts_camera_threads_ = 1;
  int32_t mpegts_inactivity_check_interval_ = 10;
  int32_t mpeg2ts_pat_pmt_msec_interval_ = 100;
  int32_t mpeg2ts_pcr_retransmit_msec_interval_ = 20;
  int32_t mpeg2ts_sdt_msec_interval_ = 500;
  bool mpegts_sender_max_bitrate_desc_ = false;
  bool mpegts_latm_probe_enabled_ = false;
  bool mpegts_join_timestamps_enabled_ = false;
  bool mpeg2ts_instant_camera_remove_ = false;
  bool mpeg2ts_timestamp_overrun_processing_enabled_ = false;
  bool hls_pull_in_keep_alive_mode_enabled_ = false;
  bool dvb_subtitles_processing_enabled_ = false;
  bool scte35_processing_enabled_ = false;
  bool scte35_forwarding_enabled_ = false;
  int32_t max_forwarded_klv_streams_ = 0;
  bool srt_multipoint_listener_enabled_ = false;
  int32_t icecast_chunk_duration_sec_ = 6;
  bool icecast_update_metadata_request_enabled_ = true;
  bool icecast_reset_adts_mpeg_version_enabled_ = false;
  bool icecast_forward_metadata_through_encoder_enabled_ = false;
  uint64_t icecast_metadata_list_size_ = 32;

  // Interleaving of pulled fMP4 HLS, and DVR.
  int64_t fmp4_hls_pull_min_delay_ms_ = 0;
  int64_t fmp4_hls_pull_max_delay_ms_ = 15000;
  int64_t fmp4_hls_pull_max_queue_items_ = 750;
  int32_t dvr_default_writer_threads_ = 1;
  int32_t dvr_management_threads_ = 1;

  // Transcoder.
  int32_t transcoder_buffer_items_ = 1024;
  int32_t transcoder_drop_limit_ = 50;
  int32_t transcoder_cuda_frame_limit_ = 40;
  int32_t transcoder_qsv_frame_limit_ = 40;
  int32_t transcoder_max_decode_interval_ = 1;
  bool transcoder_change_params_on_the_fly_enabled_ = false;
  int32_t thumbnail_transmuxer_threads_ = 1;
  int32_t max_video_filter_threads_ = 8;
  int32_t max_audio_filter_threads_ = 4;
  int32_t max_libx264_encoder_threads_ = 16;
  bool video_filter_reset_by_pts_enabled_ = false;
  bool video_filter_preserve_cc_enabled_ = false;
  int32_t video_filter_max_cc_size_ = 1000;
  bool parse_us_directv_cc_ = true;
  bool encoder_thread_debug_enabled_ = false;
  int32_t ffmpeg_log_level_ = 0;

  // NVIDIA contexts.
  bool nvenc_context_cache_enable_ = false;
  std::string nvenc_context_cache_init_;
  bool nvenc_context_create_lock_ = false;
  bool nvenc_context_reuse_enable_ = false;
  int32_t nvenc_context_create_flag_ = 0;
  int32_t nvdec_context_create_flag_ = 4;
  bool nvenc_context_share_enable_ = false;
  bool nvenc_context_share_lock_enable_ = false;
  bool nvdec_set_frame_scan_from_sequence_header_ = false;
  int32_t nvenc_autoassign_decoder_penalty_ = 5;
  int32_t nvenc_autoassign_encoder_penalty_ = 5;

  // NDI, Dante and server playlists.
  bool ndi_sender_cbr_enabled_ = false;
  uint16_t min_dante_port_ = 10000;
  uint16_t max_dante_port_ = 20000;
  int64_t dante_sender_cache_ms_ = 500;
  std::string server_playlist_sync_url_;
  int32_t server_playlist_sync_interval_ = 10000;
};

// The process-wide instance.
Config& GetConfig();

// The crossdomain.xml text of the process-wide Config.
std::string LoadCrossdomainXml();
