// Rows of the transcoder, NVIDIA context, NDI/Dante worker and server
// playlist keys.
#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/logger.h"

using R = ConfigParamResult;

std::vector<ConfigKeyRow> ConfigKeyTable::TranscoderRows() {
  return {
      // Transcoder.
      IntRow("transcoder_buffer_items", &Config::transcoder_buffer_items_, 200, 20480,
             "invalid parameter value: %s. should be >= 200 && <=20480"),
      IntRow("transcoder_drop_limit", &Config::transcoder_drop_limit_, 0, 100,
             "invalid parameter value: %s. should be from 0 to 100"),
      IntRow("transcoder_cuda_frame_limit", &Config::transcoder_cuda_frame_limit_, 1, 20480,
             "invalid parameter value: %s. should be >= 1 && <=20480"),
      IntRow("transcoder_qsv_frame_limit", &Config::transcoder_qsv_frame_limit_, 1, 20480,
             "invalid parameter value: %s. should be >= 1 && <=20480"),
      IntRow("transcoder_max_decode_interval", &Config::transcoder_max_decode_interval_, 1, 30,
             "invalid parameter value: %s. should be >= 1 && <=30"),
      BoolRow("transcoder_change_params_on_the_fly_enabled",
              &Config::transcoder_change_params_on_the_fly_enabled_),
      IntRow("thumbnail_transmuxer_threads", &Config::thumbnail_transmuxer_threads_),
      IntRow("max_video_filter_threads", &Config::max_video_filter_threads_, 1, INT32_MAX),
      IntRow("max_audio_filter_threads", &Config::max_audio_filter_threads_, 1, INT32_MAX),
      IntRow("max_libx264_encoder_threads", &Config::max_libx264_encoder_threads_, 1, INT32_MAX),
      BoolRow("video_filter_reset_by_pts_enabled", &Config::video_filter_reset_by_pts_enabled_),
      BoolRow("video_filter_preserve_cc_enabled", &Config::video_filter_preserve_cc_enabled_),
      IntRow("video_filter_max_cc_size", &Config::video_filter_max_cc_size_, 1000, 10000,
             "invalid parameter value: %s (should be >= 1000 && <= 10000)"),
      BoolRow("parse_us_directv_cc", &Config::parse_us_directv_cc_),
      BoolRow("encoder_thread_debug_enabled", &Config::encoder_thread_debug_enabled_),
      // NVIDIA contexts.
      BoolRow("nvenc_context_cache_enable", &Config::nvenc_context_cache_enable_),
      StringRow("nvenc_context_cache_init", &Config::nvenc_context_cache_init_),
      BoolRow("nvenc_context_create_lock", &Config::nvenc_context_create_lock_),
      BoolRow("nvenc_context_reuse_enable", &Config::nvenc_context_reuse_enable_),
      IntRow("nvenc_context_create_flag", &Config::nvenc_context_create_flag_),
      IntRow("nvdec_context_create_flag", &Config::nvdec_context_create_flag_),
      BoolRow("nvenc_context_share_enable", &Config::nvenc_context_share_enable_),
      BoolRow("nvenc_context_share_lock_enable", &Config::nvenc_context_share_lock_enable_),
      BoolRow("nvdec_set_frame_scan_from_sequence_header",
              &Config::nvdec_set_frame_scan_from_sequence_header_),
      IntRow("nvenc_autoassign_decoder_penalty", &Config::nvenc_autoassign_decoder_penalty_),
      IntRow("nvenc_autoassign_encoder_penalty", &Config::nvenc_autoassign_encoder_penalty_),
      // NDI, Dante and server playlists.
      BoolRow("ndi_sender_cbr_enabled", &Config::ndi_sender_cbr_enabled_),
      Uint16Row("min_dante_port", &Config::min_dante_port_, 1, 65535),
      Uint16Row("max_dante_port", &Config::max_dante_port_, 1, 65535),
      UnsignedRow("dante_sender_cache_ms", &Config::dante_sender_cache_ms_, 1, UINT32_MAX,
                  "invalid parameter value: %s. should be > 0"),
      StringRow("server_playlist_sync_url", &Config::server_playlist_sync_url_),
      // Values with their own syntax.
      {"ffmpeg_log_level",
       [](Config& c, SslServerSettings&, const std::string& v) {
         const int level = ParseLogLevel(v);
         if (level < 0) {
           LogRefusedWord("ffmpeg_log_level", v, kLogLevelWords);
           return R::kRejectedValue;
         }
         c.ffmpeg_log_level_ = level;
         return R::kApplied;
       }},
      {"server_playlist_sync_interval",
       [](Config& c, SslServerSettings&, const std::string& v) {
         const int32_t interval = ParseConfigInt(v);
         if (!Config::IsValidServerPlaylistSyncInterval(interval)) {
           LogError("invalid parameter value: %s. should be >= 1000 && <=3600000", v.c_str());
           return R::kRejectedValue;
         }
         c.server_playlist_sync_interval_ = interval;
         return R::kApplied;
       }},
  };
}
