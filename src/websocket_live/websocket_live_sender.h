#pragma once
// The websocket live (KWIQ) play session of the wsls sender pool, as far as
// the pool needs it: the connection handed over by the HTTP worker after the
// upgrade, the stream the request asked for, the send loop over queued
// messages, and the idle tick. The protocol's messages come with the
// protocol itself: until then what the client sends is read and dropped, and
// items of the stream are passed over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/seams/advertising_observers.h"
#include "core/base/socket_buffer.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/seams/websocket_live_client.h"

class SessionManager;

class WebsocketLiveSender : public BaseSession,
                            public IAdvertisingContentObserverClient,
                            public IAdvertisingRuleRequestObserverClient {
 public:
  enum State : int {
    kStateWaitPlay = 0,   // no requested stream is registered yet
    kStateStreaming = 1,
    kStateClosed = 9,
  };
  // Idle ticks (about 11 s apart) without traffic before the session ends.
  static constexpr int kIdleTicks = 3;
  // Messages waiting for the client, at most.
  static constexpr uint32_t kMaxPendingBytes = 8u << 20;

  WebsocketLiveSender(OS::ISelector* selector, WSLSClientContext context, SessionManager* session_manager,
                      IAdvertisingObserverProxy* advertising);
  ~WebsocketLiveSender() override;

  const std::string& GetClientId() const { return client_id_; }
  uint32_t GetSessionId() const { return session_id_; }
  void OnSocketEvent(uint32_t events, int64_t now);
  bool IsClosed() const { return state_ == kStateClosed; }
  // A play that waits for its stream starts here once the stream is
  // registered (looked up at most once a second).
  bool IsWriteArmed();
  bool IsPlaying() const { return state_ == kStateStreaming; }
  bool HasDataToSend() const;
  // The send loop; false when the connection failed.
  bool Process(int64_t now);
  // True when the session is to end now: at the third tick without
  // traffic, or at once when none of its requested streams is registered.
  bool OnTimer();

  // Queues a message for the client; false (nothing queued) when the
  // client is too far behind.
  bool QueueMessage(const void* bytes, size_t length);
  State GetState() const { return state_; }

  // Advertisement messages come with the protocol's messages.
  void OnAdContentLoaded(const std::string&, int64_t) override {}
  void OnAdTimerExpired(uint64_t, int64_t) override {}
  void OnAdRulesRequestCompleted(uint32_t, int64_t) override {}

 private:
  struct RequestedStream {
    std::string app;
    std::string stream;
    RtmpStreamBufferPtr ring;
    int64_t position = -1;
  };

  bool StartWaitingPlay();
  bool AnyStreamRegistered() const;
  bool ReadInput();
  // Sends what is queued; false on a failure.
  bool Flush();
  // The socket stays open until the session is destroyed.
  void Close() { state_ = kStateClosed; }

  PeerSocket socket_;
  const uint32_t session_id_;
  const std::string client_id_;
  std::vector<RequestedStream> streams_;
  SocketBuffer output_;
  State state_ = kStateWaitPlay;
  bool write_armed_ = false;
  int idle_ticks_ = 0;
  std::chrono::steady_clock::time_point next_play_attempt_{};
};
