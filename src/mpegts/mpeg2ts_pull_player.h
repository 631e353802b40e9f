#pragma once
// What the HTTP MPEG-TS and the HLS pull cameras share: one outgoing HTTP(S)
// connection driven by selector events, its request/response state and the
// rule that three idle checks without an event end the camera.
#include <cstdint>

#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "mpegts/mpeg2ts_camera.h"
#include "mpegts/mpeg2ts_pull_url.h"

class Mpeg2tsPullPlayer : public Mpeg2TSBaseCamera {
 public:
  enum State : int32_t { kClosed = 0, kShuttingDown = 1, kSending = 2, kHeader = 3, kPlainBody = 4, kChunkedBody = 5 };

  bool IsActive() override;
  int32_t GetState() const { return state_; }

 protected:
  Mpeg2tsPullPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const char* socket_label,
                    IMpeg2TSTransportListener* listener, IMpeg2TSTransportListener* publish_listener);

  // Starts a non-blocking connect to the URL's host (TLS when it asks for
  // it, verified by PeerSocket) and waits for the socket to take the request.
  bool Connect(const PullUrlParts& url);
  void CloseSocket();
  void Shutdown();
  // One selector event through the write and read steps. False once the
  // connection is closed or shutting down.
  bool DispatchSocketEvent(uint32_t events);

  virtual void OnWritable() = 0;
  virtual void OnReadable() = 0;

  BaseSession io_;
  PeerSocket socket_;
  int32_t state_ = kSending;
  int32_t inactivity_count_ = 0;
};
