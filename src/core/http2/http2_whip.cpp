// Http2Connection: WHIP ingest over HTTP/2. The offer arrives in DATA
// frames (the frame layer keeps the body, bounded, with its flow control);
// once complete it becomes a publish session that the WHIP working thread
// negotiates while the stream waits on a polled condition, never blocking
// the worker. The answer goes out 201 with the resource's Location; a
// DELETE of that resource ends the publication.
#include <memory>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/http/whip_session_condition.h"
#include "core/http2/http2_connection.h"
#include "core/http_common/http_fields.h"
#include "core/seams/whip_sessions.h"

bool Http2Connection::ProcessWhipPost(PendingPostRequest& post) {
  AccessLogEntry entry(GetConfig().IsAccessLogEnabled());
  FillPostAccessLogEntry(entry, post);
  if (post.body.empty()) {
    LogVerbose("whip offer without body from client s=%d", fd_);
    return SendHeaderReply(post.stream, entry, post.origin, 403, {});
  }
  // The answer's Location repeats the authority: it must be a host name.
  if (!IsValidHostHeader(post.authority)) {
    LogDebug("invalid Host header");
    return SendHeaderReply(post.stream, entry, post.origin, 400, {});
  }
  std::string app;
  std::string stream;
  if (!SplitWhipTarget(post.path, app, stream)) return SendHeaderReply(post.stream, entry, post.origin, 403, {});
  IWhipSessions* whip = GetWhipSessions();
  if (whip == nullptr) {
    // WHIP is on in the settings but its working side did not start.
    LogError("whip offer for [%s/%s] but whip ingest is not running", app.c_str(), stream.c_str());
    return SendHeaderReply(post.stream, entry, post.origin, 403, {});
  }
  const std::string publish_sign = GetUrlParameter(post.path, "publishsign");
  const std::string whip_auth = GetUrlParameter(post.path, "whipauth");
  const std::string video_codecs = GetUrlParameter(post.path, "videocodecs");
  std::shared_ptr<IWhipPublishSession> session =
      whip->AuthorizePublish(app, stream, post.client_address, post.body, publish_sign, whip_auth, video_codecs);
  if (!session) return SendHeaderReply(post.stream, entry, post.origin, 403, {});

  StreamRequest request;
  request.bytes_received = post.bytes_received;
  request.path = post.path;
  request.authority = post.authority;
  request.user_agent = post.user_agent;
  request.referer = post.referer;
  request.client_address = post.client_address;
  request.whip_session = session;
  auto reply = std::make_unique<RequestServerReply>(post.stream, entry, post.origin, std::move(request), kMethodPost);
  return WaitForCondition(std::move(reply), std::make_unique<InputWhipWebRTCSessionCondition>(std::move(session)));
}

bool Http2Connection::SendWhipAnswer(RequestPtr reply) {
  const std::shared_ptr<IWhipPublishSession> session = std::move(reply->request.whip_session);
  std::string answer = session ? session->GetAnswerSdp() : std::string();
  if (answer.empty()) return SendErrorReply(*reply, session ? session->GetRefusalStatus() : 403);
  // The resource path carries the session's sign: only this answer shows it.
  const std::string location = "https://" + reply->request.authority + session->GetResourcePath();
  return SendMemoryReply(*reply, std::move(answer), true, "application/sdp", 0, 201, location);
}

bool Http2Connection::ProcessWhipDelete(uint32_t stream, const AccessLogEntry& entry, std::string_view origin) {
  const std::string target(request_.path.view());
  std::string app;
  std::string name;
  if (!SplitWhipTarget(target, app, name)) return SendHeaderReply(stream, entry, origin, 403, {});
  const std::string sign = GetUrlParameter(target, "whipsign");
  if (sign.empty()) return SendHeaderReply(stream, entry, origin, 403, {});
  IWhipSessions* whip = GetWhipSessions();
  const uint16_t status = whip != nullptr && whip->DeleteSession(app, name, sign) ? 200 : 404;
  return SendHeaderReply(stream, entry, origin, status, {});
}
