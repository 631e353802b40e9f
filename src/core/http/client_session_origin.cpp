// ClientSession: edge proxying of HTTP origins. A request of an origin
// route is answered from the shared cache when another viewer already
// fetched (or is fetching) the object; otherwise this session asks the
// origin itself. Cacheable objects go into a cache item whose download a
// DownloaderSession finishes while every viewer waits on the item;
// playlists are read whole, stored in time buckets and rewritten for the
// viewer; anything else is relayed through a fixed ring.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/base/config.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/origin_playlist.h"
#include "core/http/origin_requests.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_helpers.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr int32_t kOriginHeaderBufferSize = 32768;
constexpr uint64_t kRelayRingCapacity = 0x80000;
// Rewritten playlists shorter than this leave in the header's buffer.
constexpr size_t kInlinePlaylistLimit = 0x10400;
constexpr uint32_t kMaxOriginRedirects = 3;

bool EndsWithText(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Own playlists of a session type, which are never cached as objects.
bool IsOwnPlaylist(uint32_t session_type, const std::string& key) {
  switch (session_type) {
    case 1:
      return EndsWithText(key, ".m3u8") || EndsWithText(key, ".m3u") || IsHlsManifestFormatUrl(key);
    case 4:
      return EndsWithText(key, ".f4m") || key.find("/playlist_") != std::string::npos;
    case 3:
      return EndsWithText(key, "/Manifest");
    case 7:
      return EndsWithText(key, ".mpd");
    case 2:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string ClientSession::OriginTarget() const {
  return rewritten_target_.empty() ? request_.GetUrl() : rewritten_target_;
}

void ClientSession::ProcessOriginRequest(const std::string& host, const std::string& target, const std::string& origin,
                                         const std::string& origin_path) {
  // The mapped path becomes the origin URL and the cache key: a dot segment
  // would reach past the route's origin path.
  if (IsUnsafeOriginPath(origin_path)) {
    LogVerbose("refused origin path='%s'", Utils::PrintableName(origin_path).c_str());
    SendErrorResponse(404);
    return;
  }
  to_origin_ = true;
  BuildOriginRequest(host, target, std::string(), origin, origin_path);
  const int32_t interval = origin_settings_.playlist_caching_interval;
  const bool caching = interval != 0;
  std::string key = MakeOriginCacheKey(origin_, origin_path_, session_type_, caching);
  const bool cacheable_playlist = caching && IsOriginPlaylist(key, "application/octet-stream");
  const std::string directives = cacheable_playlist ? BlockingReloadDirectives(origin_path_) : std::string();
  if (!directives.empty()) {
    key.append(directives);
  } else if (cacheable_playlist && interval > 0) {
    key.push_back('.');
    key.append(std::to_string(last_event_time_ - last_event_time_ % interval));
  }
  LogDebug("[CliS::POR] r='%s%s' st=%d cu='%s'", origin_.c_str(), origin_path_.c_str(), static_cast<int>(session_type_),
           key.c_str());
  origin_cache_key_ = key;
  origin_playlist_cacheable_ = cacheable_playlist;
  DataCache* cache = shared_.data_cache;
  const bool cached = request_method_ == kMethodGet && cache != nullptr &&
                      (cacheable_playlist || !IsOwnPlaylist(session_type_, key));
  if (cached) {
    CacheItem* item = nullptr;
    const int result = cache->GetOrReserve(key, &item, false);
    if (result == 1 && item != nullptr) {
      SetCacheItem(item, false);
      const CacheItemState state = item->GetState();
      if (state == CacheItemState::Ready) {
        if (cacheable_playlist) {
          ProcessCachedOriginPlaylist();
        } else {
          activate_on_data_ = true;
          SendCachedItem(GetConfig().GetChunkCacheControl());
        }
        return;
      }
      if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
        SendErrorResponse(500);
        return;
      }
      if (session_type_ == 2 && request_.range.data != nullptr) {
        HttpByteRange range;
        if (!ParseRange(request_.range.view(), range)) {
          LogVerbose("invalid Range field format: '%s'", request_.range.str().c_str());
          SendErrorResponse(416);
          return;
        }
        const uint64_t capacity = item->GetCapacity();
        if (range.first > 0 && range.first >= capacity && capacity != 0) {
          SendRangeNotSatisfiable(capacity);
          return;
        }
        // Bytes not downloaded yet come straight from the origin.
        if (range.first > item->GetSize()) {
          ReleaseCacheItem();
          RequestOriginDirect();
          return;
        }
      }
      state_ = cacheable_playlist ? kStateWaitOriginPlaylist : kStateWaitCacheItem;
      if (!cacheable_playlist) activate_on_data_ = true;
      if (!ObserveCacheKey(key)) return;
      WaitClosed(client_socket_);
      LogDebug("waiting for updates for item key='%s'", key.c_str());
      const CacheItemState now = item->GetState();
      if (now == CacheItemState::Ready || now == CacheItemState::Canceled) OnCacheItemUpdated(key, 0);
      return;
    }
    if (result == 2 && item != nullptr) {
      SetCacheItem(item, true);
      if (item->GetState() != CacheItemState::Reserved) {
        LogError("invalid cache item state=%u", static_cast<unsigned>(item->GetState()));
        state_ = kStateFinished;
        return;
      }
      LogDebug("requesting data for cache item key='%s'", key.c_str());
    } else {
      // The cache refused the key: a plain relay, with the client's Range.
      BuildOriginRequest(host, target, request_.range.str(), origin, origin_path);
      LogDebug("[CliS::POR] r='%s%s'", origin_.c_str(), origin_path_.c_str());
    }
  } else if (request_.range.data != nullptr) {
    BuildOriginRequest(host, target, request_.range.str(), origin, origin_path);
  }
  activate_on_data_ = !cacheable_playlist;
  ConnectOrigin();
}

void ClientSession::BuildOriginRequest(const std::string& host, const std::string& target, const std::string& range,
                                       const std::string& origin, const std::string& origin_path, bool redirect) {
  const Config& config = GetConfig();
  std::string url = origin_path;
  if (!redirect) {
    std::string stored;
    if (shared_.session_manager != nullptr && session_id_ != 0) {
      const bool manifest = session_type_ == 7 && EndsWithText(Utils::StripQuery(origin_path), ".mpd");
      stored = manifest ? shared_.session_manager->GetOriginPlaylistExtra(session_id_)
                        : shared_.session_manager->GetOriginPlaylistParams(session_id_);
    }
    url = AdjustOriginUrl(origin_path, session_type_, stored);
  }
  OriginRequestFields fields;
  fields.head = !redirect && request_method_ == kMethodHead;
  fields.user_agent = GetUserAgent();
  if (!redirect && config.GetRestreamingAddXForwardedFor()) fields.forwarded_for = client_ip_;
  if (!redirect) fields.range = range;
  if (config.GetPassHeaders()) {
    fields.passed_headers = &request_.headers;
    fields.passed_prefix = config.GetPassedHeaderPrefix();
  }
  origin_request_ = RenderOriginRequest(url, origin, fields);
  LogVerbose("redirecting '%s%s' to '%s%s'", host.c_str(), target.c_str(), origin.c_str(), url.c_str());
  origin_ = origin;
  origin_path_ = url;
}

void ClientSession::ConnectOrigin() {
  std::string host;
  uint32_t port = 0;
  if (!Utils::SplitHostName(origin_, host, port, origin_tls_ ? 443 : 80)) {
    SendErrorResponse(500);
    return;
  }
  CloseOrigin();
  state_ = kStateOriginConnect;
  const int result = origin_socket_.Connect(host, static_cast<uint16_t>(port));
  const int fd = origin_socket_.GetDescriptor();
  if (result != 0 && !(result == -1 && origin_socket_.IsConnectInProgress())) {
    LogError("failed to connect to origin s=%d '%s:%d' errno=%d", fd, host.c_str(), static_cast<int>(port),
             origin_socket_.GetError());
    // A refusal reported at once (loopback) is a failed origin like one
    // reported later: the next origin of the route gets its turn.
    SwitchToNextOrigin();
    return;
  }
  LogVerbose("connecting to origin='%s:%d' s=%d", host.c_str(), static_cast<int>(port), fd);
  if (fd <= 0) {
    LogError("invalid s=%d after connecting to origin='%s:%d'", fd, host.c_str(), static_cast<int>(port));
    SendErrorResponse(500);
    return;
  }
  if (origin_tls_) {
    LogVerbose("enabling ssl for origin='%s' s=%d", origin_.c_str(), fd);
    if (!origin_socket_.InitClientTls()) {
      LogError("failed to init ssl for origin s=%d", fd);
      SendErrorResponse(500);
      return;
    }
  }
  if (worker_sessions_->count(fd) != 0) {
    LogError("s=%d is already in active clients map", fd);
    origin_socket_.Close();
    SendErrorResponse(500);
    return;
  }
  AddSocket(origin_socket_, OS::kEventOut | OS::kEventConnClosed);
  (*worker_sessions_)[fd] = this;
  ClearInterest(client_socket_);
}

void ClientSession::OnOriginConnected() {
  const int fd = origin_socket_.GetDescriptor();
  int error = 0;
  if (!origin_socket_.GetSocketError(error) || error != 0) {
    SwitchToNextOrigin();
    return;
  }
  LogVerbose("connected to origin s=%d", fd);
  LogVerbose("origin s=%d request (%dB):\n%s", fd, static_cast<int>(origin_request_.size()), origin_request_.c_str());
  origin_request_sent_ = 0;
  state_ = kStateOriginRequest;
  WaitWritable(origin_socket_, false);
  OnSockOut();
}

void ClientSession::OnSockOut() {
  int status = kIoDone;
  const int sent = Send(origin_socket_, origin_request_.data() + origin_request_sent_,
                        origin_request_.size() - origin_request_sent_, status);
  if (sent <= 0) {
    if (status != kIoRetry) SendErrorResponse(200);
    return;
  }
  origin_request_sent_ += static_cast<uint32_t>(sent);
  LogDebug("%u of %u bytes written to origin s=%d", origin_request_sent_,
           static_cast<unsigned>(origin_request_.size()), origin_socket_.GetDescriptor());
  if (origin_request_sent_ > origin_request_.size()) {
    LogError("ClientSession::OnSockOut origin s=%d assertion failed (%d < %d)", origin_socket_.GetDescriptor(),
             static_cast<int>(origin_request_.size()), static_cast<int>(origin_request_sent_));
    state_ = kStateFinished;
    return;
  }
  if (origin_request_sent_ < origin_request_.size()) return;
  state_ = kStateOriginRespHeader;
  origin_header_size_ = 0;
  WaitReadable(origin_socket_, true);
  origin_in_armed_ = true;
}

void ClientSession::RequestOriginDirect() {
  ReleaseCacheItem();
  CloseOrigin();
  const std::string host = request_.host.str();
  const std::string target = OriginTarget();
  const std::string range = request_.range.str();
  std::string origin;
  std::string origin_path;
  SessionUrlKey url_key{};
  bool key_set = false;
  if (shared_.session_manager != nullptr && session_id_ != 0 &&
      shared_.session_manager->GetSessionUrlKey(session_id_, url_key)) {
    for (const uint8_t byte : url_key) key_set = key_set || byte != 0;
  }
  const RouteKind kind =
      shared_.url_mapper == nullptr
          ? RouteKind::None
          : shared_.url_mapper->MapRequest(client_ip_, host, target, origin, origin_path,
                                           key_set ? url_key.data() : nullptr, &absolute_url_, &origin_tls_, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
  route_kind_ = static_cast<int32_t>(kind);
  if (kind != RouteKind::Origin || IsUnsafeOriginPath(origin_path)) {
    SendErrorResponse(500);
    return;
  }
  origin_cache_key_.clear();
  origin_playlist_cacheable_ = false;
  BuildOriginRequest(host, target, range, origin, origin_path);
  LogDebug("[CliS::POR] r='%s%s'", origin_.c_str(), origin_path_.c_str());
  origin_header_size_ = 0;
  ConnectOrigin();
}

bool ClientSession::ReparseOriginResponse() {
  if (origin_response_ == nullptr) origin_response_ = std::make_unique<HttpResponseParser>();
  origin_response_->Reset();
  return origin_header_size_ > 0 &&
         origin_response_->Parse(origin_header_buffer_.get(), static_cast<size_t>(origin_header_size_), true);
}

void ClientSession::OnOriginResp(int fd) {
  if (fd != origin_socket_.GetDescriptor() || fd <= 0) {
    SendErrorResponse(200);
    return;
  }
  int status = kIoDone;
  if (state_ == kStateOriginRespBody) {
    const uint64_t used = origin_resp_body_received_ - origin_resp_body_sent_;
    const uint64_t write_at = origin_resp_body_received_ % kRelayRingCapacity;
    const uint64_t room = std::min(kRelayRingCapacity - used, kRelayRingCapacity - write_at);
    LogDebug("OnOriginResp totalbodysize=%d capacity=%d received=%d sent=%d remained_space=%d",
             static_cast<int>(origin_resp_body_size_), static_cast<int>(kRelayRingCapacity),
             static_cast<int>(origin_resp_body_received_), static_cast<int>(origin_resp_body_sent_),
             static_cast<int>(room));
    if (room == 0) {
      LogDebug("no space remained to receive data from origin s=%d, removing kEventIn", fd);
      ClearInterest(origin_socket_);
      origin_in_armed_ = false;
      return;
    }
    const uint64_t wanted = std::min(room, origin_resp_body_size_ - origin_resp_body_received_);
    const int got = Recv(origin_socket_, origin_resp_body_.get() + write_at, static_cast<size_t>(wanted), status);
    if (got < 0 && status != kIoError) return;
    if (got <= 0) {
      // The origin ended before the announced length: what arrived still
      // goes out, then the connection closes instead of completing.
      LogVerbose("origin s=%d closed after %llu of %llu body bytes", fd,
                 static_cast<unsigned long long>(origin_resp_body_received_),
                 static_cast<unsigned long long>(origin_resp_body_size_));
      origin_relay_ended_ = true;
      CloseOrigin();
      origin_in_armed_ = false;
      SendAsyncResponse();
      return;
    }
    origin_resp_body_received_ += static_cast<uint64_t>(got);
    LogDebug("received %d (total %d of %u) body bytes from origin s=%d", got,
             static_cast<int>(origin_resp_body_received_), static_cast<unsigned>(origin_resp_body_size_), fd);
    if (origin_resp_body_received_ >= origin_resp_body_size_) {
      CloseOrigin();
      origin_in_armed_ = false;
    }
    if (!client_out_armed_) {
      LogDebug("data available for client s=%d, enabling kEventOut", client_socket_.GetDescriptor());
      client_out_armed_ = true;
      SendAsyncResponse();
    }
    return;
  }
  if (state_ != kStateOriginRespHeader && state_ != kStateOriginRespPlaylist) {
    LogError("OnOriginResp invalid session state=%d", static_cast<int>(state_));
    SendErrorResponse(200);
    return;
  }
  if (origin_header_buffer_ == nullptr) {
    origin_header_buffer_size_ = kOriginHeaderBufferSize;
    origin_header_buffer_.reset(new char[static_cast<size_t>(origin_header_buffer_size_) + 1]);
  }
  if (origin_header_size_ >= origin_header_buffer_size_) {
    LogError("origin header buffer is too small resp size=%d, buf size=%d", origin_header_size_,
             origin_header_buffer_size_);
    SendErrorResponse(500);
    return;
  }
  const int got = Recv(origin_socket_, origin_header_buffer_.get() + origin_header_size_,
                       static_cast<size_t>(origin_header_buffer_size_ - origin_header_size_), status);
  if (got < 0) {
    if (status == kIoError) SendErrorResponse(200);
    return;
  }
  if (got == 0) {
    LogDebug("connection closed by origin s=%d", fd);
    if (!ReparseOriginResponse() || !origin_response_->IsHeaderComplete()) {
      SendErrorResponse(200);
      return;
    }
    HttpResponseParser& parser = *origin_response_;
    if (!parser.IsMessageComplete()) {
      if (parser.GetBodyLength() == 0 && parser.GetBody() == nullptr) parser.SetBodyLength(0);
      parser.MarkMessageComplete();
    }
    const uint16_t code = parser.GetStatus();
    if (code == 301 || code == 302) {
      FollowOriginRedirect(parser.GetResponse().location.str());
    } else {
      RelayOriginResponse();
    }
    return;
  }
  origin_header_size_ += got;
  LogDebug("received %d (total %d) header bytes from origin s=%d", got, origin_header_size_, fd);
  if (state_ == kStateOriginRespPlaylist) {
    // Collected whole: parsed once all announced bytes are in.
    if (static_cast<uint64_t>(origin_header_size_) < origin_resp_body_size_) return;
    if (!ReparseOriginResponse() || !origin_response_->IsMessageComplete()) {
      LogVerbose("bad response body from the origin s=%d:\n%.*s", fd, origin_header_size_,
                 origin_header_buffer_.get());
      SendErrorResponse(200);
      return;
    }
    ProcessOriginPlaylistResponse();
    return;
  }
  if (!ReparseOriginResponse()) {
    LogVerbose("bad response from the origin s=%d:\n%.*s", fd, origin_header_size_, origin_header_buffer_.get());
    SendErrorResponse(500);
    return;
  }
  HttpResponseParser& parser = *origin_response_;
  const bool body_present = parser.IsHeaderComplete() && parser.GetBodyLength() > 0;
  if (!parser.IsMessageComplete() && !body_present) {
    // A HEAD answer has no body to wait for.
    if (parser.IsHeaderComplete() && request_method_ == kMethodHead) RelayOriginResponse();
    return;
  }
  if (body_present && parser.GetBody() != nullptr) {
    LogVerbose("origin s=%d response (header):\n%.*s", fd, static_cast<int>(parser.GetBody() - origin_header_buffer_.get()),
               origin_header_buffer_.get());
  } else {
    LogVerbose("origin s=%d response:\n%.*s", fd, origin_header_size_, origin_header_buffer_.get());
  }
  const uint16_t code = parser.GetStatus();
  if (code == 301 || code == 302) {
    FollowOriginRedirect(parser.GetResponse().location.str());
    return;
  }
  if (code == 200 || code == 206) {
    if (request_method_ == kMethodHead) {
      RelayOriginResponse();
      return;
    }
    OnOriginContent();
    return;
  }
  if (parser.IsMessageComplete() || request_method_ == kMethodHead) RelayOriginResponse();
}

void ClientSession::OnOriginContent() {
  HttpResponseParser& parser = *origin_response_;
  const int fd = origin_socket_.GetDescriptor();
  uint64_t length = 0;
  if (!parser.GetContentLength(length) || parser.IsChunked()) {
    LogError("missing Content-Length from origin url='%s%s'", origin_.c_str(), origin_path_.c_str());
    SendErrorResponse(500);
    return;
  }
  const std::string content_type = parser.GetContentType("application/octet-stream");
  const char* body = parser.GetBody();
  const uint64_t body_bytes = body != nullptr ? parser.GetBodyLength() : 0;
  const uint64_t head_bytes =
      body != nullptr && body_bytes > 0 ? static_cast<uint64_t>(body - origin_header_buffer_.get())
                                        : static_cast<uint64_t>(origin_header_size_);
  if (IsOriginPlaylist(Utils::StripQuery(origin_path_), content_type)) {
    const uint64_t needed = head_bytes + length;
    if (needed > static_cast<uint64_t>(origin_header_buffer_size_)) {
      const uint64_t limit = GetConfig().GetMaxOriginPlaylistSize();
      if (needed > limit) {
        LogError("origin response length is too big l=%d max=%u", static_cast<int>(needed),
                 static_cast<unsigned>(limit));
        SendErrorResponse(500);
        return;
      }
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[needed + 1]);
      if (bigger == nullptr) {
        LogError("failed to reallocate origin response buffer size=%d", static_cast<int>(needed));
        SendErrorResponse(500);
        return;
      }
      std::memcpy(bigger.get(), origin_header_buffer_.get(), static_cast<size_t>(origin_header_size_));
      origin_header_buffer_ = std::move(bigger);
      origin_header_buffer_size_ = static_cast<int32_t>(needed);
      if (!ReparseOriginResponse()) {
        LogError("failed to reparse origin response after buffer reallocation");
        SendErrorResponse(500);
        return;
      }
    }
    origin_resp_body_size_ = needed;
    if (origin_response_->IsMessageComplete()) {
      ProcessOriginPlaylistResponse();
      return;
    }
    state_ = kStateOriginRespPlaylist;
    return;
  }
  state_ = kStateOriginRespBody;
  if (cache_item_reserved_ && m_cache_item != nullptr) {
    CacheItem* item = m_cache_item;
    int32_t kind = 1;
    if (!origin_settings_.force_caching_as_vod) {
      kind = shared_.session_manager != nullptr && session_id_ != 0
                 ? shared_.session_manager->GetOriginPlaylistKind(session_id_)
                 : 0;
    }
    if (length > 0 && shared_.data_cache->AllocateItemData(item, length, static_cast<int>(session_type_),
                                                           static_cast<CacheItemKind>(kind), kCacheSendShared, 0,
                                                           kDefaultCacheGranularity)) {
      item->SetContentType(content_type);
      item->SetBeingDownloaded();
      const uint64_t copied = std::min(body_bytes, length);
      if (copied > 0) std::memcpy(item->Data(), body, static_cast<size_t>(copied));
      item->SetSize(copied);
      const std::string key = item->GetKey();
      if (copied == length) {
        item->SetReady();
        cache_item_reserved_ = false;
        CloseOrigin();
      } else {
        if (!worker_->CreateDownloaderSession(item, fd, origin_socket_.GetContext(), origin_socket_.GetSsl(),
                                              origin_socket_.GetCache(), copied, length - copied)) {
          SendErrorResponse(500);
          return;
        }
        // The downloader owns the connection and the item's reference now.
        origin_socket_.Detach();
        origin_in_armed_ = false;
        cache_item_reserved_ = false;
        m_cache_item = nullptr;
      }
      ServeDownloadedItem(key);
      return;
    }
    try {
      item->SetCanceled(0);
    } catch (const InvalidCacheItemStateException&) {
    }
    ReleaseCacheItem();
    if (session_type_ == 2 && request_.range.data != nullptr) {
      RequestOriginDirect();
      return;
    }
  }
  StartOriginRelay(content_type);
}

void ClientSession::ServeDownloadedItem(const std::string& key) {
  if (client_socket_.GetDescriptor() <= 0) {
    LogDebug("finishing session p=%p s=%d", static_cast<void*>(this), client_socket_.GetDescriptor());
    state_ = kStateFinished;
    return;
  }
  HttpByteRange range;
  if (request_.range.data != nullptr) {
    if (!ParseRange(request_.range.view(), range)) {
      LogVerbose("invalid Range field format: '%s'", request_.range.str().c_str());
      SendErrorResponse(416);
      return;
    }
    if (range.first > 0) {
      RequestOriginDirect();
      return;
    }
  }
  if (m_cache_item == nullptr) {
    CacheItem* item = shared_.data_cache->Find(key);
    if (item == nullptr) {
      SendErrorResponse(500);
      return;
    }
    SetCacheItem(item, false);
  }
  state_ = kStateWaitCacheItem;
  activate_on_data_ = true;
  if (m_cache_item->GetState() == CacheItemState::Ready) {
    OnCacheItemUpdated(key, 0);
    return;
  }
  if (!ObserveCacheKey(key)) return;
  WaitClosed(client_socket_);
  const CacheItemState now = m_cache_item->GetState();
  if (now == CacheItemState::Ready || now == CacheItemState::Canceled) OnCacheItemUpdated(key, 0);
}

void ClientSession::StartOriginRelay(const std::string& content_type) {
  HttpResponseParser& parser = *origin_response_;
  uint64_t length = 0;
  parser.GetContentLength(length);
  if (origin_resp_body_ == nullptr) origin_resp_body_.reset(new char[kRelayRingCapacity]);
  const char* body = parser.GetBody();
  const uint64_t body_bytes = body != nullptr ? std::min(parser.GetBodyLength(), length) : 0;
  if (body_bytes > 0) std::memcpy(origin_resp_body_.get(), body, static_cast<size_t>(body_bytes));
  origin_resp_body_size_ = length;
  origin_resp_body_received_ = body_bytes;
  origin_resp_body_sent_ = 0;
  origin_relay_ended_ = false;
  const uint16_t code = parser.GetStatus();
  response_header_.clear();
  AppendStatusLine(response_header_, code);
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Type: ", content_type);
  const std::string content_range = parser.GetContentRange();
  if (!content_range.empty()) AppendHeaderLine(response_header_, "Content-Range: ", content_range);
  AppendHeaderLine(response_header_, "Content-Length: ", parser.GetResponse().content_length.view());
  AppendHeaderLine(response_header_, "Cache-Control: ", GetConfig().GetChunkCacheControl());
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  access_log_entry_.SetStatus(code);
  LogVerbose("client s=%d response:\n%s<...>", client_socket_.GetDescriptor(), response_header_.c_str());
  if (origin_resp_body_received_ >= origin_resp_body_size_) {
    PrepareAndSendChunk();
    return;
  }
  client_out_armed_ = true;
  SendAsyncResponse();
}

// The writer of a relayed answer: the header, then the ring's bytes as the
// origin delivers them; the origin is paused while the ring is full.
void ClientSession::SendAsyncResponse() {
  const int fd = client_socket_.GetDescriptor();
  int status = kIoDone;
  for (int round = 0; round < 64; ++round) {
    if (response_header_sent_ < response_header_.size()) {
      const int sent = Send(client_socket_, response_header_.data() + response_header_sent_,
                            response_header_.size() - response_header_sent_, status);
      if (sent <= 0) {
        if (status != kIoRetry) {
          CloseOrigin();
          state_ = kStateFinished;
        }
        return;
      }
      answer_started_ = true;
      response_header_sent_ += static_cast<uint32_t>(sent);
      access_log_entry_.AddBytesSent(static_cast<uint32_t>(sent));
      CountSent(static_cast<uint64_t>(sent));
      continue;
    }
    const uint64_t available = origin_resp_body_received_ - origin_resp_body_sent_;
    if (available == 0) {
      if (origin_resp_body_sent_ >= origin_resp_body_size_) {
        CloseOrigin();
        client_out_armed_ = false;
        OnResponseComplete();
        return;
      }
      if (origin_relay_ended_) {
        // Short of the announced length: only a close tells the client.
        access_log_entry_.Finish();
        CloseClient();
        state_ = kStateFinished;
        return;
      }
      client_out_armed_ = false;
      WaitClosed(client_socket_);
      return;
    }
    const uint64_t read_at = origin_resp_body_sent_ % kRelayRingCapacity;
    const uint64_t span = std::min(available, kRelayRingCapacity - read_at);
    const int sent = Send(client_socket_, origin_resp_body_.get() + read_at, static_cast<size_t>(span), status);
    if (sent <= 0) {
      if (status != kIoRetry) {
        CloseOrigin();
        state_ = kStateFinished;
      }
      return;
    }
    answer_started_ = true;
    origin_resp_body_sent_ += static_cast<uint64_t>(sent);
    access_log_entry_.AddBytesSent(static_cast<uint32_t>(sent));
    CountSent(static_cast<uint64_t>(sent));
    LogDebug("%llu of %llu B(b) to cli s=%d", static_cast<unsigned long long>(origin_resp_body_sent_),
             static_cast<unsigned long long>(origin_resp_body_size_), fd);
    if (!origin_in_armed_ && origin_socket_.GetDescriptor() > 0) {
      WaitReadable(origin_socket_, true);
      origin_in_armed_ = true;
    }
  }
  WaitWritable(client_socket_, false);
}

void ClientSession::PrepareAndSendChunk() {
  CloseOrigin();
  if (state_ != kStateOriginRespBody) {
    LogError("ClientSession::PrepareAndSendChunk invalid state=%d", static_cast<int>(state_));
    state_ = kStateFinished;
    return;
  }
  body_ = origin_resp_body_.get();
  body_offset_ = 0;
  body_size_ = origin_resp_body_size_;
  body_sent_ = 0;
  if (request_.range.data != nullptr) {
    HttpByteRange range;
    if (!ParseRange(request_.range.view(), range)) {
      LogVerbose("invalid Range field format: %s", request_.range.str().c_str());
      SendErrorResponse(416);
      return;
    }
    if (range.has_last && range.last > 0 && (range.last < range.first || range.last - range.first + 1 > body_size_)) {
      SendRangeNotSatisfiable(body_size_);
      return;
    }
  }
  state_ = kStateSendResponse;
  WaitWritable(client_socket_, false);
  send_resp_to_client();
}

void ClientSession::RecordOpeningStatus(uint16_t code) {
  // The viewer's session line tells what the origin answered to the
  // request that opened it (a 404 or 500 playlist or download). Chunks of
  // the session leave it alone: one missing chunk is no failed session.
  if (!session_registered_ || shared_.session_manager == nullptr) return;
  shared_.session_manager->SetSessionStatusCode(session_id_, code);
  // A list the route caches counts nobody, so a viewer whose first list
  // failed would never reach the sessions log: the failure counts it.
  if (code >= 400) activate_on_data_ = true;
}

void ClientSession::RelayOriginResponse() {
  HttpResponseParser& parser = *origin_response_;
  const uint16_t code = parser.GetStatus();
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(code);
  RecordOpeningStatus(code);
  response_header_.clear();
  AppendStatusLine(response_header_, code);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  const HttpResponse& response = parser.GetResponse();
  const bool with_body = parser.IsMessageComplete() && parser.GetBody() != nullptr && parser.GetBodyLength() > 0;
  if (request_method_ == kMethodHead) {
    for (const auto& [name, value] : response.headers) {
      const std::string_view text = name.view();
      if (text == "Date" || text == "Server" || text == "Connection") continue;
      response_header_.append(text);
      response_header_.append(": ");
      response_header_.append(value.view());
      response_header_.append("\r\n");
    }
  } else {
    if (with_body) {
      AppendHeaderLine(response_header_, "Content-Length: ", parser.GetBodyLength());
      if (response.content_type.data != nullptr) {
        AppendHeaderLine(response_header_, "Content-Type: ", response.content_type.view());
      }
    } else {
      response_header_.append("Content-Length: 0\r\n");
    }
    if (GetConfig().GetPassHeaders()) {
      WritePassedHeaders(response_header_, GetConfig().GetPassedHeaderPrefix(), response.headers);
    }
    WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  }
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_body_.clear();
  if (request_method_ != kMethodHead && with_body) {
    response_body_.assign(parser.GetBody(), static_cast<size_t>(parser.GetBodyLength()));
  }
  body_ = response_body_.data();
  body_offset_ = 0;
  body_size_ = response_body_.size();
  body_sent_ = 0;
  response_header_sent_ = 0;
  LogVerbose("client s=%d response:\n%s%s", client_socket_.GetDescriptor(), response_header_.c_str(),
             response_body_.c_str());
  CloseOrigin();
  WaitWritable(client_socket_, false);
  send_resp_to_client();
}

void ClientSession::FollowOriginRedirect(const std::string& location) {
  if (location.empty()) {
    SendErrorResponse(500);
    return;
  }
  ++origin_redirects_;
  if (origin_redirects_ > kMaxOriginRedirects) {
    LogError("reached maximum number of origin redirections (or=%d max=%d)", static_cast<int>(origin_redirects_),
             static_cast<int>(kMaxOriginRedirects));
    SendErrorResponse(500);
    return;
  }
  std::string host = origin_;
  std::string path;
  std::string absolute = location;
  if (location[0] != '/' && location.find("://") == std::string::npos) {
    // A reference relative to the URL just asked for.
    absolute = Utils::ResolveUrlReference((origin_tls_ ? "https://" : "http://") + origin_ + origin_path_, location);
  }
  if (absolute[0] == '/') {
    path = absolute;
  } else {
    std::string scheme;
    if (absolute.empty() || !Utils::SplitUrl(absolute, scheme, host, path, std::string(), false) ||
        (scheme != "http" && scheme != "https")) {
      LogVerbose("refused origin redirect to '%s'", Utils::PrintableName(location).c_str());
      SendErrorResponse(500);
      return;
    }
    origin_tls_ = scheme == "https";
  }
  CloseOrigin();
  origin_header_size_ = 0;
  BuildOriginRequest(request_.host.str(), OriginTarget(), std::string(), host, path, true);
  ConnectOrigin();
}

void ClientSession::SwitchToNextOrigin() {
  LogError("failed to connect to origin='%s' (s=%d state=%d)", origin_.c_str(), origin_socket_.GetDescriptor(),
           static_cast<int>(state_));
  ++origin_attempt_;
  if (origin_attempt_ >= origin_count_ || shared_.url_mapper == nullptr) {
    CloseOrigin();
    SendErrorResponse(500);
    return;
  }
  CloseOrigin();
  ReleaseCacheItem();
  LogDebug("switching to another origin i=%u origins_count=%u", static_cast<unsigned>(origin_attempt_),
           static_cast<unsigned>(origin_count_));
  const std::string host = request_.host.str();
  const std::string target = OriginTarget();
  std::string origin;
  std::string origin_path;
  if (!shared_.url_mapper->GetNextOrigin(target, route_origin_id_, origin, origin_path, origin_tls_)) {
    SendErrorResponse(500);
    return;
  }
  origin_redirects_ = 0;
  ProcessOriginRequest(host, target, origin, origin_path);
}

void ClientSession::ProcessOriginPlaylistResponse() {
  HttpResponseParser& parser = *origin_response_;
  uint64_t length = 0;
  if (parser.GetBody() == nullptr || parser.GetBodyLength() == 0 || !parser.GetContentLength(length) ||
      length == 0) {
    SendErrorResponse(500);
    return;
  }
  CloseOrigin();
  const uint64_t body_length = std::min(parser.GetBodyLength(), length);
  const std::string url = Utils::StripQuery(origin_path_);
  const std::string content_type = parser.GetContentType("application/octet-stream");
  LogVerbose("origin s=%d response playlist url='%s%s':\n%.*s", origin_socket_.GetDescriptor(), origin_.c_str(),
             url.c_str(), origin_header_size_, origin_header_buffer_.get());
  const int type = GetOriginPlaylistType(url, content_type);
  if (m_cache_item != nullptr && cache_item_reserved_) {
    CacheItem* item = m_cache_item;
    const int32_t interval = origin_settings_.playlist_caching_interval;
    const CacheItemKind kind = interval == -1 ? CacheItemKind::Vod : CacheItemKind::Live;
    const int64_t timeout = interval == -1 ? 0 : interval + 2;
    if (shared_.data_cache->AllocateItemData(item, body_length, type, kind, 0, timeout, kDefaultCacheGranularity)) {
      item->SetContentType(content_type);
      item->SetBeingDownloaded();
      std::memcpy(item->Data(), parser.GetBody(), static_cast<size_t>(body_length));
      item->SetSize(body_length);
      item->SetReady();
    }
    // Canceled there when it could not be stored: its viewers ask the
    // origin themselves.
    ReleaseCacheItem();
  }
  const std::string server = parser.GetResponse().server.str();
  ProcessOriginPlaylist(parser.GetBody(), static_cast<size_t>(body_length), type, server,
                        &parser.GetResponse().headers);
}

void ClientSession::ProcessCachedOriginPlaylist() {
  CacheItem* item = m_cache_item;
  if (item == nullptr) {
    SendErrorResponse(500);
    return;
  }
  LogVerbose("processing cached playlist url='%s'", item->GetKey().c_str());
  const std::string copy(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  const std::string url = Utils::StripQuery(origin_path_);
  const std::string content_type = item->GetContentType();
  const int type = GetOriginPlaylistType(url, content_type);
  if (type == 0) {
    LogError("failed to detect playlist type url='%s' content_type='%s'", url.c_str(), content_type.c_str());
    SendErrorResponse(500);
    return;
  }
  ReleaseCacheItem();
  ProcessOriginPlaylist(copy.data(), copy.size(), type, std::string(), nullptr);
}

void ClientSession::ProcessOriginPlaylist(const char* text, size_t length, int type, const std::string& server,
                                          const std::vector<std::pair<HttpView, HttpView>>* headers) {
  const Config& config = GetConfig();
  OriginPlaylistViewer viewer;
  viewer.sessions = shared_.session_manager;
  viewer.session_id = session_id_;
  viewer.keep_query = untracked_;
  viewer.origin_server = server;
  viewer.signature = auth_sign_;
  viewer.origin = origin_;
  viewer.origin_path = origin_path_;
  viewer.absolute_url = absolute_url_;
  viewer.origin_tls = origin_tls_;
  if (type == 1) {
    viewer.hls_query =
        MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, !untracked_, untracked_, request_params_);
    if (!config.GetAbsolutePath().empty() &&
        !ResolveChunkUrl(config.GetAbsolutePath(), client_socket_.IsTls(), OriginTarget(), unaliased_path_,
                         static_cast<int32_t>(session_type_), viewer.hls_prefix)) {
      SendErrorResponse(500);
      return;
    }
  } else if (type == 7) {
    if (!config.GetAbsolutePath().empty() || session_id_ != 0) {
      viewer.dash_location = client_socket_.IsTls() ? "https://" : "http://";
      viewer.dash_location.append(config.GetAbsolutePath().empty() ? request_.host.str() : config.GetAbsolutePath());
      viewer.dash_location.append(Utils::StripQuery(OriginTarget()));
    }
    if (!viewer.dash_location.empty() || session_id_ != 0 || !auth_sign_.empty()) {
      viewer.dash_query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
    }
  }
  std::string output;
  const char* content_type = "application/vnd.apple.mpegurl";
  const int status = RewriteOriginPlaylist(text, length, type, viewer, output, content_type);
  if (status != 0) {
    SendErrorResponse(status);
    return;
  }
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(200);
  response_header_ = "HTTP/1.1 200 OK\r\nServer: ";
  response_header_.append(server);
  response_header_.append("\r\n");
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Type: ", std::string_view(content_type));
  AppendHeaderLine(response_header_, "Content-Length: ", uint64_t{output.size()});
  AppendHeaderLine(response_header_, "Cache-Control: ", config.GetPlaylistCacheControl());
  if (headers != nullptr && config.GetPassHeaders()) {
    WritePassedHeaders(response_header_, config.GetPassedHeaderPrefix(), *headers);
  }
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  body_sent_ = 0;
  if (output.size() >= kInlinePlaylistLimit) {
    response_body_ = std::move(output);
    body_ = response_body_.data();
    body_size_ = response_body_.size();
  } else {
    response_header_.append(output);
    response_body_.clear();
    body_ = nullptr;
    body_size_ = 0;
  }
  body_offset_ = 0;
  LogVerbose("client s=%d response:\n%s%s", client_socket_.GetDescriptor(), response_header_.c_str(),
             response_body_.c_str());
  send_resp_to_client();
}

void ClientSession::SendPlaylistProbeAnswer() {
  access_log_entry_.SetStatus(206);
  response_header_.clear();
  AppendStatusLine(response_header_, 206);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  response_header_.append("Content-Type: application/vnd.apple.mpegurl\r\nContent-Length: 2\r\n"
                          "Content-Range: bytes 0-1/2\r\nCache-Control: no-cache\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  static constexpr char kProbeBody[] = "#E";
  body_ = kProbeBody;
  body_offset_ = 0;
  body_size_ = request_method_ == kMethodHead ? 0 : 2;
  LogResponse();
  StartResponse();
}

void ClientSession::ReleaseOriginBuffers() {
  // The ring lives only while a relay runs; the header buffer stays.
  origin_resp_body_.reset();
  origin_resp_body_size_ = origin_resp_body_received_ = origin_resp_body_sent_ = 0;
  origin_relay_ended_ = false;
  client_out_armed_ = origin_in_armed_ = false;
  origin_header_size_ = 0;
  origin_request_.clear();
  origin_request_sent_ = 0;
  origin_redirects_ = 0;
  origin_cache_key_.clear();
  origin_playlist_cacheable_ = false;
}
