// ClientSession: the answers that need no other machinery (OPTIONS, error
// pages, the policy files, the MPEG-TS stub playlist) and the send path of
// every prepared answer.
#include <algorithm>
#include <string_view>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/text_templates.h"
#include "core/http/client_session.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_status.h"
#include "core/sessions/session_manager.h"
#include "core/seams/access_control.h"
#include "core/server/server.h"
#include "core/http/worker_thread.h"

namespace {

constexpr std::string_view kMpegtsStubPlaylist =
    "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:1\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:1.0,\nmpeg.2ts\n#EXT-X-ENDLIST\n";

// A denied viewer's long answer ends within this time.
constexpr int64_t kDenyCheckSeconds = 3;

}  // namespace

void ClientSession::LogResponse() const {
  if (GetLogLevel() < kLogVerbose) return;
  const std::string_view body = body_ != nullptr && file_fd_ < 0 ? std::string_view(body_ + body_offset_, body_size_)
                                                                : std::string_view();
  LogVerbose("client s=%d response:\n%s%.*s", client_socket_.GetDescriptor(), response_header_.c_str(),
             static_cast<int>(body.size()), body.data());
}

void ClientSession::StartResponse() {
  response_header_sent_ = 0;
  body_sent_ = 0;
  state_ = kStateSendResponse;
  // Written at once: the socket is armed for writing only when it cannot
  // take the whole answer now.
  send_resp_to_client();
}

void ClientSession::SendOptionsResponse() {
  access_log_entry_.SetStatus(200);
  response_body_.clear();
  body_ = nullptr;
  body_size_ = 0;
  response_header_.clear();
  AppendStatusLine(response_header_, 200);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Length: ", uint64_t{0});
  if (GetConfig().GetWebrtcWhipSupport()) {
    response_header_.append("Allow: OPTIONS, GET, POST, DELETE, HEAD\r\n"
                            "Access-Control-Allow-Methods: OPTIONS, GET, POST, DELETE, HEAD\r\n");
  } else {
    response_header_.append("Allow: OPTIONS, GET, HEAD\r\nAccess-Control-Allow-Methods: OPTIONS, GET, HEAD\r\n");
  }
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  LogResponse();
  StartResponse();
}

void ClientSession::RenderCannedHeader(uint64_t content_length, std::string_view content_type) {
  access_log_entry_.SetStatus(200);
  response_header_.clear();
  AppendStatusLine(response_header_, 200);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Length: ", content_length);
  response_header_.append("Cache-Control: no-cache\r\n");
  AppendHeaderLine(response_header_, "Content-Type: ", content_type);
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
}

bool ClientSession::SendCrossdomainPolicy(std::string_view target) {
  std::string policy;
  std::string_view body;
  if (Utils::EndsWith(target, "crossdomain.xml")) {
    policy = LoadCrossdomainXml();
    body = policy;
  } else if (Utils::EndsWith(target, "clientaccesspolicy.xml")) {
    body = kClientAccessPolicyXml;
  } else {
    return false;
  }
  RenderCannedHeader(body.size(), "text/xml");
  // The body travels in the header block; an answer to HEAD has none.
  if (request_method_ != kMethodHead) response_header_.append(body);
  body_ = nullptr;
  body_size_ = 0;
  LogVerbose("client s=%d response:\n%s", client_socket_.GetDescriptor(), response_header_.c_str());
  StartResponse();
  return true;
}

bool ClientSession::SendMpegtsStubPlaylist(std::string_view target) {
  if (!GetConfig().GetFakeMpegtsVodPlaylistEnabled() || !Utils::EndsWith(target, "mpeg.2ts.m3u8")) return false;
  RenderCannedHeader(kMpegtsStubPlaylist.size(), "application/vnd.apple.mpegurl");
  body_ = kMpegtsStubPlaylist.data();
  body_offset_ = 0;
  body_size_ = request_method_ == kMethodHead ? 0 : kMpegtsStubPlaylist.size();
  LogResponse();
  StartResponse();
  return true;
}

void ClientSession::SendRangeNotSatisfiable(uint64_t size) {
  unsatisfied_range_size_ = size;
  SendErrorResponse(416);
}

void ClientSession::SendErrorResponse(uint16_t status, const std::string& location) {
  const uint64_t unsatisfied_size = unsatisfied_range_size_;
  unsatisfied_range_size_ = kNoRangeSize;
  if (answer_started_) {
    // Bytes of another answer already went out: a second header would land
    // inside its body. The client learns of the failure by the close.
    LogVerbose("closing client s=%d: status %u after %llu bytes of the answer", client_socket_.GetDescriptor(),
               static_cast<unsigned>(status), static_cast<unsigned long long>(access_log_entry_.BytesSent()));
    access_log_entry_.Finish();
    CloseOrigin();
    CloseClient();
    state_ = kStateFinished;
    return;
  }
  CloseOrigin();
  access_log_entry_.SetStatus(status);
  if (to_origin_) RecordOpeningStatus(status);
  const std::string_view page = HttpErrorPage(status);
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Length: ", uint64_t{page.size()});
  // What a 503 waits for (a key, a part) comes within seconds.
  if (status == 503) response_header_.append("Retry-After: 2\r\n");
  if (status == 416 && unsatisfied_size != kNoRangeSize) {
    AppendHeaderLine(response_header_, "Content-Range: bytes */", unsatisfied_size);
  }
  if (!location.empty()) {
    // The location may come from outside (an authorisation handler): it
    // cannot end the header line.
    std::string safe = location;
    safe.erase(std::remove_if(safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n'; }), safe.end());
    AppendHeaderLine(response_header_, "Location: ", safe);
  }
  response_header_.append("Connection: close\r\n");
  if (!page.empty()) response_header_.append("Content-Type: text/html\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  response_header_.append("\r\n");
  response_body_.clear();
  body_ = page.data();
  body_offset_ = 0;
  // HEAD: the length of the page, without the page.
  body_size_ = request_method_ == kMethodHead ? 0 : page.size();
  LogVerbose("client s=%d response:\n%s%.*s", client_socket_.GetDescriptor(), response_header_.c_str(),
             static_cast<int>(page.size()), page.data());
  keep_alive_ = false;
  ReleaseBodySources();
  StartResponse();
}

void ClientSession::CountSent(uint64_t bytes) {
  if (bytes == 0) return;
  if (session_id_ != 0 && shared_.session_manager != nullptr) {
    shared_.session_manager->UpdateStatistics(session_id_, 0, static_cast<int32_t>(bytes), activate_on_data_);
  }
}

void ClientSession::send_resp_to_client() {
  const int fd = client_socket_.GetDescriptor();
  int status = kIoDone;
  uint64_t header_bytes = 0;
  if (response_header_sent_ < response_header_.size()) {
    // The header, and a memory body behind it in the same call.
    const char* header = response_header_.data() + response_header_sent_;
    const size_t header_left = response_header_.size() - response_header_sent_;
    const bool memory_body = file_fd_ < 0 && body_ != nullptr && body_sent_ < body_size_;
    const bool file_body = file_fd_ >= 0 && body_sent_ < body_size_;
    const int sent = file_body ? SendBeforeFile(client_socket_, header, header_left, status)
                               : SendPair(client_socket_, header, header_left,
                                          memory_body ? body_ + body_offset_ + body_sent_ : nullptr,
                                          memory_body ? body_size_ - body_sent_ : 0, status);
    if (sent <= 0) {
      if (status != kIoRetry) state_ = kStateFinished;
      return;
    }
    answer_started_ = true;
    header_bytes = static_cast<uint64_t>(sent);
    const size_t header_part = std::min(static_cast<size_t>(sent), header_left);
    response_header_sent_ += static_cast<uint32_t>(header_part);
    access_log_entry_.AddBytesSent(static_cast<uint32_t>(sent));
    LogDebug("%u of %u B(h) to cli s=%d", response_header_sent_, static_cast<unsigned>(response_header_.size()), fd);
    if (static_cast<size_t>(sent) > header_part) {
      body_sent_ += static_cast<size_t>(sent) - header_part;
      LogDebug("%llu of %llu B(b) to cli s=%d", static_cast<unsigned long long>(body_sent_),
               static_cast<unsigned long long>(body_size_), fd);
    }
    if (response_header_sent_ < response_header_.size()) {
      CountSent(header_bytes);
      WaitWritable(client_socket_, false);
      return;
    }
    if (body_size_ == 0 || body_sent_ >= body_size_) {
      CompleteWrittenAnswer(header_bytes);
      return;
    }
    // The body goes on below (a file, TLS, or what the plain socket left).
  }
  if (body_sent_ >= body_size_) {
    CountSent(header_bytes);
    LogError("ClientSession::send_resp_to_client() - invalid state");
    state_ = kStateFinished;
    return;
  }
  if (IsDeniedNow()) {
    CountSent(header_bytes);
    LogVerbose("disconnecting denied client ip='%s' ppv_id='%s' sid=%lu type=%u", client_ip_.c_str(), ppv_id_.c_str(),
               static_cast<unsigned long>(session_id_), session_type_);
    state_ = kStateFinished;
    return;
  }
  // The statistics are the session manager's, shared by every worker: a
  // header sent just before is counted with the body, one update per call.
  int sent = 0;
  if (file_fd_ == -1) {
    sent = Send(client_socket_, body_ + body_offset_ + body_sent_, body_size_ - body_sent_, status);
  } else {
    int64_t offset = static_cast<int64_t>(file_offset_);
    sent = SendFileRange(client_socket_, file_fd_, offset, file_remaining_, status);
    LogDebug("sendf s=%d f=%d off=%lld sz=%llu wr=%d", fd, file_fd_, static_cast<long long>(file_offset_),
             static_cast<unsigned long long>(file_remaining_), sent);
    file_offset_ = static_cast<uint64_t>(offset);
    if (sent >= 1) file_remaining_ -= std::min<uint64_t>(file_remaining_, static_cast<uint64_t>(sent));
  }
  if (sent <= 0) {
    CountSent(header_bytes);
    if (status != kIoRetry) state_ = kStateFinished;
    return;
  }
  answer_started_ = true;
  body_sent_ += static_cast<uint64_t>(sent);
  access_log_entry_.AddBytesSent(static_cast<uint32_t>(sent));
  LogDebug("%llu of %llu B(b) to cli s=%d", static_cast<unsigned long long>(body_sent_),
           static_cast<unsigned long long>(body_size_), fd);
  if (body_sent_ >= body_size_) {
    CompleteWrittenAnswer(header_bytes + static_cast<uint64_t>(sent));
    return;
  }
  CountSent(header_bytes + static_cast<uint64_t>(sent));
  WaitWritable(client_socket_, false);
}

void ClientSession::CompleteWrittenAnswer(uint64_t uncounted) {
  if (may_defer_completion_ && worker_ != nullptr && worker_->DeferAnswerCompletion(this)) {
    may_defer_completion_ = false;
    deferred_uncounted_ = uncounted;
    return;
  }
  CountSent(uncounted);
  OnBodyComplete();
}

void ClientSession::CompleteDeferredAnswer(int64_t /*now*/) {
  if (state_ != kStateSendResponse) return;
  const uint64_t uncounted = deferred_uncounted_;
  deferred_uncounted_ = 0;
  CountSent(uncounted);
  OnBodyComplete();
}

bool ClientSession::IsDeniedNow() {
  if (session_type_ != 2 && session_type_ != 5 && session_type_ != 6) return false;
  // A clock set back restarts the period rather than stopping the checks.
  if (last_event_time_ - last_deny_check_time_ < kDenyCheckSeconds && last_event_time_ >= last_deny_check_time_) {
    return false;
  }
  last_deny_check_time_ = last_event_time_;
  if (session_id_ != 0 && shared_.session_manager != nullptr &&
      shared_.session_manager->IsSessionTerminated(session_id_)) {
    return true;
  }
  if (ppv_id_.empty()) return false;
  Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
  IClientDenyList* deny = server != nullptr ? server->GetClientDenyList() : nullptr;
  return deny != nullptr && deny->IsClientDenied(ppv_id_);
}

void ClientSession::OnBodyComplete() {
  if (range_remaining_ != 0) {
    // A fragment of a fragment-by-fragment answer went out.
    range_remaining_ -= std::min(range_remaining_, body_size_);
    if (range_remaining_ != 0) {
      SendNextFragment(true);
      return;
    }
  }
  if (websocket_upgrade_) {
    HandOverWebsocket();
    return;
  }
  // A HEAD of a continuous response ends with its header.
  if ((session_type_ == 5 || session_type_ == 6) && !live_stream_key_.empty() && request_method_ == kMethodGet) {
    // An ad break is reported once its first audio went out.
    if (inserted_ad_) ReportInsertedAd();
    PumpLiveStream(last_event_time_);
    return;
  }
  OnResponseComplete();
}

void ClientSession::OnResponseComplete() {
  if (inserted_ad_) ReportInsertedAd();
  access_log_entry_.Finish();
  if (!keep_alive_) {
    CloseAfterResponse();
    return;
  }
  WaitReadable(client_socket_, true);
  ResetForNextRequest();
  ServeBufferedRequests();
}

void ClientSession::CloseAfterResponse() {
  if (client_socket_.Shutdown()) {
    state_ = client_socket_.IsTls() ? kStateFinished : kStateShutdown;
    WaitClosed(client_socket_);
    return;
  }
  if (client_socket_.IsTls() && client_socket_.TlsWantsRead()) {
    WaitReadable(client_socket_, true);
    state_ = kStateShutdown;
  } else if (client_socket_.IsTls() && client_socket_.TlsWantsWrite()) {
    WaitWritable(client_socket_, false);
    state_ = kStateShutdown;
  } else {
    state_ = kStateFinished;
  }
}
