// The frame loop of an Http2Connection and the handlers of the frames a
// client sends once the SETTINGS are exchanged. Handlers run as soon as a
// frame's header is parsed: they check the header, then wait until the
// payload is complete, which they consume in place.
#include <algorithm>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"

namespace {

constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;
constexpr uint64_t kMaxWindow = 0x7fffffffu;
constexpr uint64_t kFullReceiveWindow = 65535;
constexpr uint64_t kReceiveWindowRefill = 32767;

uint32_t ReadUInt32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

bool Equals(const uint8_t* bytes, uint32_t length, std::string_view text) {
  return length == text.size() && std::memcmp(bytes, text.data(), length) == 0;
}

}  // namespace

bool Http2Connection::ProcessFrames() {
  for (;;) {
    if (!ReadFrame()) return false;
    if (GoawayDecided()) {
      DropInput();
      return true;
    }
    if (!frame_.parsed) return true;
    const bool complete = frame_.complete;
    if (!DispatchFrame()) return false;
    if (GoawayDecided()) {
      // The frame that caused it is never looked at again.
      DropInput();
      return true;
    }
    if (!complete) return true;
  }
}

bool Http2Connection::DispatchFrame() {
  switch (frame_.type) {
    case 0:
      return whip_ ? OnDataFrame() : SendGoaway(kProtocolError);
    case 1:
      return OnHeadersFrame();
    case 2:
      return OnPriorityFrame();
    case 3:
      return OnRstStreamFrame();
    case 4:
      return OnSettingsFrame();
    case 5:
      return SendGoaway(kProtocolError);
    case 6:
      return OnPingFrame();
    case 7:
      return OnGoawayFrame();
    case 8:
      return OnWindowUpdateFrame();
    default:
      // CONTINUATION included: header blocks must fit one HEADERS frame.
      if (!frame_.complete) return true;
      LogVerbose("skip unknown h2 frame type by s=%d, t=%d", fd_, static_cast<int>(frame_.type));
      ConsumeFrame();
      return true;
  }
}

bool Http2Connection::OnHeadersFrame() {
  if (frame_.stream == 0 || frame_.stream % 2 == 0) return SendGoaway(kProtocolError);
  if ((frame_.flags & kFlagEndHeaders) == 0) return SendGoaway(kInternalError);
  const bool has_body = (frame_.flags & kFlagEndStream) == 0;
  if (has_body && !whip_) return SendGoaway(kInternalError);
  if (!frame_.complete) return true;

  const uint32_t stream = frame_.stream;
  const uint32_t length = frame_.length;
  if (stream < next_stream_id_) {
    LogVerbose("stream id gap detected for s=%d", fd_);
    ConsumeFrame();
    return SendGoaway(kEnhanceYourCalm);
  }
  next_stream_id_ = stream + 1;
  if (streams_.size() + pending_resets_.size() + pending_posts_.size() >= max_concurrent_streams_) {
    LogVerbose("max stream count reached for s=%d", fd_);
    return SendGoaway(kProtocolError);
  }

  const uint8_t* payload = Payload();
  uint32_t skip = 0;
  uint32_t padding = 0;
  if ((frame_.flags & kFlagPadded) != 0) {
    if (length <= 1) return SendGoaway(kFrameSizeError);
    padding = payload[0];
    if (padding + 1 >= length) return SendGoaway(kFrameSizeError);
    skip = 1;
  }
  if ((frame_.flags & kFlagPriority) != 0) {
    if (skip + padding + 5 >= length) return SendGoaway(kFrameSizeError);
    skip += 5;
  }

  request_.Reset();
  const uint8_t* cursor = payload + skip;
  const uint8_t* const end = payload + length - padding;
  uint8_t* const buffer = request_.buffer.get();
  uint32_t used = 0;
  // A list past the announced SETTINGS_MAX_HEADER_LIST_SIZE is still
  // decoded to its end, into scratch room, so that the decoder's table
  // follows the peer's; the stream is answered 431 (RFC 9113, 10.5.1) and
  // the connection goes on.
  bool oversized = false;
  while (cursor < end) {
    uint32_t name_length = 0;
    uint32_t value_length = 0;
    int result = oversized ? -1
                           : request_.decoder.Decode(&cursor, end, buffer + used, buffer + request_.capacity,
                                                     &name_length, &value_length);
    if (result != 0) {
      // A failed field changes nothing in the table: it is decoded again.
      if (!request_.scratch) request_.scratch.reset(new uint8_t[RequestHeaders::kScratchSize]);
      result = request_.decoder.Decode(&cursor, end, request_.scratch.get(),
                                       request_.scratch.get() + RequestHeaders::kScratchSize, &name_length,
                                       &value_length);
      if (result != 0) return SendGoaway(kCompressionError);
      oversized = true;
      continue;
    }
    if (StoreRequestHeader(buffer + used, name_length, buffer + used + name_length, value_length)) {
      used += name_length + value_length;
    }
  }
  ConsumeFrame();

  if (oversized) {
    LogVerbose("h2 request header list over %u bytes by s=%d stream=%u", request_.capacity, fd_, stream);
    request_.Reset();
    if (has_body) return SendGoaway(kInternalError);
    AccessLogEntry entry(GetConfig().IsAccessLogEnabled());
    FillAccessLogEntry(entry, GetClientAddress(), length + 9, 431);
    return SendHeaderReply(stream, entry, {}, 431, {});
  }

  if (!has_body) {
    if (request_.method == kMethodPost) return SendGoaway(kInternalError);
    return ProcessRequest(stream, length + 9);
  }
  if (request_.method != kMethodPost || request_.content_type.view() != "application/sdp") {
    return SendGoaway(kInternalError);
  }
  PendingPostRequest& post = pending_posts_[stream];
  post.stream = stream;
  post.bytes_received = length + 9;
  post.path = request_.path.view();
  post.authority = request_.authority.view();
  post.origin = request_.origin.view();
  post.referer = request_.referer.view();
  post.user_agent = request_.user_agent.view();
  post.client_address = peer_address_;
  request_.Reset();
  return true;
}

bool Http2Connection::StoreRequestHeader(const uint8_t* name, uint32_t name_length, const uint8_t* value,
                                         uint32_t value_length) {
  if (Equals(name, name_length, ":method")) {
    static constexpr std::pair<std::string_view, uint32_t> kMethods[] = {
        {"GET", kMethodGet}, {"POST", kMethodPost}, {"HEAD", kMethodHead}, {"OPTIONS", kMethodOptions},
        {"DELETE", kMethodDelete}};
    for (const auto& [text, code] : kMethods) {
      if (Equals(value, value_length, text)) request_.method = code;
    }
    return false;
  }
  StringSlice* slot = nullptr;
  if (Equals(name, name_length, ":path")) {
    slot = &request_.path;
  } else if (Equals(name, name_length, ":authority")) {
    slot = &request_.authority;
  } else if (Equals(name, name_length, "user-agent")) {
    slot = &request_.user_agent;
  } else if (Equals(name, name_length, "range")) {
    slot = &request_.range;
  } else if (Equals(name, name_length, "x-forwarded-for")) {
    slot = &request_.x_forwarded_for;
  } else if (Equals(name, name_length, "referer")) {
    slot = &request_.referer;
  } else if (Equals(name, name_length, "if-modified-since")) {
    slot = &request_.if_modified_since;
  } else if (Equals(name, name_length, "origin")) {
    slot = &request_.origin;
  } else if (Equals(name, name_length, "content-type")) {
    slot = &request_.content_type;
  } else {
    return false;
  }
  slot->data = reinterpret_cast<const char*>(value);
  slot->length = value_length;
  return true;
}

bool Http2Connection::OnDataFrame() {
  const auto found = pending_posts_.find(frame_.stream);
  if (found == pending_posts_.end()) return SendGoaway(kProtocolError);
  if (!frame_.complete) return true;
  PendingPostRequest post = std::move(found->second);
  pending_posts_.erase(found);
  const uint32_t length = frame_.length;
  const uint8_t* payload = Payload();
  uint32_t skip = 0;
  uint32_t padding = 0;
  if ((frame_.flags & kFlagPadded) != 0) {
    if (length <= 1) return SendGoaway(kFrameSizeError);
    padding = payload[0];
    if (padding + 1 >= length) return SendGoaway(kFrameSizeError);
    skip = 1;
  }
  const bool end_stream = (frame_.flags & kFlagEndStream) != 0;
  const uint32_t data_length = length - skip - padding;
  if (post.body.size() + data_length > kMaxRequestBody) {
    ConsumeFrame();
    return SendGoaway(kInternalError);
  }
  post.body.append(reinterpret_cast<const char*>(payload + skip), data_length);
  ConsumeFrame();
  post.bytes_received += length + 9;

  // Receive flow control counts whole frames, padding included.
  if (receive_window_ < length) {
    const uint64_t increment = kFullReceiveWindow + (length - receive_window_);
    receive_window_ = kFullReceiveWindow;
    if (!SendWindowUpdate(increment)) return false;
  } else {
    receive_window_ -= length;
    if (receive_window_ < kReceiveWindowRefill) {
      const uint64_t increment = kFullReceiveWindow - receive_window_;
      receive_window_ = kFullReceiveWindow;
      if (!SendWindowUpdate(increment)) return false;
    }
  }
  if (GoawayDecided()) return true;
  if (end_stream) return ProcessWhipPost(post);
  pending_posts_[post.stream] = std::move(post);
  return true;
}

bool Http2Connection::OnWindowUpdateFrame() {
  if (frame_.length != 4) return SendGoaway(kFrameSizeError);
  if (!frame_.complete) return true;
  const uint32_t increment = ReadUInt32(Payload()) & 0x7fffffffu;
  const uint32_t stream = frame_.stream;
  ConsumeFrame();
  if (stream != 0) return OnStreamWindowUpdate(stream, increment);
  if (increment == 0) return SendGoaway(kProtocolError);
  send_window_ += increment;
  if (send_window_ > kMaxWindow) return SendGoaway(kFlowControlError);
  if (blocked_on_connection_window_) {
    blocked_on_connection_window_ = false;
    if (!streams_pending_) {
      streams_pending_ = true;
      return EnableWriteEvents();
    }
  }
  return true;
}

bool Http2Connection::OnStreamWindowUpdate(uint32_t stream, uint32_t increment) {
  if (increment == 0) return SendRstStream(stream, kProtocolError);
  const auto found = streams_.find(stream);
  if (found == streams_.end()) return true;
  ServerStream& entry = *found->second;
  switch (entry.type()) {
    case ServerStreamType::kRequest:
      entry.window_delta += increment;
      if (static_cast<uint64_t>(entry.window_delta) + peer_initial_window_ > kMaxWindow) {
        return SendGoaway(kFlowControlError);
      }
      return true;
    case ServerStreamType::kMemory:
    case ServerStreamType::kFile: {
      const bool was_closed = entry.send_window <= 0;
      entry.send_window += increment;
      if (entry.send_window > static_cast<int64_t>(kMaxWindow)) return SendGoaway(kFlowControlError);
      if (was_closed && !blocked_on_connection_window_ && entry.HasBodyLeft() && !streams_pending_) {
        streams_pending_ = true;
        return EnableWriteEvents();
      }
      return true;
    }
    default:
      return true;
  }
}

bool Http2Connection::OnPriorityFrame() {
  if (frame_.length != 5) return SendGoaway(kFrameSizeError);
  if (frame_.complete) ConsumeFrame();
  return true;
}

bool Http2Connection::OnRstStreamFrame() {
  if (frame_.stream == 0 || frame_.stream >= next_stream_id_) return SendGoaway(kProtocolError);
  if (frame_.length != 4) return SendGoaway(kFrameSizeError);
  if (!frame_.complete) return true;
  const uint32_t stream = frame_.stream;
  const uint32_t code = ReadUInt32(Payload());
  LogDebug("[H2C::RE] p=%p st=%d s=%d strm=%lu err=%lu", static_cast<void*>(this), static_cast<int>(state_), fd_,
           static_cast<unsigned long>(stream), static_cast<unsigned long>(code));
  ConsumeFrame();
  if (pending_posts_.erase(stream) != 0) return true;
  const auto found = streams_.find(stream);
  if (found == streams_.end()) {
    if (++unknown_stream_resets_ > kMaxUnknownStreamResets) return SendGoaway(kEnhanceYourCalm);
    return true;
  }
  unknown_stream_resets_ = 0;
  std::unique_ptr<ServerStream> entry = std::move(found->second);
  streams_.erase(found);
  ReleaseRegistrations(stream, *entry);
  if (!TakeHeldResetToken()) {
    LogVerbose("too many stream resets by s=%d", fd_);
    return SendGoaway(kEnhanceYourCalm);
  }
  return true;
}

void Http2Connection::ReleaseRegistrations(uint32_t stream, ServerStream& entry) {
  if (!entry.cache_key.empty()) {
    UnobserveCacheItem(entry.cache_key, stream);
    entry.cache_key.clear();
  }
  if (auto* request = dynamic_cast<RequestServerReply*>(&entry); request != nullptr) DropRequiredItems(*request);
  if (live_waits_.erase(stream) != 0 && live_waits_.empty()) StopObservingLiveStream();
  DropVodAdsWait(stream);
  if (entry.auth_request != 0) {
    if (worker_ != nullptr) worker_->CancelAuthRequest(entry.auth_request);
    auth_requests_.erase(entry.auth_request);
    entry.auth_request = 0;
  }
  if (entry.condition_checker != -1) {
    if (worker_ != nullptr) worker_->RemoveConditionChecker(entry.condition_checker);
    condition_checkers_.erase(entry.condition_checker);
    entry.condition_checker = -1;
  }
}

// Every request routed, session opened and parked costs the server work
// that a reset right after the HEADERS makes free for the client.
bool Http2Connection::TakeHeldResetToken() {
  const int64_t now = last_event_time_;
  if (now > held_reset_refill_time_) {
    const int64_t elapsed = now - held_reset_refill_time_;
    held_reset_tokens_ = elapsed >= kHeldResetBurst ? kHeldResetBurst
                                                    : std::min(kHeldResetBurst, held_reset_tokens_ +
                                                                                    elapsed * kHeldResetsPerSecond);
    held_reset_refill_time_ = now;
  }
  if (held_reset_tokens_ <= 0) return false;
  --held_reset_tokens_;
  return true;
}

bool Http2Connection::OnPingFrame() {
  if (frame_.stream != 0 || frame_.flags != 0) return SendGoaway(kProtocolError);
  if (frame_.length != 8) return SendGoaway(kFrameSizeError);
  if (!frame_.complete) return true;
  uint8_t payload[8];
  std::memcpy(payload, Payload(), sizeof(payload));
  ConsumeFrame();
  return SendPingAck(payload);
}

bool Http2Connection::OnGoawayFrame() {
  if (frame_.stream != 0) return SendGoaway(kProtocolError);
  if (frame_.length < 8) return SendGoaway(kFrameSizeError);
  if (!frame_.complete) return true;
  const uint8_t* payload = Payload();
  LogDebug("[H2C::GA] p=%p st=%d s=%d laststrm=%lu err=%lu", static_cast<void*>(this), static_cast<int>(state_), fd_,
           static_cast<unsigned long>(ReadUInt32(payload) & 0x7fffffffu),
           static_cast<unsigned long>(ReadUInt32(payload + 4)));
  ConsumeFrame();
  return SendGoaway(kNoError);
}
