#include "ads/advertising_download.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_response.h"

namespace {

bool IsSocket(int fd) {
  struct stat info;
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

AdvertisingDownloadSession::AdvertisingDownloadSession(OS::ISelector* selector, DataCache* cache,
                                                       AdvertisingContentPtr content, int64_t now)
    : BaseSession(selector),
      cache_(cache),
      content_(std::move(content)),
      socket_(-1, "advertising_download"),
      last_activity_(now),
      buffer_(new char[kBufferSize + 1]) {}

AdvertisingDownloadSession::~AdvertisingDownloadSession() {
  if (IsComplete()) {
    CacheItem* item = item_;
    item_ = nullptr;
    try {
      item->SetReady();
    } catch (const std::exception&) {
    }
    item->Release();
    if (!content_->Load()) {
      LogError("failed to load content, id=%s, uri=%s", content_->GetId().c_str(), content_->GetUri().c_str());
    }
  } else {
    LogError("failed to download content, uri=%s", content_->GetUri().c_str());
    if (item_ != nullptr) {
      try {
        item_->SetCanceled(0);
      } catch (const std::exception&) {
      }
      item_->Release();
      item_ = nullptr;
    }
    content_->SetLoadState(AdvertisingContent::kNotLoaded);
  }
  CloseSocket();
}

bool AdvertisingDownloadSession::IsComplete() const {
  return complete_ && item_ != nullptr && item_->GetCapacity() != 0 && item_->GetSize() == item_->GetCapacity();
}

void AdvertisingDownloadSession::CloseSocket() {
  const int fd = socket_.GetDescriptor();
  if (fd < 0) return;
  RemoveSocket(socket_);
  LogDebug("removed origin s=%d from processing", fd);
  socket_.Close();
}

void AdvertisingDownloadSession::ClearRedirect() {
  redirect_location_.clear();
  buffered_ = 0;
}

int AdvertisingDownloadSession::Start(const std::string& url) {
  LogDebug("downloading content=%s", url.c_str());
  url_ = url;
  std::string scheme, authority, path;
  if (!Utils::SplitUrl(url, scheme, authority, path, std::string(), false) ||
      (scheme != "http" && scheme != "https")) {
    Finish();
    return -1;
  }
  const bool tls = scheme == "https";
  std::string host;
  uint32_t port = 0;
  if (!Utils::SplitHostName(authority, host, port, tls ? 443 : 80)) {
    Finish();
    return -1;
  }
  // Bracketed IPv6 literals connect without their brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  request_ = "GET " + path + " HTTP/1.0\r\nHost: " + authority + "\r\nUser-Agent: " + GetUserAgent() +
             "\r\nAccept: */*\r\n\r\n";
  request_sent_ = 0;
  const int result = socket_.Connect(host, uint16_t(port));
  if (result != -1 || !socket_.IsConnectInProgress()) {
    // A connect that completes at once is taken the same way as one under
    // way: the writable event confirms it.
    if (result != 0) {
      LogError("failed to connect to origin s=%d '%s:%d' errno=%d", socket_.GetDescriptor(), host.c_str(), int(port),
               socket_.GetError());
      CloseSocket();
      Finish();
      return -1;
    }
  }
  const int fd = socket_.GetDescriptor();
  if (fd < 0) {
    LogError("invalid s=%d after connecting to origin='%s:%d'", fd, host.c_str(), int(port));
    Finish();
    return -1;
  }
  LogVerbose("connecting to origin='%s:%d' s=%d", host.c_str(), int(port), fd);
  if (tls) {
    LogVerbose("enabling ssl for origin='%s' s=%d", authority.c_str(), fd);
    // The peer's chain is verified against the system CAs and its name
    // against the host: an advertisement is played to every viewer.
    if (!socket_.InitClientTls()) {
      LogError("failed to init ssl for origin s=%d", fd);
      socket_.Close();
      Finish();
      return -1;
    }
  }
  try {
    AddSocket(socket_, OS::kEventOut | OS::kEventConnClosed);
  } catch (const std::exception&) {
    socket_.Close();
    Finish();
    return -1;
  }
  content_->SetLoadState(AdvertisingContent::kDownloading);
  state_ = kConnecting;
  return fd;
}

void AdvertisingDownloadSession::ProcessEvent(int fd, uint32_t events, int64_t now) {
  LogDebug("ClientSession::ProcessEvent p=%p (state=%d s=%d ev=0x%x)", static_cast<void*>(this), state_, fd, events);
  last_activity_ = now;
  if (fd != socket_.GetDescriptor()) {
    Finish();
    return;
  }
  if ((events & OS::kEventConnClosed) != 0 || events == OS::kEventConnHup) {
    // Bytes still buffered before a close are read first; the read then
    // sees the end.
    if ((state_ == kReadingHeader || state_ == kReadingBody) && (events & OS::kEventIn) != 0) {
      OnReadable();
      return;
    }
    LogDebug("connection closed by s=%d (ev=0x%x)", fd, events);
    Finish();
    return;
  }
  if (socket_.IsTls()) {
    if ((events & (OS::kEventIn | OS::kEventOut)) != 0) {
      if (socket_.IsReadPending()) {
        OnReadable();
      } else {
        OnWritable();
      }
    } else {
      LogError("unknown event for s=%d ev=0x%x", fd, events);
    }
    return;
  }
  if ((events & OS::kEventOut) != 0) {
    OnWritable();
  } else if ((events & OS::kEventIn) != 0) {
    OnReadable();
  } else if ((events & OS::kEventError) != 0) {
    int error = 0;
    socket_.GetSocketError(error);
    LogVerbose("kEventError for origin s=%d ev=0x%x error=%d", fd, events, error);
  } else {
    LogError("unknown event for s=%d ev=0x%x", fd, events);
    Finish();
  }
}

void AdvertisingDownloadSession::OnWritable() {
  if (state_ == kConnecting) {
    int error = 0;
    if (!socket_.GetSocketError(error) || error != 0) {
      Finish();
      return;
    }
    const int fd = socket_.GetDescriptor();
    LogVerbose("connected to origin s=%d", fd);
    LogVerbose("origin s=%d request (%dB):\n%s", fd, int(request_.size()), request_.c_str());
    request_sent_ = 0;
    state_ = kSendingRequest;
    WaitWritable(socket_, false);
    return;
  }
  if (state_ == kSendingRequest) {
    SendRequest();
    return;
  }
  // Only the read states remain: a TLS session resumes its read.
  OnReadable();
}

void AdvertisingDownloadSession::SendRequest() {
  int status = kIoDone;
  const int sent = Send(socket_, request_.data() + request_sent_, request_.size() - request_sent_, status);
  if (sent <= 0) {
    if (status != kIoRetry) Finish();
    return;
  }
  request_sent_ += size_t(sent);
  LogDebug("%u of %u bytes written to origin s=%d", unsigned(request_sent_), unsigned(request_.size()),
           socket_.GetDescriptor());
  if (request_sent_ > request_.size()) {
    LogError("ClientSession::OnSockOut origin s=%d assertion failed (%d < %d)", socket_.GetDescriptor(),
             int(request_.size()), int(request_sent_));
    state_ = kFinished;
    return;
  }
  if (request_sent_ == request_.size()) {
    state_ = kReadingHeader;
    WaitReadable(socket_, true);
  }
}

void AdvertisingDownloadSession::OnReadable() {
  if (state_ == kSendingRequest) {
    // A TLS handshake step of the request write.
    SendRequest();
    return;
  }
  if (state_ != kReadingHeader && state_ != kReadingBody) return;
  const int fd = socket_.GetDescriptor();
  if (buffered_ >= kBufferSize) {
    LogError("origin header buffer is too small resp size=%d, buf size=%d", buffered_, kBufferSize);
    Finish();
    return;
  }
  int status = kIoDone;
  const int got = Recv(socket_, buffer_.get() + buffered_, size_t(kBufferSize - buffered_), status);
  if (got < 0) {
    if (status == kIoError) Finish();
    return;
  }
  LogDebug("received %d (total %d) header bytes from origin s=%d", got, buffered_ + got, fd);
  if (got == 0) {
    LogDebug("connection closed by origin s=%d", fd);
    Finish();
    return;
  }
  buffered_ += got;
  if (state_ == kReadingHeader) {
    ReadHeader();
  } else {
    const int length = buffered_;
    buffered_ = 0;
    if (!Append(buffer_.get(), uint64_t(length))) return;
  }
  if (state_ == kReadingBody && item_ != nullptr && item_->GetSize() == item_->GetCapacity()) OnItemFull();
}

void AdvertisingDownloadSession::ReadHeader() {
  const int fd = socket_.GetDescriptor();
  HttpResponseParser parser;
  if (!parser.Parse(buffer_.get(), size_t(buffered_), true)) {
    LogVerbose("bad response from the origin s=%d:\n%.*s", fd, buffered_, buffer_.get());
    Finish();
    return;
  }
  if (!parser.IsHeaderComplete()) return;
  // What follows the header in the buffer, whatever the parser made of it:
  // bytes beyond the announced length must be seen.
  const std::string_view held(buffer_.get(), size_t(buffered_));
  const size_t end = held.find("\r\n\r\n");
  const int header_size = end == std::string_view::npos ? buffered_ : int(end + 4);
  const int body_bytes = buffered_ - header_size;
  const uint16_t code = parser.GetStatus();
  // A redirect or a refusal is acted on at its header: a body without a
  // length would only end with the connection.
  const bool answered = code != 200 && code != 206;
  if (!answered && body_bytes <= 0 && !parser.IsMessageComplete()) return;
  if (code == 301 || code == 302) {
    const std::string location = parser.GetResponse().location.str();
    if (location.empty()) {
      LogError("empty redirect location, uri=%s", content_->GetUri().c_str());
      Finish();
      return;
    }
    if (++redirect_count_ > kMaxRedirects) {
      LogError("max redirect count reached, uri=%s", content_->GetUri().c_str());
      Finish();
      return;
    }
    // A relative location is read against the url it answered.
    const std::string resolved = Utils::ResolveUrlReference(url_, location);
    CloseSocket();
    LogDebug("redirect to %s requested, uri=%s", resolved.c_str(), content_->GetUri().c_str());
    redirect_location_ = resolved.empty() ? location : resolved;
    return;
  }
  if (code != 200 && code != 206) {
    LogError("failed to download %s, code=%d", content_->GetUri().c_str(), int(code));
    Finish();
    return;
  }
  uint64_t length = 0;
  if (!parser.GetContentLength(length) || length == 0 || length > kMaxContentLength) {
    Finish();
    return;
  }
  CacheItem* item = nullptr;
  if (cache_ == nullptr || cache_->FindOrReserve(content_->GetId(), &item, true) != 2 || item == nullptr) {
    Finish();
    return;
  }
  item_ = item;
  if (!cache_->AllocateItemData(item_, length, kCacheProtocolAds, CacheItemKind::Vod, 0, 0, 1048576)) {
    Finish();
    return;
  }
  item_->SetBeingDownloaded();
  buffered_ = 0;
  state_ = kReadingBody;
  Append(buffer_.get() + header_size, uint64_t(body_bytes));
}

bool AdvertisingDownloadSession::Append(const char* bytes, uint64_t length) {
  if (item_ == nullptr) {
    Finish();
    return false;
  }
  const uint64_t size = item_->GetSize();
  if (length > item_->GetCapacity() - size) {
    LogError("origin sent more than its Content-Length, uri=%s", content_->GetUri().c_str());
    Finish();
    return false;
  }
  if (length != 0) std::memcpy(item_->Data() + size, bytes, length);
  item_->SetSize(size + length);
  return true;
}

void AdvertisingDownloadSession::OnItemFull() {
  // The peer announced the length: anything it has sent beyond it by now
  // makes the whole response suspect.
  char extra[1];
  const ssize_t more = socket_.IsTls() ? 0 : recv(socket_.GetDescriptor(), extra, 1, MSG_PEEK | MSG_DONTWAIT);
  if (more > 0) {
    LogError("origin sent more than its Content-Length, uri=%s", content_->GetUri().c_str());
    Finish();
    return;
  }
  complete_ = true;
  Finish();
}

AdvertisingDownloadThread::AdvertisingDownloadThread(Server* server, ITimeService* clock, DataCache* cache)
    : ServerThread(server, "advd"), clock_(clock), cache_(cache) {}

AdvertisingDownloadThread::~AdvertisingDownloadThread() { DeleteAllSessions(); }

void AdvertisingDownloadThread::CreateSelector() {
  if (selector_ == nullptr) selector_.reset(CreateSelectBasedSelector());
}

int AdvertisingDownloadThread::Run() {
  LogDebug("AdvertisingDownloadThread started");
  CreateSelector();
  int64_t last_start = 0;
  int64_t last_sweep = clock_->Now();
  while (!IsExitRequested()) {
    const int64_t now = clock_->Now();
    if (now - last_start > 1 || now < last_start) {
      last_start = now;
      StartDownloads(now);
    }
    if (now - last_sweep > 4 || now < last_sweep) {
      last_sweep = now;
      SweepInactive(now, GetConfig().GetClientInactivityTimeout());
    }
    selector_->Wait(this, 500);
  }
  LogDebug("exit requested");
  DeleteAllSessions();
  LogDebug("AdvertisingDownloadThread stopped");
  return 0;
}

void AdvertisingDownloadThread::StartDownloads(int64_t now) {
  CreateSelector();
  const size_t limit = size_t(std::max(0, GetConfig().GetMaxAdvertisingDownloadSessions()));
  bool refilled = false;
  while (sessions_.size() < limit) {
    if (to_start_.empty()) {
      // One refill per step: a content whose start failed is back at
      // state 0 and would be offered again at once, for ever.
      if (refilled) break;
      refilled = true;
      for (AdvertisingContentPtr& content : AdvertisingRulesManager::Instance().GetContentsToDownload()) {
        to_start_.push_back(std::move(content));
      }
      if (to_start_.empty()) break;
    }
    AdvertisingContentPtr content = std::move(to_start_.front());
    to_start_.pop_front();
    // The snapshot may be old: skip what has loaded or started since.
    if (!content->NeedsDownload()) continue;
    auto* session = new AdvertisingDownloadSession(selector_.get(), cache_, content, now);
    const int fd = session->Start(content->GetUri());
    if (fd < 0) {
      delete session;
      continue;
    }
    sessions_[fd] = session;
  }
}

void AdvertisingDownloadThread::SweepInactive(int64_t now, int64_t timeout) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    AdvertisingDownloadSession* session = it->second;
    if (now - session->GetLastActivityTime() >= timeout) {
      LogDebug("delete session=%p", static_cast<void*>(session));
      it = sessions_.erase(it);
      delete session;
      continue;
    }
    ++it;
  }
}

void AdvertisingDownloadThread::DeleteSession(AdvertisingDownloadSession* session) {
  try {
    delete session;
  } catch (...) {
    LogError("unknown exception while deleting session=%p", static_cast<void*>(session));
  }
}

void AdvertisingDownloadThread::DeleteAllSessions() {
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [fd, session] : sessions) DeleteSession(session);
}

void AdvertisingDownloadThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  auto found = sessions_.find(fd);
  if (found == sessions_.end()) {
    if (IsSocket(fd)) {
      LogError("invalid fd=%d event=%d received from selector", fd, int(events));
      selector_->Remove(fd);
    }
    return;
  }
  AdvertisingDownloadSession* session = found->second;
  try {
    session->ProcessEvent(fd, events, now);
  } catch (const std::exception& error) {
    LogError("std::exception caught while processing session=%p s=%d event=%d what()='%s'",
             static_cast<void*>(session), fd, int(events), error.what());
    session->Finish();
  } catch (...) {
    LogError("unknown exception caught while processing session=%p s=%d event=%d", static_cast<void*>(session), fd,
             int(events));
    session->Finish();
  }
  if (session->IsFinished()) {
    LogDebug("delete session=%p", static_cast<void*>(session));
    sessions_.erase(fd);
    DeleteSession(session);
    return;
  }
  if (!session->GetRedirectLocation().empty()) {
    sessions_.erase(fd);
    const std::string location = session->GetRedirectLocation();
    session->ClearRedirect();
    const int new_fd = session->Start(location);
    if (new_fd < 0) {
      LogError("redirect failed, delete session=%p", static_cast<void*>(session));
      DeleteSession(session);
      return;
    }
    sessions_[new_fd] = session;
  }
}
