#include "core/client/requestor_session.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <new>

#include "core/base/connection_labels.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_helpers.h"
#include "core/net/peer_socket.h"
#include "core/client/s3_signing.h"

namespace {

// Scheme, host and port a URL reaches (default port by scheme); false when
// it cannot be split.
bool UrlOrigin(const std::string& url, std::string& scheme, std::string& host, uint32_t& port) {
  std::string host_part, path;
  if (!Utils::SplitUrl(url, scheme, host_part, path, "http", false)) return false;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!Utils::SplitHostName(host_part, host, port, scheme == "https" ? 443 : 80)) return false;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

bool IsSecretHeaderLine(std::string_view line) {
  static const std::string_view kSecret[] = {"authorization:", "x-access-token:", "x-amz-"};
  for (std::string_view name : kSecret) {
    if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

RequestorSession::RequestorSession(int64_t now, const UrlRequest& request, IUrlRequestor* requestor,
                                   SessionTable* sessions, OS::ISelector* selector)
    : BaseSession(selector),
      request_(request),
      requestor_(requestor),
      last_activity_(now),
      sessions_(sessions),
      current_url_(request.url),
      tls_(request.is_https) {
  try {
    AllocateResponseBuffer();
    // The session holds the only working reference from here on.
    std::shared_ptr<PeerSocket> kept = std::move(request_.connection);
    if (kept && kept->GetDescriptor() >= 0) {
      connection_ = std::move(kept);
      ConnectToPeer(true);
    } else {
      connection_ = std::make_shared<PeerSocket>(-1, kRequestorSocketLabel);
      ConnectToPeer(false);
    }
  } catch (...) {
    // No destructor runs for a constructor that throws: leave no trace in
    // the worker's table or selector, and never leave the requestor waiting.
    DropConnection();
    if (requestor_ != nullptr) {
      LogError("RequestorSession url='%s' request failed before it started", LogUrl());
      ReportFailed(nullptr, false);
    }
    throw;
  }
}

RequestorSession::~RequestorSession() {
  LeaveSelector();
  connection_.reset();
  buffer_.reset();
  chunk_scratch_.reset();
  if (requestor_ != nullptr) {
    FailureLog()("~RequestorSession url='%s' request failed", LogUrl());
    try {
      ReportFailed(nullptr, false);
    } catch (...) {
      LogError("~RequestorSession url='%s' requestor threw", LogUrl());
    }
  }
}

void RequestorSession::AllocateResponseBuffer() {
  uint64_t allocation = kHeadAreaSize + kDefaultBodyCapacity;
  body_capacity_ = kDefaultBodyCapacity;
  if (request_.buffer != nullptr) {
    allocation = kHeadAreaSize;
    body_capacity_ = request_.buffer_size;
  } else if (request_.range_from < request_.range_to) {
    const uint64_t range = request_.range_to - request_.range_from;
    // A range near 2^64 has no buffer; the sum must not wrap into a small one.
    body_capacity_ = range <= UINT64_MAX - kHeadAreaSize - kRangeBodySlack ? range + kRangeBodySlack : UINT64_MAX;
    allocation = body_capacity_ == UINT64_MAX ? UINT64_MAX : kHeadAreaSize + body_capacity_;
  }
  // Not value-initialised: the areas are only read where they were written.
  buffer_.reset(allocation < UINT64_MAX ? new (std::nothrow) char[allocation] : nullptr);
  if (!buffer_) {
    LogError("failed to allocate %llu bytes for url='%s'", static_cast<unsigned long long>(allocation),
             LogUrl());
    throw std::bad_alloc();
  }
  body_area_ = request_.buffer != nullptr ? reinterpret_cast<char*>(request_.buffer) : buffer_.get() + kHeadAreaSize;
}

void RequestorSession::ConnectToPeer(bool reuse) {
  head_received_ = 0;
  try {
    std::string scheme;
    if (!Utils::SplitUrl(current_url_, scheme, host_part_, path_, "http", false)) {
      LogError("SplitUrl failed to split url='%s'", LogUrl());
      throw FatalSessionErrorException();
    }
    if (reuse) {
      state_ = kStateReused;
    } else {
      StartConnect();
    }
    AddSocketPending(*connection_, OS::kEventConnClosed | OS::kEventOut, false);
    in_selector_ = true;
    (*sessions_)[connection_->GetDescriptor()] = this;
  } catch (...) {
    if (request_.buffer == nullptr) body_area_ = nullptr;
    buffer_.reset();
    if (requestor_ != nullptr) {
      LogError("ConnectToPeer exception url='%s' request failed", LogUrl());
      ReportFailed(nullptr, false);
    }
    DropConnection();
    throw;
  }
}

void RequestorSession::StartConnect() {
  std::string host;
  uint32_t port = 0;
  if (!Utils::SplitHostName(host_part_, host, port, tls_ ? 443 : 80)) {
    LogError("SplitHostName failed to split host='%s'", host_part_.c_str());
    throw FatalSessionErrorException();
  }
  state_ = kStateConnecting;
  const int result = connection_->Connect(host, static_cast<uint16_t>(port));
  // A connect that completed at once is as good as one under way: the
  // first writable event reads its result (0).
  if (result != 0 && !connection_->IsConnectInProgress()) {
    const int error = connection_->GetError();
    FailureLog()("failed to connect to peer s=%d '%s:%u': %s (%d)", connection_->GetDescriptor(), host.c_str(), port,
                 std::strerror(error), error);
    failure_reason_ = "cannot connect to '" + host + ":" + std::to_string(port) + "': " + std::strerror(error);
    throw FatalSessionErrorException();
  }
  LogVerbose("connecting to peer s=%d '%s:%u'", connection_->GetDescriptor(), host.c_str(), port);
  if (tls_) {
    LogVerbose("enabling ssl for origin_host='%s' s=%d", host.c_str(), connection_->GetDescriptor());
    if (!connection_->InitClientTls()) {
      LogError("failed to init ssl for origin s=%d", connection_->GetDescriptor());
      throw FatalSessionErrorException();
    }
  }
}

void RequestorSession::ProcessEvent(int fd, uint32_t events, int64_t now) {
  LogDebug("[ReqS::PE] p=%p st=%d s=%d ev=0x%x ssl=%d in=%d", static_cast<void*>(this), state_, fd, events,
           connection_ && connection_->IsTls() ? 1 : 0, connection_ && connection_->IsReadPending() ? 1 : 0);
  try {
    if (!connection_ || fd != connection_->GetDescriptor()) {
      LogError("requestor session p=%p event e=%x for unknown s=%d", static_cast<void*>(this), events, fd);
      Finish();
      return;
    }
    last_activity_ = now;
    if ((events & (OS::kEventIn | OS::kEventOut)) != 0) {
      const bool readable = connection_->IsTls() ? connection_->IsReadPending() : (events & OS::kEventIn) != 0;
      if (readable) {
        OnReadable();
      } else {
        OnWritable();
      }
    } else if ((events & OS::kEventConnClosed) != 0 || events == OS::kEventConnHup || events == OS::kEventError) {
      if (state_ == kStateReused) {
        // The kept connection died while it waited: the same request goes
        // out on a new one.
        DropConnection();
        connection_ = std::make_shared<PeerSocket>(-1, kRequestorSocketLabel);
        ConnectToPeer(false);
        return;
      }
      failure_reason_ = events == OS::kEventError ? "connection error before a whole answer"
                                                  : "connection closed before a whole answer";
      FailureLog()("requestor session p=%p %s event for s=%d ev=0x%x url='%s' r=%d '%llu-%llu'",
                   static_cast<void*>(this), events == OS::kEventError ? "error" : "disconnect", fd, events, LogUrl(),
                   request_.method, static_cast<unsigned long long>(request_.range_from),
                   static_cast<unsigned long long>(request_.range_to));
      Finish();
    } else {
      LogError("requestor session p=%p unknown event for s=%d ev=0x%x", static_cast<void*>(this), fd, events);
      Finish();
    }
  } catch (const FatalSessionErrorException&) {
    Finish();
  }
}

void RequestorSession::OnWritable() {
  switch (state_) {
    case kStateConnecting: {
      int error = 0;
      if (!connection_->GetSocketError(error)) {
        Finish();
        return;
      }
      if (error != 0) {
        // The selector saw the failure first but knows no address: this is
        // the line that names it.
        FailureLog()("failed to connect to %s '%s' s=%d: %s (%d) url='%s'", connection_->GetLabel().c_str(),
                     host_part_.c_str(), connection_->GetDescriptor(), std::strerror(error), error, LogUrl());
        failure_reason_ = "cannot connect to '" + host_part_ + "': " + std::strerror(error);
        Finish();
        return;
      }
      LogVerbose("connected to %s s=%d", connection_->GetLabel().c_str(), connection_->GetDescriptor());
      [[fallthrough]];
    }
    case kStateReused:
      BuildRequestText();
      bytes_sent_ = 0;
      state_ = kStateSending;
      // The socket was just reported writable: send at once.
      SendRequest();
      return;
    case kStateSending:
      SendRequest();
      return;
    default:
      Finish();
      return;
  }
}

void RequestorSession::SendRequest() {
  int status = kIoDone;
  const int sent = Send(*connection_, request_text_.data() + bytes_sent_, request_text_.size() - bytes_sent_, status);
  if (sent < 1) {
    if (status != kIoRetry) Finish();
    return;
  }
  bytes_sent_ += static_cast<uint64_t>(sent);
  if (bytes_sent_ < request_text_.size()) return;
  state_ = kStateReadingHead;
  WaitReadable(*connection_, true);
}

void RequestorSession::BuildRequestText() {
  static const char* const kMethods[] = {"GET ", "GET ", "HEAD ", "POST "};
  const int method = request_.method >= kUrlRequestGet && request_.method <= kUrlRequestPost ? request_.method : 1;
  std::string& text = request_text_;
  text.clear();
  text.reserve(256 + path_.size() + request_.body.size() + request_.authorization.size());
  text += kMethods[method];
  text += path_;
  text += " HTTP/1.1\r\nHost: ";
  text += host_part_;
  text += "\r\nUser-Agent: ";
  text += GetUserAgent();
  text += "\r\n";
  if (request_.range_from != 0 || request_.range_to != 0) {
    text += "Range: bytes=";
    text += std::to_string(request_.range_from);
    text += '-';
    if (request_.range_to != 0) text += std::to_string(request_.range_to - 1);
    text += "\r\n";
  }
  const S3Credentials& s3 = request_.storage_credentials;
  if (s3.access_key_id.empty() || s3.secret_access_key.empty()) {
    if (!request_.authorization.empty()) {
      text += "Authorization: ";
      text += request_.authorization;
      text += "\r\n";
    }
  } else if (s3.signature_version == "v4") {
    S3SignV4(text, method, time(nullptr), host_part_, path_, s3.access_key_id, s3.secret_access_key, s3.region);
    text += "\r\n";
  } else {
    const std::string date = FormatHttpDate(0);
    text += "Date: ";
    text += date;
    text += "\r\n";
    text += S3SignV2(method, date, path_, s3.access_key_id, s3.secret_access_key);
    text += "\r\n";
  }
  if (!request_.access_token.empty()) {
    text += "x-access-token: ";
    text += request_.access_token;
    text += "\r\n";
  }
  if (!request_.body.empty() || method == kUrlRequestPost) {
    text += "Content-Length: ";
    text += std::to_string(request_.body.size());
    text += "\r\n";
  }
  if (!request_.content_type.empty()) {
    text += "Content-Type: ";
    text += request_.content_type;
    text += "\r\n";
  }
  if (request_.keep_alive) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  if (request_.log_body) text += request_.body;
  if (GetLogLevel() >= kLogVerbose) LogRequestText();
  if (!request_.log_body) text += request_.body;
}

RequestorSession::FailureLogger RequestorSession::FailureLog() const {
  return request_.quiet_failures ? &LogVerbose : &LogError;
}

const char* RequestorSession::LogUrl() const {
  return request_.log_url.empty() ? current_url_.c_str() : request_.log_url.c_str();
}

void RequestorSession::LogRequestText() const {
  // Credentials never reach the log: the values of the authorization,
  // token and S3 signing lines are masked, and so is the request line's
  // target when the issuer gave the URL to show.
  std::string shown;
  shown.reserve(request_text_.size());
  size_t start = 0;
  bool in_head = true;
  if (!request_.log_url.empty()) {
    const size_t line_end = request_text_.find("\r\n");
    const size_t target = request_text_.find(' ');
    if (line_end != std::string::npos && target != std::string::npos && target < line_end) {
      const std::string& url = request_.log_url;
      const size_t scheme = url.find("://");
      const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
      shown.append(request_text_, 0, target + 1);
      shown += path == std::string::npos ? "/" : url.substr(path);
      shown += " HTTP/1.1\r\n";
      start = line_end + 2;
    }
  }
  while (start < request_text_.size()) {
    size_t end = request_text_.find("\r\n", start);
    if (!in_head || end == std::string::npos) {
      shown.append(request_text_, start, std::string::npos);
      break;
    }
    const std::string_view line(request_text_.data() + start, end - start);
    if (line.empty()) in_head = false;
    const size_t colon = line.find(':');
    if (in_head && colon != std::string_view::npos && IsSecretHeaderLine(line)) {
      shown.append(line.substr(0, colon + 1));
      shown += " ***";
    } else {
      shown.append(line);
    }
    shown += "\r\n";
    start = end + 2;
  }
  LogVerbose("peer s=%d request:\n%s", connection_->GetDescriptor(), shown.c_str());
}

void RequestorSession::OnReadable() {
  if (state_ != kStateReadingHead && state_ != kStateReadingBody && state_ != kStateReadingChunked) {
    Finish();
    return;
  }
  // TLS may hold decrypted bytes that no readiness event announces: read
  // until it holds none. A plain read that filled its whole room probably
  // left more behind: read on at once rather than after another wait.
  while (ReadOnce()) {
    if (connection_->IsTls() ? SSL_pending(connection_->GetSsl()) <= 0 : !read_filled_room_) return;
  }
}

bool RequestorSession::ReadOnce() {
  char* target = nullptr;
  uint64_t room = 0;
  switch (state_) {
    case kStateReadingHead:
      // With the session's own buffer the head and the start of the body
      // are read in one go (the body area follows the head area); the head
      // itself must end within the head area.
      target = buffer_.get() + head_received_;
      room = kHeadAreaSize + (request_.buffer == nullptr ? body_capacity_ : 0) - head_received_;
      break;
    case kStateReadingBody:
      target = body_area_ + body_held_;
      room = body_capacity_ - body_held_;
      if (room == 0) {
        OnBodyAreaFull();
        return false;
      }
      break;
    case kStateReadingChunked:
      if (!chunk_scratch_) {
        chunk_scratch_.reset(new (std::nothrow) char[kChunkScratchSize]);
        if (!chunk_scratch_) {
          LogError("failed to allocate %llu bytes for url='%s'", static_cast<unsigned long long>(kChunkScratchSize),
                   LogUrl());
          Finish();
          return false;
        }
      }
      target = chunk_scratch_.get();
      room = kChunkScratchSize;
      break;
    default:
      Finish();
      return false;
  }
  int status = kIoDone;
  const int received = Recv(*connection_, target, room, status);
  if (received == 0) {
    OnConnectionClosed();
    return false;
  }
  if (received < 0) {
    if (status == kIoError) Finish();
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(received);
  read_filled_room_ = count == room;
  switch (state_) {
    case kStateReadingHead: return OnHeadBytes(count);
    case kStateReadingBody:
      body_held_ += count;
      return OnBodyBytes(target, count);
    default: return OnChunkedBytes(count);
  }
}

bool RequestorSession::OnHeadBytes(uint64_t count) {
  head_received_ += count;
  parser_.Reset();
  if (!parser_.Parse(buffer_.get(), head_received_)) {
    LogError("failed to parse response of url='%s'", LogUrl());
    Finish();
    return false;
  }
  const HttpResponse& response = parser_.GetResponse();
  const bool plain = !parser_.IsChunked();
  if (parser_.IsHeaderComplete()) {
    if (plain) {
      // Everything the parser did not take as body is head.
      head_length_ = response.body != nullptr ? static_cast<uint64_t>(response.body - buffer_.get()) : head_received_;
    } else {
      const size_t end = FindHeaderEnd(buffer_.get(), head_received_);
      head_length_ = end != 0 ? end : head_received_;
    }
  } else {
    head_length_ = head_received_;
  }
  if (parser_.IsHeaderComplete() ? head_length_ > kHeadAreaSize : head_received_ >= kHeadAreaSize) {
    LogError("response head of url='%s' exceeds %llu bytes", LogUrl(),
             static_cast<unsigned long long>(kHeadAreaSize));
    Finish();
    return false;
  }
  if (!parser_.IsHeaderComplete()) return true;
  const uint16_t status = parser_.GetStatus();
  if (status == 301 || status == 302 || request_.method == kUrlRequestHead) {
    // Complete on its head: a redirect's body is not awaited, a HEAD
    // response has none.
    LogDebug("response is ready:\n%.*s", static_cast<int>(head_length_), buffer_.get());
    OnResponseComplete();
    return false;
  }
  if (!plain) {
    if (!TakeChunkedBytes(true)) return false;
    state_ = kStateReadingChunked;
  } else {
    const uint64_t length = response.body != nullptr ? response.body_length : 0;
    if (length > body_capacity_) {
      LogError("response body size=%llu exceeds buffer capacity=%llu url='%s'", static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(body_capacity_), LogUrl());
      Finish();
      return false;
    }
    if (request_.buffer == nullptr) {
      // The session's own buffer: the body stays where it was read, right
      // behind the head, with its full capacity after it.
      body_area_ = buffer_.get() + head_length_;
    } else if (length > 0) {
      std::memcpy(body_area_, response.body, length);
    }
    // From here on the body is read behind what is held, and the parser
    // counts it in place.
    body_held_ = length;
    parser_.SetBodyPointer(body_area_);
    parser_.SetBodyLength(length);
    parser_.SetAccumulateBody(true);
    state_ = kStateReadingBody;
  }
  if (!parser_.IsMessageComplete()) return true;
  if (state_ == kStateReadingChunked) {
    EndChunkedBody();
  } else {
    LogDebug("response is ready:\n%.*s", static_cast<int>(head_length_), buffer_.get());
  }
  OnResponseComplete();
  return false;
}

bool RequestorSession::TakeChunkedBytes(bool from_head) {
  const uint64_t decoded = parser_.GetBodyLength();
  if (body_held_ + decoded > body_capacity_) {
    if (from_head) {
      LogError("chunked data size=%lld exceeds buffer capacity=%lld, url=%s",
               static_cast<long long>(body_held_ + decoded), static_cast<long long>(body_capacity_),
               LogUrl());
    } else {
      LogError("chunked data size=%lld exceeds buffer capacity=%lld url='%s'",
               static_cast<long long>(body_held_ + decoded), static_cast<long long>(body_capacity_),
               LogUrl());
    }
    Finish();
    return false;
  }
  if (decoded > 0) std::memcpy(body_area_ + body_held_, parser_.GetBody(), decoded);
  body_held_ += decoded;
  parser_.ClearChunkData();
  return true;
}

bool RequestorSession::OnBodyBytes(const char* bytes, uint64_t count) {
  if (!parser_.Parse(bytes, count)) {
    LogError("failed to parse response of url='%s'", LogUrl());
    Finish();
    return false;
  }
  if (!parser_.IsMessageComplete()) return true;
  LogDebug("response is ready:\n%.*s", static_cast<int>(head_length_), buffer_.get());
  OnResponseComplete();
  return false;
}

bool RequestorSession::OnChunkedBytes(uint64_t count) {
  if (!parser_.Parse(chunk_scratch_.get(), count)) {
    LogError("failed to parse response of url='%s'", LogUrl());
    Finish();
    return false;
  }
  if (!TakeChunkedBytes(false)) return false;
  if (!parser_.IsMessageComplete()) return true;
  EndChunkedBody();
  OnResponseComplete();
  return false;
}

void RequestorSession::EndChunkedBody() {
  LogDebug("chunked response is ready url='%s' size=%llu range=%llu-%llu:\n%.*s", LogUrl(),
           static_cast<unsigned long long>(body_held_), static_cast<unsigned long long>(request_.range_from),
           static_cast<unsigned long long>(request_.range_to), static_cast<int>(head_length_), buffer_.get());
  // The decoded body is whole in the body area: the result describes it
  // there.
  parser_.ReleaseChunkData();
  parser_.SetBodyPointer(body_area_);
  parser_.SetBodyLength(body_held_);
}

void RequestorSession::OnBodyAreaFull() {
  // The area is full but the response goes on, or ends here. One byte
  // tells which: a body ended by the close fits exactly; anything more
  // would be cut off, which must not pass as the whole body.
  char probe = 0;
  int status = kIoDone;
  const int received = Recv(*connection_, &probe, 1, status);
  if (received == 0) {
    OnConnectionClosed();
    return;
  }
  if (received < 0) {
    if (status == kIoError) Finish();
    return;
  }
  LogError("response body exceeds buffer capacity=%llu url='%s'", static_cast<unsigned long long>(body_capacity_),
           LogUrl());
  Finish();
}

void RequestorSession::OnConnectionClosed() {
  // Only a body that runs until the close ends here: the head said
  // "Connection: close" and gave neither a length nor chunks (a chunked
  // body cut off by the close is incomplete).
  if (requestor_ != nullptr && parser_.IsHeaderComplete() && parser_.GetResponse().content_length.data == nullptr &&
      !parser_.IsChunked() &&
      strcasecmp(Utils::Trim(parser_.GetConnectionHeader(), Utils::kBlankChars).c_str(), "close") == 0) {
    parser_.MarkMessageComplete();
    LogDebug("processing response size=%u after s=%d closed connection:\n%.*s", static_cast<unsigned>(head_received_),
             connection_->GetDescriptor(), static_cast<int>(head_length_), buffer_.get());
    const uint16_t status = parser_.GetStatus();
    if (status == 200 || status == 206) {
      IUrlRequestor* requestor = requestor_;
      requestor_ = nullptr;
      requestor->OnRequestProcessed(request_.method, request_.url, request_.range_from, request_.range_to, parser_,
                                    request_.request_id, nullptr);
    } else {
      FailureLog()("url='%s' request failed status=%hu", LogUrl(), status);
      failure_reason_ = "status " + std::to_string(status);
      ReportFailed(&parser_, false);
    }
  }
  Finish();
}

void RequestorSession::OnResponseComplete() {
  const uint16_t status = parser_.GetStatus();
  if ((status == 301 || status == 302) && state_ == kStateReadingHead) {
    FollowRedirect(status);
    return;
  }
  if (status == 200 || status == 206) {
    ReportProcessed();
  } else {
    FailureLog()("url='%s' request failed status=%hu", LogUrl(), status);
    failure_reason_ = "status " + std::to_string(status);
    ReportFailed(&parser_, true);
  }
  Finish();
}

void RequestorSession::FollowRedirect(uint16_t status) {
  ++redirects_;
  if (redirects_ > 1) {
    LogError("url='%s' request failed status=%hu (too many redirections)", LogUrl(), status);
    ReportFailed(&parser_, true);
    Finish();
    return;
  }
  const std::string location = Utils::Trim(parser_.GetResponse().location.view(), Utils::kBlankChars);
  if (location.empty()) {
    LogError("url='%s' request failed status=%hu (empty location)", LogUrl(), status);
    ReportFailed(&parser_, true);
    Finish();
    return;
  }
  // A relative Location names a place on the current server; the scheme
  // (and with it TLS and the default port) comes from the target.
  const std::string target = Utils::ResolveUrlReference(current_url_, location);
  std::string old_scheme, old_host, new_scheme, new_host;
  uint32_t old_port = 0, new_port = 0;
  if (target.empty() || !UrlOrigin(target, new_scheme, new_host, new_port) ||
      (new_scheme != "http" && new_scheme != "https")) {
    LogError("url='%s' request failed status=%hu (unsupported location '%s')", LogUrl(), status,
             location.c_str());
    ReportFailed(&parser_, true);
    Finish();
    return;
  }
  // Credentials were meant for the server the request named: they go to
  // the target only when it is that same server.
  if (!UrlOrigin(current_url_, old_scheme, old_host, old_port) || old_scheme != new_scheme || old_host != new_host ||
      old_port != new_port) {
    request_.authorization.clear();
    request_.access_token.clear();
    request_.storage_credentials = S3Credentials();
  }
  LogVerbose("url='%s' redirected (status=%hu) to '%s'", LogUrl(), status, target.c_str());
  DropConnection();
  current_url_ = target;
  tls_ = new_scheme == "https";
  body_held_ = 0;
  parser_.Reset();
  connection_ = std::make_shared<PeerSocket>(-1, kRequestorSocketLabel);
  ConnectToPeer(false);
}

std::shared_ptr<PeerSocket> RequestorSession::TakeKeptConnection() {
  if (!request_.keep_alive || !connection_ || connection_->GetDescriptor() < 0) return nullptr;
  // Another request can follow only when the server keeps the connection
  // and nothing of this response is left unread on it.
  if (!parser_.IsKeepAlive() || !(parser_.IsMessageComplete() || request_.method == kUrlRequestHead)) return nullptr;
  LeaveSelector();
  return std::move(connection_);
}

void RequestorSession::ReportProcessed() {
  IUrlRequestor* requestor = requestor_;
  if (requestor == nullptr) return;
  requestor_ = nullptr;
  requestor->OnRequestProcessed(request_.method, request_.url, request_.range_from, request_.range_to, parser_,
                                request_.request_id, TakeKeptConnection());
}

void RequestorSession::ReportFailed(HttpResponseParser* response, bool with_connection) {
  IUrlRequestor* requestor = requestor_;
  if (requestor == nullptr) return;
  requestor_ = nullptr;
  std::shared_ptr<PeerSocket> connection = with_connection ? TakeKeptConnection() : nullptr;
  requestor->OnRequestFailureReason(request_.request_id, failure_reason_);
  requestor->OnRequestFailed(request_.method, request_.url, response, request_.request_id, std::move(connection));
}

void RequestorSession::LeaveSelector() {
  if (!connection_ || connection_->GetDescriptor() < 0) return;
  const auto entry = sessions_->find(connection_->GetDescriptor());
  if (entry != sessions_->end() && entry->second == this) sessions_->erase(entry);
  if (in_selector_) RemoveSocket(*connection_);
  in_selector_ = false;
}

void RequestorSession::DropConnection() {
  LeaveSelector();
  if (connection_) connection_->Close();
}
