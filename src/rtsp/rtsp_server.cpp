#include "rtsp/rtsp_server.h"

#include <openssl/rand.h>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_helpers.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_manager.h"
#include "core/net/socket_utils.h"
#include "core/seams/app_alias_resolver.h"
#include "drm/drm_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"

namespace {

// More media than any encoder announces: each would cost a session and its
// buffers, so a hostile SDP could pin memory.
constexpr size_t kMaxTracks = 16;

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 61


}  // namespace

std::string MaskRtspUrl(const std::string& url) { return Utils::MaskUrlSecrets(url); }

std::string MakeRandomString() {
  std::string out;
  out.reserve(32);
  uint8_t bytes[64];
  while (out.size() < 32) {
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
      LogError("RAND_bytes failed");
      // Never hand out a predictable id: an unusable one instead.
      return std::string();
    }
    for (uint8_t b : bytes) {
      // Rejection keeps every symbol equally likely.
      if (b >= kAlphabetSize * 4) continue;
      out.push_back(kAlphabet[b % kAlphabetSize]);
      if (out.size() == 32) break;
    }
  }
  return out;
}

bool ParseRtspUrl(const std::string& url, RtspUrlParts& parts) {
  std::vector<std::string> pieces;
  Utils::Split(url, '/', pieces, false);
  if (pieces.empty() || pieces[0] != "rtsp:") return false;
  std::string app;
  std::string stream;
  ParseRtmpUrl(pieces, parts.host, parts.port, app, stream, 554);
  parts.publishsign = GetUrlParameter(app, "publishsign");
  if (parts.publishsign.empty()) parts.publishsign = GetUrlParameter(stream, "publishsign");
  if (parts.publishsign.empty()) {
    parts.rtspauth = GetUrlParameter(app, "rtspauth");
    if (parts.rtspauth.empty()) parts.rtspauth = GetUrlParameter(stream, "rtspauth");
  }
  parts.app = Utils::StripQuery(app);
  parts.stream = Utils::StripQuery(stream);
  const size_t slash = parts.stream.find('/');
  if (slash != std::string::npos) parts.stream.resize(slash);
  return !parts.app.empty() && !parts.stream.empty();
}

bool IsRtspPlaybackEnabled(const std::string& app, const LiveStreamManager& registry) {
  LiveStreamSettings settings;
  registry.GetAppSettings(app, settings);
  return (settings.protocols & LiveProtocolFlags::kRtsp) != 0;
}

std::string ResolveRtspAppAlias(const std::string& app) {
  std::string resolved;
  if (ResolveRtspAlias(app, resolved) && !resolved.empty()) return resolved;
  return app;
}

RTSPServer::RTSPServer(OS::ISelector* selector_in, int socket_in, int listen_socket, IRtspWakeup* wakeup_in,
                       LiveStreamManager* registry_in, IRtpUdpRouter* udp_router)
    : RTSPBaseClass(selector_in, socket_in),
      listenSocket(listen_socket),
      sessionId(MakeRandomString()),
      peerAddress(GetSocketPeerIp(socket_in)),
      wakeup(wakeup_in),
      registry(registry_in != nullptr ? registry_in : &LiveStreamManager::GetInstance()),
      udpRouter(udp_router) {}

RTSPServer::~RTSPServer() {
  if (publishAuthInfo) PayPerPublishManager::Instance().RemoveAuthInfo(publishAuthInfo);
  DropPublish();
}

void RTSPServer::DropPublish() {
  channelKinds.clear();
  channelSessions.clear();
  // The ports feed the sessions: they go first.
  udpPorts.reset();
  recording = false;
  udpSilentChecks = 0;
  receiveSessions.clear();
  if (stream) {
    LiveStreamInfoPtr registered = stream;
    stream.reset();
    registry->unregisterStream(registered);
  }
}

void RTSPServer::OnData(const uint8_t* data, size_t length, size_t& used) {
  ParseMessages(parser, channelKinds, channelSessions, data, length, used);
}

void RTSPServer::OnUdpEvent(int udp_socket, uint32_t events, int64_t now) {
  if (udpPorts) udpPorts->OnSocketEvent(udp_socket, events, now);
}

bool RTSPServer::OnIdleCheck() {
  // A track on the connection keeps it alive by its own reads.
  if (!udpPorts || udpPorts->Empty() || !channelSessions.empty() || !recording || state != kOpen) {
    return RTSPBaseClass::OnIdleCheck();
  }
  if (udpPorts->TakeRtpDatagrams() != 0) {
    // Media is the publisher's sign of life; its RTSP connection may say
    // nothing for the whole publish.
    udpSilentChecks = 0;
    idleStrikes = 0;
    return false;
  }
  if (++udpSilentChecks < 3) return RTSPBaseClass::OnIdleCheck();
  LogWarning("no RTP over UDP from %s for three idle checks (about 30 s): the publish of %s ends, client %d",
             peerAddress.c_str(), MaskRtspUrl(url).c_str(), socket);
  DropPublish();
  state = kClosed;
  return true;
}

void RTSPServer::HandleRequest() {
  const std::string session = parser.GetHeader("SESSION", "");
  if (session != sessionId) authorised = 0;
  if (AnswerUnusableRequest(parser, ReplySession())) return;
  const std::string cseq = RequestCseq(parser);
  const std::string& method = parser.GetMethod();
  if (method == "OPTIONS") {
    SendOptionsResponse(cseq);
  } else if (method == "ANNOUNCE") {
    HandleAnnounce(cseq);
  } else if (method == "SETUP") {
    HandleSetup(cseq);
  } else if (method == "PLAY" || method == "RECORD") {
    HandleStart(cseq, method == "RECORD");
  } else if (method == "GET_PARAMETER") {
    SendOk(ReplySession(), cseq);
  } else if (method == "DESCRIBE") {
    HandleDescribe(cseq);
  } else if (method == "TEARDOWN") {
    // A session named must be this one (RFC 2326 12.37); a publisher that
    // names none ends its publish too.
    if (!session.empty() && (!sessionOpen || session != sessionId)) {
      LogRateLimitedWarning(Mistakes(), "TEARDOWN for unknown session '%s' from client=%s",
                            Utils::EscapeLogBytes(session).c_str(), PeerText().c_str());
      SendReply("RTSP/1.0 454 Session Not Found", cseq, "", ReplySession());
      return;
    }
    // Every player and publisher ends this way: the publish ends with it.
    LogDebug("teardown from client: %d", socket);
    const std::string answered = ReplySession();
    DropPublish();
    SendReplyAndClose("RTSP/1.0 200 OK", cseq, "", answered);
  } else {
    LogRateLimitedWarning(Mistakes(), "unsupported method %s from client=%s", Utils::EscapeLogBytes(method).c_str(),
                          PeerText().c_str());
    SendNotImplemented(ReplySession(), cseq);
  }
}

void RTSPServer::HandleStart(const std::string& cseq, bool record) {
  const std::string session = parser.GetHeader("SESSION", "");
  // PLAY names the session it plays; a RECORD without one is taken from
  // encoders that never send it, once their tracks are set up.
  if (!sessionOpen || (record ? (!session.empty() && session != sessionId) : session != sessionId)) {
    LogRateLimitedWarning(Mistakes(), "%s for unknown session '%s' from client=%s", parser.GetMethod().c_str(),
                          Utils::EscapeLogBytes(session).c_str(), PeerText().c_str());
    SendReply("RTSP/1.0 454 Session Not Found", cseq, "", ReplySession());
    return;
  }
  if (!record && playAsRecord == 0) {
    LogRateLimitedWarning(Mistakes(), "PLAY of a publish not set up to receive, client=%s", PeerText().c_str());
    SendReply("RTSP/1.0 455 Method Not Valid in This State", cseq, "", ReplySession());
    return;
  }
  if (record) recording = true;
  SendOk(sessionId, cseq);
}

void RTSPServer::HandleAnnounce(const std::string& cseq) {
  if (parser.GetTracks().empty()) {
    LogRateLimitedWarning(Mistakes(), "unable to get streams from s=%d client=%s", socket, PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 400 Bad Request", cseq, "", ReplySession());
    return;
  }
  if (parser.GetTracks().size() > kMaxTracks) {
    LogRateLimitedWarning(Mistakes(), "too many streams (%zu) from s=%d client=%s", parser.GetTracks().size(), socket,
                          PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 400 Bad Request", cseq, "", ReplySession());
    return;
  }
  url = parser.GetUrl();
  RtspUrlParts parts;
  if (!ParseRtspUrl(url, parts)) {
    LogRateLimitedWarning(Mistakes(), "failed to parse url=%s client=%s", MaskRtspUrl(url).c_str(),
                          PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 400 Bad Request", cseq, "", ReplySession());
    return;
  }
  parser.SetStreamName(parts.app, parts.stream);
  // An authorisation holds for the app/stream it was given for only.
  if (authorised != 0 && authorisedName != parts.app + "/" + parts.stream) authorised = 0;
  if (authorised == 0 && CheckCredentials(cseq, parts) != 0) return;
  if (!RegisterPublish(parts, cseq)) return;
  SendOk(ReplySession(), cseq);
}

int RTSPServer::CheckCredentials(const std::string& cseq, const RtspUrlParts& parts) {
  // Always asked, with or without a publishsign: leaving the parameter out
  // must not skip an application's publish control.
  const int answer = PayPerPublishManager::Instance().CheckPublishSign(
      this, publishAuthInfo, peerAddress, parts.app, parts.stream, parts.publishsign, false, nullptr);
  if (answer == PayPerPublishManager::kRefused) {
    LogWarning("url auth failed, url=%s client=%s", MaskRtspUrl(url).c_str(), PeerText().c_str());
    SendForbidden(cseq);
    return 1;
  }
  if (answer == PayPerPublishManager::kPending) {
    keptCseq = cseq;
    PauseReading();
    return 1;
  }
  std::string login;
  std::string password;
  if (registry->GetPublishCredentials(parts.app, login, password)) {
    if (!parts.rtspauth.empty()) {
      if (parts.rtspauth != login + ":" + password) {
        LogWarning("url auth failed, url=%s client=%s", MaskRtspUrl(url).c_str(), PeerText().c_str());
        nonce = MakeRandomString();
        SendUnauthorized(cseq, nonce);
        return 1;
      }
    } else if (nonce.empty()) {
      nonce = MakeRandomString();
      SendUnauthorized(cseq, nonce);
      return 1;
    } else {
      const std::string expected =
          MakeDigestResponse(GetServerName(), login, password, nonce, parser.GetMethod(), parser.GetUrl());
      if (parser.GetHeader("AUTHORIZATION-DIGEST", "RESPONSE") != expected) {
        LogWarning("digest auth failed, client=%s", PeerText().c_str());
        nonce = MakeRandomString();
        SendUnauthorized(cseq, nonce);
        return 1;
      }
    }
  }
  authorised = 1;
  authorisedName = parts.app + "/" + parts.stream;
  return 0;
}

bool RTSPServer::RegisterPublish(const RtspUrlParts& parts, const std::string& cseq) {
  // A second ANNOUNCE on the connection replaces its first publish.
  DropPublish();
  if (!registry->HasOutputs(parts.app)) {
    // As an RTMP publish is: an application nothing takes is most likely
    // a mistyped one.
    LogWarning("RTSP publish refused: stream='%s/%s' client=%s: application '%s' %s",
               Utils::EscapeLogBytes(parts.app).c_str(), Utils::EscapeLogBytes(parts.stream).c_str(),
               PeerText().c_str(), Utils::EscapeLogBytes(parts.app).c_str(), kNoOutputsReason);
    SendReplyAndClose("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return false;
  }
  LiveStreamInfoPtr registered =
      registry->registerStream(parts.app, parts.stream, 1, false, false, "", peerAddress, "");
  stream = AsLiveStreamInfo(registered);
  if (!stream) {
    if (registered) registry->unregisterStream(registered);
    LogError("register stream %s %s failed, client %d", parts.app.c_str(), parts.stream.c_str(), socket);
    SendReplyAndClose("RTSP/1.0 403 Forbidden", cseq, "", ReplySession());
    return false;
  }
  std::vector<SdpMediaTrack> tracks = parser.GetTracks();
  size_t readable = 0;
  std::vector<size_t> unread;
  for (size_t i = 0; i < tracks.size(); ++i) {
    receiveSessions.push_back(std::make_unique<RtpReceiveSession>(stream, url, nullptr));
    if (receiveSessions.back()->Configure(tracks[i])) {
      ++readable;
    } else if (tracks[i].media == "audio") {
      unread.push_back(i);
    } else {
      SendReplyAndClose("RTSP/1.0 415 Unsupported Media Type", cseq, "", ReplySession());
      return false;
    }
  }
  if (readable == 0) {
    SendReplyAndClose("RTSP/1.0 415 Unsupported Media Type", cseq, "", ReplySession());
    return false;
  }
  // An audio track we cannot read is set up and passed over: the video of
  // the publish goes on without it.
  for (size_t i : unread) {
    RtpReceiveSession& session = *receiveSessions[i];
    LogError("audio track %zu (%s) of '%s' left out, the video goes on: %s", i + 1, tracks[i].encoding.c_str(),
             MaskRtspUrl(url).c_str(), session.GetRefusal().c_str());
    session.KeepUnread();
  }
  return true;
}

void RTSPServer::HandleSetup(const std::string& cseq) {
  if (receiveSessions.empty()) {
    // A player sets up after its DESCRIBE, which hands it over; a
    // publisher after its ANNOUNCE. A stream that is not there is not
    // found, whatever the state.
    // A track's URL is the stream's with its control behind a slash; one
    // of a single track may be the stream's own.
    const std::string& setup_url = parser.GetUrl();
    const size_t slash = setup_url.rfind('/');
    RtspUrlParts parts;
    const bool exists =
        (slash != std::string::npos && ParseRtspUrl(setup_url.substr(0, slash), parts) && StreamExists(parts)) ||
        (ParseRtspUrl(setup_url, parts) && StreamExists(parts));
    if (!exists) {
      LogRateLimitedWarning(Mistakes(), "SETUP of a stream that is not there, url=%s client=%s",
                            MaskRtspUrl(parser.GetUrl()).c_str(), PeerText().c_str());
      SendReply("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
      return;
    }
    LogRateLimitedWarning(Mistakes(), "SETUP before ANNOUNCE or DESCRIBE from client=%s", PeerText().c_str());
    SendReply("RTSP/1.0 455 Method Not Valid in This State", cseq, "", ReplySession());
    return;
  }
  RtpReceiveSession* found = nullptr;
  size_t index = 0;
  for (const auto& session : receiveSessions) {
    if (!session) {
      Shutdown();
      return;
    }
    if (session->GetControlUrl() == parser.GetUrl()) {
      found = session.get();
      break;
    }
    ++index;
  }
  if (found == nullptr) {
    LogRateLimitedWarning(Mistakes(), "SETUP of a track not announced, url=%s client=%s",
                          MaskRtspUrl(parser.GetUrl()).c_str(), PeerText().c_str());
    SendReply("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return;
  }
  TransportChoice choice;
  if (!AcceptTransport(parser, cseq, ReplySession(), choice, udpRouter != nullptr)) return;
  if (choice.udp) {
    SetupOverUdp(cseq, *found, choice);
    return;
  }
  // A track set up over UDP before moves to the connection.
  if (udpPorts) udpPorts->Close(*found);
  const std::string& transport = choice.transport;
  int first = choice.rtp;
  int second = choice.rtcp;
  if (first < 0) {
    // No channels named: the track's own pair.
    first = static_cast<int>(index * 2);
    second = first + 1;
  }
  channelKinds[first] = kInterleavedRtp;
  channelKinds[second] = kInterleavedRtcp;
  channelSessions[first] = found;
  channelSessions[second] = found;
  if (parser.GetHeader("TRANSPORT", "MODE") == "receive") playAsRecord = 1;
  sessionOpen = true;
  SendSetupOk(sessionId, cseq, transport, first, second, true);
}

void RTSPServer::SetupOverUdp(const std::string& cseq, RtpReceiveSession& track, const TransportChoice& choice) {
  if (!udpPorts) udpPorts = std::make_unique<RtpUdpPublishPorts>(selector, *udpRouter, *this, MaskRtspUrl(url));
  const int port = udpPorts->Open(track, choice.clientRtp, choice.clientRtcp);
  if (port < 0) {
    // The client may still go on over TCP (RFC 2326 11.3.10).
    LogError("no UDP port pair for a track of %s, client %d: 461", MaskRtspUrl(url).c_str(), socket);
    SendUnsupportedTransport(ReplySession(), cseq);
    return;
  }
  // A track set up on the connection before now comes over UDP only.
  for (auto it = channelSessions.begin(); it != channelSessions.end();) {
    if (it->second == &track) {
      channelKinds.erase(it->first);
      it = channelSessions.erase(it);
    } else {
      ++it;
    }
  }
  sessionOpen = true;
  // RFC 2326 12.39: the client's ports echoed, the server's added; the
  // publisher sends from its ports to ours.
  SendReply("RTSP/1.0 200 OK", cseq,
            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(choice.clientRtp) + "-" +
                std::to_string(choice.clientRtcp) + ";server_port=" + std::to_string(port) + "-" +
                std::to_string(port + 1) + ";mode=record\r\n",
            sessionId);
}

void RTSPServer::HandleDescribe(const std::string& cseq) {
  url = parser.GetUrl();
  RtspUrlParts parts;
  if (!ParseRtspUrl(url, parts)) {
    LogRateLimitedWarning(Mistakes(), "failed to parse url=%s client=%s", MaskRtspUrl(url).c_str(),
                          PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 400 Bad Request", cseq, "", ReplySession());
    return;
  }
  const std::string resolved = ResolveRtspAppAlias(parts.app);
  if (!IsRtspPlaybackEnabled(resolved, *registry)) {
    // An application that does not play over RTSP has no stream to
    // describe here.
    LogRateLimitedWarning(Mistakes(), "RTSP playback is off for application %s, url=%s client=%s",
                          Utils::EscapeLogBytes(resolved).c_str(), MaskRtspUrl(url).c_str(), PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return;
  }
  // No DRM type encrypts RTP: a protected application's streams are not
  // played over it, never in the clear.
  if (DrmManager::Instance().RefusesOutput(resolved, parts.stream, DrmManager::kOutputRtsp)) {
    SendForbidden(cseq);
    return;
  }
  if (!StreamExists(parts)) {
    LogRateLimitedWarning(Mistakes(), "Stream Not Found %s, client=%s", MaskRtspUrl(url).c_str(), PeerText().c_str());
    SendReplyAndClose("RTSP/1.0 404 Not Found", cseq, "", ReplySession());
    return;
  }
  keptCseq = cseq;
  app = parts.app;
  streamName = parts.stream;
  userAgent = parser.GetHeader("USER-AGENT", "");
  referer = parser.GetHeader("REFERER", "");
  handOverRequested = 1;
}

bool RTSPServer::StreamExists(const RtspUrlParts& parts) const {
  const std::string resolved = ResolveRtspAppAlias(parts.app);
  ILivePullRequests* pulls = GetLivePullRequests();
  return registry->FindStream(resolved + "/" + parts.stream) != nullptr ||
         (pulls != nullptr && pulls->IsPullStream(resolved, parts.stream));
}

RtspContext RTSPServer::MakeRtspContext() const {
  RtspContext context;
  context.socket = socket;
  context.cseq = keptCseq;
  context.session_id = sessionId;
  context.app = app;
  context.stream = streamName;
  context.url = url;
  context.user_agent = userAgent;
  context.referer = referer;
  return context;
}

void RTSPServer::OnPublishAuthSuccess() {
  pendingOutcome.store(PayPerPublishManager::kSuccess);
  if (wakeup) wakeup->Wake();
}

void RTSPServer::OnPublishAuthFail() {
  pendingOutcome.store(PayPerPublishManager::kFail);
  if (wakeup) wakeup->Wake();
}

void RTSPServer::OnPublishAuthRequestFailed() {
  pendingOutcome.store(PayPerPublishManager::kRequestFailed);
  if (wakeup) wakeup->Wake();
}

bool RTSPServer::ApplyPublishAuthOutcome() {
  const int outcome = pendingOutcome.exchange(-1);
  if (outcome < 0) return false;
  if (outcome == PayPerPublishManager::kRequestFailed) {
    authRequestFailed = 1;
    return true;
  }
  ResumeReading();
  if (outcome == PayPerPublishManager::kFail) {
    // A refused publisher leaves the publish-control list at once; an
    // admitted one stays on it until the connection ends.
    PayPerPublishManager::Instance().RemoveAuthInfo(publishAuthInfo);
    publishAuthInfo.reset();
    authorised = 0;
    SendForbidden(keptCseq);
    keptCseq.clear();
    return true;
  }
  RtspUrlParts parts;
  if (!ParseRtspUrl(parser.GetUrl(), parts)) {
    Shutdown();
    return true;
  }
  url = parser.GetUrl();
  if (!RegisterPublish(parts, keptCseq)) return true;
  authorised = 1;
  authorisedName = parts.app + "/" + parts.stream;
  SendOk(ReplySession(), keptCseq);
  keptCseq.clear();
  return true;
}

void RTSPServer::SendOptionsResponse(const std::string& cseq) {
  SendReply("RTSP/1.0 200 OK", cseq, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER, DESCRIBE, PLAY, TEARDOWN\r\n",
            ReplySession());
}

void RTSPServer::SendUnauthorized(const std::string& cseq, const std::string& nonce_value) {
  SendReply("RTSP/1.0 401 Unauthorized", cseq,
            "WWW-Authenticate: Digest realm=\"" + GetServerName() + "\", nonce=\"" + nonce_value + "\"\r\n",
            ReplySession());
}

void RTSPServer::SendForbidden(const std::string& cseq) {
  SendReply("RTSP/1.0 403 Forbidden", cseq, "", ReplySession());
}

void RTSPServer::OnRefusedMessage(const RTSPParser& refused) { AnswerRefusedRequest(refused, ReplySession()); }
