#include "rtsp/rtsp_base_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"
#include "core/net/socket_utils.h"
#include "platform/socket_errors.h"

namespace {

constexpr uint32_t kReadEvents = OS::kEventIn | OS::kEventConnClosed;
constexpr uint32_t kWriteEvents = OS::kEventIn | OS::kEventOut | OS::kEventConnClosed;
// As far apart as the RTP drop lines.
constexpr int64_t kRtspMistakeIntervalMs = 10000;

}  // namespace

RTSPBaseClass::RTSPBaseClass(OS::ISelector* selector_in, int socket_in) : socket(socket_in), selector(selector_in) {
  if (!input.Reserve(kInputStep) || selector == nullptr || !selector->Add(socket, kReadEvents)) Shutdown();
}

RTSPBaseClass::~RTSPBaseClass() {
  if (keepSocket == 0 && socket > 0) {
    if (selector != nullptr) selector->Remove(socket);
    CloseSocket(socket, "rtsp client");
  }
}

void RTSPBaseClass::OnSocketEvent(uint32_t events, int64_t) {
  if (events & OS::kEventConnHup) {
    state = kClosed;
    LogDebug("EPOLLHUP received from client: %d", socket);
    return;
  }
  if ((events & OS::kEventError) && !IsDatagram()) {
    state = kClosed;
    LogDebug("EPOLLERR received from client: %d", socket);
    return;
  }
  if (events & OS::kEventOut) {
    if (state == kOpen) idleStrikes = 0;
    if (!Flush()) {
      Shutdown();
    } else if (!writePending && !OnWritable()) {
      Shutdown();
    }
  }
  if ((events & OS::kEventIn) && state != kClosed) {
    if (state == kShutDown) {
      DrainInput();
    } else if (!readingPaused) {
      idleStrikes = 0;
      ReadInput();
    }
  }
  if (events & OS::kEventConnClosed) {
    if (state == kShutDown) {
      state = kClosed;
    } else if (state == kOpen) {
      EndOfInput();
    }
  }
}

void RTSPBaseClass::ReadInput() {
  if (!input.Reserve(static_cast<uint64_t>(input.Size()) + kInputStep)) {
    Shutdown();
    state = kClosed;
    return;
  }
  uint32_t count = 0;
  const int result = input.Recv(socket, input.Size() + kInputStep, &count);
  if (result == 2) return;
  // An empty datagram is a datagram, not the end of a stream.
  if (result == 1 && IsDatagram()) return;
  if (result == 1) {
    EndOfInput();
    state = kClosed;
    return;
  }
  // A datagram socket reports an ICMP error (a source port not open yet,
  // one that went away) on its next read; the idle rule ends a dead source.
  if (result != 0 && IsDatagram()) return;
  if (result != 0) {
    LogError("failed to recv buffer from client: %d", socket);
    state = kClosed;
    return;
  }
  bytesReceived += count;
  size_t used = 0;
  OnData(input.Data(), input.Size(), used);
  input.Consume(used);
}

void RTSPBaseClass::DrainInput() {
  if (!input.Reserve(kInputStep)) {
    Shutdown();
    return;
  }
  for (int round = 0; round < 64; ++round) {
    input.Clear();
    uint32_t count = 0;
    const int result = input.Recv(socket, kInputStep, &count);
    if (result == 2) return;
    if (result != 0) {
      state = kClosed;
      return;
    }
    if (count < kInputStep) return;
  }
}

const std::string& RTSPBaseClass::PeerText() {
  if (peerText.empty() && socket > 0) {
    uint16_t port = 0;
    const std::string ip = GetSocketPeerIp(socket, &port);
    peerText = ip.empty() ? "s=" + std::to_string(socket) : ip + ":" + std::to_string(port);
  }
  return peerText;
}

RateLimitedLines& RTSPBaseClass::Mistakes() {
  if (!mistakes) mistakes = std::make_unique<RateLimitedLines>(kRtspMistakeIntervalMs);
  return *mistakes;
}

void RTSPBaseClass::EndOfInput() {
  // A client that half-closes right after its request (a script, nc)
  // still reads the answer, as HTTP clients do.
  if (state == kOpen && output.Position() < output.Size()) Flush();
  Shutdown();
}

void RTSPBaseClass::Send(const uint8_t* bytes, size_t length) {
  if (!output.Append(bytes, length)) {
    LogError("failed to write buffer to client: %d", socket);
    Shutdown();
    return;
  }
  if (!EnableWriteEvents()) Shutdown();
}

void RTSPBaseClass::SendString(const std::string& text) {
  Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool RTSPBaseClass::Append(const uint8_t* bytes, size_t length) {
  if (!output.Append(bytes, length)) {
    LogError("failed to append buffer to client: %d", socket);
    return false;
  }
  return true;
}

bool RTSPBaseClass::Flush() {
  if (!output.Send(socket)) {
    if (IsDatagram()) {
      // A datagram that cannot go (an ICMP report of the peer) is dropped.
      output.Clear();
      return DisableWriteEvents();
    }
    const int error = errno;
    // A viewer that closed first (EPIPE, ECONNRESET) ends its session; no
    // fault of the server.
    if (error == EPIPE || error == ECONNRESET || IsNotConnectedError(error)) {
      LogDebug("failed to send buffer to s=%d errno=%d: the peer closed", socket, error);
    } else {
      LogError("failed to send buffer to s=%d errno=%d", socket, error);
    }
    return false;
  }
  if (output.Position() < output.Size()) return EnableWriteEvents();
  idleStrikes = 0;
  bytesSent += output.Size();
  output.Clear();
  return DisableWriteEvents();
}

bool RTSPBaseClass::EnableWriteEvents() {
  if (writePending) return true;
  if (readingPaused) {
    writePending = 1;
    return selector->Modify(socket, OS::kEventOut | OS::kEventConnClosed);
  }
  if (!selector->Modify(socket, kWriteEvents)) return false;
  writePending = 1;
  return true;
}

bool RTSPBaseClass::DisableWriteEvents() {
  if (!writePending) return true;
  if (!selector->Modify(socket, readingPaused ? OS::kEventConnClosed : kReadEvents)) return false;
  writePending = 0;
  return true;
}

void RTSPBaseClass::PauseReading() {
  readingPaused = true;
  if (!DisableWriteEvents() || !selector->Modify(socket, OS::kEventConnClosed)) Shutdown();
}

void RTSPBaseClass::ResumeReading() {
  readingPaused = false;
  if (!selector->Modify(socket, writePending ? kWriteEvents : kReadEvents)) Shutdown();
}

bool RTSPBaseClass::OnIdleCheck() {
  if (++idleStrikes < 3) return false;
  state = kClosed;
  return true;
}

void RTSPBaseClass::Shutdown() {
  if (socket <= 0 || state != kOpen) return;
  if (::shutdown(socket, SHUT_RDWR) == 0) {
    LogDebug("shutdown client s=%d", socket);
    state = kShutDown;
  } else {
    const int error = errno;
    // A viewer that left first took the connection with it (ENOTCONN).
    if (IsNotConnectedError(error)) {
      LogDebug("failed to shutdown s=%d (errno=%d)", socket, error);
    } else {
      LogError("failed to shutdown s=%d (errno=%d)", socket, error);
    }
    state = kClosed;
  }
}

void RTSPBaseClass::SendReply(const char* status_line, const std::string& cseq, const std::string& extra_lines,
                              const std::string& session_id) {
  std::string text = status_line;
  text += "\r\n";
  if (!cseq.empty()) text += "CSeq: " + cseq + "\r\n";
  text += "Server: " + GetServerName() + "\r\n";
  text += extra_lines;
  // No session exists before a SETUP (RFC 2326 12.37): callers pass none.
  if (!session_id.empty()) text += "Session: " + session_id + "\r\n";
  text += "\r\n";
  SendString(text);
}

void RTSPBaseClass::SendReplyAndClose(const char* status_line, const std::string& cseq,
                                      const std::string& extra_lines, const std::string& session_id) {
  SendReply(status_line, cseq, extra_lines, session_id);
  // The answer goes out before the connection is shut.
  Flush();
  Shutdown();
}

std::string RTSPBaseClass::RequestCseq(const RTSPParser& parser) {
  const std::string value = parser.GetHeader("CSEQ", "");
  if (value.empty() || value.size() > 10) return std::string();
  for (char c : value) {
    if (c < '0' || c > '9') return std::string();
  }
  return value;
}

void RTSPBaseClass::OnRefusedMessage(const RTSPParser&) { Shutdown(); }

void RTSPBaseClass::AnswerRefusedRequest(const RTSPParser& parser, const std::string& session_id) {
  LogRateLimitedWarning(Mistakes(), "malformed request from client=%s, answered 400 and closed", PeerText().c_str());
  SendReplyAndClose("RTSP/1.0 400 Bad Request", RequestCseq(parser), "", session_id);
}

bool RTSPBaseClass::AnswerUnusableRequest(const RTSPParser& parser, const std::string& session_id) {
  const std::string& method = parser.GetMethod();
  const std::string cseq = parser.HasRepeatedCseq() ? std::string() : RequestCseq(parser);
  if (parser.IsOtherVersion()) {
    LogRateLimitedWarning(Mistakes(), "request %s of another RTSP version than 1.0 from client=%s, answered 505",
                          Utils::EscapeLogBytes(method).c_str(), PeerText().c_str());
    SendReply("RTSP/1.0 505 RTSP Version Not Supported", cseq, "", session_id);
    return true;
  }
  if (!cseq.empty()) return false;
  // Every request numbers itself once: one without a number, or with two,
  // cannot be matched with its answer.
  if (parser.HasRepeatedCseq()) {
    LogRateLimitedWarning(Mistakes(), "request %s with more than one CSeq from client=%s",
                          Utils::EscapeLogBytes(method).c_str(), PeerText().c_str());
  } else {
    LogRateLimitedWarning(Mistakes(), "request %s without a numeric CSeq from client=%s",
                          Utils::EscapeLogBytes(method).c_str(), PeerText().c_str());
  }
  SendReply("RTSP/1.0 400 Bad Request", std::string(), "", session_id);
  return true;
}

int TransportChoice::Check(const RTSPParser& parser, bool allow_udp) {
  const std::string main = parser.GetHeader("TRANSPORT", "");
  // transport-protocol "/" profile ["/" lower-transport], each a token.
  size_t pieces = 1;
  if (main.empty()) return 400;
  for (size_t i = 0; i < main.size(); ++i) {
    const char c = main[i];
    if (c == '/') {
      if (i == 0 || i + 1 == main.size() || main[i - 1] == '/') return 400;
      ++pieces;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return 400;
  }
  if (pieces < 2 || pieces > 3) return 400;
  // Every range a transport names must be one a peer could use.
  auto range = [&parser](const char* key, int max, int& first, int& second) {
    // A list of transports (RFC 2326 12.39) is judged by its first one.
    std::string text = parser.GetHeader("TRANSPORT", key);
    text.resize(std::min(text.size(), text.find(',')));
    first = -1;
    second = -1;
    if (text.empty()) return parser.GetHeaders().count("TRANSPORT") == 0 ||
                             parser.GetHeaders().at("TRANSPORT").count(key) == 0;
    const size_t dash = text.find('-');
    const std::string a = text.substr(0, dash);
    const std::string b = dash == std::string::npos ? std::string() : text.substr(dash + 1);
    auto number = [max](const std::string& digits, int& out) {
      if (digits.empty() || digits.size() > 5) return false;
      int value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      if (value > max) return false;
      out = value;
      return true;
    };
    if (!number(a, first)) return false;
    if (dash == std::string::npos) return true;
    return number(b, second);
  };
  int ignored_first = 0;
  int ignored_second = 0;
  if (!range("CLIENT_PORT", 65535, clientRtp, clientRtcp) ||
      !range("SERVER_PORT", 65535, ignored_first, ignored_second) ||
      !range("PORT", 65535, ignored_first, ignored_second) || !range("INTERLEAVED", 255, rtp, rtcp)) {
    return 400;
  }
  if (allow_udp && (main == "RTP/AVP" || main == "RTP/AVP/UDP")) {
    // Unicast to the client's ports only: a multicast group is not ours to
    // pick for a publisher, and with no port there is nothing to answer.
    const auto& keys = parser.GetHeaders().at("TRANSPORT");
    if (keys.count("MULTICAST") != 0 || clientRtp < 0) return 461;
    if (clientRtcp < 0) clientRtcp = clientRtp + 1 <= 65535 ? clientRtp + 1 : clientRtp;
    udp = true;
    transport = main;
    return 0;
  }
  if (main != "RTP/AVP/TCP") return 461;
  if (rtp >= 0 && rtcp < 0) rtcp = rtp + 1 <= 255 ? rtp + 1 : -1;
  if (rtp >= 0 && rtcp < 0) return 400;
  transport = main;
  return 0;
}

void RTSPBaseClass::SendOk(const std::string& session_id, const std::string& cseq) {
  SendReply("RTSP/1.0 200 OK", cseq, "", session_id);
}

void RTSPBaseClass::SendNotImplemented(const std::string& session_id, const std::string& cseq) {
  SendReply("RTSP/1.0 501 Not Implemented", cseq, "", session_id);
}

void RTSPBaseClass::SendUnsupportedTransport(const std::string& session_id, const std::string& cseq) {
  // The transports offered tell the client what to try next (RFC 2326
  // 12.39); ffmpeg and GStreamer move to TCP on this answer.
  SendReply("RTSP/1.0 461 Unsupported Transport", cseq, "Transport: RTP/AVP/TCP;unicast\r\n", session_id);
}

bool RTSPBaseClass::AcceptTransport(const RTSPParser& parser, const std::string& cseq, const std::string& session_id,
                                    TransportChoice& choice, bool allow_udp) {
  const int status = choice.Check(parser, allow_udp);
  if (status == 0) return true;
  const std::string transport = Utils::EscapeLogBytes(parser.GetHeader("TRANSPORT", ""));
  if (status == 461) {
    // ffmpeg at its defaults asks for UDP first on every connection.
    LogInfo("Unsupported transport %s, client %d: 461", transport.c_str(), socket);
    SendUnsupportedTransport(session_id, cseq);
  } else {
    LogRateLimitedWarning(Mistakes(), "malformed Transport '%s' from client=%s", transport.c_str(), PeerText().c_str());
    SendReply("RTSP/1.0 400 Bad Request", cseq, "", session_id);
  }
  return false;
}

void RTSPBaseClass::SendSetupOk(const std::string& session_id, const std::string& cseq, const std::string& transport,
                                int first, int second, bool record) {
  SendReply("RTSP/1.0 200 OK", cseq,
            "Transport: " + transport + ";unicast;interleaved=" + std::to_string(first) + "-" +
                std::to_string(second) + (record ? ";mode=record\r\n" : "\r\n"),
            session_id);
}

void RTSPBaseClass::ParseMessages(RTSPParser& parser, const InterleavedKindMap& kinds,
                                  const InterleavedSessionMap& sessions, const uint8_t* data, size_t length,
                                  size_t& used) {
  used = 0;
  while (used < length && state == kOpen && MayParseMore()) {
    size_t consumed = 0;
    const int result = parser.Parse(kinds, sessions, data + used, length - used, consumed);
    used += consumed;
    if (result != 0) {
      if (parser.GetRefusal() != RTSPParser::Refusal::kNone) {
        OnRefusedMessage(parser);
      } else {
        Shutdown();
      }
      return;
    }
    if (parser.IsComplete()) {
      HandleMessage();
      continue;
    }
    if (consumed == 0) break;
  }
}
