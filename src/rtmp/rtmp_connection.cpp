#include "rtmp/rtmp_connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/version.h"
#include <cstring>
#include "core/live/live_stream_manager.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "platform/selector.h"
#include "platform/socket_errors.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_handshake.h"

namespace {

// Buffers grow in small steps: a connection in its handshake and first
// commands holds a few KiB, and a thousand players joining at once leave
// that much, not ten times more, in the listener thread's heap.
constexpr uint32_t kBufferStep = 1024;
constexpr uint32_t kRecvMaxDefault = 4194304;
constexpr uint32_t kRecvMaxLarge = 16842769;
constexpr uint32_t kSendMax = 10240;
constexpr uint32_t kChunkRoomExtra = 65554;
// The read room of a connection whose peer has not yet filled a read: a
// chunk of at most kFirstChunkRoomPayload bytes and its header with some
// more (the chunk parser takes a payload across reads). Players, and every
// connection before its publish, send a few small messages; only a media
// sender needs the large room, and it shows itself with its first full
// read. Not the peer's whole chunk: a peer announcing 4 MB chunks would
// have the small room taken and given back at every read.
constexpr uint32_t kFirstChunkRoomExtra = 4114;
constexpr uint32_t kFirstChunkRoomPayload = 4096;
constexpr uint32_t kDrainRead = 16384;
constexpr size_t kCommandRoom = 3072;

// 12-byte format-0 header on chunk stream cs.
void WriteHeader(uint8_t* p, uint8_t cs, uint32_t length, uint8_t type) {
  p[0] = cs;
  WriteUInt24BE(p + 1, 0);
  WriteUInt24BE(p + 4, length);
  p[7] = type;
  WriteUInt32LE(p + 8, 0);
}

}  // namespace

RTMPBaseClass::RTMPBaseClass(OS::ISelector* selector, int socket)
    : selector(selector),
      socket(socket),
      recvBuffer(kBufferStep, GetConfig().GetRtmpMaxChunksizeEnabled() ? kRecvMaxLarge : kRecvMaxDefault),
      sendBuffer(kBufferStep, kSendMax) {}

RTMPBaseClass::~RTMPBaseClass() {
  if (!handedOff) {
    if (selector != nullptr && socket >= 0) selector->Remove(socket);
    if (peerSocket) {
      peerSocket.reset();
    } else if (socket >= 0 && ioSeam == nullptr) {
      CloseSocket(socket, "rtmp");
    }
  }
  // The chunk streams give their body storage back to this connection.
  chunkStreams.clear();
  for (auto& entry : messageStreams) {
    if (entry.second && entry.second->GetStream()) EndPublish(entry.second, "the connection ended");
  }
}

const std::string& RTMPBaseClass::PeerText() {
  if (peerText.empty() && socket >= 0) {
    uint16_t port = 0;
    const std::string ip = GetSocketPeerIp(socket, &port);
    if (!ip.empty()) peerText = ip + ":" + std::to_string(port);
  }
  return peerText;
}

void RTMPBaseClass::EndPublish(const RTMPMessageStreamPtr& message_stream, const char* why) {
  if (ingestPublish) {
    LogInfo("RTMP publish ended: stream='%s' client=%s (%s)",
            Utils::EscapeLogBytes(Utils::MaskUrlSecrets(message_stream->GetStreamName())).c_str(),
            peerText.empty() ? "?" : peerText.c_str(), why);
  }
  LiveStreamManager::GetInstance().unregisterStream(message_stream->GetStream());
}

bool RTMPBaseClass::ReportConnectionError(bool) { return false; }

void RTMPBaseClass::publishAuth() {
  LogError("RTMPBaseClass::publishAuth call. Logical error. Contact support team");
  publishAuthResult = 0;
}

int RTMPBaseClass::MatchTransaction(double) { return 0; }
void RTMPBaseClass::OnCommandResult(double, double) {}
void RTMPBaseClass::OnCommandError(double) {}
std::string RTMPBaseClass::GetUrl() const { return std::string(); }

uint32_t RTMPBaseClass::NowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

bool RTMPBaseClass::ReserveBodyBytes(uint64_t grow) {
  if (bodyBytes + grow > kRtmpMaxBodyBytes) return false;
  bodyBytes += grow;
  return true;
}

void RTMPBaseClass::ReleaseBodyBytes(uint64_t shrink) { bodyBytes = shrink > bodyBytes ? 0 : bodyBytes - shrink; }

void RTMPBaseClass::OnSocketEvent(uint32_t events, int64_t now) {
  lastEventTime = now;
  if (events & (OS::kEventConnHup | OS::kEventError)) {
    state = RtmpConnectionState::Closed;
    if (!ReportConnectionError(false)) {
      LogDebug((events & OS::kEventConnHup) ? "EPOLLHUP received from client: %d" : "EPOLLERR received from client: %d",
               socket);
    }
    return;
  }
  if (IsTls()) {
    if (state == RtmpConnectionState::Closed) return;
    if (state == RtmpConnectionState::ShuttingDown) {
      Shutdown();
      return;
    }
    if (events & OS::kEventOut) {
      idleTicks = 0;
      if (peerSocket->IsReadPending() && peerSocket->TlsWantsWrite()) {
        OnReadable();
      } else {
        OnWritable();
      }
      if (state == RtmpConnectionState::Closed) return;
    }
    if (events & OS::kEventIn) {
      idleTicks = 0;
      if (peerSocket->IsReadPending() || !peerSocket->TlsWantsRead()) {
        OnReadable();
      } else {
        OnWritable();
      }
      if (state == RtmpConnectionState::Closed) return;
    }
  } else {
    if (events & OS::kEventOut) {
      if (state != RtmpConnectionState::Closed && state != RtmpConnectionState::ShuttingDown) idleTicks = 0;
      OnWritable();
    }
    if (events & OS::kEventIn) {
      if (state == RtmpConnectionState::ShuttingDown) {
        DrainInput();
      } else {
        if (state != RtmpConnectionState::Closed) idleTicks = 0;
        OnReadable();
      }
    }
  }
  if (events & OS::kEventConnClosed) {
    if (state == RtmpConnectionState::ShuttingDown) {
      state = RtmpConnectionState::Closed;
    } else {
      Shutdown();
    }
  }
}

RTMPBaseClass::ReadResult RTMPBaseClass::ReadInput(uint32_t limit, uint32_t& count) {
  count = 0;
  uint32_t room = recvBuffer.Capacity() - recvBuffer.Size();
  if (!IsTls() && limit > 0) room = std::min(room, limit);
  if (room == 0) return ReadResult::kWouldBlock;
  uint8_t* into = recvBuffer.Data() + recvBuffer.Size();
  if (ioSeam != nullptr) {
    size_t got = 0;
    switch (ioSeam->Read(into, room, got)) {
      case RtmpIoSeam::kData:
        if (got == 0) return ReadResult::kClosed;
        count = static_cast<uint32_t>(std::min<size_t>(got, room));
        recvBuffer.SetSize(recvBuffer.Size() + count);
        return ReadResult::kData;
      case RtmpIoSeam::kWouldBlock: return ReadResult::kWouldBlock;
      case RtmpIoSeam::kClosed: return ReadResult::kClosed;
      default: return ReadResult::kError;
    }
  }
  if (IsTls()) {
    const int result = peerSocket->Recv(into, room);
    if (result > 0) {
      count = static_cast<uint32_t>(result);
      recvBuffer.SetSize(recvBuffer.Size() + count);
      return ReadResult::kData;
    }
    if (result < 0 && (peerSocket->TlsWantsRead() || peerSocket->TlsWantsWrite())) {
      const bool armed = peerSocket->TlsWantsWrite() ? ArmWrite() : ArmRead();
      return armed ? ReadResult::kWouldBlock : ReadResult::kError;
    }
    // The peer ended the TLS session (an encoder done publishing): a close
    // like a plain socket's, not a failure.
    if (result == 0) return ReadResult::kClosed;
    // A TLS read without data and without a retry condition: the
    // connection is gone.
    return ReadResult::kError;
  }
  const int result = recvBuffer.Recv(socket, recvBuffer.Size() + room, &count);
  switch (result) {
    case 0: return ReadResult::kData;
    case 1: return ReadResult::kClosed;
    case 2: return ReadResult::kWouldBlock;
    default: return ReadResult::kError;
  }
}

bool RTMPBaseClass::ReadHandshakeInput(uint32_t limit, uint32_t& count) {
  switch (ReadInput(limit, count)) {
    case ReadResult::kData: return true;
    case ReadResult::kWouldBlock: return false;
    case ReadResult::kClosed:
      Shutdown();
      state = RtmpConnectionState::Closed;
      return false;
    case ReadResult::kError:
      LogError("failed to recv buffer from client: %d", socket);
      state = RtmpConnectionState::Closed;
      return false;
  }
  return false;
}

void RTMPBaseClass::ReceiveChunks() {
  // A TLS record that did not fit stays inside OpenSSL, where the selector
  // cannot see it: read again while OpenSSL holds bytes.
  for (int pass = 0; pass < 64; ++pass) {
    // The buffer's steps may round its capacity past the ceiling: only what
    // a chunk needs is held against it.
    const uint64_t needed = uint64_t(peerChunkSize) + kChunkRoomExtra;
    const uint64_t room =
        fullReadRoom ? needed
                     : std::min<uint64_t>(uint64_t(peerChunkSize), kFirstChunkRoomPayload) + kFirstChunkRoomExtra;
    const uint64_t wanted = std::max<uint64_t>(recvBuffer.Capacity(), room);
    if (needed > recvBuffer.MaxSize() || !recvBuffer.Reserve(wanted)) {
      LogError("failed to allocate RTMP buffer for stream='%s' s=%d size=%u allocated=%u, try adding "
               "'rtmp_max_chunksize_enabled = true' to tarvex.conf",
               GetUrl().c_str(), socket, static_cast<unsigned>(std::max<uint64_t>(recvBuffer.Capacity(), needed)),
               recvBuffer.Capacity());
      CloseAtOnce();
      return;
    }
    const uint32_t free_room = recvBuffer.Capacity() - recvBuffer.Size();
    uint32_t count = 0;
    switch (ReadInput(0, count)) {
      case ReadResult::kWouldBlock: return;
      case ReadResult::kClosed:
        ReportConnectionError(false);
        Shutdown();
        state = RtmpConnectionState::Closed;
        return;
      case ReadResult::kError:
        if (!ReportConnectionError(false)) LogError("failed to recv buffer from client: %d", socket);
        state = RtmpConnectionState::Closed;
        return;
      case ReadResult::kData: break;
    }
    if (closeAfterSend) {
      Shutdown();
      return;
    }
    bytesReceivedTotal += count;
    bytesReceived += count;
    if (count >= free_room) fullReadRoom = true;
    ProcessInput();
    if (!IsTls() || state != RtmpConnectionState::Established || peerSocket->GetSsl() == nullptr ||
        SSL_pending(peerSocket->GetSsl()) <= 0) {
      // Until the peer sends media, it sends a few small messages with
      // long waits between them: the read room goes back while it waits.
      if (!fullReadRoom && recvBuffer.Size() == 0) recvBuffer.Release();
      return;
    }
  }
}

void RTMPBaseClass::ProcessInput() {
  size_t position = 0;
  while (true) {
    const uint8_t* data = recvBuffer.Data();
    const size_t size = recvBuffer.Size();
    if (position >= size) {
      recvBuffer.Clear();
      if (partialMessages > 0) return;
      if (partialMessages < 0) {
        Shutdown();
        return;
      }
      SendAcknowledgementIfDue();
      if (state == RtmpConnectionState::Closed || state == RtmpConnectionState::ShuttingDown) return;
      if (AdvanceIoState() && !ArmWrite()) Shutdown();
      return;
    }
    if (atChunkStart) {
      const uint8_t field = data[position] & 0x3F;
      const size_t basic = field == 0 ? 2 : field == 1 ? 3 : 1;
      if (size - position < basic) {
        recvBuffer.Consume(position);
        return;
      }
      uint16_t id = field;
      if (field == 0) {
        id = static_cast<uint16_t>(data[position + 1] + 64);
      } else if (field == 1) {
        id = static_cast<uint16_t>(data[position + 2] * 256 + data[position + 1] + 64);
      }
      if (id < 2) {
        Shutdown();
        return;
      }
      RtmpChunkStream* stream = id < shortChunkStreams.size() ? shortChunkStreams[id] : nullptr;
      if (stream == nullptr) {
        auto found = chunkStreams.find(id);
        if (found == chunkStreams.end()) {
          if (chunkStreams.size() >= kRtmpMaxChunkStreams) {
            LogError("RTMP connection s=%d opens more than %zu chunk streams, closing", socket, kRtmpMaxChunkStreams);
            Shutdown();
            return;
          }
          found = chunkStreams.emplace(id, std::make_unique<RtmpChunkStream>(this, id)).first;
        }
        stream = found->second.get();
        if (id < shortChunkStreams.size()) shortChunkStreams[id] = stream;
      }
      currentChunkStream = stream;
      atChunkStart = false;
    }
    size_t consumed = 0;
    const uint32_t result = currentChunkStream->ParseChunk(data + position, size - position, consumed);
    position += consumed;
    if (result & kRtmpChunkError) {
      if (result & kRtmpChunkNoMemory) {
        CloseAtOnce();
      } else {
        Shutdown();
      }
      return;
    }
    if (result & kRtmpChunkReplyQueued) outputPending = true;
    if (result & kRtmpChunkCloseAfterReply) {
      closeAfterSend = true;
      outputPending = true;
      // A refusal: what the peer sent behind it (media of a refused
      // publish) is not acted on, and must not end the connection before
      // the refusal is sent.
      position = size;
      partialMessages = 0;
      continue;
    }
    atChunkStart = (result & kRtmpChunkDone) != 0;
    if (result & kRtmpChunkNeedMore) {
      recvBuffer.Consume(position);
      return;
    }
    partialMessages += currentChunkStream->GetPartialDelta();
  }
}

void RTMPBaseClass::SendAcknowledgementIfDue() {
  if (ackWindow == 0) return;
  if (bytesReceived >= 0xF0000000ull) {
    bytesReceived -= bytesAtLastAck;
    bytesAtLastAck = 0;
  }
  if (bytesReceived - bytesAtLastAck >= ackWindow) {
    if (!SendAcknowledgement()) {
      Shutdown();
      return;
    }
    bytesAtLastAck = bytesReceived;
    outputPending = true;
  }
}

bool RTMPBaseClass::SendAcknowledgement() {
  uint8_t message[16];
  WriteHeader(message, 0x02, 4, 3);
  WriteUInt32BE(message + 12, static_cast<uint32_t>(bytesReceived));
  return sendBuffer.Append(message, sizeof(message));
}

bool RTMPBaseClass::TlsSendBuffer(bool& retry) {
  retry = false;
  const uint32_t from = sendBuffer.Position();
  const int result = peerSocket->Send(sendBuffer.Data() + from, sendBuffer.Size() - from);
  if (result > 0) {
    sendBuffer.SetPosition(from + static_cast<uint32_t>(result));
    return true;
  }
  if (result < 0 && (peerSocket->TlsWantsRead() || peerSocket->TlsWantsWrite())) {
    const bool armed = peerSocket->TlsWantsRead() ? ArmRead() : ArmWrite();
    retry = true;
    return armed;
  }
  if (result < 0) LogTlsSendFailure();
  return false;
}

void RTMPBaseClass::LogTlsSendFailure() const {
  // A player that went away is not a server error.
  if (peerSocket->IsPeerGone()) {
    LogVerbose("failed to send ssl buffer to %s s=%d", peerSocket->GetLabel().c_str(), socket);
  } else {
    LogError("failed to send ssl buffer to %s s=%d", peerSocket->GetLabel().c_str(), socket);
  }
}

int RTMPBaseClass::TlsSendRaw(const uint8_t* bytes, size_t length, int& code) {
  code = 1;
  if (!peerSocket) return 0;
  const int result = peerSocket->Send(bytes, length);
  if (result > 0) {
    code = 0;
    return result;
  }
  if (result < 0 && (peerSocket->TlsWantsRead() || peerSocket->TlsWantsWrite())) {
    const bool armed = peerSocket->TlsWantsRead() ? ArmRead() : ArmWrite();
    code = armed ? 2 : 1;
    return 0;
  }
  if (result < 0) LogTlsSendFailure();
  return 0;
}

int64_t RTMPBaseClass::WriteSegments(const iovec* segments, size_t count, bool& blocked, bool* peer_gone) {
  blocked = false;
  if (ioSeam != nullptr || IsTls()) {
    // One range per write.
    int64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* bytes = static_cast<const uint8_t*>(segments[i].iov_base);
      const size_t length = segments[i].iov_len;
      size_t sent = 0;
      if (ioSeam != nullptr) {
        const RtmpIoSeam::Result result = ioSeam->Write(bytes, length, sent);
        if (result == RtmpIoSeam::kWouldBlock) {
          sent = 0;
        } else if (result != RtmpIoSeam::kData) {
          return -1;
        }
      } else {
        int code = 1;
        const int result = TlsSendRaw(bytes, length, code);
        if (code == 1) {
          if (peer_gone != nullptr) *peer_gone = peerSocket && peerSocket->IsPeerGone();
          return -1;
        }
        sent = code == 0 ? static_cast<size_t>(result) : 0;
      }
      total += static_cast<int64_t>(std::min(sent, length));
      if (sent < length) {
        blocked = true;
        return ArmWrite() ? total : -1;
      }
    }
    return total;
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(segments);
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  if (sent < 0) {
    const int error = errno;
    if (!IsWouldBlockError(error)) {
      if (peer_gone != nullptr) *peer_gone = error == EPIPE || error == ECONNRESET;
      return -1;
    }
    blocked = true;
    return ArmWrite() ? 0 : -1;
  }
  size_t wanted = 0;
  for (size_t i = 0; i < count; ++i) wanted += segments[i].iov_len;
  if (static_cast<size_t>(sent) < wanted) {
    // The socket is full: wait for writability rather than try again now.
    blocked = true;
    if (!ArmWrite()) return -1;
  }
  return sent;
}

void RTMPBaseClass::FlushSendQueue() {
  if (ioSeam != nullptr) {
    const uint32_t from = sendBuffer.Position();
    size_t sent = 0;
    const RtmpIoSeam::Result result = ioSeam->Write(sendBuffer.Data() + from, sendBuffer.Size() - from, sent);
    if (result == RtmpIoSeam::kError || result == RtmpIoSeam::kClosed) {
      LogError("failed to send buffer to client: %d", socket);
      Shutdown();
      return;
    }
    sendBuffer.SetPosition(from + static_cast<uint32_t>(std::min<size_t>(sent, sendBuffer.Size() - from)));
  } else if (IsTls()) {
    bool retry = false;
    if (!TlsSendBuffer(retry)) {
      LogError("failed to ssl_send buffer to client: %d", socket);
      Shutdown();
      return;
    }
  } else if (!sendBuffer.Send(socket)) {
    LogError("failed to send buffer to client: %d", socket);
    Shutdown();
    return;
  }
  if (sendBuffer.Position() < sendBuffer.Size()) return;
  bytesSentTotal += sendBuffer.Size();
  // Replies and control messages go in bursts (the handshake, a command's
  // answer, an acknowledgement): between them the connection holds no
  // send storage.
  sendBuffer.Release();
  if (closeAfterSend) {
    EndAfterSend();
    return;
  }
  if (AdvanceIoState() && !ArmRead()) Shutdown();
}

void RTMPBaseClass::EndAfterSend() {
  // A closed reading side would answer the peer's next bytes with a reset,
  // which takes the refusal with it before the peer reads it.
  if (ioSeam != nullptr || IsTls() || socket <= 0 || state == RtmpConnectionState::ShuttingDown ||
      state == RtmpConnectionState::Closed) {
    Shutdown();
    return;
  }
  if (::shutdown(socket, SHUT_WR) != 0) {
    LogDebug("failed to shutdown s=%d for writing (errno=%d)", socket, errno);
    state = RtmpConnectionState::Closed;
    return;
  }
  state = RtmpConnectionState::ShuttingDown;
  if (selector != nullptr && !selector->Modify(socket, OS::kEventConnClosed | OS::kEventIn)) {
    state = RtmpConnectionState::Closed;
  }
}

void RTMPBaseClass::Shutdown() {
  if (ioSeam != nullptr) {
    state = RtmpConnectionState::Closed;
    return;
  }
  if (IsTls()) {
    if (peerSocket->Shutdown()) {
      state = RtmpConnectionState::Closed;
    } else if (peerSocket->TlsWantsRead() || peerSocket->TlsWantsWrite()) {
      state = RtmpConnectionState::ShuttingDown;
      const bool armed = peerSocket->TlsWantsRead() ? selector->Modify(socket, OS::kEventConnClosed | OS::kEventIn)
                                                    : selector->Modify(socket, OS::kEventConnClosed | OS::kEventOut);
      if (!armed) state = RtmpConnectionState::Closed;
    } else {
      state = RtmpConnectionState::Closed;
    }
    return;
  }
  if (socket <= 0 || state == RtmpConnectionState::ShuttingDown || state == RtmpConnectionState::Closed) {
    if (state != RtmpConnectionState::ShuttingDown) state = RtmpConnectionState::Closed;
    return;
  }
  if (::shutdown(socket, SHUT_RDWR) == 0) {
    LogDebug("shutdown s=%d", socket);
    state = RtmpConnectionState::ShuttingDown;
    // Reads drain what the peer still sends until it closes.
    if (selector != nullptr) selector->Modify(socket, OS::kEventConnClosed | OS::kEventIn);
  } else {
    const int error = errno;
    if (IsNotConnectedError(error)) {
      LogDebug("failed to shutdown s=%d (errno=%d)", socket, error);
    } else {
      LogError("failed to shutdown s=%d (errno=%d)", socket, error);
    }
    state = RtmpConnectionState::Closed;
  }
}

void RTMPBaseClass::CloseAtOnce() {
  // A peer whose input cannot be stored goes on sending it: draining that
  // until it closes (Shutdown) would hold the socket until the idle limit.
  // The owner closes the socket as soon as it sees the state.
  LogVerbose("closing RTMP connection s=%d at once", socket);
  state = RtmpConnectionState::Closed;
}

void RTMPBaseClass::DrainInput() {
  uint8_t scrap[kDrainRead];
  for (int i = 0; i < 64; ++i) {
    const ssize_t got = ::recv(socket, scrap, sizeof(scrap), 0);
    if (got == 0) {
      state = RtmpConnectionState::Closed;
      return;
    }
    if (got < 0) {
      if (!IsWouldBlockError(errno)) state = RtmpConnectionState::Closed;
      return;
    }
    if (got < static_cast<ssize_t>(sizeof(scrap))) return;
  }
}

bool RTMPBaseClass::OnTimer() {
  ++idleTicks;
  if (idleTicks >= (longIdleTimeout ? 30 : 3)) {
    state = RtmpConnectionState::Closed;
    return true;
  }
  for (auto it = messageStreams.begin(); it != messageStreams.end();) {
    if (it->second && it->second->GetStream() && it->second->IsStreamStopped()) {
      EndStoppedPublish((it++)->first);
    } else {
      ++it;
    }
  }
  return false;
}

void RTMPBaseClass::EndStoppedPublish(uint16_t id) {
  auto it = messageStreams.find(id);
  if (it == messageStreams.end()) return;
  EndPublish(it->second, "replaced or stopped");
  messageStreams.erase(it);
}

RTMPMessageStreamPtr RTMPBaseClass::CreateMessageStream(uint16_t id) {
  if (id == 0) {
    ++lastMessageStreamId;
    id = static_cast<uint16_t>(lastMessageStreamId);
  } else {
    if (messageStreams.count(id) > 0) return nullptr;
    if (lastMessageStreamId < id) lastMessageStreamId = id;
  }
  auto created = std::make_shared<RTMPMessageStream>(id);
  messageStreams[id] = created;
  return created;
}

RTMPMessageStreamPtr RTMPBaseClass::FindMessageStream(uint16_t id) const {
  auto found = messageStreams.find(id);
  return found == messageStreams.end() ? nullptr : found->second;
}

void RTMPBaseClass::DeleteMessageStream(uint16_t id) {
  auto found = messageStreams.find(id);
  if (found == messageStreams.end()) return;
  if (found->second && found->second->GetStream()) EndPublish(found->second, "deleteStream");
  messageStreams.erase(found);
}

bool RTMPBaseClass::RegisterStream(const RTMPMessageStreamPtr& message_stream, const std::string& stream_name,
                                   const std::string& query) {
  if (!message_stream) return false;
  const std::string shown = Utils::EscapeLogBytes(Utils::MaskUrlSecrets(app + "/" + stream_name));
  const std::string& peer = PeerText();
  const bool ingest = GetRole() == 0;
  LiveStreamInfoPtr info = LiveStreamManager::GetInstance().registerStream(app, stream_name, 0, false, false, query,
                                                                          GetSocketPeerIp(socket), std::string());
  if (!info) return false;
  message_stream->SetStream(app, stream_name, std::move(info));
  ingestPublish = ingest;
  if (ingestPublish) LogInfo("RTMP publish started: stream='%s' client=%s", shown.c_str(), peer.c_str());
  return true;
}

bool RTMPBaseClass::ConnectSucceeded() {
  if (ioSeam != nullptr) return true;
  int error = 0;
  if (!Platform::ReadSocketError(socket, &error)) error = errno;
  if (error == 0) return true;
  LogError("failed to connect s=%d '%s' errno=%d", socket, GetUrl().c_str(), error);
  state = RtmpConnectionState::Closed;
  return false;
}

bool RTMPBaseClass::SendC0C1() {
  if (!sendBuffer.Reserve(sendBuffer.Size() + 1 + kRtmpHandshakeSize)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return false;
  }
  uint8_t* cursor = sendBuffer.Data() + sendBuffer.Size();
  if (!WritePlainS0S1(cursor, cursor + 1 + kRtmpHandshakeSize, NowSeconds())) return false;
  sendBuffer.SetSize(sendBuffer.Size() + 1 + kRtmpHandshakeSize);
  return true;
}

void RTMPBaseClass::ClientHandshake() {
  constexpr uint32_t kS0S1S2 = 1 + 2 * kRtmpHandshakeSize;
  if (!recvBuffer.Reserve(kS0S1S2)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return;
  }
  uint32_t count = 0;
  if (!ReadHandshakeInput(kS0S1S2 - recvBuffer.Size(), count)) return;
  bytesReceivedTotal += count;
  if (recvBuffer.Size() < kS0S1S2) return;
  if (recvBuffer.Data()[0] != kRtmpVersion) {
    LogError("Invalid protocol version: %d", recvBuffer.Data()[0]);
    Shutdown();
    return;
  }
  state = RtmpConnectionState::ClientSendingC2;
  if (peerSocket) peerSocket->SetReadPending(false);
  if (!ArmWrite()) {
    Shutdown();
    return;
  }
  if (!sendBuffer.Append(recvBuffer.Data() + 1, kRtmpHandshakeSize)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return;
  }
  bytesReceived += kS0S1S2;
  // Anything the server sent behind S2 (over TLS one read may hold it) is
  // the start of its chunks.
  recvBuffer.Consume(kS0S1S2);
}

bool RTMPBaseClass::SendConnect(const std::string& host, uint32_t port, const std::string& app_name,
                                uint32_t chunk_size, bool publisher) {
  if (!sendBuffer.Reserve(uint64_t(sendBuffer.Size()) + 16 + 12 + kCommandRoom)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return false;
  }
  uint8_t* start = sendBuffer.Data() + sendBuffer.Size();
  WriteHeader(start, 0x02, 4, 1);
  WriteUInt32BE(start + 12, chunk_size);
  outChunkSize = chunk_size;
  uint8_t* header = start + 16;
  uint8_t* body = header + 12;
  uint8_t* cursor = body;
  const uint8_t* end = body + kCommandRoom;
  std::string flash_version;
  if (!publisher) {
    flash_version = "LNX 10,0,0,1";
  } else if (akamaiStreamId.empty()) {
    flash_version = std::string("FMLE/3.0 (compatible; Tarvex ") + kVersionText + ")";
  } else {
    flash_version = std::string("Tarvex ") + kVersionText + ")";
  }
  const std::string tc_url = "rtmp://" + host + ":" + std::to_string(port) + "/" + app_name;
  auto property = [&](const char* name) { return rtmp_write_property_name(cursor, end, name, std::strlen(name)); };
  bool ok = rtmp_write_std_string(cursor, end, "connect") && rtmp_write_number(cursor, end, 1) &&
            rtmp_write_object_start(cursor, end) && property("app") && rtmp_write_std_string(cursor, end, app_name) &&
            property("tcUrl") && rtmp_write_std_string(cursor, end, tc_url) && property("flashVer") &&
            rtmp_write_std_string(cursor, end, flash_version) && property("fpad") &&
            rtmp_write_bool(cursor, end, false) && property("capabilities") && rtmp_write_number(cursor, end, 15) &&
            property("audioCodecs") && rtmp_write_number(cursor, end, 1028) && property("videoCodecs") &&
            rtmp_write_number(cursor, end, 144) && property("videoFunction") && rtmp_write_number(cursor, end, 1) &&
            rtmp_write_object_end(cursor, end);
  if (ok && !akamaiStreamId.empty()) ok = rtmp_write_std_string(cursor, end, "encoder:0.0.0.0:" + login);
  if (!ok) return false;
  WriteHeader(header, 0x03, static_cast<uint32_t>(cursor - body), 20);
  sendBuffer.SetSize(static_cast<uint32_t>(cursor - sendBuffer.Data()));
  return true;
}

bool RTMPBaseClass::SendCreateStream() {
  constexpr size_t kRoom = 128;
  if (!sendBuffer.Reserve(uint64_t(sendBuffer.Size()) + kRoom)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return false;
  }
  uint8_t* header = sendBuffer.Data() + sendBuffer.Size();
  uint8_t* body = header + 12;
  uint8_t* cursor = body;
  const uint8_t* end = header + kRoom;
  if (!rtmp_write_std_string(cursor, end, "createStream") || !rtmp_write_number(cursor, end, 2) ||
      !rtmp_write_null(cursor, end)) {
    return false;
  }
  WriteHeader(header, 0x03, static_cast<uint32_t>(cursor - body), 20);
  sendBuffer.SetSize(static_cast<uint32_t>(cursor - sendBuffer.Data()));
  state = RtmpConnectionState::ClientSendingCreateStream;
  return true;
}

RtmpContext RTMPBaseClass::GetContext() {
  RtmpContext context;
  context.socket = socket;
  if (peerSocket) {
    context.ssl = peerSocket->GetSsl();
    context.ssl_context = peerSocket->GetContext();
    context.ssl_context_cache = peerSocket->GetCache();
  }
  context.app = app;
  context.stream = stream;
  context.authSign = authSign;
  context.flashVer = flashVer;
  context.pageUrl = pageUrl;
  context.tcUrlHost = tcUrlHost;
  context.ackWindow = ackWindow;
  context.bytesReceived = bytesReceived;
  context.bytesAtLastAck = bytesAtLastAck;
  context.clientBufferMs = clientBufferMs;
  auto moved = std::make_shared<RtmpChunkStreamMap>();
  // Their body storage leaves this connection's account with them.
  for (auto& entry : chunkStreams) {
    ReleaseBodyBytes(entry.second->GetBodyCapacity());
    entry.second->SetConnection(nullptr);
  }
  moved->swap(chunkStreams);
  shortChunkStreams.fill(nullptr);
  currentChunkStream = nullptr;
  context.chunkStreams = std::move(moved);
  return context;
}

bool RTMPBaseClass::InitServerTls(SslContextCache* cache) {
  peerSocket = std::make_shared<PeerSocket>(socket, "rtmp_camera");
  peerSocket->SetReadPending(true);
  return peerSocket->InitServerTls(cache);
}
