#include "rtsp/rtsp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_helpers.h"
#include "core/net/socket_utils.h"
#include "live/live_stream_info.h"

namespace {

// Tracks of one pull: more would only be a hostile description.
constexpr size_t kMaxTracks = 8;

constexpr int32_t kFirstUdpPort = 5000;
constexpr int32_t kLastUdpPort = 65534;
// Shared by the pull threads; -1 until the first UDP SETUP of the process.
std::atomic<int32_t> g_next_udp_port{-1};

// A connection a session opened, driven by the pull thread: one of a UDP
// pair, or the POST side of a tunnel.
class AttachedPullConnection final : public ILivePullConnection {
 public:
  explicit AttachedPullConnection(std::unique_ptr<RTSPBaseClass> connection) : connection_(std::move(connection)) {}
  int GetSocket() const override { return connection_->GetSocket(); }
  void OnSocketEvent(uint32_t events, int64_t now) override { connection_->OnSocketEvent(events, now); }
  // A shut-down datagram socket gets no closing event: done as well.
  bool IsClosed() const override { return connection_->GetState() != RTSPBaseClass::kOpen; }
  bool OnIdleTick() override { return connection_->OnIdleCheck(); }
  void OnStatsTimer(int64_t) override {}
  const std::string& GetSourceUrl() const override {
    static const std::string none;
    return none;
  }

 private:
  std::unique_ptr<RTSPBaseClass> connection_;
};

// A non-blocking UDP socket bound to port on every IPv4 address, or -1.
int OpenUdpSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogError("socket creation failed (errno=%d)", errno);
    return -1;
  }
  LogDebug("socket s=%d created", fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    LogDebug("socket s=%d bind to port=%d failed (errno=%d)", fd, port, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next even port to try, advanced by 2 for the next caller; wraps to
// the start of the range.
int32_t TakeNextUdpPort() {
  int32_t current = g_next_udp_port.load();
  if (current < 0) {
    std::random_device random;
    const uint32_t r = random();
    const int32_t start = static_cast<int32_t>(r % 30267 + kFirstUdpPort) & ~1;
    g_next_udp_port.compare_exchange_strong(current, start);
    current = g_next_udp_port.load();
  }
  int32_t port = 0;
  do {
    port = current < kFirstUdpPort || current + 1 > kLastUdpPort ? kFirstUdpPort : current;
  } while (!g_next_udp_port.compare_exchange_weak(current, port + 2));
  return port;
}

}  // namespace

void SetNextRtpUdpPort(int32_t port) { g_next_udp_port.store(port); }

bool OpenRtpUdpPair(int& rtp, int& rtcp, int& rtp_port) {
  // One sweep of the range: every even port once.
  constexpr int kPairs = (kLastUdpPort - kFirstUdpPort) / 2 + 1;
  for (int attempt = 0; attempt < kPairs; ++attempt) {
    const int32_t port = TakeNextUdpPort();
    rtp = OpenUdpSocket(port);
    if (rtp < 0) continue;
    if (!SetUdpReceiveBufferSize(rtp)) {
      ::close(rtp);
      rtp = -1;
      return false;
    }
    rtcp = OpenUdpSocket(port + 1);
    if (rtcp < 0) {
      ::close(rtp);
      rtp = -1;
      continue;
    }
    rtp_port = port;
    return true;
  }
  LogError("no free UDP port pair in %d..%d", kFirstUdpPort, kLastUdpPort);
  rtp = rtcp = -1;
  return false;
}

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
    out.port_given = true;
  }
  if (out.host.empty() || out.port == 0 || out.port > 65535) return false;
  // The default port is left out of the request URL, as players write it.
  out.request_url =
      url.substr(0, authority) + out.host + (out.port == 554 ? "" : ":" + std::to_string(out.port)) + url.substr(path);
  out.path = path < url.size() ? url.substr(path) : "/";
  return true;
}

RTSPClient::RTSPClient(OS::ISelector* selector_in, int socket_in, LiveStreamInfoPtr live, std::string url,
                       std::string target_app, std::string target_stream, std::shared_ptr<LivePullStatusKey> status,
                       int32_t mode_in, const std::string& proxy)
    : RTSPBaseClass(selector_in, socket_in),
      stream(AsLiveStreamInfo(live)),
      registered(std::move(live)),
      sourceUrl(std::move(url)),
      targetApp(std::move(target_app)),
      targetStream(std::move(target_stream)),
      statusKey(std::move(status)),
      mode(mode_in) {
  parser.SetStreamName(targetApp, targetStream);
  if (!ParseRtspPullUrl(sourceUrl, parts) || !stream) {
    LogError("invalid pull url '%s'", Utils::MaskUrlUserinfo(sourceUrl).c_str());
    Shutdown();
    return;
  }
  if (mode < kRtspTcpUdp || mode > kRtspHttp) {
    LogError("unsupported transport=%d, socket=%d", mode, socket);
    Shutdown();
    return;
  }
  if (mode == kRtspHttp) {
    StartTunnel(proxy);
    return;
  }
  SendRequest("OPTIONS", parts.request_url);
}

void RTSPClient::StartTunnel(const std::string& proxy) {
  // Default port 80 in this mode.
  if (!parts.port_given) {
    parts.port = 80;
    parts.request_url = "rtsp://" + parts.host + ":80" + parts.path;
  }
  if (!proxy.empty()) {
    // [user:password@]host[:port]; the credentials are not offered.
    std::string host_port = proxy.substr(proxy.rfind('@') == std::string::npos ? 0 : proxy.rfind('@') + 1);
    const size_t colon = host_port.rfind(':');
    proxyPort = 80;
    if (colon != std::string::npos) {
      proxyPort = std::atoi(host_port.c_str() + colon + 1);
      host_port.resize(colon);
    }
    proxyHost = host_port;
  }
  char cookie[33];
  std::random_device random;
  for (int i = 0; i < 16; ++i) snprintf(cookie + i * 2, 3, "%02x", static_cast<unsigned>(random() & 0xFF));
  sessionCookie = cookie;
  std::string text = "GET " + (proxyHost.empty() ? parts.path : parts.request_url) + " HTTP/1.1\r\nCSeq: 1\r\n";
  text += "User-Agent: " + GetServerName() + "\r\nHost: " + parts.host + "\r\nx-sessioncookie: " + sessionCookie +
          "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  if (!proxyHost.empty()) text += "Proxy-Connection: Keep-Alive\r\n";
  SendString(text + "\r\n");
  pullState = PullState::kTunnelGetSent;
}

void RTSPClient::AttachTunnel(RTSPBaseClass* connection) {
  tunnel = connection;
  std::string text = "POST " + (proxyHost.empty() ? parts.path : parts.request_url) + " HTTP/1.1\r\nCSeq: 1\r\n";
  text += "User-Agent: " + GetServerName() + "\r\nHost: " + parts.host + "\r\nx-sessioncookie: " + sessionCookie +
          "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  if (!proxyHost.empty()) text += "Proxy-Connection: Keep-Alive\r\n";
  text += "Content-Length: 32767\r\n\r\n";
  tunnel->SendString(text);
  pullState = PullState::kOptionsSent;
  SendRequest("OPTIONS", parts.request_url);
}

RTSPTunnel::RTSPTunnel(OS::ISelector* selector_in, int socket_in, RTSPClient* client)
    : RTSPBaseClass(selector_in, socket_in), client_(client) {
  LogDebug("rtsp tunnel open, s=%d", socket_in);
  if (client_ != nullptr) client_->AttachTunnel(this);
}

RTSPTunnel::~RTSPTunnel() {
  LogDebug("rtsp tunnel close, s=%d", socket);
  RTSPClient* client = client_;
  client_ = nullptr;
  if (client != nullptr) {
    client->DetachTunnel();
    client->Shutdown();
  }
}

void RTSPTunnel::Shutdown() {
  LogDebug("rtsp tunnel shutdown, s=%d", socket);
  if (!shuttingDown_) {
    shuttingDown_ = true;
    RTSPClient* client = client_;
    client_ = nullptr;
    if (client != nullptr) {
      client->DetachTunnel();
      client->Shutdown();
    }
  }
  RTSPBaseClass::Shutdown();
}

void RTSPTunnel::SendBase64(const std::string& text) { SendString(Utils::Base64Encode(text)); }

RTSPClient::~RTSPClient() {
  Shutdown();
  CloseUnwrapped();
}

void RTSPClient::Shutdown() {
  if (shuttingDown) return;
  shuttingDown = true;
  // Each connection's shutdown calls back here; the flag ends that.
  std::map<int, RTSPBaseClass*> rtp;
  std::map<int, RTSPBaseClass*> rtcp;
  rtp.swap(rtpConnections);
  rtcp.swap(rtcpConnections);
  for (auto& entry : rtp) entry.second->Shutdown();
  for (auto& entry : rtcp) entry.second->Shutdown();
  if (RTSPBaseClass* open_tunnel = tunnel) {
    tunnel = nullptr;
    static_cast<RTSPTunnel*>(open_tunnel)->ForgetClient();
    open_tunnel->Shutdown();
  }
  if (tunnelSocket >= 0) {
    CloseSocket(tunnelSocket, "rtsp tunnel");
    tunnelSocket = -1;
  }
  RTSPBaseClass::Shutdown();
}

void RTSPClient::CloseUnwrapped() {
  for (int fd : unwrapped) ::close(fd);
  unwrapped.clear();
  udpPairs.clear();
}

void RTSPClient::AddRtp(int udp_socket, RTSPBaseClass* connection) {
  if (socketSessions.count(udp_socket) == 0) {
    Shutdown();
    return;
  }
  LogDebug("rtsp s=%d added rtp s=%d", socket, udp_socket);
  rtpConnections[udp_socket] = connection;
}

void RTSPClient::AddRtcp(int udp_socket, RTSPBaseClass* connection) {
  if (socketSessions.count(udp_socket) == 0) {
    Shutdown();
    return;
  }
  LogDebug("rtsp s=%d added rtcp s=%d", socket, udp_socket);
  rtcpConnections[udp_socket] = connection;
}

RtpReceiveSession* RTSPClient::GetSessionBySocket(int udp_socket) {
  const auto found = socketSessions.find(udp_socket);
  return found == socketSessions.end() ? nullptr : found->second;
}

std::pair<int, int> RTSPClient::TakeUdpPair() {
  if (udpPairs.empty()) return {-1, -1};
  const std::pair<int, int> pair = udpPairs.front();
  udpPairs.pop_front();
  unwrapped.erase(pair.first);
  unwrapped.erase(pair.second);
  return pair;
}

std::unique_ptr<ILivePullConnection> RTSPClient::TakeAttached() {
  if (tunnelSocket >= 0 && state == kOpen) {
    const int fd = tunnelSocket;
    tunnelSocket = -1;
    auto connection = std::make_unique<RTSPTunnel>(selector, fd, this);
    return std::make_unique<AttachedPullConnection>(std::move(connection));
  }
  if (attached.empty() && state == kOpen) {
    const auto [rtp, rtcp] = TakeUdpPair();
    if (rtp >= 0) {
      attached.push_back(
          std::make_unique<AttachedPullConnection>(std::make_unique<RTPDataConnection>(selector, rtp, this)));
      attached.push_back(
          std::make_unique<AttachedPullConnection>(std::make_unique<RTPControlConnection>(selector, rtcp, this)));
    }
  }
  if (attached.empty()) return nullptr;
  std::unique_ptr<ILivePullConnection> next = std::move(attached.front());
  attached.pop_front();
  return next;
}

bool RTSPClient::ConnectSocket(int udp_socket, uint16_t port) {
  std::vector<in_addr> addresses;
  in_addr numeric{};
  if (inet_pton(AF_INET, parts.host.c_str(), &numeric) == 1) {
    addresses.push_back(numeric);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(parts.host.c_str(), nullptr, &hints, &list) == 0) {
      for (addrinfo* item = list; item != nullptr && addresses.size() < 5; item = item->ai_next) {
        addresses.push_back(reinterpret_cast<sockaddr_in*>(item->ai_addr)->sin_addr);
      }
      freeaddrinfo(list);
    }
  }
  for (const in_addr& address : addresses) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = address;
    target.sin_port = htons(port);
    if (::connect(udp_socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 || errno == EINPROGRESS) {
      LogVerbose("connecting s=%d to '%s:%d'", udp_socket, parts.host.c_str(), static_cast<int>(port));
      return true;
    }
    LogError("failed to connect s=%d to '%s:%d' errno=%d", udp_socket, parts.host.c_str(), static_cast<int>(port),
             errno);
  }
  return false;
}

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
  if (mode == kRtspHttp) {
    if (tunnel == nullptr || method == "GET_PARAMETER") {
      // Keep-alives never go through the tunnel (see OnIdleCheck).
      LogError("failed to open http tunnel, socket=%d", socket);
      Shutdown();
      return;
    }
    static_cast<RTSPTunnel*>(tunnel)->SendBase64(text);
    return;
  }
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
  if (pullState == PullState::kTunnelGetSent) {
    if (status != 200) {
      LogError("bad http status=%d on socket %d", static_cast<int>(status), socket);
      Shutdown();
      return;
    }
    tunnelSocket = proxyHost.empty() ? ConnectTcp(parts.host, static_cast<uint16_t>(parts.port))
                                     : ConnectTcp(proxyHost, static_cast<uint16_t>(proxyPort));
    if (tunnelSocket < 0) Shutdown();
    return;
  }
  if (status == 0) return;                       // a request from the server: nothing we serve
  if (pullState == PullState::kPlaying) return;  // keep-alive answers
  if (status == 401) {
    if (!Authenticate()) Shutdown();
    return;
  }
  if (status == 461 && pullState == PullState::kSetupSent) {
    authAttempts = 0;
    // The Transport the source refused, named in the lines: a camera that
    // takes only one of them shows which.
    const std::string refused = Utils::EscapeLogBytes(SentTransport());
    const std::string source = Utils::MaskUrlUserinfo(sourceUrl);
    const bool fall_back = setupOverUdp ? mode == kRtspUdpTcp : mode == kRtspTcpUdp;
    if (fall_back) {
      LogInfo("source '%s' answered 461 Unsupported Transport to Transport '%s' of track %zu: trying %s",
              source.c_str(), refused.c_str(), setupPosition + 1, setupOverUdp ? "TCP" : "UDP");
      refusedBefore = refused;
      if (!(setupOverUdp ? SendSetupTcp() : SendSetupUdp())) Shutdown();
      return;
    }
    // The transport the source refused last, which is the one asked for.
    LogError("failed to set %s transport, socket=%d url='%s': 461 Unsupported Transport to Transport '%s'%s%s%s",
             setupOverUdp ? "UDP" : "TCP", socket, source.c_str(), refused.c_str(),
             refusedBefore.empty() ? "" : " (and to '", refusedBefore.c_str(), refusedBefore.empty() ? "" : "')");
    refusal = "461 Unsupported Transport to Transport '" + refused + "'" +
              (refusedBefore.empty() ? std::string() : " and to '" + refusedBefore + "'");
    Shutdown();
    return;
  }
  if (status != 200) {
    LogError("pull of '%s' refused: %u %s", Utils::MaskUrlUserinfo(sourceUrl).c_str(), status, parser.GetReason().c_str());
    refusal = std::to_string(status) + " " + Utils::EscapeLogBytes(parser.GetReason());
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
        // A track of a format we do not take is left out, with a word.
        if (session->Configure(track)) {
          sessions.push_back(std::move(session));
        } else {
          LogError("%s track (%s) of '%s' left out: %s", track.media.c_str(), track.encoding.c_str(),
                   Utils::MaskUrlUserinfo(sourceUrl).c_str(), session->GetRefusal().c_str());
        }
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
      refusedBefore.clear();
      const std::string session = parser.GetHeader("SESSION", "");
      if (!session.empty()) sessionId = session;
      if (setupOverUdp) {
        int first = -1;
        int second = -1;
        RtpReceiveSession* receiver = sessions[setupPosition].get();
        if (!RTSPParser::ParseRange(parser.GetHeader("TRANSPORT", "SERVER_PORT"), first, second) || first <= 0 ||
            first > 65535 || second <= 0 || second > 65535) {
          LogError("no server_port in the UDP SETUP reply, socket=%d", socket);
          Shutdown();
          return;
        }
        if (!ConnectSocket(receiver->GetRtpSocket(), static_cast<uint16_t>(first)) ||
            !ConnectSocket(receiver->GetRtcpSocket(), static_cast<uint16_t>(second))) {
          Shutdown();
          return;
        }
        LogDebug("rtsp s=%d add rtp s=%d, rtsp s=%d", socket, receiver->GetRtpSocket(), receiver->GetRtcpSocket());
        udpPairs.emplace_back(receiver->GetRtpSocket(), receiver->GetRtcpSocket());
        mode = kRtspUdp;
        ++setupPosition;
        if (setupPosition < sessions.size()) {
          SetupNext();
          return;
        }
        pullState = PullState::kPlaySent;
        SendRequest("PLAY", parts.request_url, "Range: npt=0.000-\r\n");
        return;
      }
      int first = -1;
      int second = -1;
      if (!RTSPParser::ParseRange(parser.GetHeader("TRANSPORT", "INTERLEAVED"), first, second) || first < 0 ||
          first > 255 || second < 0 || second > 255) {
        LogError("failed to set TCP transport, socket=%d", socket);
        Shutdown();
        return;
      }
      // The transport that worked is kept; a tunnel stays a tunnel.
      if (mode != kRtspHttp) mode = kRtspTcp;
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
    case PullState::kTunnelGetSent:  // answered before the switch
      return;
  }
}

void RTSPClient::SetupNext() {
  const bool sent = mode == kRtspUdpTcp || mode == kRtspUdp ? SendSetupUdp() : SendSetupTcp();
  if (!sent) Shutdown();
}

std::string RTSPClient::SentTransport() const {
  static constexpr std::string_view kName = "Transport: ";
  const size_t at = lastExtra.find(kName);
  if (at == std::string::npos) return std::string();
  const size_t begin = at + kName.size();
  return lastExtra.substr(begin, lastExtra.find("\r\n", begin) - begin);
}

bool RTSPClient::SendSetupTcp() {
  setupOverUdp = false;
  const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(nextChannel) + "-" +
                                std::to_string(nextChannel + 1) + "\r\n";
  nextChannel += 2;
  SendRequest("SETUP", sessions[setupPosition]->GetControlUrl(), transport);
  return state == kOpen;
}

bool RTSPClient::SendSetupUdp() {
  setupOverUdp = true;
  RtpReceiveSession* receiver = sessions[setupPosition].get();
  // A fallback SETUP of the same track reuses the pair it already has.
  int rtp = receiver->GetRtpSocket();
  int rtcp = receiver->GetRtcpSocket();
  int port = 0;
  if (rtp >= 0) {
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    if (getsockname(rtp, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
    port = ntohs(local.sin_port);
  } else {
    if (!OpenRtpUdpPair(rtp, rtcp, port)) return false;
    receiver->SetRtpSocket(rtp);
    receiver->SetRtcpSocket(rtcp);
    socketSessions[rtp] = receiver;
    socketSessions[rtcp] = receiver;
    unwrapped.insert(rtp);
    unwrapped.insert(rtcp);
  }
  SendRequest("SETUP", receiver->GetControlUrl(),
              "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
                  "\r\n");
  return state == kOpen;
}

bool RTSPClient::OnIdleCheck() {
  if (state == kClosed) return true;
  if (pullState != PullState::kPlaying) return RTSPBaseClass::OnIdleCheck();
  // Three rounds without a delivered frame end the pull; the counter is
  // reset by every frame the receive sessions deliver.
  if (!socketSessions.empty()) {
    // Over UDP the connection may stay silent: the RTP connections' own
    // idle rule ends the session when the media stops.
    SendRequest(getParameterSupported ? "GET_PARAMETER" : "OPTIONS", parts.request_url);
    return false;
  }
  if (++silentRounds >= 3) {
    LogError("no media from '%s' for three idle rounds", Utils::MaskUrlUserinfo(sourceUrl).c_str());
    state = kClosed;
    return true;
  }
  if (mode != kRtspHttp) SendRequest(getParameterSupported ? "GET_PARAMETER" : "OPTIONS", parts.request_url);
  return false;
}

void RTSPClient::OnStatsTimer(int64_t elapsed) {
  if (statusKey) statusKey->ReportBandwidth(elapsed, bytesReceived - bytesAtLastReport + udpBytes);
  bytesAtLastReport = bytesReceived;
  udpBytes = 0;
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
                                      std::move(status), task->GetRtspMode(), task->GetHttpProxy());
}
