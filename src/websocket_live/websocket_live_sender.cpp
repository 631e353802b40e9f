#include "websocket_live/websocket_live_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/connection_labels.h"
#include "core/base/logger.h"

namespace {

constexpr size_t kReadChunk = 16384;
// Reads per readable event, so one chatty client cannot hold the thread.
constexpr int kReadsPerEvent = 16;

// An unmasked close frame (server to client, RFC 6455 5.5.1): the status
// in network order, then the reason; a control frame's payload is at most
// 125 bytes.
size_t WriteCloseFrame(uint8_t* frame, uint16_t status, const char* reason) {
  const size_t reason_length = std::min<size_t>(std::strlen(reason), 123);
  frame[0] = 0x88;  // FIN, opcode 8
  frame[1] = static_cast<uint8_t>(2 + reason_length);
  frame[2] = static_cast<uint8_t>(status >> 8);
  frame[3] = static_cast<uint8_t>(status & 0xFF);
  std::memcpy(frame + 4, reason, reason_length);
  return 4 + reason_length;
}

}  // namespace

WebsocketLiveSender::WebsocketLiveSender(OS::ISelector* selector, WSLSClientContext context, SessionManager*,
                                         IAdvertisingObserverProxy*)
    : BaseSession(selector),
      socket_(context.socket, kWebsocketLiveSocketLabel, context.ssl_context, context.ssl, context.ssl_context_cache),
      session_id_(context.session_id),
      client_id_(std::move(context.client_id)),
      output_(256, 256) {
  if (socket_.IsTls()) socket_.AttachExData();
  AddSocketPending(socket_, OS::kEventIn, true);
  // The target may carry a viewer's token: only its path is named.
  const std::string& target = context.request_target;
  const std::string path = target.substr(0, target.find('?'));
  LogInfo("websocket live session %u for '%s' from %s: %s, closing with status %u", session_id_, path.c_str(),
          context.client_ip.c_str(), kCloseReason, static_cast<unsigned>(kCloseStatus));
  uint8_t frame[128];
  const size_t length = WriteCloseFrame(frame, kCloseStatus, kCloseReason);
  output_.Append(frame, length);
}

WebsocketLiveSender::~WebsocketLiveSender() {
  if (socket_.GetDescriptor() >= 0) RemoveSocket(socket_);
}

bool WebsocketLiveSender::Process(int64_t) {
  if (state_ == kStateClosed) return false;
  return Flush();
}

bool WebsocketLiveSender::Flush() {
  if (!SendBuffer(socket_, output_)) return false;
  if (output_.Position() < output_.Size()) {
    // A full socket: go on from the writable event.
    if (!write_armed_) WaitWritable(socket_, false);
    write_armed_ = true;
    return true;
  }
  output_.Clear();
  if (write_armed_) {
    WaitReadable(socket_, true);
    write_armed_ = false;
  }
  return true;
}

// Once the close frame is out, whatever the client sends is taken as its
// answer to the close (frames it sent before are not worth parsing).
bool WebsocketLiveSender::ReadInput() {
  uint8_t chunk[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    int status = kIoDone;
    const int received = Recv(socket_, chunk, sizeof(chunk), status);
    if (status == kIoError) return false;
    if (received == 0) return false;  // the client closed
    if (received < 0) return true;    // nothing more now
    if (!HasDataToSend()) return false;
    if (static_cast<size_t>(received) < sizeof(chunk)) return true;
  }
  return true;
}

void WebsocketLiveSender::OnSocketEvent(uint32_t events, int64_t) {
  if (state_ == kStateClosed) return;
  if (events & OS::kEventConnClosed) {
    LogDebug("client closed %s s=%d", socket_.GetLabel().c_str(), socket_.GetDescriptor());
    Close();
    return;
  }
  // A TLS read that had to wait for a writable socket repeats on that event.
  const bool tls_read = socket_.IsTls() && socket_.IsReadPending();
  if ((events & OS::kEventIn) || ((events & OS::kEventOut) && tls_read)) {
    if (!ReadInput()) {
      Close();
      return;
    }
  }
  if ((events & OS::kEventOut) && !tls_read && !Flush()) Close();
}

bool WebsocketLiveSender::OnTimer() {
  LogDebug("closing %s s=%d after its close frame", socket_.GetLabel().c_str(), socket_.GetDescriptor());
  Close();
  return true;
}
