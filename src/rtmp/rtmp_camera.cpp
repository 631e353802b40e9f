#include "rtmp/rtmp_camera.h"

#include <openssl/ssl.h>

#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "platform/selector.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_replies.h"
#include "rtmp/rtmp_wakeup.h"

namespace {
constexpr uint32_t kC0C1 = 1 + kRtmpHandshakeSize;
// TLS reads take a whole record, so bytes behind a handshake message never
// stay inside OpenSSL where the selector cannot see them.
constexpr uint32_t kTlsReadRoom = 16384 + 2 * kRtmpHandshakeSize;
}  // namespace

RTMPCamera::RTMPCamera(OS::ISelector* selector, int socket, int listener_socket, RtmpWakeup* wakeup)
    : RTMPBaseClass(selector, socket), listenerSocket(listener_socket), wakeup(wakeup) {
  state = RtmpConnectionState::ServerAwaitingC0C1;
  if (selector != nullptr && !selector->Add(socket, OS::kEventConnClosed | OS::kEventIn)) Shutdown();
}

RTMPCamera::~RTMPCamera() {
  if (publishAuthInfo) PayPerPublishManager::Instance().RemoveAuthInfo(publishAuthInfo);
}

bool RTMPCamera::ArmRead() {
  return selector == nullptr || selector->Modify(socket, OS::kEventConnClosed | OS::kEventIn);
}

bool RTMPCamera::ArmWrite() {
  return selector == nullptr || selector->Modify(socket, OS::kEventConnClosed | OS::kEventOut);
}

void RTMPCamera::OnReadable() {
  switch (state) {
    case RtmpConnectionState::ServerAwaitingC0C1: ServerHandshakeC0C1(); break;
    case RtmpConnectionState::ServerAwaitingC2: ServerHandshakeC2(); break;
    case RtmpConnectionState::Established: ReceiveChunks(); break;
    case RtmpConnectionState::PublishAuthPending: break;
    default: Shutdown(); break;
  }
}

void RTMPCamera::OnWritable() {
  switch (state) {
    case RtmpConnectionState::ServerSendingS0S1S2:
    case RtmpConnectionState::Sending: FlushSendQueue(); break;
    case RtmpConnectionState::PublishAuthPending: return;
    default: Shutdown(); return;
  }
  // Input that arrived while the output was flushed and that the selector
  // will not announce again: C2 carried by the read of C0C1 (TLS), or
  // decrypted bytes OpenSSL still holds.
  if (state == RtmpConnectionState::ServerAwaitingC2 && recvBuffer.Size() >= kRtmpHandshakeSize) {
    ServerHandshakeC2();
  } else if (state == RtmpConnectionState::Established && peerSocket && peerSocket->GetSsl() != nullptr &&
             SSL_pending(peerSocket->GetSsl()) > 0) {
    ReceiveChunks();
  }
}

bool RTMPCamera::AdvanceIoState() {
  bool result = false;
  switch (state) {
    case RtmpConnectionState::ServerSendingS0S1S2:
      state = RtmpConnectionState::ServerAwaitingC2;
      result = true;
      break;
    case RtmpConnectionState::Established:
      if (!outputPending) return false;
      outputPending = false;
      state = RtmpConnectionState::Sending;
      result = true;
      break;
    case RtmpConnectionState::Sending:
      state = RtmpConnectionState::Established;
      result = true;
      break;
    case RtmpConnectionState::PublishAuthPending: return false;
    default: Shutdown(); return false;
  }
  if (peerSocket) peerSocket->SetReadPending(state != RtmpConnectionState::Sending);
  // Input already held (a TLS record that carried more than the message
  // being read) is not announced by the selector again.
  return result;
}

void RTMPCamera::ServerHandshakeC0C1() {
  if (!recvBuffer.Reserve(IsTls() ? kTlsReadRoom : kC0C1)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return;
  }
  uint32_t count = 0;
  const uint32_t missing = recvBuffer.Size() < kC0C1 ? kC0C1 - recvBuffer.Size() : 0;
  if (!ReadHandshakeInput(missing, count) || recvBuffer.Size() < kC0C1) return;
  const uint8_t* c0c1 = recvBuffer.Data();
  if (c0c1[0] != kRtmpVersion) {
    LogError("Invalid protocol version: %d", c0c1[0]);
    Shutdown();
    return;
  }
  bool digest = false;
  size_t digest_position = 0;
  if (GetConfig().GetRtmpHandshakeDigestEnabled() && !FindClientDigest(c0c1 + 1, digest, digest_position)) {
    LogError("cannot parse c0 from client: %d", socket);
    Shutdown();
    return;
  }
  state = RtmpConnectionState::ServerSendingS0S1S2;
  if (!ArmWrite()) {
    Shutdown();
    return;
  }
  if (peerSocket) peerSocket->SetReadPending(false);
  if (!sendBuffer.Reserve(uint64_t(sendBuffer.Size()) + kC0C1 + kRtmpHandshakeSize)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return;
  }
  uint8_t* cursor = sendBuffer.Data() + sendBuffer.Size();
  const uint8_t* end = cursor + kC0C1 + kRtmpHandshakeSize;
  if (digest) {
    if (!WriteDigestS0S1(cursor, end, NowSeconds())) {
      LogError("failed to build s0 for client: %d", socket);
      Shutdown();
      return;
    }
    if (!WriteDigestS2(cursor, end, c0c1 + 1 + digest_position)) {
      LogError("failed to build s1 for client: %d", socket);
      Shutdown();
      return;
    }
  } else {
    if (!WritePlainS0S1(cursor, end, NowSeconds())) {
      LogError("failed to build old-style s0 for client: %d", socket);
      Shutdown();
      return;
    }
    std::memcpy(cursor, c0c1 + 1, kRtmpHandshakeSize);
    cursor += kRtmpHandshakeSize;
  }
  sendBuffer.SetSize(static_cast<uint32_t>(cursor - sendBuffer.Data()));
  bytesReceived += kC0C1;
  // Over TLS the read may have carried the start of C2: keep it.
  recvBuffer.Consume(kC0C1);
}

void RTMPCamera::ServerHandshakeC2() {
  if (!recvBuffer.Reserve(IsTls() ? kTlsReadRoom : kRtmpHandshakeSize)) {
    Shutdown();
    return;
  }
  if (recvBuffer.Size() < kRtmpHandshakeSize) {
    uint32_t count = 0;
    if (!ReadHandshakeInput(static_cast<uint32_t>(kRtmpHandshakeSize - recvBuffer.Size()), count) ||
        recvBuffer.Size() < kRtmpHandshakeSize) {
      return;
    }
  }
  state = RtmpConnectionState::Established;
  bytesReceived += kRtmpHandshakeSize;
  recvBuffer.Consume(kRtmpHandshakeSize);
  // Chunks sent right behind C2 in the same TLS record are parsed now; the
  // selector will not report them again.
  if (recvBuffer.Size() > 0) {
    const uint32_t extra = recvBuffer.Size();
    bytesReceivedTotal += extra;
    bytesReceived += extra;
    ProcessInput();
  }
}

void RTMPCamera::publishAuth() {
  const int answer = PayPerPublishManager::Instance().CheckPublishSign(this, publishAuthInfo, GetSocketPeerIp(socket),
                                                                       app, stream, publishSign, false, nullptr);
  switch (answer) {
    case PayPerPublishManager::kRefused:
      // The publish command answers the refusal and ends the connection.
      LogWarning("publish auth failed, url=%s/%s", app.c_str(), stream.c_str());
      publishAuthResult = 0;
      break;
    case PayPerPublishManager::kPending:
      state = RtmpConnectionState::PublishAuthPending;
      if (selector != nullptr && !selector->Modify(socket, OS::kEventConnClosed)) {
        Shutdown();
        publishAuthResult = 0;
      }
      break;
    case PayPerPublishManager::kNotConfigured: publishAuthResult = 2; break;
    default: publishAuthResult = 3; break;
  }
}

void RTMPCamera::OnPublishAuthSuccess() {
  authSucceeded.store(true, std::memory_order_release);
  if (wakeup != nullptr) wakeup->Wake();
}

void RTMPCamera::OnPublishAuthFail() {
  closeRequested.store(true, std::memory_order_release);
  if (wakeup != nullptr) wakeup->Wake();
}

void RTMPCamera::OnPublishAuthRequestFailed() {
  closeRequested.store(true, std::memory_order_release);
  if (wakeup != nullptr) wakeup->Wake();
}

void RTMPCamera::ApplyPublishAuthOutcome() {
  if (state == RtmpConnectionState::Closed || state == RtmpConnectionState::ShuttingDown) return;
  if (IsCloseRequested()) {
    // Refused by the service, or thrown out, while the publish waited.
    publishAuthResult = 0;
    if (state == RtmpConnectionState::PublishAuthPending) {
      LogWarning("publish auth failed, url=%s/%s", app.c_str(), stream.c_str());
      // The encoder is told why before the connection ends.
      const uint16_t id = pendingPublishId;
      pendingPublishId = 0;
      state = RtmpConnectionState::Established;
      if (id != 0 && RefusePublish(id, stream, kPublishDenied, kPublishSignRefused) && AdvanceIoState() &&
          ArmWrite()) {
        // Handled: the close follows the refusal, not the next event.
        closeRequested.store(false, std::memory_order_release);
        return;
      }
    }
    Shutdown();
    return;
  }
  if (!authSucceeded.exchange(false, std::memory_order_acq_rel)) return;
  if (state != RtmpConnectionState::PublishAuthPending) return;
  publishAuthResult = 3;
  state = RtmpConnectionState::Established;
  if (HasPendingPublish() && !CompletePendingPublish()) {
    Shutdown();
    return;
  }
  bool armed = true;
  if (partialMessages == 0) {
    if (AdvanceIoState()) armed = ArmWrite();
    else armed = ArmRead();
  } else {
    armed = ArmRead();
  }
  if (!armed) Shutdown();
}
