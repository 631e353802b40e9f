// ClientSession: WHIP ingest over HTTP/1.x. A POST of an SDP offer becomes
// a publish session negotiated by the WHIP working thread; the HTTP session
// waits for its answer through a polled condition (never blocking the
// worker) and answers 201 with the SDP answer and the resource's Location.
// A DELETE of that resource ends the publish session.
#include <strings.h>

#include <memory>
#include <string>

#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/client_session.h"
#include "core/http/whip_session_condition.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_header_writers.h"
#include "core/net/socket_utils.h"
#include "core/seams/whip_sessions.h"

namespace {

// The request record keeps one body piece: of a chunked body only the last
// chunk, which must never pass for the whole offer.
bool HasChunkedBody(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.length == 17 && strncasecmp(name.data, "transfer-encoding", 17) == 0) return true;
  }
  return false;
}

}  // namespace

void ClientSession::ProcessWhipOffer() {
  if (HasChunkedBody(request_)) {
    LogVerbose("whip offer with a chunked body from client s=%d", client_socket_.GetDescriptor());
    SendErrorResponse(411);
    return;
  }
  // The answer's Location repeats the Host: it must be a host name first.
  if (!IsValidHostHeader(request_.host.view())) {
    LogDebug("invalid Host header");
    SendErrorResponse(400);
    return;
  }
  if (request_.body.length == 0 || request_.body.data == nullptr) {
    LogVerbose("whip offer without body from client s=%d", client_socket_.GetDescriptor());
    SendErrorResponse(403);
    return;
  }
  const std::string target = request_.GetUrl();
  std::string app;
  std::string stream;
  if (!SplitWhipTarget(target, app, stream)) {
    SendErrorResponse(403);
    return;
  }
  IWhipSessions* whip = GetWhipSessions();
  if (whip == nullptr) {
    // WHIP is on in the settings but its working side did not start.
    LogError("whip offer for [%s/%s] but whip ingest is not running", app.c_str(), stream.c_str());
    SendErrorResponse(503);
    return;
  }
  const std::string offer(request_.body.data, request_.body.length);
  const std::string publish_sign = GetUrlParameter(target, "publishsign");
  const std::string whip_auth = GetUrlParameter(target, "whipauth");
  const std::string video_codecs = GetUrlParameter(target, "videocodecs");
  const std::string peer = GetSocketPeerIp(client_socket_.GetDescriptor());
  std::shared_ptr<IWhipPublishSession> session =
      whip->AuthorizePublish(app, stream, peer, offer, publish_sign, whip_auth, video_codecs);
  if (!session) {
    SendErrorResponse(403);
    return;
  }
  condition_id_ = worker_->AddConditionChecker(this, std::make_unique<InputWhipWebRTCSessionCondition>(session));
  state_ = kStateWaitWhipSession;
  // Only a client that goes away matters while the answer is negotiated.
  WaitClosed(client_socket_);
}

void ClientSession::SendWhipAnswer(const std::shared_ptr<IWhipPublishSession>& session) {
  response_body_ = session->GetAnswerSdp();
  if (response_body_.empty()) {
    SendErrorResponse(session->GetRefusalStatus());
    return;
  }
  std::string location = client_socket_.IsTls() ? "https://" : "http://";
  location.append(request_.host.view());
  location.append(session->GetResourcePath());
  SetMemoryBody(response_body_.data(), response_body_.size());
  WaitWritable(client_socket_, false);
  SendResponse(false, "application/sdp", nullptr, 0, 201, location);
}

void ClientSession::ProcessWhipDelete() {
  if (request_.body.length != 0) {
    SendErrorResponse(403);
    return;
  }
  const std::string target = request_.GetUrl();
  std::string app;
  std::string stream;
  if (!SplitWhipTarget(target, app, stream)) {
    SendErrorResponse(403);
    return;
  }
  const std::string sign = GetUrlParameter(target, "whipsign");
  if (sign.empty()) {
    SendErrorResponse(403);
    return;
  }
  IWhipSessions* whip = GetWhipSessions();
  const uint16_t status = whip != nullptr && whip->DeleteSession(app, stream, sign) ? 200 : 404;
  access_log_entry_.SetStatus(status);
  response_body_.clear();
  response_header_.clear();
  AppendStatusLine(response_header_, status);
  AppendDateLine(response_header_);
  AppendServerLine(response_header_);
  response_header_.append("Content-Length: 0\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  LogVerbose("client s=%d response:\n%s", client_socket_.GetDescriptor(), response_header_.c_str());
  body_ = response_body_.data();
  body_size_ = 0;
  body_sent_ = 0;
  response_header_sent_ = 0;
  state_ = kStateSendResponse;
  WaitWritable(client_socket_, false);
  send_resp_to_client();
}
