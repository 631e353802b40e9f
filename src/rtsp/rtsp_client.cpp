#include "rtsp/rtsp_client.h"

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_helpers.h"
#include "core/net/socket_utils.h"
#include "live/live_stream_info.h"

namespace {

// Tracks of one pull: more would only be a hostile description.
constexpr size_t kMaxTracks = 8;

}  // namespace

bool ParseRtspPullUrl(const std::string& url, RtspPullUrl& out) {
  out = RtspPullUrl();
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t authority = scheme + 3;
  const size_t path = std::min(url.find('/', authority), url.size());
  std::string host_port = url.substr(authority, path - authority);
  const size_t at = host_port.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = host_port.substr(0, at);
    host_port = host_port.substr(at + 1);
    const size_t colon = userinfo.find(':');
    out.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string::npos) out.password = PercentDecode(userinfo.substr(colon + 1));
  }
  const size_t colon = host_port.rfind(':');
  out.host = host_port;
  if (colon != std::string::npos && host_port.find(']', colon) == std::string::npos) {
    out.host = host_port.substr(0, colon);
    const std::string digits = host_port.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out.port = static_cast<uint32_t>(std::stoul(digits));
  }
  if (out.host.empty() || out.port == 0 || out.port > 65535) return false;
  // The default port is left out of the request URL, as players write it.
  out.request_url =
      url.substr(0, authority) + out.host + (out.port == 554 ? "" : ":" + std::to_string(out.port)) + url.substr(path);
  return true;
}

RTSPClient::RTSPClient(OS::ISelector* selector_in, int socket_in, LiveStreamInfoPtr live, std::string url,
                       std::string target_app, std::string target_stream, std::shared_ptr<LivePullStatusKey> status)
    : RTSPBaseClass(selector_in, socket_in),
      stream(AsLiveStreamInfo(live)),
      registered(std::move(live)),
      sourceUrl(std::move(url)),
      targetApp(std::move(target_app)),
      targetStream(std::move(target_stream)),
      statusKey(std::move(status)) {
  parser.SetStreamName(targetApp, targetStream);
  if (!ParseRtspPullUrl(sourceUrl, parts) || !stream) {
    LogError("invalid pull url '%s'", Utils::MaskUrlUserinfo(sourceUrl).c_str());
    Shutdown();
    return;
  }
  SendRequest("OPTIONS", parts.request_url);
}

RTSPClient::~RTSPClient() = default;

void RTSPClient::StreamName(std::string& out) const { out = targetApp + "/" + targetStream; }

void RTSPClient::SendRequest(const std::string& method, const std::string& url, const std::string& extra) {
  lastMethod = method;
  lastUrl = url;
  lastExtra = extra;
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n";
  if (!authorization.empty()) {
    if (authorization.rfind("Basic", 0) == 0) {
      text += "Authorization: " + authorization + "\r\n";
    } else {
      // realm and nonce are kept in the form "realm\nnonce".
      const size_t split = authorization.find('\n');
      const std::string realm = authorization.substr(0, split);
      const std::string nonce = authorization.substr(split + 1);
      text += "Authorization: Digest username=\"" + parts.user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
              "\", uri=\"" + url + "\", response=\"" +
              MakeDigestResponse(realm, parts.user, parts.password, nonce, method, url) + "\"\r\n";
    }
  }
  text += "User-Agent: " + GetServerName() + "\r\n";
  if (!sessionId.empty()) text += "Session: " + sessionId + "\r\n";
  text += extra + "\r\n";
  SendString(text);
}

void RTSPClient::OnData(const uint8_t* data, size_t length, size_t& used) {
  ParseMessages(parser, channelKinds, channelSessions, data, length, used);
}

bool RTSPClient::Authenticate() {
  std::string name;
  StreamName(name);
  if (++authAttempts > 1 || parts.user.empty()) {
    LogError("auth issue on s=%d stream='%s'", socket, name.c_str());
    return false;
  }
  const std::string nonce = parser.GetHeader("WWW-AUTHENTICATE-DIGEST", "NONCE");
  if (!nonce.empty()) {
    authorization = parser.GetHeader("WWW-AUTHENTICATE-DIGEST", "REALM") + "\n" + nonce;
  } else if (!parser.GetHeader("WWW-AUTHENTICATE-BASIC", "").empty()) {
    authorization = "Basic " + Utils::Base64Encode(parts.user + ":" + parts.password);
  } else {
    LogError("auth issue on s=%d stream='%s'", socket, name.c_str());
    return false;
  }
  SendRequest(lastMethod, lastUrl, lastExtra);
  return true;
}

void RTSPClient::HandleResponse() {
  const uint32_t status = parser.GetStatusCode();
  if (status == 0) return;                       // a request from the server: nothing we serve
  if (pullState == PullState::kPlaying) return;  // keep-alive answers
  if (status == 401) {
    if (!Authenticate()) Shutdown();
    return;
  }
  if (status != 200) {
    LogError("pull of '%s' refused: %u %s", Utils::MaskUrlUserinfo(sourceUrl).c_str(), status, parser.GetReason().c_str());
    Shutdown();
    return;
  }
  authAttempts = 0;
  switch (pullState) {
    case PullState::kOptionsSent:
      getParameterSupported = IsGetParameterSupported(parser);
      pullState = PullState::kDescribeSent;
      SendRequest("DESCRIBE", parts.request_url, "Accept: application/sdp\r\n");
      return;
    case PullState::kDescribeSent: {
      std::vector<SdpMediaTrack> tracks = parser.GetTracks();
      const std::string base = parser.GetHeader("CONTENT-BASE", "");
      for (SdpMediaTrack& track : tracks) {
        if (sessions.size() >= kMaxTracks) break;
        auto session =
            std::make_unique<RtpReceiveSession>(stream, base.empty() ? parts.request_url : base, &silentRounds);
        // A track of a format we do not take is left out.
        if (session->Configure(track)) sessions.push_back(std::move(session));
      }
      if (sessions.empty()) {
        LogError("no usable track in the description of '%s'", Utils::MaskUrlUserinfo(sourceUrl).c_str());
        Shutdown();
        return;
      }
      pullState = PullState::kSetupSent;
      setupPosition = 0;
      SetupNext();
      return;
    }
    case PullState::kSetupSent: {
      const std::string session = parser.GetHeader("SESSION", "");
      if (!session.empty()) sessionId = session;
      int first = -1;
      int second = -1;
      if (!RTSPParser::ParseRange(parser.GetHeader("TRANSPORT", "INTERLEAVED"), first, second) || first < 0 ||
          first > 255 || second < 0 || second > 255) {
        LogError("failed to set TCP transport, socket=%d", socket);
        Shutdown();
        return;
      }
      RtpReceiveSession* receiver = sessions[setupPosition].get();
      channelKinds[first] = kInterleavedRtp;
      channelKinds[second] = kInterleavedRtcp;
      channelSessions[first] = receiver;
      channelSessions[second] = receiver;
      ++setupPosition;
      if (setupPosition < sessions.size()) {
        SetupNext();
        return;
      }
      pullState = PullState::kPlaySent;
      SendRequest("PLAY", parts.request_url, "Range: npt=0.000-\r\n");
      return;
    }
    case PullState::kPlaySent:
      pullState = PullState::kPlaying;
      if (statusKey) statusKey->SetConnected();
      LogVerbose("pulling '%s' into %s/%s", Utils::MaskUrlUserinfo(sourceUrl).c_str(), targetApp.c_str(),
                 targetStream.c_str());
      return;
    case PullState::kPlaying:
      return;
  }
}

void RTSPClient::SetupNext() {
  const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(nextChannel) + "-" +
                                std::to_string(nextChannel + 1) + "\r\n";
  nextChannel += 2;
  SendRequest("SETUP", sessions[setupPosition]->GetControlUrl(), transport);
}

bool RTSPClient::OnIdleCheck() {
  if (state == kClosed) return true;
  if (pullState != PullState::kPlaying) return RTSPBaseClass::OnIdleCheck();
  // Three rounds without a delivered frame end the pull; the counter is
  // reset by every frame the receive sessions deliver.
  if (++silentRounds >= 3) {
    LogError("no media from '%s' for three idle rounds", Utils::MaskUrlUserinfo(sourceUrl).c_str());
    state = kClosed;
    return true;
  }
  SendRequest(getParameterSupported ? "GET_PARAMETER" : "OPTIONS", parts.request_url);
  return false;
}

void RTSPClient::OnStatsTimer(int64_t elapsed) {
  if (statusKey) statusKey->ReportBandwidth(elapsed, bytesReceived - bytesAtLastReport);
  bytesAtLastReport = bytesReceived;
}

std::unique_ptr<ILivePullConnection> RtspPullClient::Create(OS::ISelector* selector, int socket,
                                                            std::shared_ptr<PeerSocket>, const LivePullTaskPtr& task,
                                                            const std::string& url, const std::string&, uint32_t,
                                                            const std::string&, const std::string&,
                                                            LiveStreamInfoPtr live,
                                                            std::shared_ptr<LivePullStatusKey> status, bool takeover) {
  // A takeover connection feeds no stream of its own: RTSP pulls are
  // replaced by closing the old connection instead.
  if (takeover || !live) {
    CloseSocket(socket, "rtsp pull");
    return nullptr;
  }
  return std::make_unique<RTSPClient>(selector, socket, std::move(live), url, task->GetApp(), task->GetStream(),
                                      std::move(status));
}
