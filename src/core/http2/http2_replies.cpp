// The replies of an Http2Connection's streams: their HEADERS blocks, the
// DATA of memory bodies cut to the output buffer and to both send windows,
// the answers the request handlers end streams with, and the scheduler
// that writes queued replies whenever the socket takes more.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/http2/http2_connection.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_helpers.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint32_t kTlsRecordSize = 16384;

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

// Every answer carries the date: formatted once per second and thread.
std::string_view DateNow() {
  struct CachedDate {
    time_t second = -1;
    std::string text;
  };
  thread_local CachedDate cached;
  const time_t now = time(nullptr);
  if (now != cached.second) {
    cached.text = FormatHttpDate(now);
    cached.second = now;
  }
  return cached.text;
}

struct Decimal {
  explicit Decimal(uint64_t value) { length = static_cast<size_t>(std::to_chars(text, text + sizeof(text), value).ptr - text); }
  std::string_view view() const { return std::string_view(text, length); }
  char text[24];
  size_t length = 0;
};

}  // namespace

Http2Connection::BaseServerStreamReply::BaseServerStreamReply(ServerStreamType type, uint32_t stream,
                                                              const AccessLogEntry& entry, std::string_view from)
    : ServerStream(type), stream_id(stream), log(entry), origin(from) {
  log.MarkStarted();
}

Http2Connection::BaseServerStreamReply::~BaseServerStreamReply() {
  if (log.IsComplete()) WriteAccessLogEntry(log);
}

void Http2Connection::BaseServerStreamReply::OnComplete() {
  log.Finish();
  completed = true;
}

Http2Connection::MemoryServerReply::MemoryServerReply(const RequestServerReply& request, bool is_playlist,
                                                      std::string_view type, uint64_t modified)
    : BaseServerStreamReply(ServerStreamType::kMemory, request.stream_id, request.log, request.origin),
      playlist(is_playlist),
      content_type(type),
      last_modified(modified),
      range_text(request.request.range),
      thumbnail_time(request.request.thumbnail_time),
      method(request.method),
      session_id(request.request.session_id),
      activate_session(request.request.activate_session) {
  window_delta = request.window_delta;
}

void Http2Connection::MemoryServerReply::SetBody(std::string text) {
  body = std::move(text);
  SetData(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

void Http2Connection::MemoryServerReply::SetData(const uint8_t* bytes, uint64_t size) {
  data = bytes;
  total = length = size;
  range_start = 0;
  range_end = size == 0 ? 0 : size - 1;
  more_body = (method == kMethodGet || method == kMethodPost) && size > 0;
}

// The same ranges as HTTP/1.x: suffix ranges, single bytes, an end cut to
// the body; an empty body ignores the range and is answered 200.
bool Http2Connection::MemoryServerReply::ApplyRange() {
  if (range_applied) return true;
  range_applied = true;
  if (range_text.empty() || total == 0) return true;
  HttpByteRange range;
  if (!ParseRange(range_text, range)) {
    LogVerbose("invalid Range field format: %s", range_text.c_str());
    return false;
  }
  uint64_t offset = 0;
  uint64_t count = 0;
  if (!ResolveByteRange(range, total, offset, count)) return false;
  has_range = true;
  range_start = offset;
  range_end = offset + count - 1;
  length = count;
  // Window mode finds the start through the fragment of range start.
  if (!window_mode) data += offset;
  more_body = more_body && count > 0;
  return true;
}

// Reserves the frame header's 9 bytes behind what the output holds; the
// fields follow, after a table size update the client's SETTINGS asked for.
uint8_t* Http2Connection::BeginHeaders(uint8_t*& position) {
  if (!output_.Reserve(output_.MaxSize())) return nullptr;
  if (output_.Capacity() - output_.Size() <= 9) return nullptr;
  uint8_t* start = output_.Data() + output_.Size();
  position = start + 9;
  if (encoder_.SizeUpdatePending()) {
    position = encoder_.WriteSizeUpdate(position, output_.Data() + output_.Capacity());
    if (encoder_.SizeUpdatePending()) return nullptr;
  }
  return start;
}

bool Http2Connection::EncodeHeader(uint8_t*& position, std::string_view name, std::string_view value) {
  uint8_t* end = output_.Data() + output_.Capacity();
  uint8_t* next = encoder_.Encode(position, end, name, value, HpackEncoder::kIncrementalIndexing);
  if (next == position) return false;
  position = next;
  return true;
}

bool Http2Connection::EncodeCommonHeaders(uint8_t*& position, std::string_view status) {
  return EncodeHeader(position, ":status", status) && EncodeHeader(position, "date", DateNow()) &&
         EncodeHeader(position, "server", GetServerName());
}

bool Http2Connection::EncodeCorsHeaders(uint8_t*& position, std::string_view origin) {
  const Config& config = GetConfig();
  bool is_list = false;
  const std::string& allow = config.MatchAllowedOrigin(origin.data(), origin.size(), is_list);
  if (!allow.empty() && !EncodeHeader(position, "access-control-allow-origin", allow)) return false;
  if (is_list && !EncodeHeader(position, "vary", "origin")) return false;
  const std::string& credentials = config.GetAccessControlAllowCredentials();
  if (!credentials.empty() && !EncodeHeader(position, "access-control-allow-credentials", credentials)) return false;
  const std::string& headers = config.GetAccessControlAllowHeaders();
  if (!headers.empty() && !EncodeHeader(position, "access-control-allow-headers", headers)) return false;
  const std::string& expose = config.GetAccessControlExposeHeaders();
  return expose.empty() || EncodeHeader(position, "access-control-expose-headers", expose);
}

uint32_t Http2Connection::EndHeaders(uint8_t* start, uint8_t* position, uint32_t stream, bool end_stream) {
  const uint32_t block = static_cast<uint32_t>(position - start - 9);
  PutFrameHeader(start, block, 1, kFlagEndHeaders | (end_stream ? kFlagEndStream : 0), stream);
  output_.SetSize(output_.Size() + block + 9);
  return block + 9;
}

bool Http2Connection::WriteOptionsHeaders(OptionsServerReply& reply) {
  uint8_t* position = nullptr;
  uint8_t* start = BeginHeaders(position);
  if (start == nullptr) return false;
  const std::string_view methods = whip_ ? "OPTIONS, GET, POST, DELETE, HEAD" : "OPTIONS, GET, HEAD";
  if (!EncodeCommonHeaders(position, "200") || !EncodeHeader(position, "allow", methods) ||
      !EncodeHeader(position, "access-control-allow-methods", methods) || !EncodeCorsHeaders(position, reply.origin)) {
    return false;
  }
  reply.log.SetStatus(200);
  reply.log.AddBytesSent(EndHeaders(start, position, reply.stream_id, true));
  reply.headers_sent = true;
  return true;
}

bool Http2Connection::WriteHeaderReplyHeaders(HeaderServerReply& reply) {
  uint8_t* position = nullptr;
  uint8_t* start = BeginHeaders(position);
  if (start == nullptr) return false;
  if (!EncodeCommonHeaders(position, Decimal(reply.status).view())) return false;
  // What a 503 waits for (a key, a part) comes within seconds.
  if (reply.status == 503 && !EncodeHeader(position, "retry-after", "2")) return false;
  if (reply.status == 416 && reply.range_size != kNoRangeSize) {
    std::string range = "bytes */";
    range.append(Decimal(reply.range_size).view());
    if (!EncodeHeader(position, "content-range", range)) return false;
  }
  if (!reply.location.empty() &&
      (!EncodeHeader(position, "location", reply.location) || !EncodeHeader(position, "cache-control", "no-cache"))) {
    return false;
  }
  if (!EncodeCorsHeaders(position, reply.origin)) return false;
  reply.log.AddBytesSent(EndHeaders(start, position, reply.stream_id, true));
  reply.headers_sent = true;
  return true;
}

bool Http2Connection::WriteMemoryHeaders(MemoryServerReply& reply) {
  uint8_t* position = nullptr;
  uint8_t* start = BeginHeaders(position);
  if (start == nullptr) return false;
  const Config& config = GetConfig();
  const uint32_t status = reply.has_range ? 206 : reply.status;
  reply.log.SetStatus(static_cast<int32_t>(status));
  if (!EncodeCommonHeaders(position, Decimal(status).view()) ||
      !EncodeHeader(position, "content-type", reply.content_type) ||
      !EncodeHeader(position, "content-length", Decimal(reply.length).view()) ||
      !EncodeHeader(position, "accept-ranges", "bytes") ||
      !EncodeHeader(position, "cache-control",
                    reply.playlist ? config.GetPlaylistCacheControl() : config.GetChunkCacheControl())) {
    return false;
  }
  if (config.GetEnableImsProcessing() && reply.last_modified != 0 &&
      !EncodeHeader(position, "last-modified", FormatHttpDate(static_cast<time_t>(reply.last_modified)))) {
    return false;
  }
  if (reply.has_range) {
    std::string range = "bytes ";
    range.append(Decimal(reply.range_start).view()).append("-");
    range.append(Decimal(reply.range_end).view()).append("/").append(Decimal(reply.total).view());
    if (!EncodeHeader(position, "content-range", range)) return false;
  }
  if (!EncodeCorsHeaders(position, reply.origin)) return false;
  if (reply.thumbnail_time != 0 &&
      !EncodeHeader(position, "tarvex-thumbnail-utc-time",
                    Decimal(static_cast<uint64_t>(reply.thumbnail_time)).view())) {
    return false;
  }
  if (!reply.location.empty() && !EncodeHeader(position, "location", reply.location)) return false;
  const bool end_stream = reply.method == kMethodHead || reply.length == 0 || !reply.more_body;
  EndHeaders(start, position, reply.stream_id, end_stream);
  reply.headers_sent = true;
  // Updates that arrived while the reply was queued count too.
  reply.send_window += reply.window_delta + static_cast<int64_t>(peer_initial_window_);
  return true;
}

// HEADERS when not sent yet, then at most one DATA frame: as much as the
// buffer, the connection window and the stream window allow.
bool Http2Connection::WriteMemoryReply(MemoryServerReply& reply, bool& wrote, bool& window_blocked) {
  wrote = false;
  window_blocked = false;
  const uint32_t held = output_.Size();
  if (!reply.headers_sent) {
    if (!WriteMemoryHeaders(reply)) return false;
    wrote = true;
  }
  if (reply.more_body) {
    if (!output_.Reserve(output_.MaxSize())) return false;
    const uint64_t limit = DataFrameRoom();
    if (limit > 0) {
      uint64_t end = reply.length;
      int prepared = 0;
      if (reply.window_mode) {
        prepared = PrepareFragmentWindow(reply, reply.position, end);
      } else if (reply.follows_growing) {
        CacheItem* item = reply.item.Get();
        const CacheItemState state = item == nullptr ? CacheItemState::Canceled : item->GetState();
        if (state == CacheItemState::BeingDownloaded) {
          prepared = PrepareProgressiveWindow(reply, reply.position, end);
        } else if (state == CacheItemState::Canceled) {
          prepared = 1;
        }
      }
      if (prepared == 1) {
        reply.OnComplete();
        return SendRstStream(reply.stream_id, kInternalError);
      }
      if (end > reply.length) end = reply.length;
      const uint64_t left = prepared == 2 || end < reply.position ? 0 : end - reply.position;
      const uint64_t wanted = prepared == 2 ? 0 : std::min(limit, left);
      const uint64_t n = TakeSendWindow(reply, wanted, window_blocked);
      const uint64_t from = reply.position;
      reply.position += n;
      if (reply.position >= reply.length) reply.more_body = false;
      if (prepared != 2 && (n > 0 || !reply.more_body)) {
        uint8_t* frame = output_.Data() + output_.Size();
        PutFrameHeader(frame, static_cast<uint32_t>(n), 0, reply.more_body ? 0 : kFlagEndStream, reply.stream_id);
        const uint8_t* source = reply.window_mode ? reply.data + (from - reply.window_start) : reply.data + from;
        if (n > 0) std::memcpy(frame + 9, source, n);
        output_.SetSize(output_.Size() + 9 + static_cast<uint32_t>(n));
      }
    }
  }
  CountReplyBytes(reply, held, reply.session_id, reply.activate_session, wrote);
  return true;
}

uint64_t Http2Connection::DataFrameRoom() const {
  const uint32_t free = output_.Capacity() - output_.Size();
  if (free <= 9) return 0;
  // What goes out in one write should fill one TLS record (16384 bytes of
  // plaintext): a full frame and its header would spill 9 bytes into a
  // record of their own, a second write and cipher pass per frame.
  const uint32_t held_now = output_.Size() + 9;
  const uint32_t room = held_now < kTlsRecordSize ? kTlsRecordSize - held_now : free - 9;
  return std::min<uint64_t>(std::min<uint64_t>(room, free - 9), kMaxFrameSize);
}

uint64_t Http2Connection::TakeSendWindow(ServerStream& reply, uint64_t wanted, bool& window_blocked) {
  const uint64_t stream_window = reply.send_window > 0 ? static_cast<uint64_t>(reply.send_window) : 0;
  const uint64_t n = std::min({wanted, send_window_, stream_window});
  send_window_ -= n;
  reply.send_window -= static_cast<int64_t>(n);
  if (n < wanted) {
    window_blocked = true;
    if (send_window_ == 0) blocked_on_connection_window_ = true;
  }
  return n;
}

void Http2Connection::CountReplyBytes(BaseServerStreamReply& reply, uint32_t held, uint32_t session_id,
                                      bool activate, bool& wrote) {
  const uint32_t written = output_.Size() - held;
  if (written == 0) return;
  reply.log.AddBytesSent(written);
  if (session_id != 0 && session_manager_ != nullptr) CountSent(session_id, written, activate);
  wrote = true;
}

bool Http2Connection::SendHeaderReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin,
                                      uint16_t status, std::string_view location, uint64_t range_size) {
  auto reply = std::make_unique<HeaderServerReply>(stream, entry, origin, status, location);
  reply->range_size = range_size;
  if (OutputBusy()) {
    streams_[stream] = std::move(reply);
    return true;
  }
  if (!WriteHeaderReplyHeaders(*reply)) return false;
  output_offset_ = 0;
  if (!FlushOutput()) return false;
  reply->OnComplete();
  streams_.erase(stream);
  return true;
}

bool Http2Connection::SendErrorReply(const RequestServerReply& request, uint16_t status, std::string_view location) {
  const StreamRequest& asked = request.request;
  if (asked.origin_request && asked.opened_session && session_manager_ != nullptr) {
    // The viewer's sessions-log line tells what the origin answered to the
    // request that opened it, as over HTTP/1.x. Its lists count nobody, so
    // a viewer whose first list failed would never be logged: the failure
    // counts it.
    session_manager_->SetSessionStatusCode(asked.session_id, status);
    session_manager_->UpdateStatistics(asked.session_id, 0, 0, true);
  }
  return SendHeaderReply(request.stream_id, request.log, request.origin, status, location);
}

bool Http2Connection::SendOptionsReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin) {
  auto reply = std::make_unique<OptionsServerReply>(stream, entry, origin);
  if (OutputBusy()) {
    streams_[stream] = std::move(reply);
    return true;
  }
  if (!WriteOptionsHeaders(*reply)) return false;
  output_offset_ = 0;
  if (!FlushOutput()) return false;
  reply->OnComplete();
  streams_.erase(stream);
  return true;
}

bool Http2Connection::SendMemoryReply(const RequestServerReply& request, std::string body, bool playlist,
                                      std::string_view content_type, uint64_t last_modified, uint32_t status,
                                      std::string_view location) {
  if (body.empty()) return SendErrorReply(request, 500);
  auto reply = std::make_unique<MemoryServerReply>(request, playlist, content_type, last_modified);
  reply->SetBody(std::move(body));
  reply->status = status;
  reply->location = location;
  return SubmitMemoryReply(std::move(reply));
}

void Http2Connection::CountSent(uint32_t session_id, uint32_t bytes, bool activate) {
  for (SentCount& count : sent_counts_) {
    if (count.session_id == session_id && count.activate == activate && count.bytes <= INT32_MAX - bytes) {
      count.bytes += bytes;
      return;
    }
  }
  sent_counts_.push_back(SentCount{session_id, bytes, activate});
}

void Http2Connection::FlushSentCounts() {
  if (sent_counts_.empty()) return;
  if (session_manager_ != nullptr) {
    for (const SentCount& count : sent_counts_) {
      session_manager_->UpdateStatistics(count.session_id, 0, static_cast<int32_t>(count.bytes), count.activate);
    }
  }
  sent_counts_.clear();
}

bool Http2Connection::SubmitMemoryReply(std::unique_ptr<MemoryServerReply> reply) {
  if (!reply->ApplyRange()) return SendHeaderReply(reply->stream_id, reply->log, reply->origin, 416, {}, reply->total);
  return StartBodyReply(std::move(reply));
}

bool Http2Connection::WriteBodyReply(BaseServerStreamReply& reply, bool& wrote, bool& window_blocked) {
  if (reply.type() == ServerStreamType::kFile) {
    return WriteFileReply(static_cast<FileServerReply&>(reply), wrote, window_blocked);
  }
  return WriteMemoryReply(static_cast<MemoryServerReply&>(reply), wrote, window_blocked);
}

// Only memory replies wait for their cache item; a file is always there.
static std::unique_ptr<Http2Connection::RequestServerReply>* ContinuationOf(
    Http2Connection::BaseServerStreamReply& reply) {
  if (reply.type() != ServerStreamType::kMemory) return nullptr;
  auto& continuation = static_cast<Http2Connection::MemoryServerReply&>(reply).continuation;
  return continuation != nullptr ? &continuation : nullptr;
}

bool Http2Connection::StartBodyReply(std::unique_ptr<BaseServerStreamReply> reply) {
  // The first frames go out here; what they sent is counted at once.
  struct Flush {
    Http2Connection* connection;
    ~Flush() { connection->FlushSentCounts(); }
  } flush{this};
  const uint32_t stream = reply->stream_id;
  if (!OutputBusy()) {
    bool wrote = false;
    bool blocked = false;
    const uint32_t held = output_.Size();
    if (!WriteBodyReply(*reply, wrote, blocked)) return false;
    if (reply->completed) {
      // Reset while writing: what was written goes out, the reset after it.
      if (held == 0) output_offset_ = 0;
      if (!FlushOutput()) return false;
      return EnableWriteEvents();
    }
    auto* waiting = ContinuationOf(*reply);
    if (!wrote && waiting == nullptr) return false;
    if (held == 0) output_offset_ = 0;
    if (wrote && !FlushOutput()) return false;
    if (waiting != nullptr) {
      if (output_.Size() > 0) streams_pending_ = true;
      RequestPtr continuation = std::move(*waiting);
      continuation->parked = std::move(reply);
      streams_[stream] = std::move(continuation);
      return true;
    }
    if (output_.Size() == 0) {
      // A resumed reply still has its continuation's entry: it goes too.
      if (reply->completed) {
        streams_.erase(stream);
        return true;
      }
      if (!reply->more_body) {
        reply->OnComplete();
        streams_.erase(stream);
        return true;
      }
      if (!blocked) {
        if (!EnableWriteEvents()) return false;
        streams_pending_ = true;
      }
    } else {
      streams_pending_ = true;
    }
  }
  if (!reply->completed) streams_[stream] = std::move(reply);
  return true;
}

// One memory or file reply's turn. Replies whose last frame already went
// out are completed here: the output they were in had not drained when
// they ran.
bool Http2Connection::ScheduleBodyReply(std::map<uint32_t, std::unique_ptr<ServerStream>>::iterator& entry,
                                        bool& stop) {
  stop = false;
  auto* reply = dynamic_cast<BaseServerStreamReply*>(entry->second.get());
  if (reply == nullptr ||
      (entry->second->type() != ServerStreamType::kMemory && entry->second->type() != ServerStreamType::kFile)) {
    LogError("Http2Connection wrong server stream type p=%p st=%d type=%d", static_cast<void*>(this),
             static_cast<int>(state_), static_cast<int>(entry->second->type()));
    return false;
  }
  if (reply->headers_sent && !reply->more_body) {
    if (!reply->completed) reply->OnComplete();
    entry = streams_.erase(entry);
    return true;
  }
  bool wrote = false;
  bool blocked = false;
  if (!WriteBodyReply(*reply, wrote, blocked)) return false;
  if (reply->completed) {
    entry = streams_.erase(entry);
    output_offset_ = 0;
    if (!FlushOutput()) return false;
    if (output_.Size() > 0) stop = true;
    return true;
  }
  if (auto* waiting = ContinuationOf(*reply)) {
    // Waiting for its item: the entry becomes the continuation, the reply
    // parked in it.
    RequestPtr continuation = std::move(*waiting);
    continuation->parked = std::move(entry->second);
    entry->second = std::move(continuation);
    ++entry;
    if (wrote) {
      output_offset_ = 0;
      if (!FlushOutput()) return false;
      if (output_.Size() > 0) stop = true;
    }
    return true;
  }
  if (!wrote) {
    ++entry;
    return true;
  }
  output_offset_ = 0;
  if (!FlushOutput()) return false;
  if (output_.Size() > 0) {
    // The rest of the output goes first; an ended reply is completed on
    // its next turn.
    stop = true;
    return true;
  }
  if (!reply->more_body) {
    reply->OnComplete();
    entry = streams_.erase(entry);
    return true;
  }
  if (!blocked) {
    // The socket took the whole frame: the same reply goes on while it
    // keeps taking them, up to a bound per writable event so that other
    // connections of the worker get their turn.
    if (++frames_this_event_ < kMaxFramesPerEvent) return true;
    stop = true;
    return true;
  }
  ++entry;
  return true;
}

// Three passes in stream-id order: headers-only answers, then playlists
// and bodiless memory replies, then every body.
bool Http2Connection::SendStreams() {
  const bool ok = RunScheduler();
  FlushSentCounts();
  return ok;
}

bool Http2Connection::RunScheduler() {
  frames_this_event_ = 0;
  for (auto entry = streams_.begin(); entry != streams_.end();) {
    ServerStream& stream = *entry->second;
    if (stream.type() == ServerStreamType::kOptions || stream.type() == ServerStreamType::kHeader) {
      bool ok = false;
      if (stream.type() == ServerStreamType::kOptions) {
        ok = WriteOptionsHeaders(static_cast<OptionsServerReply&>(stream));
      } else {
        ok = WriteHeaderReplyHeaders(static_cast<HeaderServerReply&>(stream));
      }
      if (!ok) return false;
      output_offset_ = 0;
      if (!FlushOutput()) return false;
      static_cast<BaseServerStreamReply&>(stream).OnComplete();
      entry = streams_.erase(entry);
      if (output_.Size() > 0) return true;
      continue;
    }
    if (stream.type() != ServerStreamType::kRequest && stream.type() != ServerStreamType::kMemory &&
        stream.type() != ServerStreamType::kFile) {
      LogError("Http2Connection wrong server stream type p=%p st=%d type=%d", static_cast<void*>(this),
               static_cast<int>(state_), static_cast<int>(stream.type()));
      return false;
    }
    ++entry;
  }
  for (auto entry = streams_.begin(); entry != streams_.end();) {
    auto* reply = entry->second->type() == ServerStreamType::kMemory
                      ? dynamic_cast<MemoryServerReply*>(entry->second.get())
                      : nullptr;
    if (reply == nullptr || !(reply->playlist || reply->method == kMethodHead || reply->length == 0)) {
      ++entry;
      continue;
    }
    bool stop = false;
    if (!ScheduleBodyReply(entry, stop)) return false;
    if (stop) return true;
  }
  for (auto entry = streams_.begin(); entry != streams_.end();) {
    switch (entry->second->type()) {
      case ServerStreamType::kMemory: {
        bool stop = false;
        if (!ScheduleBodyReply(entry, stop)) return false;
        if (stop) return true;
        break;
      }
      case ServerStreamType::kFile: {
        bool stop = false;
        if (!ScheduleBodyReply(entry, stop)) return false;
        if (stop) return true;
        break;
      }
      case ServerStreamType::kRequest:
        ++entry;
        break;
      default:
        LogError("Http2Connection wrong server stream type p=%p st=%d type=%d", static_cast<void*>(this),
                 static_cast<int>(state_), static_cast<int>(entry->second->type()));
        return false;
    }
  }
  streams_pending_ = false;
  // Resets queued behind this run's frames go out on the next event.
  if (!pending_resets_.empty()) return EnableWriteEvents();
  return DisableWriteEvents();
}
