#include "live/fmp4_track_fragmenter.h"

void Fmp4TrackFragmenter::SetLogName(const std::string& stream_name, int kind) {
  stream_name_ = stream_name;
  log_kind_ = kind == kLogDvr ? "dvr" : (kind == kLogHls ? "hls" : "dash");
}
