#include "core/server/server.h"

bool Server::PushTransmuxRequest(const std::string& file, bool file_is_cache_key, const std::string& chunk_name,
                                 const std::string& cache_item_key, int32_t video_index, int32_t audio_index,
                                 const std::string& chunk_prefix, std::shared_ptr<DashSmilInfo> smil_info,
                                 bool origin_is_https, const S3Credentials& s3_credentials, const std::string& app,
                                 const std::string& stream, bool ads_enabled, bool read_ahead) {
  if (!transmux_queue_) return false;
  auto request = std::make_shared<TransmuxerRequest>();
  request->file = file;
  request->file_is_cache_key = file_is_cache_key;
  request->chunk_name = chunk_name;
  request->cache_item_key = cache_item_key;
  request->video_index = video_index;
  request->audio_index = audio_index;
  request->chunk_prefix = chunk_prefix;
  request->smil_info = std::move(smil_info);
  request->origin_is_https = origin_is_https;
  request->s3_credentials = s3_credentials;
  request->app = app;
  request->stream = stream;
  request->ads_enabled = ads_enabled;
  request->read_ahead = read_ahead;
  return transmux_queue_->Push(std::move(request));
}

bool Server::PushDvrRequest(const std::string& app_stream, const std::string& cache_item_key,
                            const std::string& chunk_name) {
  if (!dvr_queue_) return false;
  auto request = std::make_shared<DvrTransmuxerRequest>();
  request->app_stream = app_stream;
  request->chunk_name = chunk_name;
  request->cache_item_key = cache_item_key;
  return dvr_queue_->Push(std::move(request));
}
