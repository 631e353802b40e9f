#include "rtmp/rtmp_player.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cmath>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/net/peer_socket.h"
#include "platform/selector.h"
#include "platform/socket_errors.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"

namespace {

constexpr uint32_t kReadable = OS::kEventConnClosed | OS::kEventIn;
constexpr uint32_t kWritable = OS::kEventConnClosed | OS::kEventOut;
constexpr size_t kCommandRoom = 3072;
constexpr uint32_t kPlayChunkSize = 65535;

int WholeId(double id) { return id >= -2147483648.0 && id <= 2147483647.0 ? static_cast<int>(id) : -1; }

}  // namespace

RTMPPlayer::RTMPPlayer(OS::ISelector* selector, int socket, LiveStreamInfoPtr live, std::string url_in,
                       std::string host_in, int32_t port_in, std::string app_in, std::string stream_in,
                       std::string local_app, std::string local_stream, std::shared_ptr<LivePullStatusKey> status,
                       std::string task_key)
    : RTMPBaseClass(selector, socket),
      preRegistered(std::move(live)),
      url(std::move(url_in)),
      host(std::move(host_in)),
      port(port_in),
      remoteApp(std::move(app_in)),
      remoteStream(std::move(stream_in)),
      localApp(local_app.empty() ? remoteApp : std::move(local_app)),
      localStream(local_stream.empty() ? remoteStream : std::move(local_stream)),
      statusKey(std::move(status)),
      taskKey(std::move(task_key)) {
  state = RtmpConnectionState::ClientStart;
  if (selector != nullptr && !selector->Add(socket, kWritable)) Shutdown();
}

RTMPPlayer::~RTMPPlayer() {
  if (taskKey.empty() && preRegistered) LiveStreamManager::GetInstance().unregisterStream(preRegistered);
}

void RTMPPlayer::SetPeerSocket(std::shared_ptr<PeerSocket> peer) {
  peerSocket = std::move(peer);
  if (peerSocket) peerSocket->SetReadPending(false);
}

bool RTMPPlayer::ArmRead() {
  return selector == nullptr || selector->Modify(socket, kReadable);
}

bool RTMPPlayer::ArmWrite() {
  return selector == nullptr || selector->Modify(socket, kWritable);
}

std::string RTMPPlayer::GetUrl() const {
  return std::string(IsTls() ? "rtmps://" : "rtmp://") + host + ":" + std::to_string(port) + "/" + remoteApp + "/" +
         remoteStream;
}

bool RTMPPlayer::IsUrlNotIn(const std::vector<std::string>& urls) const {
  return std::find(urls.begin(), urls.end(), url) == urls.end();
}

void RTMPPlayer::OnTimer(int64_t elapsed) {
  if (statusKey) statusKey->ReportBandwidth(elapsed, bytesReceivedTotal - bytesAtLastReport);
  bytesAtLastReport = bytesReceivedTotal;
}

void RTMPPlayer::OnWritable() {
  switch (state) {
    case RtmpConnectionState::ClientStart:
      if (sendBuffer.Size() == 0 && !ConnectSucceeded()) return;
      if (statusKey) statusKey->SetConnected();
      if (sendBuffer.Size() == 0 && !SendC0C1()) {
        Shutdown();
        return;
      }
      FlushSendQueue();
      return;
    case RtmpConnectionState::ClientSendingC2:
      FlushSendQueue();
      if (state == RtmpConnectionState::ClientSendingConnect) FlushSendQueue();
      return;
    case RtmpConnectionState::ClientSendingConnect:
    case RtmpConnectionState::ClientSendingCreateStream:
    case RtmpConnectionState::ClientSendingPlay:
    case RtmpConnectionState::Sending: FlushSendQueue(); return;
    case RtmpConnectionState::ClientConnectSent:
    case RtmpConnectionState::ClientCreateStreamSent:
    case RtmpConnectionState::ClientPlaySent: FlushWhileWaiting(); return;
    default: Shutdown(); return;
  }
}

void RTMPPlayer::OnReadable() {
  switch (state) {
    case RtmpConnectionState::ClientAwaitingS0S1S2: ClientHandshake(); return;
    case RtmpConnectionState::ClientSendingConnect:
    case RtmpConnectionState::ClientSendingCreateStream:
    case RtmpConnectionState::ClientSendingPlay:
    case RtmpConnectionState::ClientConnectSent:
    case RtmpConnectionState::ClientCreateStreamSent:
    case RtmpConnectionState::ClientPlaySent:
    case RtmpConnectionState::Established:
    case RtmpConnectionState::Sending:
      for (int pass = 0; pass < 16; ++pass) {
        ReceiveChunks();
        if (state == RtmpConnectionState::Closed || state == RtmpConnectionState::ShuttingDown) return;
        if (!IsTls() || peerSocket->GetSsl() == nullptr || SSL_pending(peerSocket->GetSsl()) <= 0) break;
      }
      if (state == RtmpConnectionState::ClientConnectSent || state == RtmpConnectionState::ClientCreateStreamSent ||
          state == RtmpConnectionState::ClientPlaySent) {
        FlushWhileWaiting();
      }
      return;
    default: Shutdown(); return;
  }
}

void RTMPPlayer::FlushWhileWaiting() {
  if (sendBuffer.Position() >= sendBuffer.Size()) return;
  // The base flush steps the state on when the queue drains; here the
  // state waits for a reply, so the step is a no-op.
  const RtmpConnectionState before = state;
  FlushSendQueue();
  if (state == before && sendBuffer.Size() > 0 && !ArmWrite()) Shutdown();
}

bool RTMPPlayer::AdvanceIoState() {
  const bool result = StepState();
  // Over TLS the pending operation follows what the state waits for: the
  // TLS retries of a write arm reads without making them ours.
  if (peerSocket) {
    switch (state) {
      case RtmpConnectionState::ClientAwaitingS0S1S2:
      case RtmpConnectionState::ClientConnectSent:
      case RtmpConnectionState::ClientCreateStreamSent:
      case RtmpConnectionState::ClientPlaySent:
      case RtmpConnectionState::ClientPublishSent:
      case RtmpConnectionState::Established: peerSocket->SetReadPending(true); break;
      default: peerSocket->SetReadPending(false); break;
    }
  }
  return result;
}

bool RTMPPlayer::StepState() {
  switch (state) {
    case RtmpConnectionState::ClientStart: state = RtmpConnectionState::ClientAwaitingS0S1S2; return true;
    case RtmpConnectionState::ClientSendingC2:
      state = RtmpConnectionState::ClientSendingConnect;
      if (!SendConnect(host, static_cast<uint32_t>(port), remoteApp, kPlayChunkSize, false)) Shutdown();
      return false;
    case RtmpConnectionState::ClientSendingConnect:
      state = RtmpConnectionState::ClientConnectSent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientConnectSent:
      if (!answered) return sendBuffer.Size() > 0 ? (FlushWhileWaiting(), false) : false;
      if (!SendCreateStream()) {
        Shutdown();
        return false;
      }
      if (GetConfig().GetRtmpFcsubscribeEnabled() && !QueueCommand(3, 0, "FCSubscribe", 3)) {
        Shutdown();
        return false;
      }
      return true;
    case RtmpConnectionState::ClientSendingCreateStream:
      state = RtmpConnectionState::ClientCreateStreamSent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientCreateStreamSent:
      if (!answered) return false;
      if (!QueuePlay()) {
        Shutdown();
        return false;
      }
      return true;
    case RtmpConnectionState::ClientSendingPlay:
      state = RtmpConnectionState::ClientPlaySent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientPlaySent:
      if (!answered) return false;
      state = RtmpConnectionState::Established;
      if (sendBuffer.Size() > 0) {
        state = RtmpConnectionState::Sending;
        return true;
      }
      return false;
    case RtmpConnectionState::Established:
      if (sendBuffer.Size() == 0) return false;
      outputPending = false;
      state = RtmpConnectionState::Sending;
      return true;
    case RtmpConnectionState::Sending: state = RtmpConnectionState::Established; return true;
    default: return false;
  }
}

int RTMPPlayer::MatchTransaction(double transaction_id) {
  if (transaction_id != std::floor(transaction_id)) return 0;
  if (transaction_id == 1) return state == RtmpConnectionState::ClientConnectSent ? 1 : 0;
  if (transaction_id == 2) return state == RtmpConnectionState::ClientCreateStreamSent ? 2 : 0;
  if (transaction_id == -1) return state == RtmpConnectionState::ClientPlaySent ? 3 : 0;
  if (transaction_id == 3) {
    if (GetConfig().GetRtmpFcsubscribeEnabled()) return 4;
    return state == RtmpConnectionState::ClientPlaySent ? 3 : 0;
  }
  return 0;
}

void RTMPPlayer::OnCommandResult(double transaction_id, double value) {
  if (transaction_id == 1) {
    if (state != RtmpConnectionState::ClientConnectSent) {
      Shutdown();
      return;
    }
    connectResult = value;
    answered = true;
    return;
  }
  if (transaction_id == 2) {
    if (state != RtmpConnectionState::ClientCreateStreamSent) {
      Shutdown();
      return;
    }
    streamId = value;
    answered = true;
    return;
  }
  if (transaction_id != -1) return;
  if (state != RtmpConnectionState::ClientPlaySent || value != streamId) {
    Shutdown();
    return;
  }
  answered = true;
  RTMPMessageStreamPtr processor = FindMessageStream(static_cast<uint16_t>(streamId));
  if (!processor) {
    LogError("cannot find stream_id %d for client %d", WholeId(streamId), socket);
    Shutdown();
    return;
  }
  if (!taskKey.empty() || processor->GetStream()) return;
  LiveStreamInfoPtr info = LiveStreamManager::GetInstance().registerStream(localApp, localStream, 0, false, true,
                                                                          std::string(), std::string(), url);
  if (!info) {
    Shutdown();
    return;
  }
  processor->SetStream(localApp, localStream, std::move(info));
}

void RTMPPlayer::OnCommandError(double transaction_id) {
  LogError("command[%d] failed for client: %d, %s:%d/%s/%s", WholeId(transaction_id), socket, host.c_str(), port,
           localApp.c_str(), localStream.c_str());
}

bool RTMPPlayer::QueueCommand(uint8_t chunk_stream, uint32_t message_stream, const char* name, double transaction) {
  if (!sendBuffer.Reserve(uint64_t(sendBuffer.Size()) + kCommandRoom)) {
    LogError("cannot allocate buffer to client: %d", socket);
    return false;
  }
  uint8_t* header = sendBuffer.Data() + sendBuffer.Size();
  uint8_t* body = header + 12;
  uint8_t* cursor = body;
  const uint8_t* end = header + kCommandRoom;
  if (!rtmp_write_std_string(cursor, end, name) || !rtmp_write_number(cursor, end, transaction) ||
      !rtmp_write_null(cursor, end) || !rtmp_write_std_string(cursor, end, remoteStream)) {
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(cursor - body);
  header[0] = chunk_stream;
  WriteUInt24BE(header + 1, 0);
  WriteUInt24BE(header + 4, length);
  header[7] = 20;
  WriteUInt32LE(header + 8, message_stream);
  sendBuffer.SetSize(static_cast<uint32_t>(cursor - sendBuffer.Data()));
  return true;
}

bool RTMPPlayer::QueuePlay() {
  const uint32_t id = static_cast<uint32_t>(streamId);
  if (!QueueCommand(8, id, "play", GetConfig().GetRtmpFcsubscribeEnabled() ? 4 : 3)) return false;
  state = RtmpConnectionState::ClientSendingPlay;
  RTMPMessageStreamPtr processor = FindMessageStream(static_cast<uint16_t>(id));
  if (!processor) {
    LogError("cannot find stream_id %d for client %d", static_cast<int>(id), socket);
    return false;
  }
  if (!taskKey.empty()) {
    processor->StartQueueing();
    return true;
  }
  if (!preRegistered) return true;
  processor->SetStream(localApp, localStream, std::move(preRegistered));
  preRegistered.reset();
  // SetBufferLength 30000 ms for the play message stream.
  uint8_t control[12 + 10];
  control[0] = 2;
  WriteUInt24BE(control + 1, 0);
  WriteUInt24BE(control + 4, 10);
  control[7] = 4;
  WriteUInt32LE(control + 8, 0);
  control[12] = 0;
  control[13] = 3;
  WriteUInt32BE(control + 14, processor->GetMessageStreamId());
  WriteUInt32BE(control + 18, 30000);
  if (!sendBuffer.Append(control, sizeof(control))) {
    LogError("cannot allocate buffer to client: %d", socket);
    return false;
  }
  return true;
}

size_t RTMPPlayer::OnStreamStart() const {
  if (streamId < 1 || streamId > 65535) return 0;
  RTMPMessageStreamPtr processor = FindMessageStream(static_cast<uint16_t>(streamId));
  return processor ? processor->GetQueuedCount() : 0;
}

LiveStreamInfoPtr RTMPPlayer::DetachStream() {
  if (streamId >= 1 && streamId <= 65535) {
    RTMPMessageStreamPtr processor = FindMessageStream(static_cast<uint16_t>(streamId));
    if (processor && processor->GetStream()) {
      LiveStreamInfoPtr stream = processor->GetStream();
      processor->SetStream(nullptr);
      return stream;
    }
  }
  LiveStreamInfoPtr stream;
  stream.swap(preRegistered);
  return stream;
}

bool RTMPPlayer::ProcessMessages(RTMPPlayer* previous) {
  if (streamId < 1 || streamId > 65535) return false;
  RTMPMessageStreamPtr processor = FindMessageStream(static_cast<uint16_t>(streamId));
  if (!processor) return false;
  LiveStreamInfoPtr stream;
  if (previous != nullptr) {
    stream = previous->DetachStream();
  } else {
    stream.swap(preRegistered);
  }
  if (!stream) {
    stream = LiveStreamManager::GetInstance().registerStream(localApp, localStream, 0, false, true, std::string(),
                                                             std::string(), url);
    if (!stream) return false;
  }
  processor->SetStream(localApp, localStream, std::move(stream));
  if (!processor->FlushQueued()) return false;
  statusKey = std::make_shared<LivePullStatusKey>(taskKey, url);
  statusKey->SetConnected();
  taskKey.clear();
  return true;
}

bool RTMPPlayer::TakeOver(ILivePullConnection* previous, LiveStreamInfoPtr fallback) {
  if (fallback && !preRegistered) preRegistered = std::move(fallback);
  return ProcessMessages(dynamic_cast<RTMPPlayer*>(previous));
}

std::unique_ptr<ILivePullConnection> RtmpPullClient::Create(OS::ISelector* selector, int socket,
                                                            std::shared_ptr<PeerSocket> peer,
                                                            const LivePullTaskPtr& task, const std::string& url,
                                                            const std::string& host, uint32_t port,
                                                            const std::string& app, const std::string& stream,
                                                            LiveStreamInfoPtr live,
                                                            std::shared_ptr<LivePullStatusKey> status,
                                                            bool takeover) {
  auto player = std::make_unique<RTMPPlayer>(selector, socket, std::move(live), url, host, static_cast<int32_t>(port),
                                             app, stream, task->GetApp(), task->GetStream(), std::move(status),
                                             takeover ? task->GetKey() : std::string());
  if (peer) player->SetPeerSocket(std::move(peer));
  return player;
}
