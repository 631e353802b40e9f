#include "ads/advertising_hls_context.h"

#include "core/base/config.h"

AdvertisingHlsContext::AdvertisingHlsContext(std::string app, std::string stream)
    : AdsHlsContext(std::move(app), std::move(stream)),
      preroll_left(GetConfig().GetAdvertisingPrerollChunkCount()),
      start_flag(GetConfig().GetAdvertisingPrerollXStartEnabled()),
      preroll_chunk_count_(GetConfig().GetAdvertisingPrerollChunkCount()),
      preroll_x_start_enabled_(GetConfig().GetAdvertisingPrerollXStartEnabled()) {}
