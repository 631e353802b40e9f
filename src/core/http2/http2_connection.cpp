#include "core/http2/http2_connection.h"

#include <openssl/ssl.h>

#include <cstring>

#include "core/base/config.h"
#include "core/base/connection_labels.h"
#include "core/base/logger.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_io_seam.h"
#include "core/net/socket_utils.h"
#include "core/seams/advertising_observers.h"
#include "platform/selector.h"

namespace {

constexpr uint32_t kWriteOff = OS::kEventIn | OS::kEventConnClosed;
constexpr uint32_t kWriteOn = OS::kEventIn | OS::kEventOut | OS::kEventConnClosed;
// Compaction threshold: the room a frame header and a typical small frame
// need behind the current frame's start.
constexpr uint32_t kMinRoomBehindOffset = 4105;
// Reads of plaintext already decrypted inside TLS, per event.
constexpr int kMaxPendingReads = 16;

void PutFrameHeader(uint8_t* out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  out[0] = static_cast<uint8_t>(length >> 16);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length);
  out[3] = type;
  out[4] = flags;
  out[5] = static_cast<uint8_t>((stream >> 24) & 0x7f);
  out[6] = static_cast<uint8_t>(stream >> 16);
  out[7] = static_cast<uint8_t>(stream >> 8);
  out[8] = static_cast<uint8_t>(stream);
}

void PutUInt32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

void Http2Connection::RequestHeaders::Reset() {
  method = kMethodNone;
  path = authority = user_agent = range = x_forwarded_for = referer = if_modified_since = origin = content_type =
      StringSlice();
}

Http2Connection::Http2Connection(int64_t now, UpgradeToHttp2Context& context, const Http2ConnectionLinks& links,
                                 Http2IoSeam* seam)
    : selector_(links.selector),
      socket_(seam != nullptr ? -1 : context.socket, kHttp2SocketLabel, context.context, context.ssl, context.cache,
              context.last_error),
      fd_(context.socket),
      seam_(seam),
      sessions_(links.sessions),
      session_manager_(links.session_manager),
      url_mapper_(links.url_mapper),
      cache_(links.cache),
      ads_playlists_(links.ads_playlists),
      ads_chunks_(links.ads_chunks),
      ads_chunklists_(links.ads_chunklists),
      ads_vod_(links.ads_vod),
      worker_(links.worker),
      whip_(GetConfig().GetWebrtcWhipSupport()),
      last_event_time_(now),
      input_(kBufferSize, kBufferSize),
      output_(kBufferSize, kBufferSize) {
  // The socket owns the descriptor and TLS objects from here on.
  context.ssl = nullptr;
  context.context = nullptr;
  if (socket_.GetSsl() != nullptr) {
    socket_.AttachExData();
    // A player sends each request in a TLS record of its own, ten or more
    // at a time: read ahead, one receive fetches them all instead of two
    // receives (header, body) per record. What is fetched sits inside TLS
    // and wakes no event: ProcessInputRest reads it on.
    SSL_set_read_ahead(socket_.GetSsl(), 1);
    // Writes gather only inside events (ProcessEvent); elsewhere each send
    // flushes at once, as before.
    if (!socket_.GatherTlsWrites(kTlsGatherBytes)) LogDebug("TLS writes not gathered for s=%d", fd_);
  }
  socket_.SetReadPending(context.read_pending);
  request_.buffer.reset(new uint8_t[max_header_list_size_]);
  request_.capacity = max_header_list_size_;
  request_.decoder.SetMaxCapacity(header_table_size_);
  encoder_.SetMaxCapacity(encoder_table_size_);
  if (context.read_pending && socket_.TlsWantsWrite() && !EnableWriteEvents()) {
    Close();
    return;
  }
  if (seam_ == nullptr) peer_address_ = GetSocketPeerIp(fd_);
  if (context.has_bytes) {
    const bool ok = input_.Reserve(input_.MaxSize()) && input_.Append(context.bytes.data(), context.bytes.size()) &&
                    CheckPreface(true);
    // Bytes the handshake's first read left inside TLS wake no event.
    if (!ok || (state_ <= kOpen && !ProcessInputRest())) Close();
  }
}

Http2Connection::~Http2Connection() {
  if (socket_.GetDescriptor() >= 0) {
    if (selector_ != nullptr && !selector_->Remove(fd_)) {
      LogError("Http2Connection(%p) failed to delete %s s=%d from selector fd=%d", static_cast<void*>(this),
               socket_.GetLabel().c_str(), fd_, selector_->NativeHandle());
    }
    int active = 0;
    if (sessions_ != nullptr) {
      const auto entry = sessions_->find(fd_);
      if (entry != sessions_->end() && entry->second == this) sessions_->erase(entry);
      active = static_cast<int>(sessions_->size());
    }
    LogDebug("removed client s=%d from processing (active=%d)", fd_, active);
    socket_.Close();
  }
  if (worker_ != nullptr) {
    for (const auto& entry : auth_requests_) worker_->CancelAuthRequest(entry.first);
    if (!observed_live_key_.empty()) worker_->RemoveStreamObserver(observed_live_kind_, observed_live_key_, this);
    for (const auto& entry : cache_waits_) worker_->RemoveObserver(entry.first, this);
    for (const auto& entry : ads_playlist_waits_) worker_->RemoveAdvertisingPlaylistObserver(entry.second.playlist, this);
    for (const auto& entry : ads_list_waits_) {
      if (entry.second.job) worker_->RemoveAdvertisingTransmuxerRequestObserver(entry.second.job, this);
    }
    for (const auto& entry : ads_content_observed_) worker_->RemoveAdvertisingContentObserver(entry.first, this);
    for (const auto& entry : ads_rules_observed_) worker_->RemoveAdvertisingRulesRequestObserver(entry.first, this);
    for (const auto& entry : ads_timers_) worker_->CancelTimer(entry.first);
    for (const auto& entry : condition_checkers_) worker_->RemoveConditionChecker(entry.first);
  }
}

void Http2Connection::ProcessEvent(int fd, uint32_t events, int64_t now) {
  if (events != OS::kEventOut) {
    LogDebug("[H2C::PE] p=%p st=%d s=%d ev=0x%x", static_cast<void*>(this), static_cast<int>(state_), fd, events);
  }
  last_event_time_ = now;
  read_done_ = false;
  input_blocked_ = false;
  if (state_ == kFinished) return;
  gathering_ = true;
  struct Gathered {
    Http2Connection* connection;
    ~Gathered() { connection->EndGathering(); }
  } gathered{this};
  if (events == OS::kEventConnHup || (events & OS::kEventError) != 0) {
    LogVerbose("connection closed by s=%d (ev=0x%x)", fd, events);
    state_ = kFinished;
    return;
  }
  if ((events & OS::kEventOut) != 0) {
    if (state_ == kClosing) {
      Close();
      return;
    }
    bool ok = socket_.IsReadPending() && socket_.TlsWantsWrite() ? ProcessInput() : ProcessOutput();
    // Records held inside TLS past the last event's share of reads.
    if (ok && InputHeldInTls()) ok = ProcessInputRest();
    if (!ok) Close();
    if (state_ >= kClosing) return;
  }
  if ((events & OS::kEventIn) != 0) {
    if (state_ == kClosing) {
      Close();
      return;
    }
    const bool ok = socket_.IsReadPending() || !socket_.TlsWantsRead() ? ProcessInput() : ProcessOutput();
    if (!ok) Close();
    if (state_ >= kClosing) return;
  }
  if ((events & OS::kEventConnClosed) != 0) {
    if (state_ == kClosing) {
      state_ = kFinished;
    } else {
      Close();
    }
  }
}

void Http2Connection::EndGathering() {
  gathering_ = false;
  if (state_ == kFinished || seam_ != nullptr) return;
  switch (socket_.FlushTlsWrites()) {
    case 1:
      if (write_events_for_held_) {
        write_events_for_held_ = false;
        if (!DisableWriteEvents()) state_ = kFinished;
      }
      return;
    case 0:
      if (!EnableWriteEvents()) state_ = kFinished;
      return;
    default:
      LogVerbose("connection closed by s=%d while sending", fd_);
      state_ = kFinished;
      return;
  }
}

bool Http2Connection::ProcessInput() { return RunInputStep() && ProcessInputRest(); }

bool Http2Connection::RunInputStep() {
  switch (state_) {
    case kReadingPreface:
      return CheckPreface(false);
    case kAwaitingSettings:
      if (!ReadFrame()) return false;
      if (GoawayDecided()) {
        DropInput();
        return true;
      }
      return !frame_.parsed || OnSettingsFrame();
    case kSendingSettings:
    case kOpen:
      return goaway_pending_ ? DrainInput() : ProcessFrames();
    case kGoawaySent:
      return DrainInput();
    default:
      return false;
  }
}

// Plaintext that TLS decrypted with the last record but that did not fit
// the read (the tail of a record behind a frame that filled the buffer)
// never makes the socket readable again: it is read now, while the input
// buffer has room for it.
bool Http2Connection::ProcessInputRest() {
  for (int i = 0; i < kMaxPendingReads; ++i) {
    if (state_ > kOpen || goaway_pending_ || input_blocked_ || TransportPending() == 0) return true;
    if (input_.Size() - input_offset_ >= input_.MaxSize()) return true;
    read_done_ = false;
    if (!RunInputStep()) return false;
  }
  // More records than one event's share: the next writable event reads
  // on (see ProcessEvent), so one busy player does not hold the worker
  // and none waits for bytes the socket no longer announces.
  return !InputHeldInTls() || EnableWriteEvents();
}

bool Http2Connection::InputHeldInTls() const {
  return state_ <= kOpen && !goaway_pending_ && !input_blocked_ && TransportPending() > 0;
}

size_t Http2Connection::TransportPending() const {
  if (seam_ != nullptr) return seam_->Pending();
  SSL* ssl = socket_.GetSsl();
  if (ssl == nullptr) return 0;
  const int pending = SSL_pending(ssl);
  if (pending > 0) return static_cast<size_t>(pending);
  // Records read ahead but not yet decrypted.
  return SSL_has_pending(ssl) == 1 ? 1 : 0;
}

bool Http2Connection::ProcessOutput() {
  switch (state_) {
    case kSendingSettings:
      return SendSettings();
    case kOpen:
      return SendPending();
    case kGoawaySent:
      return FlushOutput();
    default:
      return false;
  }
}

bool Http2Connection::ReadMore(uint32_t n) {
  if (!input_.Reserve(input_.MaxSize())) return false;
  uint32_t room = input_.Capacity() - input_.Size();
  if (n != 0 && n < room) room = n;
  if (room == 0) return true;
  uint8_t* into = input_.Data() + input_.Size();
  if (seam_ != nullptr) {
    size_t got = 0;
    switch (seam_->Read(into, room, got)) {
      case Http2IoSeam::kData:
        if (got == 0 || got > room) return false;
        input_.SetSize(input_.Size() + static_cast<uint32_t>(got));
        return true;
      case Http2IoSeam::kWouldBlock:
        return OutputBusy() || DisableWriteEvents();
      default:
        return false;
    }
  }
  const int got = socket_.Recv(into, room);
  if (got > 0) {
    input_.SetSize(input_.Size() + static_cast<uint32_t>(got));
    return true;
  }
  if (got == 0) return false;
  if (socket_.TlsWantsRead()) {
    // Only part of a record is held: the socket announces the rest.
    input_blocked_ = true;
    socket_.SetReadPending(true);
    // Output still waiting goes on with its own writable events.
    return OutputBusy() || DisableWriteEvents();
  }
  if (socket_.TlsWantsWrite()) {
    socket_.SetReadPending(true);
    return EnableWriteEvents();
  }
  return !socket_.IsTls() && socket_.IsWouldBlock();
}

bool Http2Connection::CheckPreface(bool buffered) {
  if (!input_.Reserve(input_.MaxSize())) return false;
  if (!buffered) {
    const uint32_t held = input_.Size();
    if (held >= kPrefaceLength) return false;
    if (!ReadMore(kPrefaceLength - held)) return false;
  }
  read_done_ = true;
  const uint32_t held = input_.Size();
  const uint32_t compared = held < kPrefaceLength ? held : kPrefaceLength;
  if (std::memcmp(input_.Data(), kPreface, compared) != 0) {
    LogVerbose("invalid h2 preface by s=%d", fd_);
    return false;
  }
  if (held < kPrefaceLength) return true;
  state_ = kAwaitingSettings;
  input_offset_ = kPrefaceLength;
  if (!ReadFrame()) return false;
  if (GoawayDecided()) {
    DropInput();
    return true;
  }
  return !frame_.parsed || OnSettingsFrame();
}

void Http2Connection::CompactInput() {
  input_.Consume(input_offset_);
  input_offset_ = 0;
  input_.Reserve(input_.MaxSize());
}

void Http2Connection::ConsumeFrame() {
  input_offset_ += frame_.length + 9;
  if (input_offset_ >= input_.Size()) {
    input_.Clear();
    input_offset_ = 0;
  }
  frame_ = FrameHeader();
}

void Http2Connection::DropInput() {
  input_.Clear();
  input_offset_ = 0;
  frame_ = FrameHeader();
}

bool Http2Connection::ReadFrame() {
  if (frame_.complete) return true;
  if (!frame_.parsed && input_.Size() - input_offset_ < 9) {
    if (input_.MaxSize() < input_offset_ + kMinRoomBehindOffset) CompactInput();
    if (!read_done_) {
      if (!ReadMore(0)) return false;
      read_done_ = true;
    }
    if (input_.Size() - input_offset_ < 9) return true;
  }
  if (!frame_.parsed) {
    const uint8_t* header = input_.Data() + input_offset_;
    frame_.length = (uint32_t{header[0]} << 16) | (uint32_t{header[1]} << 8) | header[2];
    frame_.type = header[3];
    frame_.flags = header[4];
    frame_.stream = ((uint32_t{header[5]} << 24) | (uint32_t{header[6]} << 16) | (uint32_t{header[7]} << 8) |
                     header[8]) & 0x7fffffffu;
    if (frame_.length + 9 > input_.MaxSize()) return SendGoaway(kFrameSizeError);
    if (input_.MaxSize() < input_offset_ + frame_.length + 9) CompactInput();
    frame_.parsed = true;
  }
  if (input_.Size() - input_offset_ < frame_.length + 9) {
    if (read_done_) return true;
    if (!ReadMore(0)) return false;
    read_done_ = true;
    if (input_.Size() - input_offset_ < frame_.length + 9) return true;
  }
  frame_.complete = true;
  return true;
}

bool Http2Connection::DrainInput() {
  DropInput();
  if (read_done_) return true;
  read_done_ = true;
  if (!ReadMore(0)) return false;
  dropped_bytes_ += input_.Size();
  input_.Clear();
  return dropped_bytes_ < kBufferSize;
}

bool Http2Connection::OnSettingsFrame() {
  if (frame_.type != 4 || frame_.stream != 0) return SendGoaway(kProtocolError);
  if (frame_.length % 6 != 0) return SendGoaway(kFrameSizeError);
  const bool ack = frame_.flags == 1;
  // An acknowledgement carries nothing (RFC 7540 section 6.5).
  if (ack && frame_.length != 0) return SendGoaway(kFrameSizeError);
  if (!frame_.complete) return true;
  if (ack) {
    if (settings_ack_received_) return SendGoaway(kProtocolError);
    settings_ack_received_ = true;
  } else {
    const uint8_t* entry = Payload();
    for (uint32_t at = 0; at < frame_.length; at += 6, entry += 6) {
      const uint16_t id = static_cast<uint16_t>((entry[0] << 8) | entry[1]);
      const uint32_t value = (uint32_t{entry[2]} << 24) | (uint32_t{entry[3]} << 16) | (uint32_t{entry[4]} << 8) |
                             entry[5];
      if (id == 1) {
        // References the client could not resolve are never sent: the
        // next header block starts with the size update.
        encoder_table_size_ = value < kHeaderTableSize ? value : kHeaderTableSize;
        encoder_.SetMaxCapacity(encoder_table_size_);
        continue;
      }
      if (id != 4) continue;
      if (value > 0x7fffffffu) return SendGoaway(kFlowControlError);
      if (!ApplyInitialWindow(value)) return false;
      if (GoawayDecided()) break;
    }
  }
  ConsumeFrame();
  if (state_ == kAwaitingSettings) {
    state_ = kSendingSettings;
    return SendSettings();
  }
  return ack || SendSettingsAck();
}

// A new initial window moves the window of every reply already sending
// and of every parked request by the difference (RFC 7540 section 6.9.2):
// lowered, a window may go negative and blocks until updates lift it.
bool Http2Connection::ApplyInitialWindow(uint32_t value) {
  const int64_t change = static_cast<int64_t>(value) - static_cast<int64_t>(peer_initial_window_);
  peer_initial_window_ = value;
  if (change == 0 || state_ == kAwaitingSettings) return true;
  bool reopened = false;
  for (auto& [id, entry] : streams_) {
    if (entry->type() == ServerStreamType::kRequest) {
      entry->window_delta += change;
      if (entry->window_delta + static_cast<int64_t>(value) > 0x7fffffff) return SendGoaway(kFlowControlError);
      continue;
    }
    auto* reply = dynamic_cast<BaseServerStreamReply*>(entry.get());
    if (reply == nullptr || !reply->headers_sent) continue;
    const bool was_closed = reply->send_window <= 0;
    reply->send_window += change;
    if (reply->send_window > 0x7fffffff) return SendGoaway(kFlowControlError);
    if (was_closed && reply->send_window > 0 && reply->more_body) reopened = true;
  }
  if (reopened && !blocked_on_connection_window_ && !streams_pending_) {
    streams_pending_ = true;
    return EnableWriteEvents();
  }
  return true;
}

// Every later SETTINGS frame is acknowledged too (RFC 7540 section 6.5.3):
// a peer may otherwise close with SETTINGS_TIMEOUT.
bool Http2Connection::SendSettingsAck() {
  if (!OutputBusy()) {
    uint8_t frame[9];
    PutFrameHeader(frame, 0, 4, 1, 0);
    return SendFrame(frame, sizeof(frame));
  }
  if (++pending_settings_acks_ > kMaxPendingSettingsAcks) {
    LogVerbose("too many settings frames sent by s=%d", fd_);
    return SendGoaway(kEnhanceYourCalm);
  }
  return true;
}

bool Http2Connection::SendSettings() {
  if (output_.Size() == 0) {
    if (!output_.Reserve(9 + 24 + 9)) return false;
    uint8_t frames[9 + 24 + 9];
    PutFrameHeader(frames, 24, 4, 0, 0);
    const uint32_t entries[4][2] = {{1, header_table_size_},
                                    {3, max_concurrent_streams_},
                                    {6, max_header_list_size_},
                                    {4, whip_ ? 65535u : 0u}};
    uint8_t* out = frames + 9;
    for (const auto& entry : entries) {
      out[0] = 0;
      out[1] = static_cast<uint8_t>(entry[0]);
      PutUInt32(out + 2, entry[1]);
      out += 6;
    }
    PutFrameHeader(out, 0, 4, 1, 0);
    output_.Append(frames, sizeof(frames));
    output_offset_ = 0;
  }
  const SendResult result = SendBytes();
  if (result == kSendError) return false;
  if (result == kWouldBlock) return true;
  if (output_offset_ < output_.Size()) return EnableWriteEvents();
  output_.Clear();
  output_offset_ = 0;
  if (!DisableWriteEvents()) return false;
  state_ = kOpen;
  if (!ProcessFrames()) return false;
  // What the frames queued while the settings were going out.
  return !HasQueuedControl() || state_ != kOpen || EnableWriteEvents();
}

bool Http2Connection::HasQueuedControl() const {
  return goaway_pending_ || pending_window_increment_ != 0 || ping_queue_.count != 0 || pending_settings_acks_ != 0 ||
         !pending_resets_.empty();
}

bool Http2Connection::SendGoaway(uint32_t code) {
  if (OutputBusy()) {
    if (state_ != kGoawaySent) {
      goaway_pending_ = true;
      goaway_code_ = code;
    }
    return true;
  }
  if (state_ == kGoawaySent) return false;
  state_ = kGoawaySent;
  uint8_t frame[17];
  PutFrameHeader(frame, 8, 7, 0, 0);
  PutUInt32(frame + 9, 0x7fffffffu);
  PutUInt32(frame + 13, code);
  return SendFrame(frame, sizeof(frame));
}

bool Http2Connection::SendRstStream(uint32_t stream, uint32_t code) {
  if (OutputBusy()) {
    pending_resets_.emplace_back(stream, code);
    if (pending_resets_.size() > kMaxPendingResets) {
      LogVerbose("too many stream resets waiting for s=%d", fd_);
      return SendGoaway(kEnhanceYourCalm);
    }
    return true;
  }
  uint8_t frame[13];
  PutFrameHeader(frame, 4, 3, 0, stream);
  PutUInt32(frame + 9, code);
  return SendFrame(frame, sizeof(frame));
}

bool Http2Connection::SendWindowUpdate(uint64_t increment) {
  pending_window_increment_ += increment;
  if (pending_window_increment_ > 0x7fffffffu) {
    pending_window_increment_ = 0;
    return SendGoaway(kFlowControlError);
  }
  if (OutputBusy()) return true;
  uint8_t frame[13];
  PutFrameHeader(frame, 4, 8, 0, 0);
  PutUInt32(frame + 9, static_cast<uint32_t>(pending_window_increment_));
  pending_window_increment_ = 0;
  return SendFrame(frame, sizeof(frame));
}

bool Http2Connection::SendPingAck(const uint8_t* payload) {
  if (!OutputBusy()) {
    uint8_t frame[17];
    PutFrameHeader(frame, 8, 6, 1, 0);
    std::memcpy(frame + 9, payload, 8);
    return SendFrame(frame, sizeof(frame));
  }
  const uint64_t now = static_cast<uint64_t>(last_event_time_);
  if (ping_queue_.last_queued == now || ping_queue_.count >= 3) {
    LogVerbose("too many ping requests emitted by s=%d", fd_);
    return SendGoaway(kEnhanceYourCalm);
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | payload[i];
  ping_queue_.payloads[ping_queue_.count++] = value;
  ping_queue_.last_queued = now;
  return true;
}

bool Http2Connection::SendFrame(const uint8_t* bytes, uint32_t length) {
  if (output_.Size() > 0 || streams_pending_ || !output_.Reserve(length)) return false;
  output_.Append(bytes, length);
  output_offset_ = 0;
  return FlushOutput();
}

Http2Connection::SendResult Http2Connection::SendBytes() {
  if (output_offset_ >= output_.Size()) return kSent;
  const uint8_t* from = output_.Data() + output_offset_;
  const uint32_t length = output_.Size() - output_offset_;
  if (seam_ != nullptr) {
    size_t sent = 0;
    switch (seam_->Write(from, length, sent)) {
      case Http2IoSeam::kData:
        if (sent == 0 || sent > length) return kSendError;
        output_offset_ += static_cast<uint32_t>(sent);
        return kSent;
      case Http2IoSeam::kWouldBlock:
        return EnableWriteEvents() ? kWouldBlock : kSendError;
      default:
        return kSendError;
    }
  }
  const int sent = socket_.Send(from, length);
  if (sent > 0) {
    output_offset_ += static_cast<uint32_t>(sent);
    if (gathering_) return kSent;
    // Outside an event nothing flushes later: the record goes now. What
    // the socket does not take waits for a writable event, held in order
    // in front of whatever is written next.
    const int flushed = socket_.FlushTlsWrites();
    if (flushed < 0) return kSendError;
    if (flushed == 0 && !EnableWriteEvents()) return kSendError;
    return kSent;
  }
  if (sent == 0) return kSendError;
  if (socket_.TlsWantsRead()) {
    socket_.SetReadPending(false);
    return DisableWriteEvents() ? kWouldBlock : kSendError;
  }
  if (socket_.TlsWantsWrite() || (!socket_.IsTls() && socket_.IsWouldBlock())) {
    socket_.SetReadPending(false);
    return EnableWriteEvents() ? kWouldBlock : kSendError;
  }
  return kSendError;
}

bool Http2Connection::FlushOutput() {
  const SendResult result = SendBytes();
  if (result == kSendError) return false;
  if (result == kWouldBlock) return true;
  if (output_offset_ < output_.Size()) return EnableWriteEvents();
  output_.Clear();
  output_offset_ = 0;
  if (state_ == kGoawaySent) return false;
  if (goaway_pending_) {
    goaway_pending_ = false;
    return SendGoaway(goaway_code_);
  }
  return true;
}

bool Http2Connection::SendPending() {
  if (output_offset_ < output_.Size()) {
    if (!FlushOutput()) return false;
    if (output_.Size() > 0) return true;
  }
  if (state_ == kGoawaySent) return false;
  if (goaway_pending_) {
    goaway_pending_ = false;
    streams_pending_ = false;
    return SendGoaway(goaway_code_);
  }
  bool appended = false;
  if (pending_window_increment_ != 0) {
    uint8_t frame[13];
    PutFrameHeader(frame, 4, 8, 0, 0);
    PutUInt32(frame + 9, static_cast<uint32_t>(pending_window_increment_));
    if (!output_.Append(frame, sizeof(frame))) return false;
    pending_window_increment_ = 0;
    appended = true;
  }
  for (uint64_t i = 0; i < ping_queue_.count; ++i) {
    uint8_t frame[17];
    PutFrameHeader(frame, 8, 6, 1, 0);
    for (int b = 0; b < 8; ++b) frame[9 + b] = static_cast<uint8_t>(ping_queue_.payloads[i] >> (56 - 8 * b));
    if (!output_.Append(frame, sizeof(frame))) return false;
    appended = true;
  }
  ping_queue_.count = 0;
  for (; pending_settings_acks_ > 0; --pending_settings_acks_) {
    uint8_t frame[9];
    PutFrameHeader(frame, 0, 4, 1, 0);
    if (!output_.Append(frame, sizeof(frame))) return false;
    appended = true;
  }
  for (const auto& [stream, code] : pending_resets_) {
    uint8_t frame[13];
    PutFrameHeader(frame, 4, 3, 0, stream);
    PutUInt32(frame + 9, code);
    if (!output_.Append(frame, sizeof(frame))) return false;
    appended = true;
  }
  pending_resets_.clear();
  if (appended) {
    output_offset_ = 0;
    if (!FlushOutput()) return false;
    if (output_.Size() > 0) return true;
  }
  return SendStreams();
}

bool Http2Connection::EnableWriteEvents() {
  write_events_for_held_ = false;
  if (write_events_on_) return true;
  write_events_on_ = true;
  return selector_ == nullptr || selector_->Modify(fd_, kWriteOn);
}

bool Http2Connection::DisableWriteEvents() {
  if (socket_.HoldsTlsWrites()) {
    // Records the socket has not taken yet: the event's end sends them and
    // decides then; outside an event a writable event sends them.
    if (gathering_) {
      write_events_for_held_ = true;
      return true;
    }
    const bool ok = EnableWriteEvents();
    write_events_for_held_ = true;
    return ok;
  }
  if (!write_events_on_) return true;
  write_events_on_ = false;
  return selector_ == nullptr || selector_->Modify(fd_, kWriteOff);
}

void Http2Connection::Close() {
  if (state_ == kFinished) return;
  // A peer that does not take what was already written would not take a
  // close_notify either: waiting for it would let it hold the connection.
  if (seam_ != nullptr || socket_.GetDescriptor() < 0 || output_offset_ < output_.Size() ||
      socket_.FlushTlsWrites() != 1) {
    state_ = kFinished;
    return;
  }
  if (socket_.Shutdown()) {
    state_ = kFinished;
    return;
  }
  uint32_t events = 0;
  if (socket_.TlsWantsRead()) {
    events = OS::kEventIn | OS::kEventConnClosed;
  } else if (socket_.TlsWantsWrite()) {
    events = OS::kEventOut | OS::kEventConnClosed;
  } else {
    state_ = kFinished;
    return;
  }
  state_ = kClosing;
  write_events_on_ = (events & OS::kEventOut) != 0;
  if (selector_ != nullptr && !selector_->Modify(fd_, events)) state_ = kFinished;
}

ISession* MakeHttp2Connection(int64_t now, UpgradeToHttp2Context& context, WorkerThread& worker) {
  const WorkerSharedObjects& shared = worker.GetSharedObjects();
  Http2ConnectionLinks links;
  links.selector = worker.GetSelector();
  links.sessions = &worker.GetSessions();
  links.worker = &worker;
  links.session_manager = shared.session_manager;
  links.url_mapper = shared.url_mapper;
  links.cache = shared.data_cache;
  links.ads_playlists = shared.ads_playlist_cache;
  links.ads_chunks = shared.ads_chunks;
  links.ads_chunklists = shared.ads_chunklists;
  links.ads_vod = shared.ads_vod;
  return new Http2Connection(now, context, links);
}
