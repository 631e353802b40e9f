// Rows of the live protocol (RTMP, RTSP, websocket live, WHIP, MPEG-TS,
// SRT, Icecast) and DVR keys.
#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"

using R = ConfigParamResult;

std::vector<ConfigKeyRow> ConfigKeyTable::LiveRows() {
  return {
      // Stream ring and RTMP.
      IntRow("rtmp_buffer_items", &Config::rtmp_buffer_items_, 500, 20480,
             "invalid parameter value: %s. should be >= 500 && <=20480"),
      IntRow("rtmp_buffer_initial_offset", &Config::rtmp_buffer_initial_offset_, 0, 1024,
             "invalid parameter value: %s. should be >= 0 && <= 1024"),
      IntRow("decoder_buffer_initial_offset", &Config::decoder_buffer_initial_offset_, 0, 1024,
             "invalid parameter value: %s. should be >= 0 && <= 1024"),
      IntRow("dvr_buffer_initial_offset", &Config::dvr_buffer_initial_offset_, 0, 1024,
             "invalid parameter value: %s. should be >= 0 && <= 1024"),
      IntRow("rtmp_max_viewers", &Config::rtmp_max_viewers_, 1, INT32_MAX),
      IntRow("rtmp_worker_threads", &Config::rtmp_worker_threads_, 1, kMaxConfigThreads),
      IntRow("rtmp_camera_worker_threads", &Config::rtmp_camera_worker_threads_, 1, kMaxConfigThreads),
      IntRow("rtmp_publisher_inactivity_check_interval", &Config::rtmp_publisher_inactivity_check_interval_, 1,
             100),
      IntRow("rtmp_publisher_threads", &Config::rtmp_publisher_threads_, 1, kMaxConfigThreads),
      IntRow("live_pull_threads", &Config::live_pull_threads_, 1, kMaxConfigThreads),
      BoolRow("rtmp_max_chunksize_enabled", &Config::rtmp_max_chunksize_enabled_),
      BoolRow("rtmp_sample_access", &Config::rtmp_sample_access_),
      BoolRow("rtmp_fcsubscribe_enabled", &Config::rtmp_fcsubscribe_enabled_),
      BoolRow("rtmp_handshake_digest_enabled", &Config::rtmp_handshake_digest_enabled_),
      BoolRow("rtmp_handshake_client_version_disabled",
              &Config::rtmp_handshake_client_version_disabled_),
      BoolRow("rtmp_check_stream_id_for_protocol_control_messages",
              &Config::rtmp_check_stream_id_for_protocol_control_messages_),
      BoolRow("rtmp_check_chunk_id_for_protocol_control_messages",
              &Config::rtmp_check_chunk_id_for_protocol_control_messages_),
      BoolRow("rtmp_avc_video_only_buflen_enabled", &Config::rtmp_avc_video_only_buflen_enabled_),
      BoolRow("ignore_rtmp_pause_command", &Config::ignore_rtmp_pause_command_),
      BoolRow("rtmp_instant_pull_remove", &Config::rtmp_instant_pull_remove_),
      BoolRow("enhanced_rtmp_enabled", &Config::enhanced_rtmp_enabled_),
      // RTSP, websocket live and WHIP.
      IntRow("rtsp_max_viewers", &Config::rtsp_max_viewers_, 1, INT32_MAX),
      IntRow("rtsp_worker_threads", &Config::rtsp_worker_threads_, 1, kMaxConfigThreads),
      IntRow("rtsp_frame_buffer_max_size", &Config::rtsp_frame_buffer_max_size_, 1, INT32_MAX),
      IntRow("websocket_live_max_viewers", &Config::websocket_live_max_viewers_, 1, INT32_MAX),
      IntRow("websocket_live_worker_threads", &Config::websocket_live_worker_threads_, 1,
             kMaxConfigThreads),
      BoolRow("kwiq_add_steady_timestamps", &Config::kwiq_add_steady_timestamps_),
      BoolRow("webrtc_whip_support", &Config::webrtc_whip_support_),
      StrictIntRow("webrtc_whip_control_port", &Config::webrtc_whip_control_port_, 0, 65534),
      // MPEG-TS, SRT and Icecast.
      IntRow("mpeg2ts_camera_threads", &Config::mpeg2ts_camera_threads_, 1, 512),
      IntRow("mpegts_inactivity_check_interval", &Config::mpegts_inactivity_check_interval_, 1, 60),
      IntRow("mpeg2ts_pat_pmt_msec_interval", &Config::mpeg2ts_pat_pmt_msec_interval_, 10, 5000,
             "invalid parameter value: %s (should be >= 10 && <= 5000)"),
      IntRow("mpeg2ts_pcr_retransmit_msec_interval", &Config::mpeg2ts_pcr_retransmit_msec_interval_, 10, 5000,
             "invalid parameter value: %s (should be >= 10 && <= 5000)"),
      IntRow("mpeg2ts_sdt_msec_interval", &Config::mpeg2ts_sdt_msec_interval_, 10, 5000,
             "invalid parameter value: %s (should be >= 10 && <= 5000)"),
      BoolRow("mpegts_sender_max_bitrate_desc", &Config::mpegts_sender_max_bitrate_desc_),
      BoolRow("mpegts_latm_probe_enabled", &Config::mpegts_latm_probe_enabled_),
      BoolRow("mpegts_join_timestamps_enabled", &Config::mpegts_join_timestamps_enabled_),
      BoolRow("mpeg2ts_instant_camera_remove", &Config::mpeg2ts_instant_camera_remove_),
      BoolRow("mpeg2ts_timestamp_overrun_processing_enabled",
              &Config::mpeg2ts_timestamp_overrun_processing_enabled_),
      BoolRow("hls_pull_in_keep_alive_mode_enabled", &Config::hls_pull_in_keep_alive_mode_enabled_),
      BoolRow("dvb_subtitles_processing_enabled", &Config::dvb_subtitles_processing_enabled_),
      BoolRow("scte35_processing_enabled", &Config::scte35_processing_enabled_),
      BoolRow("scte35_forwarding_enabled", &Config::scte35_forwarding_enabled_),
      UnsignedRow("max_forwarded_klv_streams", &Config::max_forwarded_klv_streams_, 0, 5,
                  "invalid parameter value: %s. should be >= 0 && <= 5"),
      BoolRow("srt_multipoint_listener_enabled", &Config::srt_multipoint_listener_enabled_),
      IntRow("icecast_chunk_duration_sec", &Config::icecast_chunk_duration_sec_, 1, 10,
             "invalid parameter value: %s. should be >= 1 && <=10"),
      BoolRow("icecast_update_metadata_request_enabled",
              &Config::icecast_update_metadata_request_enabled_),
      BoolRow("icecast_reset_adts_mpeg_version_enabled",
              &Config::icecast_reset_adts_mpeg_version_enabled_),
      BoolRow("icecast_forward_metadata_through_encoder_enabled",
              &Config::icecast_forward_metadata_through_encoder_enabled_),
      UnsignedRow("icecast_metadata_list_size", &Config::icecast_metadata_list_size_, 10, 1024,
                  "invalid parameter value: %s. should be <= 1024 and >= 10"),
      // Interleaving of pulled fMP4 HLS, and DVR.
      // 0, the default, adds no delay of its own.
      Int64Row("fmp4_hls_pull_min_delay_ms", &Config::fmp4_hls_pull_min_delay_ms_, 0,
               "invalid parameter value: %s. should be >= 0"),
      Int64Row("fmp4_hls_pull_max_delay_ms", &Config::fmp4_hls_pull_max_delay_ms_, 1,
               "invalid parameter value: %s. should be > 0"),
      UnsignedRow("fmp4_hls_pull_max_queue_items", &Config::fmp4_hls_pull_max_queue_items_, 1, UINT32_MAX,
                  "invalid parameter value: %s. should be > 0"),
      IntRow("dvr_default_writer_threads", &Config::dvr_default_writer_threads_, 1, kMaxConfigThreads),
      IntRow("dvr_management_threads", &Config::dvr_management_threads_, 1, kMaxConfigThreads),
      // Values with their own syntax.
      // Exactly 1M, 2M or 3M; the default is none of them.
      {"rtmp_chunk_size",
       [](Config& c, SslServerSettings&, const std::string& v) {
         static const struct {
           const char* text;
           int32_t bytes;
         } kSizes[] = {{"1M", 1048576}, {"2M", 2097152}, {"3M", 3145728}};
         for (const auto& size : kSizes) {
           if (v == size.text) {
             c.rtmp_chunk_size_ = size.bytes;
             return R::kApplied;
           }
         }
         LogError("invalid parameter value: %s. should be 1M / 2M / 3M", v.c_str());
         return R::kRejectedValue;
       }},
      {"webrtc_whip_control_interface",
       [](Config& c, SslServerSettings&, const std::string& v) {
         uint32_t address = 0;
         if (!ParseIPv4Address(v.c_str(), &address)) {
           LogError("invalid parameter webrtc_listen_interface value: %s", v.c_str());
           return R::kRejectedValue;
         }
         c.webrtc_whip_control_interface_ = v;
         return R::kApplied;
       }},
      ObsoleteRow("mpeg2ts_lock_free_enabled"),
  };
}
