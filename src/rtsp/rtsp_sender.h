#pragma once
// The RTSP play session of the rtsp_sender pool. Until RTSP play is built it
// closes every connection it is handed, with a log line.
#include "core/seams/advertising_observers.h"
#include "core/base/connection_labels.h"
#include "core/senders/unserved_play_session.h"
#include "rtsp/rtsp_context.h"

class SessionManager;

class RTSPSender : public UnservedPlaySession {
 public:
  RTSPSender(OS::ISelector* selector, RtspContext context, SessionManager*, IAdvertisingObserverProxy*)
      : UnservedPlaySession(selector, "RTSP", context.socket, kClientSocketLabel) {}
};
