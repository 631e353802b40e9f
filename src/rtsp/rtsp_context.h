#pragma once
// The hand-off record of an RTSP play session, from the RTSP server thread
// to the rtsp_sender pool. The socket moves to the sender that pops it.
struct RtspContext {
  int socket = -1;
};
