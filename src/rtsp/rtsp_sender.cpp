#include "rtsp/rtsp_sender.h"

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/url_query.h"
#include "core/http_common/http_helpers.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/net/socket_utils.h"
#include "core/seams/hls_key_source.h"
#include "core/sessions/session_manager.h"
#include "drm/drm_manager.h"
#include "live/live_pull_manager.h"
#include "rtsp/rtsp_server.h"

RTSPSender::RTSPSender(OS::ISelector* selector_in, RtspContext context, SessionManager* sessions,
                       IAdvertisingObserverProxy*)
    : RTSPBaseSender(selector_in, context.socket),
      sessionId(std::move(context.session_id)),
      sessionManager(sessions),
      describeCseq(std::move(context.cseq)),
      app(std::move(context.app)),
      stream(std::move(context.stream)) {
  baseUrl = std::move(context.url);
  if (state != kOpen) return;
  if (sessionManager != nullptr) {
    int32_t status = 0;
    sessionManagerId = sessionManager->OpenSession(
        SessionTypes::kRtsp, peerAddress, GetSocketLocalAddress(socket), "/" + app + "/" + stream, context.user_agent,
        context.referer, GetUrlParameter(baseUrl, "qorAuthSign"), status, std::string(), false, &clientId, false);
    if (sessionManagerId == 0) {
      Shutdown();
      return;
    }
  }
  parser.SetStreamName(app, stream);
  const std::string resolved = ResolveRtspAppAlias(app);
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find(resolved, stream);
  pullTask = LivePullManager::Instance().RequestOnDemand(resolved, stream, ring);
  if (!ring) {
    // A player before its publisher, or a mistyped name.
    LogRateLimitedWarning(Mistakes(), "Stream Not Found %s %s, client=%s", Utils::EscapeLogBytes(app).c_str(),
                          Utils::EscapeLogBytes(stream).c_str(), PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 404 Not Found", describeCseq, "", std::string());
    return;
  }
  SetStreamBuffer(std::move(ring));
  if (pullTask != nullptr && !pullTask->HasReached(*buffer)) {
    drained = true;
    return;
  }
  if (!SendDescribeResponse(describeCseq)) Shutdown();
}

RTSPSender::~RTSPSender() {
  if (pullTask != nullptr) LivePullManager::Instance().ReleaseOnDemand(pullTask);
  if (sessionManager != nullptr && sessionManagerId != 0) {
    ReportTraffic();
    sessionManager->CloseSession(sessionManagerId);
  }
}

bool RTSPSender::SendDescribeResponse(const std::string& cseq) {
  std::string sdp;
  if (!BuildSdp(sdp)) return false;
  if (sdp.empty()) {
    playState = kAwaitingCodecs;
    drained = true;
    return true;
  }
  std::string text = "RTSP/1.0 200 OK\r\n";
  if (!cseq.empty()) text += "CSeq: " + cseq + "\r\n";
  text += "Server: " + GetServerName() + "\r\n";
  // The base the relative "a=control:streamid=N" resolve against (RFC 2326
  // C.1.1): with the slash, RFC 3986 and ffmpeg's appending both give the
  // request URL followed by the control.
  text += "Content-Base: " + ContentBase() + "\r\n";
  text += "Content-length: " + std::to_string(sdp.size()) + "\r\n";
  text += "Content-Type: application/sdp\r\n\r\n";
  text += sdp;
  SendString(text);
  drained = false;
  playState = kDescribed;
  return true;
}

std::string RTSPSender::ContentBase() const {
  return !baseUrl.empty() && baseUrl.back() == '/' ? baseUrl : baseUrl + "/";
}

void RTSPSender::SendPlayOk(const std::string& cseq) {
  // Where each set-up track starts (RFC 2326 12.33): the sequence number
  // and RTP time of its first packet, under the URL its SETUP named. The
  // times are what players map RTP time to the play's start with, so that
  // audio and video line up from the first frame.
  const StartTimes start = PinStart();
  std::string info;
  for (const Track* track : {&video, &audio}) {
    const bool is_video = track == &video;
    const std::string& url = is_video ? videoSetupUrl : audioSetupUrl;
    if (track->rtp < 0 || url.empty()) continue;
    info += info.empty() ? "RTP-Info: " : ",";
    info += "url=" + url + ";seq=" + std::to_string(static_cast<uint16_t>(track->sequence + 1));
    if (is_video ? start.video : start.audio) {
      info += ";rtptime=" + std::to_string(is_video ? start.videoRtp : start.audioRtp);
    }
  }
  if (!info.empty()) info += "\r\n";
  SendReply("RTSP/1.0 200 OK", cseq, info, sessionId);
}

void RTSPSender::OnRefusedMessage(const RTSPParser& refused) { AnswerRefusedRequest(refused, ReplySession()); }

void RTSPSender::OnData(const uint8_t* data, size_t length, size_t& used) {
  ParseMessages(parser, channelKinds, channelSessions, data, length, used);
}

void RTSPSender::HandleRequest() {
  if (AnswerUnusableRequest(parser, ReplySession())) return;
  const std::string cseq = RequestCseq(parser);
  const std::string& method = parser.GetMethod();
  if (method == "GET_PARAMETER") {
    SendOk(ReplySession(), cseq);
  } else if (method == "OPTIONS") {
    // Players may ask at any time (RFC 2326), some as their keep-alive.
    SendReply("RTSP/1.0 200 OK", cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n",
              ReplySession());
  } else if (method == "SETUP") {
    HandleSetup(cseq);
  } else if (method == "PLAY") {
    HandlePlay(cseq);
  } else if (method == "TEARDOWN") {
    // A session named must be this one; a player that names none leaves.
    if (!parser.GetHeader("SESSION", "").empty() && !IsOwnSession("TEARDOWN", cseq)) return;
    LogDebug("teardown from client: %d", socket);
    SendReplyAndClose("RTSP/1.0 200 OK", cseq, "", ReplySession());
  } else {
    SendNotImplemented(ReplySession(), cseq);
  }
}

bool RTSPSender::IsOwnSession(const char* method, const std::string& cseq) {
  const std::string session = parser.GetHeader("SESSION", "");
  if (session == sessionId && sessionOpen) return true;
  LogRateLimitedWarning(Mistakes(), "%s for unknown session '%s' from client=%s", method,
                        Utils::EscapeLogBytes(session).c_str(), PeerText().c_str());
  SendReply("RTSP/1.0 454 Session Not Found", cseq, "", ReplySession());
  return false;
}

void RTSPSender::HandleSetup(const std::string& cseq) {
  if (playState == kAwaitingCodecs) {
    // The DESCRIBE has not been answered yet: there is no track to set up.
    LogRateLimitedWarning(Mistakes(), "SETUP before the description from client=%s", PeerText().c_str());
    SendReply("RTSP/1.0 455 Method Not Valid in This State", cseq, "", ReplySession());
    return;
  }
  // The first SETUP makes the session; later ones name it (RFC 2326
  // 12.37), or name none, as some players do on the one connection.
  if (!parser.GetHeader("SESSION", "").empty() && !IsOwnSession("SETUP", cseq)) return;
  TransportChoice choice;
  if (!AcceptTransport(parser, cseq, ReplySession(), choice)) return;
  const std::string& url = parser.GetUrl();
  Track* track = nullptr;
  int pair = 0;
  if (!videoControlUrl.empty() && (url == videoControlUrl || url == ResolveRelative("streamid=1"))) {
    track = &video;
    videoSetupUrl = url;
  } else if (!audioControlUrl.empty() && (url == audioControlUrl || url == ResolveRelative("streamid=2"))) {
    track = &audio;
    audioSetupUrl = url;
    pair = 2;
  } else {
    LogRateLimitedWarning(Mistakes(), "SETUP of a track not described, url=%s client=%s", MaskRtspUrl(url).c_str(),
                          PeerText().c_str());
    SendReply("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return;
  }
  // No channels named: the track's own pair.
  track->rtp = choice.rtp >= 0 ? choice.rtp : pair;
  track->rtcp = choice.rtp >= 0 ? choice.rtcp : pair + 1;
  sessionOpen = true;
  SendSetupOk(sessionId, cseq, choice.transport, track->rtp, track->rtcp, false);
}

// Players differed on what "a=control:streamid=1" meant before the
// description had a Content-Base, and a URL with a query still does (the
// base's query is not kept by RFC 3986): ffmpeg appends it to the URL,
// GStreamer resolves it as a relative reference, which replaces the last
// path segment. Both name this session's track, so both are taken.
std::string RTSPSender::ResolveRelative(const char* control) const {
  const std::string path = baseUrl.substr(0, baseUrl.find_first_of("?#"));
  const size_t scheme = path.find("://");
  const size_t slash = path.rfind('/');
  if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3 ||
      path.find('/', scheme + 3) == std::string::npos || slash < path.find('/', scheme + 3)) {
    return std::string();
  }
  return path.substr(0, slash + 1) + control;
}

void RTSPSender::HandlePlay(const std::string& cseq) {
  if (!IsOwnSession("PLAY", cseq)) return;
  // The aggregate URL: as described, or the Content-Base players take it
  // from.
  if (parser.GetUrl() != baseUrl && parser.GetUrl() != ContentBase()) {
    LogRateLimitedWarning(Mistakes(), "PLAY of another url %s, client=%s", MaskRtspUrl(parser.GetUrl()).c_str(),
                          PeerText().c_str());
    SendReply("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return;
  }
  if (video.rtp < 0 && audio.rtp < 0) {
    LogRateLimitedWarning(Mistakes(), "Stream Not Setup, client=%s", PeerText().c_str());
    SendReply("RTSP/1.0 455 Method Not Valid in This State", cseq, "", ReplySession());
    return;
  }
  SendPlayOk(cseq);
  playState = kPlaying;
}

bool RTSPSender::OnWaitCheck() {
  if (IsClosed()) return true;
  // A DESCRIBE waiting on a stream that went (a pull that could not start)
  // is answered as one of a stream that is not there.
  if (state == kOpen && playState == kAwaitingCodecs && buffer && buffer->IsRemoved()) {
    LogError("Stream Not Found %s %s", app.c_str(), stream.c_str());
    SendReplyAndClose("RTSP/1.0 404 Not Found", describeCseq, "", std::string());
  }
  return IsClosed();
}

bool RTSPSender::OnTimer() {
  if (OnWaitCheck()) return true;
  return OnIdleCheck();
}

bool RTSPSender::OnWritable() {
  if (playState != kPlaying) return true;
  drained = false;
  return Process(0);
}

bool RTSPSender::Process(int64_t) {
  if (state != kOpen) return true;
  if (playState == kAwaitingCodecs) {
    // A pull describes its stream before its source agreed to play it: the
    // DESCRIBE waits until it plays, so that a source that refuses still
    // gets the viewer its 404.
    if (pullTask != nullptr && !pullTask->HasReached(*buffer)) return true;
    if (!SendDescribeResponse(describeCseq)) Shutdown();
    return true;
  }
  if (playState != kPlaying) return true;
  // Protection added by a reload reaches a play already running: no DRM
  // type encrypts RTSP, the play ends.
  if (protectionGeneration != ProtectionGeneration()) {
    protectionGeneration = ProtectionGeneration();
    if (buffer && DrmManager::Instance().RefusesOutput(buffer->GetApp(), buffer->GetStream(),
                                                       DrmManager::kOutputRtsp, false)) {
      LogVerbose("RTSP play of %s/%s for %s ended: its application is protected now", app.c_str(), stream.c_str(),
                 peerAddress.c_str());
      return false;
    }
  }
  ReportTraffic();
  return SendStreamData();
}

void RTSPSender::ReportTraffic() {
  if (sessionManager == nullptr || sessionManagerId == 0) return;
  sessionManager->UpdateStatistics(sessionManagerId, 0, static_cast<int32_t>(static_cast<uint32_t>(bytesSent)), true);
  bytesSent = 0;
}
