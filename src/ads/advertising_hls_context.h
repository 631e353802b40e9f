#pragma once
// The advertising state of one HLS stream within one viewer session, shared
// between the session registry and the HTTP sessions.
#include <cstdint>
#include <string>

#include "core/seams/advertising_sessions.h"

class AdvertisingHlsContext : public AdsHlsContext {
 public:
  // The preroll settings are read now: a context keeps what it started with.
  AdvertisingHlsContext(std::string app, std::string stream);

  int32_t GetPrerollChunkCount() const { return preroll_chunk_count_; }
  bool IsPrerollXStartEnabled() const { return preroll_x_start_enabled_; }

 private:
  const int32_t preroll_chunk_count_;
  const bool preroll_x_start_enabled_;
};
