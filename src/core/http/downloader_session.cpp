#include "core/http/downloader_session.h"

#include <cstring>

#include "core/base/config.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/origin_requests.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_response.h"
#include "core/seams/url_mapping.h"

DownloaderSession::DownloaderSession(int64_t now, CacheItem* item, int fd, SSL_CTX* context, SSL* ssl,
                                     SslContextCache* cache, uint64_t offset, uint64_t remaining,
                                     SessionTable* sessions, OS::ISelector* selector)
    : BaseSession(selector),
      last_activity_(now),
      item_(item),
      state_(kStateOriginRespBody),
      socket_(fd, "origin", context, ssl, cache),
      body_offset_(offset),
      expected_(remaining),
      sessions_(sessions) {
  if (ssl != nullptr) socket_.AttachExData();
  // A TLS readiness of either kind continues the read.
  socket_.SetReadPending(true);
  (*sessions_)[fd] = this;
}

DownloaderSession::DownloaderSession(int64_t now, CacheItem* item, SessionTable* sessions, OS::ISelector* selector,
                                     std::string client_authority, std::string client_path,
                                     std::string client_address, DataCache* cache, int protocol, int item_kind,
                                     int32_t live_expiry, IUrlMapper* url_mapper, uint64_t route_reference)
    : BaseSession(selector),
      last_activity_(now),
      item_(item),
      state_(kStateFinished),
      socket_(-1, "origin"),
      sessions_(sessions),
      cache_(cache),
      protocol_(protocol),
      item_kind_(item_kind),
      live_expiry_(live_expiry),
      url_mapper_(url_mapper),
      client_authority_(std::move(client_authority)),
      client_path_(std::move(client_path)),
      client_address_(std::move(client_address)),
      route_reference_(route_reference),
      header_(new char[kHeaderBufferSize + 1]) {}

DownloaderSession::~DownloaderSession() {
  CloseSocket();
  ReleaseItem();
}

void DownloaderSession::CloseSocket() {
  const int fd = socket_.GetDescriptor();
  if (fd <= 0) return;
  RemoveSocket(socket_);
  const auto entry = sessions_->find(fd);
  if (entry != sessions_->end() && entry->second == this) sessions_->erase(entry);
  socket_.Close();
}

void DownloaderSession::ReleaseItem() {
  if (item_ == nullptr) return;
  CacheItem* item = item_;
  item_ = nullptr;
  try {
    const CacheItemState state = item->GetState();
    if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) {
      if (item->GetCapacity() != 0 && item->GetSize() == item->GetCapacity()) {
        item->SetReady();
      } else {
        item->SetCanceled(cancel_reason_);
      }
    }
  } catch (const InvalidCacheItemStateException&) {
    // Moved on by someone else meanwhile.
  }
  item->Release();
}

void DownloaderSession::BuildOriginRequest(const std::string& host, const std::string& path) {
  const Config& config = GetConfig();
  OriginRequestFields fields;
  fields.user_agent = GetUserAgent();
  if (config.GetRestreamingAddXForwardedFor()) fields.forwarded_for = client_address_;
  request_ = RenderOriginRequest(path, host, fields);
  LogVerbose("redirecting '%s%s' to '%s%s'", client_authority_.c_str(), client_path_.c_str(), host.c_str(),
             path.c_str());
  origin_host_ = host;
  origin_path_ = path;
}

bool DownloaderSession::ConnectOrigin(bool tls) {
  std::string host;
  uint32_t port = 0;
  if (!Utils::SplitHostName(origin_host_, host, port, tls ? 443 : 80)) return false;
  state_ = kStateOriginConnecting;
  const int result = socket_.Connect(host, static_cast<uint16_t>(port));
  if (result != -1 || !socket_.IsConnectInProgress()) {
    LogError("failed to connect to origin s=%d '%s:%d' errno=%d", socket_.GetDescriptor(), host.c_str(),
             static_cast<int>(port), socket_.GetError());
    socket_.Close();
    state_ = kStateFinished;
    return false;
  }
  const int fd = socket_.GetDescriptor();
  LogVerbose("connecting to origin='%s:%d' s=%d", host.c_str(), static_cast<int>(port), fd);
  if (fd <= 0) {
    LogError("invalid s=%d after connecting to origin='%s:%d'", fd, host.c_str(), static_cast<int>(port));
    state_ = kStateFinished;
    return false;
  }
  if (tls) {
    LogVerbose("enabling ssl for origin='%s' s=%d", origin_host_.c_str(), fd);
    if (!socket_.InitClientTls()) {
      LogError("failed to init ssl for origin s=%d", fd);
      socket_.Close();
      state_ = kStateFinished;
      return false;
    }
  }
  if (sessions_->count(fd) != 0) {
    LogError("s=%d is already in active clients map", fd);
    socket_.Close();
    state_ = kStateFinished;
    return false;
  }
  try {
    AddSocket(socket_, OS::kEventOut | OS::kEventConnClosed);
  } catch (const FatalSessionErrorException&) {
    socket_.Close();
    state_ = kStateFinished;
    return false;
  }
  (*sessions_)[fd] = this;
  return true;
}

void DownloaderSession::ProcessEvent(int fd, uint32_t events, int64_t now) {
  LogDebug("[DwnS::PE] p=%p (s=%d ev=0x%x) ssl=%d input=%d", static_cast<void*>(this), fd, events,
           socket_.IsTls() ? 1 : 0, socket_.IsReadPending() ? 1 : 0);
  last_activity_ = now;
  try {
    if (socket_.IsTls()) {
      if (events & (OS::kEventIn | OS::kEventOut)) {
        if (socket_.IsReadPending()) {
          OnReadable();
        } else {
          OnWritable();
        }
      } else if (events & (OS::kEventConnClosed | OS::kEventConnHup | OS::kEventError)) {
        Finish();
      }
      return;
    }
    if (events & OS::kEventOut) {
      OnWritable();
    } else if (events & OS::kEventIn) {
      OnReadable();
    } else if (events & (OS::kEventConnClosed | OS::kEventConnHup)) {
      // Whatever is still buffered is read first; the read then sees the end.
      if (state_ == kStateOriginRespHeader || state_ == kStateOriginRespBody) {
        OnReadable();
      } else if (state_ == kStateOriginConnecting) {
        OnConnectFailed();
      } else {
        Finish();
      }
    } else {
      LogError("downloader session p=%p unknown event for s=%d ev=0x%x", static_cast<void*>(this), fd, events);
      Finish();
    }
  } catch (const FatalSessionErrorException&) {
    Finish();
  }
}

void DownloaderSession::OnWritable() {
  switch (state_) {
    case kStateOriginConnecting: {
      int error = 0;
      if (!socket_.GetSocketError(error)) {
        Finish();
        return;
      }
      if (error != 0) {
        OnConnectFailed();
        return;
      }
      const int fd = socket_.GetDescriptor();
      LogVerbose("connected to origin s=%d", fd);
      LogVerbose("origin s=%d request (%dB):\n%s", fd, static_cast<int>(request_.size()), request_.c_str());
      request_sent_ = 0;
      state_ = kStateOriginRequest;
      WaitWritable(socket_, false);
      // The socket is writable now: no need to wait for another event.
      OnSockOut();
      return;
    }
    case kStateOriginRequest:
      OnSockOut();
      return;
    case kStateOriginRespHeader:
      LogError("kEventOut - kStateOriginRespHeader should get kEventIn");
      Finish();
      return;
    default:
      LogError("DownloaderSession(%p) unexpected kEventOut for s=%d (state=%d)", static_cast<void*>(this),
               socket_.GetDescriptor(), static_cast<int>(state_));
      Finish();
      return;
  }
}

void DownloaderSession::OnConnectFailed() {
  if (url_mapper_ != nullptr) {
    std::string origin;
    std::string path;
    bool tls = false;
    url_mapper_->GetNextOrigin(client_path_, route_reference_, origin, path, tls);
  }
  Finish();
}

void DownloaderSession::OnSockOut() {
  int status = kIoDone;
  const int sent = Send(socket_, request_.data() + request_sent_, request_.size() - static_cast<size_t>(request_sent_),
                        status);
  if (sent <= 0) {
    if (status != kIoRetry) Finish();
    return;
  }
  request_sent_ += sent;
  LogDebug("%u of %u bytes written to origin s=%d", static_cast<unsigned>(request_sent_),
           static_cast<unsigned>(request_.size()), socket_.GetDescriptor());
  if (static_cast<int32_t>(request_.size()) < request_sent_) {
    LogError("DownloaderSession::OnSockOut origin s=%d assertion failed (%d < %d)", socket_.GetDescriptor(),
             static_cast<int>(request_.size()), static_cast<int>(request_sent_));
    state_ = kStateFinished;
    return;
  }
  if (static_cast<size_t>(request_sent_) == request_.size()) {
    state_ = kStateOriginRespHeader;
    WaitReadable(socket_, true);
  }
}

void DownloaderSession::OnReadable() {
  switch (state_) {
    case kStateOriginRespHeader:
      OnOriginResp();
      return;
    case kStateOriginRespBody:
      OnOriginBody();
      return;
    case kStateOriginRequest:
      // A TLS handshake step of the request write.
      if (socket_.IsTls()) {
        OnSockOut();
        return;
      }
      [[fallthrough]];
    default:
      LogError("DownloaderSession(%p) unexpected kEventIn for s=%d (state=%d)", static_cast<void*>(this),
               socket_.GetDescriptor(), static_cast<int>(state_));
      Finish();
      return;
  }
}

void DownloaderSession::OnOriginResp() {
  const int fd = socket_.GetDescriptor();
  if (header_ == nullptr || header_held_ >= kHeaderBufferSize) {
    Finish();
    return;
  }
  int status = kIoDone;
  const int got = Recv(socket_, header_.get() + header_held_, static_cast<size_t>(kHeaderBufferSize - header_held_),
                       status);
  if (got == 0) {
    if (status != kIoError) LogDebug("connection closed by origin s=%d", fd);
    // A redirect without a length ends with the connection.
    HttpResponseParser closed;
    if (header_held_ > 0 && closed.Parse(header_.get(), static_cast<size_t>(header_held_), true) &&
        closed.IsHeaderComplete() && (closed.GetStatus() == 301 || closed.GetStatus() == 302)) {
      FollowRedirect(closed.GetResponse().location.str());
      return;
    }
    Finish();
    return;
  }
  if (got < 0) {
    if (status == kIoError) Finish();
    return;
  }
  header_held_ += got;
  HttpResponseParser parser;
  if (!parser.Parse(header_.get(), static_cast<size_t>(header_held_), true)) {
    LogVerbose("bad response from the origin s=%d:\n%.*s", fd, header_held_, header_.get());
    Finish();
    return;
  }
  LogDebug("received %d (total %d) header bytes from origin s=%d", got, header_held_, fd);
  const uint64_t body_bytes = parser.IsHeaderComplete() ? parser.GetBodyLength() : 0;
  if (!parser.IsMessageComplete() && !(parser.IsHeaderComplete() && body_bytes > 0)) return;
  const char* body = parser.GetBody();
  const int32_t head_bytes =
      body != nullptr && body_bytes > 0 ? static_cast<int32_t>(body - header_.get()) : header_held_;
  if (body_bytes > 0) {
    LogVerbose("origin s=%d response (header):\n%.*s", fd, head_bytes, header_.get());
  } else {
    LogVerbose("origin s=%d response:\n%.*s", fd, header_held_, header_.get());
  }
  const uint16_t code = parser.GetStatus();
  if (code == 301 || code == 302) {
    FollowRedirect(parser.GetResponse().location.str());
    return;
  }
  if (code != 200 && code != 206) {
    // Waiting HTTP/2 viewers answer 404 for reason 0, 500 otherwise.
    if (code == 404 || code == 410) cancel_reason_ = 0;
    Finish();
    return;
  }
  uint64_t length = 0;
  if (!parser.GetContentLength(length) || parser.IsChunked()) {
    LogError("missing Content-Length from origin url='%s%s'", origin_host_.c_str(), origin_path_.c_str());
    Finish();
    return;
  }
  if (length == 0 || item_ == nullptr || cache_ == nullptr) {
    Finish();
    return;
  }
  if (max_object_size_ != 0 && static_cast<uint64_t>(head_bytes) + length > max_object_size_) {
    LogError("origin response length is too big l=%llu max=%llu",
             static_cast<unsigned long long>(static_cast<uint64_t>(head_bytes) + length),
             static_cast<unsigned long long>(max_object_size_));
    Finish();
    return;
  }
  if (!cache_->AllocateItemData(item_, length, protocol_, static_cast<CacheItemKind>(item_kind_), 0, live_expiry_,
                                kDefaultCacheGranularity)) {
    Finish();
    return;
  }
  expected_ = length;
  item_->SetContentType(parser.GetContentType(std::string()));
  item_->SetBeingDownloaded();
  if (body_bytes > 0) {
    const uint64_t copied = std::min(body_bytes, length);
    std::memcpy(item_->Data(), body, copied);
    item_->SetSize(copied);
    received_ = copied;
    LogDebug("received %lld of %llu body bytes from %s s=%d", static_cast<long long>(received_),
             static_cast<unsigned long long>(expected_), socket_.GetLabel().c_str(), fd);
    if (received_ == expected_) {
      Finish();
      return;
    }
  }
  state_ = kStateOriginRespBody;
}

void DownloaderSession::OnOriginBody() {
  if (item_ == nullptr) {
    Finish();
    return;
  }
  const uint64_t size = item_->GetSize();
  const uint64_t capacity = item_->GetCapacity();
  if (size >= capacity) {
    Finish();
    return;
  }
  const int fd = socket_.GetDescriptor();
  int status = kIoDone;
  const uint64_t room = std::min<uint64_t>(capacity - size, 1u << 30);
  const int got = Recv(socket_, item_->Data() + body_offset_ + received_, static_cast<size_t>(room), status);
  if (got < 0) {
    // A plain read that would block is only a spurious wake-up: the
    // viewers of the item wait for the rest, so it must not end here.
    if (status == kIoError) Finish();
    return;
  }
  if (got == 0) {
    LogDebug("connection closed by origin s=%d after %llu of %llu body bytes", fd,
             static_cast<unsigned long long>(received_), static_cast<unsigned long long>(expected_));
    Finish();
    return;
  }
  received_ += static_cast<uint64_t>(got);
  LogDebug("received %lld (total %llu of %llu) body bytes from %s s=%d", static_cast<long long>(got),
           static_cast<unsigned long long>(received_), static_cast<unsigned long long>(expected_),
           socket_.GetLabel().c_str(), fd);
  item_->SetSize(size + static_cast<uint64_t>(got));
  if (received_ >= expected_) {
    // The destructor makes a full item ready, cancels a short one.
    Finish();
  }
}

void DownloaderSession::FollowRedirect(const std::string& location) {
  if (location.empty()) {
    Finish();
    return;
  }
  ++redirects_;
  if (redirects_ > kMaxRedirects) {
    LogError("reached maximum number of origin redirections (or=%d max=%d)", redirects_, kMaxRedirects);
    Finish();
    return;
  }
  bool tls = socket_.IsTls();
  CloseSocket();
  header_held_ = 0;
  if (location[0] == '/') {
    BuildOriginRequest(origin_host_, location);
  } else {
    std::string scheme;
    std::string host;
    std::string path;
    if (!Utils::SplitUrl(location, scheme, host, path, std::string(), false) || (scheme != "http" && scheme != "https")) {
      Finish();
      return;
    }
    tls = scheme == "https";
    BuildOriginRequest(host, path);
  }
  if (!ConnectOrigin(tls)) Finish();
}
