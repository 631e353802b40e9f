#include "panel/http_management_client.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>

#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_status.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "panel/management_log_entry.h"

HttpManagementClient::HttpManagementClient(OS::ISelector* selector, int listen_socket, int socket,
                                           IManagementOwners& owners, int64_t now)
    : BaseSession(selector),
      listen_socket_(listen_socket),
      socket_(std::make_shared<PeerSocket>(socket, "manage")),
      owners_(owners),
      request_buffer_(kRequestLimit, kRequestLimit),
      reply_buffer_(kReplyStep, kReplyLimit),
      last_activity_(now) {
  socket_->SetHttp2Allowed(false);
  try {
    AddSocket(*socket_, OS::kEventConnClosed | OS::kEventIn);
  } catch (...) {
    // The caller still owns the descriptor it handed in.
    socket_->Detach();
    throw;
  }
}

HttpManagementClient::~HttpManagementClient() {
  if (socket_ && socket_->GetDescriptor() >= 0) RemoveSocket(*socket_);
  // The entry of a request that never got an answer is not a log line.
  log_entry_.reset();
}

int HttpManagementClient::GetSocket() const { return socket_ ? socket_->GetDescriptor() : -1; }

bool HttpManagementClient::InitTls(SslContextCache* cache) {
  if (cache == nullptr || !socket_->InitServerTls(cache)) return false;
  socket_->SetReadPending(true);
  return true;
}

void HttpManagementClient::OnEvent(uint32_t events, int64_t now) {
  LogDebug("[HMC::PE] p=%p st=%d s=%d ev=0x%x", static_cast<void*>(this), state_, GetSocket(), events);
  last_activity_ = now;
  if (!socket_) {
    state_ = kFinished;
    return;
  }
  try {
    if ((events & (OS::kEventConnClosed | OS::kEventConnHup | OS::kEventError)) != 0) {
      LogDebug("ConnHup|ConnClosed|Error received for s=%d ev=0x%x", GetSocket(), events);
      state_ = kFinished;
      return;
    }
    if (state_ == kClosing) {
      if (!socket_->IsTls() && drain_input_) {
        if (!DrainInput()) state_ = kFinished;
        return;
      }
      // Otherwise only a TLS close_notify still in flight gets here.
      if (socket_->IsTls() && socket_->Shutdown()) {
        WaitClosed(*socket_);
      } else if (!socket_->IsTls() || !(socket_->TlsWantsRead() || socket_->TlsWantsWrite())) {
        state_ = kFinished;
      }
      return;
    }
    if (!socket_->IsTls()) {
      if ((events & OS::kEventOut) != 0) {
        Send();
      } else if ((events & OS::kEventIn) != 0) {
        Receive();
      }
    } else if ((events & (OS::kEventIn | OS::kEventOut)) != 0) {
      if (socket_->IsReadPending()) {
        Receive();
      } else {
        Send();
      }
    }
  } catch (const FatalSessionErrorException&) {
    state_ = kFinished;
  } catch (const std::exception& error) {
    LogError("management request failed s=%d: %s", GetSocket(), error.what());
    state_ = kFinished;
  }
}

void HttpManagementClient::Receive() {
  if (state_ == kWaiting) {
    if (GetConfig().IsManagementLogAccessEnabled()) {
      log_entry_ = std::make_shared<ManagementLogEntry>();
      log_entry_->SetClientIp(GetSocketPeerIp(socket_->GetDescriptor()));
      log_entry_->MarkStarted();
    } else {
      log_entry_.reset();
    }
    request_.Clear();
    request_buffer_.Clear();
    keep_alive_ = false;
    state_ = kReading;
  }
  if (state_ != kReading) return;
  if (!request_buffer_.Reserve(kRequestLimit)) {
    Close();
    return;
  }
  const uint32_t before = request_buffer_.Size();
  switch (RecvIntoBuffer(*socket_, request_buffer_)) {
    case kRecvRetry:
      return;
    case kRecvClosed:
      Close();
      state_ = kFinished;
      return;
    case kRecvError:
      if (!socket_->IsTls()) LogError("failed to recv buffer from s=%d", GetSocket());
      state_ = kFinished;
      return;
    default:
      break;
  }
  if (log_entry_) log_entry_->AddBytesReceived(request_buffer_.Size() - before);
  const char* data = reinterpret_cast<const char*>(request_buffer_.Data());
  const size_t size = request_buffer_.Size();
  request_.Clear();
  const bool parsed = ParseHttpRequest(data, size, request_);
  // The client's mistakes below are warnings: the server did not fail.
  // A body announced beyond the buffer is refused at once, not after
  // waiting for bytes that could never be kept, and named as such however
  // much of it came with the head.
  if (parsed && !request_.message_complete && AnnouncedLength() > kRequestLimit) {
    LogWarning("management request body of s=%d (%s) too large: %llu bytes, max=%u", GetSocket(),
             GetSocketPeerIp(socket_->GetDescriptor()).c_str(), static_cast<unsigned long long>(AnnouncedLength()),
             kRequestLimit);
    Refuse(413);
    return;
  }
  if (size >= kRequestLimit) {
    LogWarning("incoming buffer exhausted for s=%d (%s) size=%u max=%u", GetSocket(),
             GetSocketPeerIp(socket_->GetDescriptor()).c_str(), static_cast<unsigned>(size), kRequestLimit);
    Refuse(413);
    return;
  }
  if (!parsed) {
    LogWarning("malformed management request from s=%d (%s), %u bytes", GetSocket(),
             GetSocketPeerIp(socket_->GetDescriptor()).c_str(), static_cast<unsigned>(size));
    Refuse(400);
    return;
  }
  if (!request_.message_complete) {
    LogDebug("request is not ready size=%u", static_cast<unsigned>(size));
    return;
  }
  if (log_entry_) {
    if (!request_.user_agent.empty()) log_entry_->SetUserAgent(request_.user_agent.data, request_.user_agent.length);
    if (!request_.referer.empty()) log_entry_->SetReferer(request_.referer.data, request_.referer.length);
    size_t line_end = 0;
    while (line_end < size && data[line_end] != '\r' && data[line_end] != '\n' && data[line_end] != '\0') ++line_end;
    const std::string line = Utils::MaskUrlSecrets(std::string_view(data, line_end));
    log_entry_->SetRequestLine(line.data(), line.size());
  }
  keep_alive_ = request_.IsKeepAlive();
  ProcessRequest();
}

void HttpManagementClient::Send() {
  if (state_ != kSending) return;
  const uint32_t before = reply_buffer_.Position();
  if (!SendBuffer(*socket_, reply_buffer_)) {
    LogError("failed to send buffer to s=%d", GetSocket());
    Close();
    return;
  }
  if (log_entry_) log_entry_->AddBytesSent(reply_buffer_.Position() - before);
  if (reply_buffer_.Position() < reply_buffer_.Size()) return;  // the next writable event goes on
  if (log_entry_) {
    log_entry_->Finish();
    log_entry_.reset();
  }
  reply_buffer_.Clear();
  if (keep_alive_) {
    try {
      WaitReadable(*socket_, true);
    } catch (const FatalSessionErrorException&) {
      Close();
      return;
    }
    state_ = kWaiting;
    return;
  }
  Close();
}

uint64_t HttpManagementClient::AnnouncedLength() const {
  for (const auto& [name, value] : request_.headers) {
    const std::string_view key = name.view();
    if (key.size() != 14 || strncasecmp(key.data(), "Content-Length", 14) != 0) continue;
    uint64_t length = 0;
    for (char c : value.view()) {
      if (c < '0' || c > '9') break;
      if (length > (UINT64_MAX - 9) / 10) return UINT64_MAX;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length;
  }
  return 0;
}

void HttpManagementClient::Refuse(uint16_t code) {
  // The client may still be sending: what it sends is read and dropped
  // after the answer, since closing on unread bytes resets the connection
  // and the client would lose the answer with it.
  drain_input_ = true;
  if (!SendStatus(code, std::string())) Close();
}

bool HttpManagementClient::DrainInput() {
  char scratch[16384];
  for (int round = 0; round < 64; ++round) {
    const ssize_t got = ::recv(socket_->GetDescriptor(), scratch, sizeof(scratch), MSG_DONTWAIT);
    if (got > 0) {
      drained_ += static_cast<uint64_t>(got);
      if (drained_ > kDrainLimit) return false;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }
  return true;
}

void HttpManagementClient::Close() {
  if (!socket_ || socket_->GetDescriptor() < 0 || state_ == kFinished || state_ == kClosing) return;
  try {
    if (!socket_->IsTls() && drain_input_) {
      // The answer and a FIN go out; the input is read until the peer
      // closes (or the drain bound), then the connection ends.
      if (::shutdown(socket_->GetDescriptor(), SHUT_WR) == 0) {
        WaitReadable(*socket_, false);
        state_ = kClosing;
      } else {
        state_ = kFinished;
      }
      return;
    }
    if (!socket_->IsTls()) {
      if (socket_->Shutdown()) {
        WaitClosed(*socket_);
        state_ = kClosing;
      } else {
        state_ = kFinished;
      }
      return;
    }
    if (socket_->Shutdown()) {
      WaitClosed(*socket_);
      state_ = kClosing;
    } else if (socket_->TlsWantsRead()) {
      WaitReadable(*socket_, false);
      state_ = kClosing;
    } else if (socket_->TlsWantsWrite()) {
      WaitWritable(*socket_, false);
      state_ = kClosing;
    } else {
      state_ = kFinished;
    }
  } catch (...) {
    state_ = kFinished;
  }
}

void HttpManagementClient::AppendCommonHeaders(std::string& head, size_t body_length) const {
  head.append("Date: ").append(FormatHttpDate(std::time(nullptr))).append("\r\n");
  head.append("Server: ").append(GetServerName()).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
}

bool HttpManagementClient::QueueReply(const std::string& head, const std::string& body) {
  reply_buffer_.Clear();
  if (!reply_buffer_.Reserve(head.size() + body.size()) || !reply_buffer_.AppendString(head) ||
      !reply_buffer_.AppendString(body)) {
    reply_buffer_.Clear();
    return false;
  }
  return true;
}

void HttpManagementClient::SendOk(const std::string& body) {
  if (log_entry_) log_entry_->SetStatus(200);
  std::string head = "HTTP/1.1 200 OK\r\n";
  AppendCommonHeaders(head, body.size());
  head.append("Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n");
  head.append(keep_alive_ ? "Connection: Keep-Alive\r\n\r\n" : "Connection: close\r\n\r\n");
  if (!QueueReply(head, body)) {
    Close();
    return;
  }
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    if (!SendStatus(500, std::string())) Close();
    return;
  }
  state_ = kSending;
}

bool HttpManagementClient::SendStatus(uint16_t code, const std::string& body) {
  const std::string text = body.empty() ? std::string(HttpErrorPage(code)) : body;
  if (log_entry_) log_entry_->SetStatus(code);
  keep_alive_ = false;
  std::string head = "HTTP/1.1 ";
  head.append(HttpStatusText(code)).append("\r\n");
  AppendCommonHeaders(head, text.size());
  head.append("Connection: close\r\n");
  // The routes answer JSON documents even at 200 through here; the error
  // pages are HTML.
  if (!text.empty()) head.append(text[0] == '{' ? "Content-Type: application/json\r\n" : "Content-Type: text/html\r\n");
  head.append("\r\n");
  if (!QueueReply(head, text)) return false;
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    return false;
  }
  state_ = kSending;
  return true;
}

void HttpManagementClient::Reply(uint16_t code, const std::string& body) {
  if (!SendStatus(code, body)) Close();
}
