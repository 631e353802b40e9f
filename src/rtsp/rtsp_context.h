#pragma once
// The hand-off record of an RTSP play session, from the RTSP server thread
// to the rtsp_sender pool. The socket moves to the sender that pops it,
// with what the server learnt from the player's DESCRIBE.
#include <string>

struct RtspContext {
  int socket = -1;
  std::string cseq;
  std::string session_id;
  std::string app;
  std::string stream;
  std::string url;
  std::string user_agent;
  std::string referer;
};
