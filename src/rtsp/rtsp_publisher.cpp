#include "rtsp/rtsp_publisher.h"

#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"
#include "core/net/socket_utils.h"

RTSPPublisher::RTSPPublisher(OS::ISelector* selector_in, int socket_in, LivePublisherConfigPtr config_in, int64_t now)
    : RTSPBaseSender(selector_in, socket_in), config(std::move(config_in)) {
  if (const auto& stats = config->GetStats()) stats->Start(now);
  SetStreamBuffer(config->GetSource());
  const LivePublishRouteConfig& route = config->GetRoute();
  const RtmpStreamBufferPtr& source = config->GetSource();
  targetApp = route.dest_app.empty() && source ? source->GetApp() : route.dest_app;
  targetStream = route.dest_stream.empty() && source ? source->GetStream() : route.dest_stream;
  baseUrl = "rtsp://" + route.dest_addr + (route.dest_port == 554 ? "" : ":" + std::to_string(route.dest_port)) +
            "/" + targetApp + "/" + targetStream;
  parser.SetStreamName(targetApp, targetStream);
  if (!source) {
    Shutdown();
    return;
  }
  SendOptions();
}

RTSPPublisher::~RTSPPublisher() {
  if (const auto& stats = config->GetStats()) stats->SetState(0);
  if (!description.empty()) LogVerbose("stopped publishing %s", description.c_str());
}

std::string RTSPPublisher::CseqAndSession() {
  std::string text = "CSeq: " + std::to_string(++cseq) + "\r\n";
  if (!sessionId.empty()) text += "Session: " + sessionId + "\r\n";
  return text;
}

// No space after the commas: some servers' parsers were written against
// exactly this form, and ours reads both.
std::string RTSPPublisher::Authorization(const char* method) const {
  if (digestRealm.empty() || digestNonce.empty()) return std::string();
  const LivePublishRouteConfig& route = config->GetRoute();
  return "Authorization: Digest username=\"" + route.dest_login + "\",realm=\"" + digestRealm + "\",nonce=\"" +
         digestNonce + "\",uri=\"" + baseUrl + "\",response=\"" +
         MakeDigestResponse(digestRealm, route.dest_login, route.dest_password, digestNonce, method, baseUrl) +
         "\"\r\n";
}

void RTSPPublisher::SendOptions() {
  std::string text = "OPTIONS " + baseUrl + " RTSP/1.0\r\n";
  text += CseqAndSession();
  text += Authorization("OPTIONS");
  SendString(text + "\r\n");
}

void RTSPPublisher::SendGetParameter() {
  std::string text = "GET_PARAMETER " + baseUrl + " RTSP/1.0\r\n";
  text += CseqAndSession();
  text += Authorization("GET_PARAMETER");
  SendString(text + "\r\n");
}

bool RTSPPublisher::SendAnnounce() {
  std::string sdp;
  if (!BuildSdp(sdp)) {
    Shutdown();
    return false;
  }
  if (sdp.empty()) {
    // The thread's poll comes back once the ring moves.
    drained = true;
    return true;
  }
  std::string text = "ANNOUNCE " + baseUrl + " RTSP/1.0\r\nContent-Type: application/sdp\r\n";
  text += CseqAndSession();
  text += "User-Agent: " + GetServerName() + "\r\n";
  text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n";
  text += Authorization("ANNOUNCE");
  SendString(text + "\r\n" + sdp);
  drained = false;
  return true;
}

void RTSPPublisher::SendSetup(bool is_video) {
  std::string text = "SETUP " + baseUrl + (is_video ? "/streamid=1" : "/streamid=2") + " RTSP/1.0\r\n";
  text += is_video ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n"
                   : "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n";
  text += CseqAndSession();
  text += "User-Agent: " + GetServerName() + "\r\n";
  text += Authorization("SETUP");
  if (is_video) {
    video.rtp = 0;
    video.rtcp = 1;
  } else {
    audio.rtp = 2;
    audio.rtcp = 3;
  }
  SendString(text + "\r\n");
}

void RTSPPublisher::SendRecord() {
  std::string text = "RECORD " + baseUrl + " RTSP/1.0\r\nRange: npt=0.0-\r\n";
  text += CseqAndSession();
  text += "User-Agent: " + GetServerName() + "\r\n";
  text += Authorization("RECORD");
  SendString(text + "\r\n");
}

void RTSPPublisher::OnData(const uint8_t* data, size_t length, size_t& used) {
  ParseMessages(parser, channelKinds, channelSessions, data, length, used);
}

void RTSPPublisher::HandleResponse() {
  const uint32_t status = parser.GetStatusCode();
  sessionId = parser.GetHeader("SESSION", "");
  if (config->GetRoute().auth_schema == PublishAuthSchema::kDigest) {
    const std::string realm = parser.GetHeader("WWW-AUTHENTICATE-DIGEST", "REALM");
    const std::string nonce = parser.GetHeader("WWW-AUTHENTICATE-DIGEST", "NONCE");
    if (!realm.empty() && !nonce.empty()) {
      digestRealm = realm;
      digestNonce = nonce;
    }
  }
  const auto refuse = [this, status] {
    LogError("rtsp push of '%s/%s' refused with status %u, client: %d", targetApp.c_str(), targetStream.c_str(),
             status, socket);
    Shutdown();
  };
  switch (pushState) {
    case PushState::kOptionsSent:
      if (status == 401) {
        SendOptions();
        pushState = PushState::kOptionsAuthSent;
        return;
      }
      [[fallthrough]];
    case PushState::kOptionsAuthSent:
      if (status != 200) return refuse();
      getParameterSupported = IsGetParameterSupported(parser);
      pushState = PushState::kAnnounceSent;
      SendAnnounce();
      return;
    case PushState::kAnnounceSent:
      if (status == 401) {
        pushState = PushState::kAnnounceAuthSent;
        SendAnnounce();
        return;
      }
      [[fallthrough]];
    case PushState::kAnnounceAuthSent:
      if (status != 200) return refuse();
      if (!videoDescribed) {
        SendSetup(false);
        pushState = PushState::kSetupAudioSent;
      } else {
        SendSetup(true);
        pushState = PushState::kSetupVideoSent;
      }
      return;
    case PushState::kSetupVideoSent:
      if (status != 200) return refuse();
      if (!audioDescribed) {
        SendRecord();
        pushState = PushState::kRecordSent;
      } else {
        SendSetup(false);
        pushState = PushState::kSetupAudioSent;
      }
      return;
    case PushState::kSetupAudioSent:
      if (status != 200) return refuse();
      SendRecord();
      pushState = PushState::kRecordSent;
      return;
    case PushState::kRecordSent: {
      if (status != 200) return refuse();
      pushState = PushState::kRecording;
      SendMedia();
      const std::string peer = GetSocketPeerIp(socket);
      if (!peer.empty()) {
        const LivePublishRouteConfig& route = config->GetRoute();
        const RtmpStreamBuffer& source = *config->GetSource();
        description = "stream='" + source.GetApp() + "/" + source.GetStream() + "' to 'rtsp://" + route.dest_addr +
                      ":" + std::to_string(route.dest_port) + "/" + targetApp + "/" + targetStream + "' (" + peer +
                      ")";
        LogVerbose("start publishing %s", description.c_str());
      }
      return;
    }
    case PushState::kRecording:
      if (status != 200) return refuse();
      return;
  }
}

bool RTSPPublisher::OnWritable() {
  if (pushState != PushState::kRecording) return true;
  drained = false;
  return SendMedia();
}

bool RTSPPublisher::OnIdleCheck() {
  if (pushState == PushState::kRecording && getParameterSupported) SendGetParameter();
  return RTSPBaseClass::OnIdleCheck();
}

bool RTSPPublisher::SendMedia() {
  if (pushState == PushState::kAnnounceSent) return SendAnnounce();
  const RtmpStreamBuffer& source = *buffer;
  if ((video.rtp < 0 || video.rtcp < 0) && source.HasVideo()) {
    LogDebug("failed to add video on fly, force reconnect, client: %d", socket);
    return false;
  }
  if ((audio.rtp < 0 || audio.rtcp < 0) && source.HasAudio()) {
    LogDebug("failed to add audio on fly, force reconnect, client: %d", socket);
    return false;
  }
  return SendStreamData();
}

void RTSPPublisher::UpdateStats(int64_t now) {
  if (const auto& stats = config->GetStats()) stats->Update(now, bytesSent, bytesReceived);
}
