#pragma once
// The advertisement insertion state of one RTMP play session. Insertion is
// off (state 0) until advertisement rules reach the play sessions; the
// session's send loop reads the live stream in that state.
#include <cstdint>

struct RtmpAdPlayback {
  // 0 live without advertising.
  int32_t state = 0;
};
