#pragma once
// The RTMP play session of the rtmp_sender pool. Until RTMP play is built it
// closes every connection it is handed, with a log line.
#include "core/advertising_observers.h"
#include "core/base/connection_labels.h"
#include "core/unserved_play_session.h"
#include "rtmp/rtmp_context.h"

class SessionManager;

class RTMPSender : public UnservedPlaySession {
 public:
  RTMPSender(OS::ISelector* selector, RtmpContext context, SessionManager*, IAdvertisingObserverProxy*)
      : UnservedPlaySession(selector, "RTMP", context.socket, kClientSocketLabel, context.ssl_context, context.ssl,
                            context.ssl_context_cache) {}
};
