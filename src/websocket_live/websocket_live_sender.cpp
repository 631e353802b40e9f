#include "websocket_live/websocket_live_sender.h"

#include <utility>

#include "core/base/connection_labels.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/url_utils.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"

namespace {

constexpr std::chrono::seconds kPlayRetry{1};
constexpr size_t kReadChunk = 16384;
// Reads per readable event, so one chatty client cannot hold the thread.
constexpr int kReadsPerEvent = 16;

RtmpStreamBufferPtr FindRegisteredRing(const std::string& app, const std::string& stream) {
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find(app, stream);
  if (ring && ring->IsRemoved()) ring.reset();
  return ring;
}

// The newest item's position: a play starts at the live edge.
int64_t NewestPosition(const RtmpStreamBuffer& ring) { return static_cast<int64_t>(ring.GetWriteCounter()) - 1; }

}  // namespace

WebsocketLiveSender::WebsocketLiveSender(OS::ISelector* selector, WSLSClientContext context, SessionManager*,
                                         IAdvertisingObserverProxy*)
    : BaseSession(selector),
      socket_(context.socket, kWebsocketLiveSocketLabel, context.ssl_context, context.ssl, context.ssl_context_cache),
      session_id_(context.session_id),
      client_id_(std::move(context.client_id)),
      output_(65536, kMaxPendingBytes) {
  if (socket_.IsTls()) socket_.AttachExData();
  RequestedStream requested;
  if (Utils::SplitStreamPath(SessionTypes::kKwiq, context.request_target, requested.app, requested.stream) &&
      !requested.app.empty() && !requested.stream.empty()) {
    streams_.push_back(std::move(requested));
  }
  AddSocketPending(socket_, OS::kEventIn, true);
  LogDebug("websocket live session %u on %s s=%d for '%s'", session_id_, socket_.GetLabel().c_str(),
           socket_.GetDescriptor(), context.request_target.c_str());
  StartWaitingPlay();
}

WebsocketLiveSender::~WebsocketLiveSender() {
  if (socket_.GetDescriptor() >= 0) RemoveSocket(socket_);
}

bool WebsocketLiveSender::StartWaitingPlay() {
  next_play_attempt_ = std::chrono::steady_clock::now() + kPlayRetry;
  bool started = false;
  for (RequestedStream& requested : streams_) {
    if (!requested.ring) requested.ring = FindRegisteredRing(requested.app, requested.stream);
    if (!requested.ring) continue;
    requested.position = NewestPosition(*requested.ring);
    started = true;
  }
  if (started) state_ = kStateStreaming;
  return started;
}

bool WebsocketLiveSender::IsWriteArmed() {
  if (state_ == kStateWaitPlay && std::chrono::steady_clock::now() >= next_play_attempt_) StartWaitingPlay();
  return write_armed_;
}

bool WebsocketLiveSender::HasDataToSend() const {
  if (output_.Position() < output_.Size()) return true;
  for (const RequestedStream& requested : streams_) {
    if (requested.ring && requested.ring->HasNext(requested.position)) return true;
  }
  return false;
}

bool WebsocketLiveSender::QueueMessage(const void* bytes, size_t length) {
  if (state_ == kStateClosed) return false;
  if (output_.Position() >= output_.Size()) output_.Clear();
  return output_.Append(bytes, length);
}

bool WebsocketLiveSender::Process(int64_t) {
  if (state_ == kStateClosed) return false;
  for (RequestedStream& requested : streams_) {
    // The items' messages come with the protocol; the play keeps up with
    // the live edge meanwhile.
    if (requested.ring && requested.ring->HasNext(requested.position)) {
      requested.position = NewestPosition(*requested.ring);
      idle_ticks_ = 0;
    }
  }
  return Flush();
}

bool WebsocketLiveSender::Flush() {
  const uint32_t before = output_.Position();
  if (!SendBuffer(socket_, output_)) return false;
  if (output_.Position() != before) idle_ticks_ = 0;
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

bool WebsocketLiveSender::ReadInput() {
  uint8_t chunk[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    int status = kIoDone;
    const int received = Recv(socket_, chunk, sizeof(chunk), status);
    if (status == kIoError) return false;
    if (received == 0) return false;  // the client closed
    if (received < 0) return true;    // nothing more now
    idle_ticks_ = 0;                  // the client's requests are not read yet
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

bool WebsocketLiveSender::AnyStreamRegistered() const {
  for (const RequestedStream& requested : streams_) {
    if (LiveStreamManager::GetInstance().FindStream(requested.app + "/" + requested.stream)) return true;
  }
  return false;
}

bool WebsocketLiveSender::OnTimer() {
  // A stream that was published again has a new ring: the play waits for it.
  bool playing = false;
  for (RequestedStream& requested : streams_) {
    if (requested.ring && requested.ring->IsRemoved()) requested.ring.reset();
    playing = playing || requested.ring;
  }
  if (state_ == kStateStreaming && !playing) state_ = kStateWaitPlay;
  if (!AnyStreamRegistered()) {
    LogDebug("no requested stream is registered, closing %s s=%d", socket_.GetLabel().c_str(),
             socket_.GetDescriptor());
    Close();
    return true;
  }
  if (++idle_ticks_ >= kIdleTicks) {
    LogDebug("closing idle %s s=%d", socket_.GetLabel().c_str(), socket_.GetDescriptor());
    Close();
    return true;
  }
  return false;
}
