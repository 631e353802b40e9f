#include "rtsp/rtsp_base_connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"
#include "core/net/socket_utils.h"
#include "platform/socket_errors.h"

namespace {

constexpr uint32_t kReadEvents = OS::kEventIn | OS::kEventConnClosed;
constexpr uint32_t kWriteEvents = OS::kEventIn | OS::kEventOut | OS::kEventConnClosed;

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
      Shutdown();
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
    Shutdown();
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
  text += "Session: " + session_id + "\r\n\r\n";
  SendString(text);
}

void RTSPBaseClass::SendOk(const std::string& session_id, const std::string& cseq) {
  SendReply("RTSP/1.0 200 OK", cseq, "", session_id);
}

void RTSPBaseClass::SendNotImplemented(const std::string& session_id, const std::string& cseq) {
  SendReply("RTSP/1.0 501 Not Implemented", cseq, "", session_id);
}

void RTSPBaseClass::SendUnsupportedTransport(const std::string& session_id, const std::string& cseq) {
  SendReply("RTSP/1.0 461 Unsupported transport", cseq, "", session_id);
}

void RTSPBaseClass::SendSetupOk(const std::string& session_id, const std::string& cseq, const std::string& transport,
                                int first, int second) {
  SendReply("RTSP/1.0 200 OK", cseq,
            "Transport: " + transport + ";unicast;interleaved=" + std::to_string(first) + "-" +
                std::to_string(second) + ";mode=record\r\n",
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
      Shutdown();
      return;
    }
    if (parser.IsComplete()) {
      HandleMessage();
      continue;
    }
    if (consumed == 0) break;
  }
}
