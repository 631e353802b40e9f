#pragma once
// The websocket live (KWIQ) play session of the wsls sender pool: the
// connection handed over by the HTTP worker after the upgrade. KWIQ's
// media messages are not served by this server, so a viewer is not left
// waiting on an open connection that never carries a byte: the session
// says so in the log, sends a websocket close frame (1011, with the reason)
// at once, and ends when the client answers the close, goes away, or at
// the next idle tick.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/seams/advertising_observers.h"
#include "core/base/socket_buffer.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/seams/websocket_live_client.h"

class SessionManager;

class WebsocketLiveSender : public BaseSession,
                            public IAdvertisingContentObserverClient,
                            public IAdvertisingRuleRequestObserverClient {
 public:
  enum State : int {
    kStateClosing = 1,  // the close frame is queued or sent; the client's answer is awaited
    kStateClosed = 9,
  };
  // The close status sent to every viewer (RFC 6455 7.4.1: the server
  // cannot fulfil the request) and its reason text.
  static constexpr uint16_t kCloseStatus = 1011;
  static constexpr const char* kCloseReason = "websocket live play is not available";

  WebsocketLiveSender(OS::ISelector* selector, WSLSClientContext context, SessionManager* session_manager,
                      IAdvertisingObserverProxy* advertising);
  ~WebsocketLiveSender() override;

  const std::string& GetClientId() const { return client_id_; }
  uint32_t GetSessionId() const { return session_id_; }
  void OnSocketEvent(uint32_t events, int64_t now);
  bool IsClosed() const { return state_ == kStateClosed; }
  bool IsWriteArmed() const { return write_armed_; }
  // Sending while the close frame is not out yet.
  bool IsPlaying() const { return state_ == kStateClosing && HasDataToSend(); }
  bool HasDataToSend() const { return output_.Position() < output_.Size(); }
  // The send loop; false when the connection failed.
  bool Process(int64_t now);
  // True when the session is to end now: a client that has not answered
  // the close by the first idle tick is not waited for longer.
  bool OnTimer();

  State GetState() const { return state_; }

  // No media messages are sent, so no advertisement either.
  void OnAdContentLoaded(const std::string&, int64_t) override {}
  void OnAdTimerExpired(uint64_t, int64_t) override {}
  void OnAdRulesRequestCompleted(uint32_t, int64_t) override {}

 private:
  bool ReadInput();
  // Sends what is queued; false on a failure.
  bool Flush();
  // The socket stays open until the session is destroyed.
  void Close() { state_ = kStateClosed; }

  PeerSocket socket_;
  const uint32_t session_id_;
  const std::string client_id_;
  SocketBuffer output_;
  State state_ = kStateClosing;
  bool write_armed_ = false;
};
