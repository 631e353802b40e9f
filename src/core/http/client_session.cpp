// ClientSession: construction, event dispatch, request intake, keep-alive
// reset and teardown. The answers and the send path are in
// client_session_response.cpp.
#include "core/http/client_session.h"
#include "core/http/icecast_ad_state.h"
#include "core/http/request_routing.h"
#include "core/http/worker_thread.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/log_files.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/seams/http2_upgrade.h"
#include "core/http_common/http_fields.h"
#include "core/net/socket_utils.h"


namespace {

// The request buffers and answer strings that this thread's sessions gave
// back, for the next ones to take: a busy worker reuses a few instead of
// allocating them per request, and an idle connection costs none. Per
// thread because a session lives on its worker's; bounded in count and,
// for the strings, in what each one keeps.
struct RequestBufferPool {
  static constexpr size_t kKept = 32;
  static constexpr size_t kLargestKeptString = 64 << 10;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<std::string> strings;

  std::unique_ptr<char[]> TakeBuffer() {
    if (buffers.empty()) return std::unique_ptr<char[]>(new char[ClientSession::kRequestBufferSize + 1]);
    std::unique_ptr<char[]> buffer = std::move(buffers.back());
    buffers.pop_back();
    return buffer;
  }
  std::string TakeString(size_t reserve) {
    std::string text;
    if (strings.empty()) {
      text.reserve(reserve);
    } else {
      text = std::move(strings.back());
      strings.pop_back();
    }
    return text;
  }
  void Give(std::unique_ptr<char[]> buffer) {
    if (buffer && buffers.size() < kKept) buffers.push_back(std::move(buffer));
  }
  void Give(std::string text) {
    if (text.capacity() <= kLargestKeptString && strings.size() < 2 * kKept && text.capacity() > 15) {
      text.clear();
      strings.push_back(std::move(text));
    }
  }
};

thread_local RequestBufferPool t_request_buffers;

}  // namespace

ClientSession::ClientSession(int64_t now, int socket, bool tls, WorkerThread* worker)
    : BaseSession(worker->GetSelector()),
      worker_sessions_(&worker->GetSessions()),
      shared_(worker->GetSharedObjects()),
      worker_(worker),
      client_socket_(socket, "client"),
      origin_socket_(-1, "origin"),
      access_log_entry_(GetConfig().IsAccessLogEnabled()),
      last_event_time_(now),
      last_stream_check_time_(now) {
  LogVerbose("cli s=%d ssl=%d", socket, tls ? 1 : 0);
  // "h2" is offered only when an HTTP/2 session can take the connection.
  client_socket_.SetHttp2Allowed(GetHttp2SessionFactory() != nullptr);
  if (tls) {
    if (!client_socket_.InitServerTls(worker->GetSslContextCache())) {
      // The caller closes the descriptor it handed in.
      client_socket_.Detach();
      throw FatalSessionErrorException();
    }
    // The handshake comes in first: the first readiness goes to the reader.
    client_socket_.SetReadPending(true);
  }
}

ClientSession::ClientSession(WorkerThread* worker)
    : BaseSession(worker->GetSelector()),
      worker_sessions_(&worker->GetSessions()),
      shared_(worker->GetSharedObjects()),
      worker_(worker),
      client_socket_(-1, "client"),
      origin_socket_(-1, "origin"),
      access_log_entry_(GetConfig().IsAccessLogEnabled()),
      last_event_time_(0),
      last_stream_check_time_(0) {
  first_read_ = false;
}

bool ClientSession::CanPark() const {
  return state_ == kStateReadRequest && !first_read_ && request_size_ == 0 && !request_buffer_ &&
         client_socket_.GetDescriptor() > 0 && !client_socket_.HoldsTlsWrites() &&
         origin_socket_.GetDescriptor() < 0 && !serving_buffered_ && condition_id_ == -1 &&
         pending_dispatch_.auth_request_id == 0 && m_cache_item == nullptr && observed_item_key_.empty() &&
         observed_stream_key_.empty() && required_items_.empty() && ads_timer_id_ == -1 && !icecast_ads_ &&
         !awaited_ads_playlist_ && awaited_ads_content_.empty() && !awaited_ads_job_ && !awaiting_ads_rules_ &&
         // A line still to write (a request begun, or one whose answer
         // made no line) is the session's to finish.
         (!access_log_entry_.IsEnabled() ||
          (access_log_entry_.GetStartTime() == 0 && access_log_entry_.BytesReceived() == 0));
}

void ClientSession::ParkInto(IdleClientConnection& idle) {
  idle.socket_.TakeOver(client_socket_);
  idle.peer_ip_.swap(peer_ip_);
  peer_ip_.clear();
  idle.last_event_time_ = last_event_time_;
  idle.last_stream_check_time_ = last_stream_check_time_;
  idle.last_deny_check_time_ = last_deny_check_time_;
  idle.access_log_enabled_ = access_log_entry_.IsEnabled();
  idle.first_read_ = first_read_;
  // A disabled entry is never complete, so never reset by a request: its
  // counters start again with the next session's.
  if (!access_log_entry_.IsEnabled()) access_log_entry_.Reset();
}

void ClientSession::ResumeFrom(IdleClientConnection& idle) {
  client_socket_.TakeOver(idle.socket_);
  peer_ip_.swap(idle.peer_ip_);
  last_event_time_ = idle.last_event_time_;
  last_stream_check_time_ = idle.last_stream_check_time_;
  last_deny_check_time_ = idle.last_deny_check_time_;
  if (access_log_entry_.IsEnabled() != idle.access_log_enabled_) {
    access_log_entry_ = AccessLogEntry(idle.access_log_enabled_);
  }
  first_read_ = idle.first_read_;
  request_started_time_ = -1;
  live_piece_at_once_time_ = -1;
  idle.finished_ = true;
}

IdleClientConnection::IdleClientConnection(WorkerThread* worker)
    : BaseSession(worker->GetSelector()), worker_(worker), socket_(-1, "client") {}

IdleClientConnection::IdleClientConnection(int64_t now, int socket, WorkerThread* worker)
    : BaseSession(worker->GetSelector()),
      worker_(worker),
      socket_(socket, "client"),
      last_event_time_(now),
      last_stream_check_time_(now),
      access_log_enabled_(GetConfig().IsAccessLogEnabled()),
      first_read_(true) {
  LogVerbose("cli s=%d ssl=%d", socket, 0);
  socket_.SetHttp2Allowed(GetHttp2SessionFactory() != nullptr);
}

IdleClientConnection::~IdleClientConnection() {
  const int fd = socket_.GetDescriptor();
  if (fd <= 0) return;
  RemoveSocket(socket_);
  SessionTable& sessions = worker_->GetSessions();
  const auto entry = sessions.find(fd);
  if (entry != sessions.end() && entry->second == this) sessions.erase(entry);
  LogDebug("removed %s s=%d from processing (active=%d)", socket_.GetLabel().c_str(), fd,
           static_cast<int>(sessions.size()));
  socket_.Close();
}

void IdleClientConnection::ProcessEvent(int fd, uint32_t events, int64_t now) {
  worker_->ResumeParkedClient(*this, fd, events, now);
}

ClientSession::~ClientSession() {
  CloseOrigin();
  CloseClient();
  if (pending_dispatch_.auth_request_id != 0) {
    worker_->CancelAuthRequest(pending_dispatch_.auth_request_id);
    pending_dispatch_.auth_request_id = 0;
  }
  ResetForNextRequest();
}

void ClientSession::ProcessEvent(int fd, uint32_t events, int64_t now) {
  LogDebug("[CliS::PE] p=%p st=%d s=%d ev=0x%x ssl_o=%d", static_cast<void*>(this), static_cast<int>(state_), fd,
           events, 0);
  last_event_time_ = now;
  try {
    const int client = client_socket_.GetDescriptor();
    if ((events & OS::kEventConnClosed) || events == OS::kEventConnHup) {
      LogVerbose("connection closed by s=%d (ev=0x%x)", fd, events);
      OnConnectionClosed(fd);
    } else if (fd == client && client_socket_.IsTls()) {
      // TLS: the interrupted operation decides, whichever bit came.
      if (events & (OS::kEventIn | OS::kEventOut)) {
        if (client_socket_.IsReadPending()) {
          OnReadable(fd);
        } else {
          OnWritable(fd);
        }
      } else if (events == OS::kEventError || events == (OS::kEventError | OS::kEventConnHup)) {
        LogVerbose("error event for ssl client s=%d (ev=0x%x)", fd, events);
        OnConnectionClosed(fd);
      } else {
        LogError("unknown event for ssl client s=%d ev=0x%x", fd, events);
      }
    } else if (fd == origin_socket_.GetDescriptor() && origin_socket_.IsTls() &&
               (events & (OS::kEventIn | OS::kEventOut))) {
      // The same rule for a TLS origin.
      if (origin_socket_.IsReadPending()) {
        OnReadable(fd);
      } else {
        OnWritable(fd);
      }
    } else if (events & OS::kEventOut) {
      OnWritable(fd);
    } else if (events & OS::kEventIn) {
      OnReadable(fd);
    } else if (!(events & OS::kEventError)) {
      LogError("unknown event for s=%d ev=0x%x", fd, events);
      throw FatalSessionErrorException();
    } else if (fd == client) {
      int error = 0;
      client_socket_.GetSocketError(error);
      LogVerbose("kEventError for client s=%d ev=0x%x error=%d", fd, events, error);
      state_ = kStateFinished;
    } else if (fd == origin_socket_.GetDescriptor()) {
      int error = 0;
      origin_socket_.GetSocketError(error);
      LogVerbose("kEventError for origin s=%d ev=0x%x error=%d", fd, events, error);
    } else {
      LogError("kEventError for unknown s=%d ev=0x%x", fd, events);
    }
  } catch (const FatalSessionErrorException&) {
    CloseOrigin();
    CloseClient();
    state_ = kStateFinished;
  }
}

void ClientSession::OnReadable(int fd) {
  switch (state_) {
    case kStateReadRequest:
      ReadRequest(fd);
      break;
    case kStateSendResponse:
      // The client sent data while its answer is written: the answer goes on.
      send_resp_to_client();
      break;
    case kStateShutdown:
      if (fd == client_socket_.GetDescriptor() && client_socket_.IsTls()) {
        CloseAfterResponse();
      } else if (fd == client_socket_.GetDescriptor()) {
        LogVerbose("Unexpected data from client s=%d (state=%d)", fd, static_cast<int>(state_));
      } else if (fd == origin_socket_.GetDescriptor()) {
        LogVerbose("Unexpected data from origin s=%d (state=%d)", fd, static_cast<int>(state_));
      } else {
        LogError("ClientSession(%p cs=%d os=%d) unexpected data from unknown s=%d (state=%d)",
                 static_cast<void*>(this), client_socket_.GetDescriptor(), origin_socket_.GetDescriptor(), fd,
                 static_cast<int>(state_));
      }
      state_ = kStateFinished;
      break;
    case kStateOriginRespHeader:
    case kStateOriginRespPlaylist:
    case kStateOriginRespBody:
      if (fd == origin_socket_.GetDescriptor()) {
        OnOriginResp(fd);
      } else {
        LogDebug("data from client s=%d while its origin answers (state=%d)", fd, static_cast<int>(state_));
      }
      break;
    default:
      LogVerbose("Unexpected data from s=%d (state=%d)", fd, static_cast<int>(state_));
      SendErrorResponse(200);
      break;
  }
}

void ClientSession::OnWritable(int fd) {
  switch (state_) {
    case kStateSendResponse:
      send_resp_to_client();
      break;
    case kStateOriginConnect:
      if (fd == origin_socket_.GetDescriptor()) OnOriginConnected();
      break;
    case kStateOriginRequest:
      if (fd == origin_socket_.GetDescriptor()) OnSockOut();
      break;
    case kStateOriginRespHeader:
    case kStateOriginRespPlaylist:
    case kStateOriginRespBody:
      if (fd == origin_socket_.GetDescriptor()) {
        OnOriginResp(fd);
      } else if (state_ == kStateOriginRespBody) {
        SendAsyncResponse();
      }
      break;
    case kStateShutdown:
      if (fd == client_socket_.GetDescriptor() && client_socket_.IsTls()) {
        CloseAfterResponse();
        break;
      }
      [[fallthrough]];
    default:
      LogError("ClientSession(%p cs=%d os=%d) unexpected kEventOut for s=%d (state=%d)", static_cast<void*>(this),
               client_socket_.GetDescriptor(), origin_socket_.GetDescriptor(), fd, static_cast<int>(state_));
      break;
  }
}

void ClientSession::OnConnectionClosed(int fd) {
  if (state_ > kStateShutdown) {
    LogError("state=%d need to process kEventConnClosed for s=%d", static_cast<int>(state_), fd);
    return;
  }
  if (state_ == kStateWaitAuth) {
    // The destructor cancels the authorisation request.
    CloseClient();
    state_ = kStateFinished;
    return;
  }
  if (fd == origin_socket_.GetDescriptor() && fd > 0) {
    if (state_ == kStateOriginConnect || state_ == kStateOriginRequest) {
      SwitchToNextOrigin();
    } else if (state_ == kStateOriginRespHeader || state_ == kStateOriginRespPlaylist ||
               state_ == kStateOriginRespBody) {
      // What the origin sent before closing is read first; the read then
      // sees the end.
      OnOriginResp(fd);
    } else {
      CloseOrigin();
    }
    return;
  }
  // Every other state, waits included: a client that is gone ends the
  // session (a wait that only logged it would be reported again at every
  // pass and keep the session alive through its own events).
  if (fd == client_socket_.GetDescriptor()) {
    const bool answered = state_ == kStateShutdown;
    CloseClient();
    CloseOrigin();
    state_ = kStateFinished;
    if (!answered) access_log_entry_.Finish();
    return;
  }
  LogError("kEventConnClosed for unknown s=%d", fd);
}

void ClientSession::ReadRequest(int fd) {
  LogDebug("kEventIn for s=%d reading to 0x%lld[%d]", fd,
           static_cast<long long>(reinterpret_cast<intptr_t>(request_buffer_.get())), request_size_);
  if (fd != client_socket_.GetDescriptor()) {
    LogError("expected s=%d but event is for s=%d", client_socket_.GetDescriptor(), fd);
    SendErrorResponse(200);
    return;
  }
  if (request_size_ >= request_buffer_size_) {
    RefuseOversizedRequest();
    return;
  }
  if (request_size_ == 0) access_log_entry_.MarkStarted();
  if (!request_buffer_) TakeRequestBuffers();
  int status = kIoDone;
  char* room = request_buffer_.get() + request_size_;
  const int received = Recv(client_socket_, room, static_cast<size_t>(request_buffer_size_ - request_size_), status);
  // Nothing came (a wake without data, a TLS record not yet whole, the
  // end): the session goes on waiting without the buffers.
  if (received <= 0 && request_size_ == 0) GiveBackRequestBuffers();
  if (received == 0 && status == kIoError) {
    state_ = kStateFinished;
    return;
  }
  if (received < 0) {
    if (status == kIoRetry) {
      if (first_read_ && client_socket_.IsHttp2Selected()) HandOverToHttp2(nullptr, 0);
    } else if (status == kIoError) {
      state_ = kStateFinished;
    }
    // Otherwise a plain read that would block: nothing arrived, wait for
    // the next event.
    return;
  }
  if (received == 0) {
    LogDebug("received=0 (connection closed by client s=%d)", fd);
    OnConnectionClosed(fd);
    return;
  }
  if (first_read_ && client_socket_.IsHttp2Selected()) HandOverToHttp2(room, received);
  if (request_size_ == 0) request_started_time_ = last_event_time_;
  request_size_ += received;
  first_read_ = false;
  ParseBufferedRequest();
}

void ClientSession::RefuseOversizedRequest() {
  // Any client can send this at will: its fault, not the server's, and
  // worth no more than a verbose line. A header block that ended in the
  // buffer leaves a body that does not fit (413); else the header itself
  // is too large (431, RFC 6585).
  const char* data = request_buffer_.get();
  const size_t size = static_cast<size_t>(request_size_);
  const bool header_ended = memmem(data, size, "\r\n\r\n", 4) != nullptr || memmem(data, size, "\n\n", 2) != nullptr;
  LogVerbose("closing client s=%d: request %s over %d bytes", client_socket_.GetDescriptor(),
             header_ended ? "body" : "header", request_buffer_size_);
  request_started_time_ = -1;
  SendErrorResponse(header_ended ? 413 : 431);
}

bool ClientSession::ParseBufferedRequest() {
  size_t consumed = 0;
  if (!ParseHttpRequest(request_buffer_.get(), static_cast<size_t>(request_size_), request_, &consumed)) {
    // The client's fault, which any client can repeat at will: not a
    // server error, and not worth more than a verbose line.
    LogVerbose("malformed request from client s=%d (%d bytes)", client_socket_.GetDescriptor(), request_size_);
    request_started_time_ = -1;
    SendErrorResponse(400);
    return true;
  }
  if (!request_.message_complete) {
    if (request_size_ >= request_buffer_size_) {
      // It can never complete in this buffer.
      RefuseOversizedRequest();
      return true;
    }
    // One deadline per request, counted from its first byte.
    const int64_t timeout = GetConfig().GetClientInactivityTimeout();
    if (timeout > 0 && request_started_time_ >= 0 && last_event_time_ - request_started_time_ >= timeout) {
      LogVerbose("closing client s=%d: request not complete %lld s after its first byte",
                 client_socket_.GetDescriptor(), static_cast<long long>(last_event_time_ - request_started_time_));
      CloseClient();
      state_ = kStateFinished;
      return true;
    }
    LogDebug("request is not ready");
    return false;
  }
  request_started_time_ = -1;
  request_length_ = static_cast<int32_t>(consumed);
  access_log_entry_.AddBytesReceived(static_cast<uint32_t>(consumed));
  if (request_.user_agent.data != nullptr) {
    access_log_entry_.SetUserAgent(request_.user_agent.data, request_.user_agent.length);
  }
  if (request_.referer.data != nullptr) access_log_entry_.SetReferer(request_.referer.data, request_.referer.length);
  if (access_log_entry_.IsEnabled()) {
    const char* start = request_buffer_.get();
    const char* end = start + request_length_;
    const char* line_end = start;
    while (line_end < end && *line_end != '\r' && *line_end != '\n' && *line_end != '\0') ++line_end;
    if (line_end < end) {
      const std::string line = Utils::MaskUrlSecrets(std::string_view(start, static_cast<size_t>(line_end - start)));
      access_log_entry_.SetRequestLine(line.data(), line.size());
    }
  }
  keep_alive_ = request_.IsKeepAlive();
  if (request_.icy_metadata.data != nullptr) icy_metadata_requested_ = request_.icy_metadata.view() == "1";
  ProcessRequest();
  return true;
}

void ClientSession::LogRequest() const {
  if (GetLogLevel() < kLogVerbose) return;
  // The request line alone: headers carry cookies and credentials, and a
  // whole request repeated per request floods the log.
  const std::string_view request(request_buffer_.get(), static_cast<size_t>(request_length_));
  const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
  LogVerbose("cli s=%d req (%dB): %s", client_socket_.GetDescriptor(), request_length_,
             Utils::EscapeLogBytes(Utils::MaskUrlSecrets(line)).c_str());
}

std::string ClientSession::GetClientIp() const {
  const Config& config = GetConfig();
  return SelectClientAddress(peer_ip_, request_.x_forwarded_for.view(), config.GetCdnOrigin(),
                             config.GetCdnOriginTrustedProxies());
}

void ClientSession::ProcessRequest() {
  LogRequest();
  if (peer_ip_.empty()) peer_ip_ = GetSocketPeerIp(client_socket_.GetDescriptor());
  client_ip_ = GetClientIp();
  access_log_entry_.SetClientIp(client_ip_);
  switch (request_.method) {
    case kHttpMethodGet:
      request_method_ = kMethodGet;
      break;
    case kHttpMethodHead:
      request_method_ = kMethodHead;
      break;
    case kHttpMethodOptions:
      SendOptionsResponse();
      return;
    case kHttpMethodPost:
      // Only an offer typed exactly so: a parameter after the type is not
      // something a WHIP client sends.
      if (GetConfig().GetWebrtcWhipSupport() && request_.content_type.view() == "application/sdp") {
        request_method_ = kMethodWhipPost;
        ProcessWhipOffer();
        return;
      }
      LogDebug("not a GET/POST/HEAD/OPTIONS request");
      SendErrorResponse(501);
      return;
    case kHttpMethodDelete:
      if (GetConfig().GetWebrtcWhipSupport()) {
        ProcessWhipDelete();
        return;
      }
      LogDebug("not a GET/POST/HEAD/OPTIONS request");
      SendErrorResponse(501);
      return;
    default:
      LogDebug("not a GET/POST/HEAD/OPTIONS request");
      SendErrorResponse(501);
      return;
  }
  if (!IsValidHostHeader(request_.host.view())) {
    LogDebug("invalid Host header");
    SendErrorResponse(400);
    return;
  }
  if (request_.user_agent.data != nullptr) user_agent_.assign(request_.user_agent.data, request_.user_agent.length);
  RouteRequest();
}

void ClientSession::HandOverToHttp2(const char* bytes, int count) {
  UpgradeToHttp2Context context;
  context.socket = client_socket_.GetDescriptor();
  context.ssl = client_socket_.GetSsl();
  context.context = client_socket_.GetContext();
  context.cache = client_socket_.GetCache();
  context.last_error = client_socket_.GetError();
  context.read_pending = client_socket_.IsReadPending();
  if (bytes != nullptr && count > 0) {
    context.has_bytes = true;
    context.bytes.assign(bytes, static_cast<size_t>(count));
  }
  // The connection stays open and registered: only this session lets go.
  LeaveWorkerTable(context.socket);
  client_socket_.Detach();
  throw context;
}

void ClientSession::ServeBufferedRequests() {
  if (serving_buffered_) return;  // the loop below is already running
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(serving_buffered_);
  while (state_ == kStateReadRequest && request_size_ > 0) {
    if (!ParseBufferedRequest()) break;
  }
}

void ClientSession::TakeRequestBuffers() {
  request_buffer_ = t_request_buffers.TakeBuffer();
  // An answer rendered before any request (a refusal at intake) keeps its own.
  if (response_header_.capacity() <= 15) response_header_ = t_request_buffers.TakeString(1024);
  if (response_body_.capacity() <= 15) response_body_ = t_request_buffers.TakeString(0);
}

void ClientSession::GiveBackRequestBuffers() {
  t_request_buffers.Give(std::move(request_buffer_));
  t_request_buffers.Give(std::exchange(response_header_, std::string()));
  t_request_buffers.Give(std::exchange(response_body_, std::string()));
}

void ClientSession::ResetForNextRequest() {
  state_ = kStateReadRequest;
  route_kind_ = 0;
  StopWaitingForAdsPlaylist();
  StopWaitingForAdsWork();
  StopIcecastAds();
  if (m_cache_item != nullptr) ReleaseCacheItem();
  inserted_ad_id_.clear();
  inserted_ad_uri_.clear();
  ad_chunk_app_.clear();
  inserted_ad_.reset();
  ad_stream_path_.clear();
  if (!observed_stream_key_.empty()) {
    worker_->RemoveStreamObserver(static_cast<int>(session_type_), observed_stream_key_, this);
    observed_stream_key_.clear();
  }
  ReleaseBodySources();
  // Bytes behind the answered request (pipelined) are the next request.
  const int32_t kept = request_length_ > 0 && request_length_ < request_size_ ? request_size_ - request_length_ : 0;
  request_.Clear();
  if (kept > 0) std::memmove(request_buffer_.get(), request_buffer_.get() + request_length_, static_cast<size_t>(kept));
  request_size_ = kept;
  request_started_time_ = kept > 0 ? last_event_time_ : -1;
  request_length_ = 0;
  response_header_.clear();
  response_header_sent_ = 0;
  response_body_.clear();
  body_ = nullptr;
  body_sent_ = body_size_ = body_offset_ = 0;
  answer_started_ = false;
  session_id_ = 0;
  session_registered_ = false;
  to_origin_ = false;
  untracked_ = false;
  session_type_ = 0;
  auth_sign_.clear();
  CloseOrigin();
  ReleaseOriginBuffers();
  keep_alive_ = false;
  activate_on_data_ = false;
  client_ip_.clear();
  ppv_id_.clear();
  absolute_url_ = false;
  icy_metadata_requested_ = false;
  live_stream_key_.clear();
  live_chunk_seq_ = -1;
  stream_unregistered_ = false;
  live_chunk_name_.clear();
  icecast_info_found_ = false;
  icy_metaint_ = 0;
  chunk_audio_sent_ = piece_audio_size_ = 0;
  bytes_since_metadata_ = 0;
  metadata_block_sent_ = false;
  if (kept == 0) GiveBackRequestBuffers();
  last_metadata_pos_ = UINT64_MAX;
  body_is_ad_ = false;
  ad_sample_data_ = nullptr;
  icecast_clock_.Reset(0);
  open_chunk_.reset();
  open_offset_ = 0;
  request_method_ = kMethodNone;
  apple_webkit_icecast_ = false;
  on_demand_pull_ = false;
  dvr_live_source_ = false;
  if (access_log_entry_.IsComplete()) {
    WriteAccessLogEntry(access_log_entry_);
    access_log_entry_.Reset();
  }
  if (kept > 0) access_log_entry_.MarkStarted();
  unaliased_path_.clear();
  app_alias_.clear();
  rewritten_target_.clear();
  request_url_.clear();
  vod_path_.clear();
  vod_rendition_.clear();
  ResetVodState();
  video_index_param_.clear();
  audio_index_param_.clear();
  request_params_.Clear();
  fragment_header_sent_ = false;
  range_remaining_ = 0;
  requested_fragment_ = mapped_fragment_ = -1;
  route_origin_id_ = 0;
  origin_count_ = origin_attempt_ = 0;
  websocket_upgrade_ = false;
  user_agent_.clear();
  pending_dispatch_ = PendingDispatch();
  thumbnail_time_ = 0;
  thumbnail_.reset();
  dvr_region_.reset();
  dvr_segment_file_.reset();
  ads_mode_ = 0;
  ads_context_.Clear();
  ads_rules_request_.reset();
  if (condition_id_ != -1) {
    worker_->RemoveConditionChecker(condition_id_);
    condition_id_ = -1;
  }
}

void ClientSession::SetFileBody(int fd, uint64_t offset, uint64_t size) {
  ReleaseBodySources();
  file_fd_ = fd;
  file_offset_ = offset;
  file_remaining_ = size;
  body_ = nullptr;
  body_offset_ = 0;
  body_size_ = size;
}

void ClientSession::SetCacheItemBody(CacheItem* item) {
  const int fd = client_socket_.IsTls() ? -1 : item->TakeSendFileDescriptor();
  if (fd < 0 || item->GetSize() == 0) {
    SetMemoryBody(reinterpret_cast<const char*>(item->Data()), item->GetSize());
    return;
  }
  SetFileBody(fd, 0, item->GetSize());
  file_fd_owned_ = false;
  if (worker_ == nullptr) return;
  // Held until the answer is out: the worker may drop the copy meanwhile.
  send_copy_ = worker_->SendCopyFor(*item);
  if (send_copy_) file_fd_ = send_copy_->Fd();
}

void ClientSession::ReleaseBodySources() {
  if (file_fd_ != -1) {
    if (file_fd_owned_ && Utils::CloseFile(file_fd_)) LogDebug("closed file fd=%d", file_fd_);
    file_fd_ = -1;
  }
  file_fd_owned_ = true;
  file_offset_ = 0;
  file_remaining_ = 0;
  send_copy_.reset();
  shared_file_.reset();
  shared_list_.reset();
  list_in_scratch_ = false;
}

void ClientSession::LeaveWorkerTable(int fd) {
  const auto entry = worker_sessions_->find(fd);
  if (entry != worker_sessions_->end() && entry->second == this) worker_sessions_->erase(entry);
}

void ClientSession::CloseConnection(PeerSocket& socket) {
  const int fd = socket.GetDescriptor();
  if (fd <= 0) return;
  RemoveSocket(socket);
  LeaveWorkerTable(fd);
  LogDebug("removed %s s=%d from processing (active=%d)", socket.GetLabel().c_str(), fd,
           static_cast<int>(worker_sessions_->size()));
  socket.Close();
}

void ClientSession::CloseOrigin() { CloseConnection(origin_socket_); }

void ClientSession::CloseClient() { CloseConnection(client_socket_); }
