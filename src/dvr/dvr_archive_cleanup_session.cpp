#include "dvr/dvr_archive_cleanup_session.h"

#include <ctime>
#include <exception>
#include <limits>

#include "core/base/access_log_entry.h"
#include "core/base/json_writer.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_status.h"
#include "core/net/peer_socket.h"
#include "dvr/dvr_manager.h"

bool ParseCleanupNumber(const std::string& text, uint64_t* value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return false;
  uint64_t result = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = negative ? (~result + 1) : result;
  return true;
}

DvrArchiveCleanup::DvrArchiveCleanup(OS::ISelector& selector, std::shared_ptr<PeerSocket> socket, std::string stream,
                                     std::string url, std::shared_ptr<AccessLogEntry> log_entry,
                                     DvrContentDeleter deleter)
    : BaseSession(&selector),
      socket_(std::move(socket)),
      stream_(std::move(stream)),
      url_(std::move(url)),
      log_entry_(std::move(log_entry)),
      deleter_(std::move(deleter)),
      reply_(kReplyLimit, kReplyLimit) {
  if (!socket_) throw FatalSessionErrorException();
  if (!deleter_) {
    deleter_ = [](const std::string& key, uint64_t depth, uint64_t older, uint64_t newer) {
      return DvrManager::Instance().DeleteArchiveContent(key, depth, older, newer);
    };
  }
  AddSocket(*socket_, OS::kEventConnClosed);
}

DvrArchiveCleanup::~DvrArchiveCleanup() {
  if (socket_) RemoveSocket(*socket_);
}

void DvrArchiveCleanup::ParseRequest() {
  std::string depth = GetUrlParameter(url_, "target_depth");
  std::string older = GetUrlParameter(url_, "older_than");
  if (older.empty()) older = GetUrlParameter(url_, "to");
  std::string newer = GetUrlParameter(url_, "from");

  std::string body;
  if (!depth.empty() && !older.empty()) {
    body = R"({"status":"Failed","message":"only one of 'target_depth' or 'older_than' is allowed"})";
  } else if (!newer.empty() && older.empty()) {
    body = R"({"status":"Failed","message":"both 'from' and 'to' arguments are required"})";
  } else {
    uint64_t target_depth = 0, older_than = 0, newer_than = 0;
    bool valid = true;
    if (!depth.empty()) {
      valid = ParseCleanupNumber(depth, &target_depth);
    } else if (!older.empty()) {
      valid = ParseCleanupNumber(older, &older_than) && (newer.empty() || ParseCleanupNumber(newer, &newer_than));
      if (older_than < newer_than) std::swap(older_than, newer_than);
    }
    if (!valid) {
      LogDebug("e.what()='%s'", "invalid cleanup argument");
      body = R"({"status":"Failed","message":"Invalid argument value"})";
    } else {
      LogVerbose("url='%s' target_depth=%llu older_than=%llu newer_than=%llu", Utils::MaskUrlSecrets(url_).c_str(),
                 static_cast<unsigned long long>(target_depth), static_cast<unsigned long long>(older_than),
                 static_cast<unsigned long long>(newer_than));
      const int result = deleter_(stream_, target_depth, older_than, newer_than);
      const char* status = result == 1 ? "Busy" : result == 2 ? "Ok" : "Not found";
      body = "{" + JsonStringField("status", status) + "}";
    }
  }
  if (!SendReply(200, body)) Close();
}

bool DvrArchiveCleanup::SendReply(uint16_t status, const std::string& body) {
  const std::string text = body.empty() ? std::string(HttpErrorPage(status)) : body;
  if (log_entry_) log_entry_->SetStatus(status);
  std::string reply;
  reply.reserve(256 + text.size());
  reply.append("HTTP/1.1 ").append(HttpStatusText(status)).append("\r\n");
  reply.append("Date: ").append(FormatHttpDate(std::time(nullptr))).append("\r\n");
  reply.append("Server: ").append(GetServerName()).append("\r\n");
  reply.append("Cache-Control: no-cache\r\n");
  reply.append("Access-Control-Allow-Origin: *\r\n");
  reply.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
  if (!text.empty()) reply.append("Content-Type: application/json\r\n");
  reply.append("Connection: close\r\n\r\n");
  reply.append(text);
  if (!reply_.Reserve(kReplyLimit) || !reply_.AppendString(reply)) return false;
  try {
    WaitWritable(*socket_, false);
  } catch (const FatalSessionErrorException&) {
    return false;
  }
  return SendPending();
}

bool DvrArchiveCleanup::SendPending() {
  const uint32_t before = reply_.Position();
  if (!SendBuffer(*socket_, reply_)) return false;
  if (log_entry_) log_entry_->AddBytesSent(reply_.Position() - before);
  return true;
}

void DvrArchiveCleanup::OnSocketEvent(int fd, uint32_t events, int64_t /*now*/) {
  if (!socket_ || fd != socket_->GetDescriptor()) {
    LogError("event=%d for unknown s=%d", static_cast<int>(events), fd);
    return;
  }
  if ((events & (OS::kEventConnClosed | OS::kEventConnHup | OS::kEventError)) != 0) {
    Close();
    return;
  }
  const bool writable = socket_->IsTls() ? (events & (OS::kEventIn | OS::kEventOut)) != 0 && !socket_->IsReadPending()
                                         : (events & OS::kEventOut) != 0;
  if (writable) OnWritable();
}

void DvrArchiveCleanup::OnWritable() {
  if (reply_.Position() < reply_.Size()) {
    if (!SendPending()) {
      Close();
      return;
    }
    if (reply_.Position() < reply_.Size()) return;
  }
  reply_.Clear();
  if (log_entry_) log_entry_->Finish();
  Close();
}

void DvrArchiveCleanup::Close() {
  if (finished_) return;
  if (socket_) socket_->Shutdown();
  finished_ = true;
}

std::shared_ptr<DvrManagementRequestProcessor> MakeDvrManagementSession(OS::ISelector& selector,
                                                                        const DvrManagementRequest& request) {
  if (request.type != DvrManagementRequest::kCleanupArchive) return nullptr;
  auto session =
      std::make_shared<DvrArchiveCleanup>(selector, request.socket, request.stream, request.target, request.log_entry);
  session->ParseRequest();
  return session;
}
