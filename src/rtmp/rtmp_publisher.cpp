#include "rtmp/rtmp_publisher.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/logger.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "platform/selector.h"
#include "platform/socket_errors.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_handshake.h"

namespace {

constexpr uint32_t kReadable = OS::kEventConnClosed | OS::kEventIn;
constexpr uint32_t kWritable = OS::kEventConnClosed | OS::kEventOut;
constexpr uint32_t kReadableWritable = OS::kEventConnClosed | OS::kEventIn | OS::kEventOut;
constexpr size_t kMaxSegments = 64;
constexpr size_t kPublishRoom = 3072;
constexpr char kSetDataFrame[] = "@setDataFrame";

bool IsVideoSequenceHeader(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcSequenceHeader || type == RtmpBufferItemType::HevcSequenceHeader ||
         type == RtmpBufferItemType::Av1SequenceHeader;
}

std::string HexOf(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string Md5Hex(const std::string& text) {
  char out[33];
  Utils::Md5HexToBuffer(text.c_str(), out);
  return std::string(out, 32);
}

void JoinQuery(std::string& url, const std::string& part) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += part;
}

}  // namespace

RTMPPublisher::RTMPPublisher(OS::ISelector* selector, int socket, LivePublisherConfigPtr config_in, int64_t now)
    : RTMPBaseClass(selector, socket), config(std::move(config_in)) {
  state = RtmpConnectionState::ClientStart;
  if (selector != nullptr && !selector->Add(socket, kWritable)) Shutdown();
  if (config->GetStats()) config->GetStats()->Start(now);
  connectedAt = now;
  const LivePublishRouteConfig& route = config->GetRoute();
  const RtmpStreamBufferPtr& source = config->GetSource();
  host = route.dest_addr;
  port = route.dest_port;
  destinationApp = route.dest_app.empty() && source ? source->GetApp() : route.dest_app;
  destinationStream = route.dest_stream.empty() && source ? source->GetStream() : route.dest_stream;

  applicationUrl = destinationApp;
  if (!route.dest_app_params.empty()) applicationUrl += "?" + route.dest_app_params;
  const bool credentials = !route.dest_login.empty() && !route.dest_password.empty();
  if (route.auth_schema == PublishAuthSchema::kTarvex && credentials) {
    JoinQuery(applicationUrl, "rtmpauth=" + route.dest_login + ":" + route.dest_password);
  } else if (route.auth_schema == PublishAuthSchema::kRtmp && credentials) {
    JoinQuery(applicationUrl, "authmod=adobe&user=" + route.dest_login);
    adobeAuthState = 1;
  }

  publishName = destinationStream;
  if (!route.dest_stream_params.empty()) publishName += "?" + route.dest_stream_params;
  if (route.keep_src_stream_params && source && !source->GetSource().empty()) {
    std::string query = source->GetSource();
    if (!query.empty() && query[0] == '?') query.erase(0, 1);
    if (!query.empty()) JoinQuery(publishName, query);
  }

  switch (route.auth_schema) {
    case PublishAuthSchema::kAkamai:
      login = route.dest_login;
      password = route.dest_password;
      akamaiStreamId = route.akamai_stream_id;
      break;
    case PublishAuthSchema::kLimelight:
    case PublishAuthSchema::kRtmp:
      login = route.dest_login;
      password = route.dest_password;
      break;
    default: break;
  }
}

RTMPPublisher::~RTMPPublisher() {
  if (config && config->GetStats()) config->GetStats()->SetState(0);
  if (!description.empty()) LogVerbose("stopped publishing %s", description.c_str());
}

const std::string& RTMPPublisher::GetKey() const { return config->GetKey(); }

void RTMPPublisher::SetPeerSocket(std::shared_ptr<PeerSocket> peer) {
  peerSocket = std::move(peer);
  if (peerSocket) peerSocket->SetReadPending(false);
}

bool RTMPPublisher::ArmRead() {
  if (IsTls() && state != RtmpConnectionState::Streaming) {
    return selector == nullptr || selector->Modify(socket, kReadable);
  }
  if (!writePending) return true;
  writePending = false;
  return selector == nullptr || selector->Modify(socket, kReadable);
}

bool RTMPPublisher::ArmWrite() {
  if (IsTls() && state != RtmpConnectionState::Streaming) {
    return selector == nullptr || selector->Modify(socket, kWritable);
  }
  if (writePending) return true;
  writePending = true;
  return selector == nullptr || selector->Modify(socket, kReadableWritable);
}

bool RTMPPublisher::ReportConnectionError(bool send_failed) {
  if (send_failed) {
    LogError(IsTls() ? "failed to ssl_send buffer for s=%d [%s:%d/%s/%s]" : "failed to send buffer for s=%d [%s:%d/%s/%s]",
             socket, host.c_str(), port, destinationApp.c_str(), destinationStream.c_str());
  } else if (llnwAuthState != 2 && adobeAuthState != 2) {
    LogError("connection closed for s=%d [%s:%d/%s/%s]", socket, host.c_str(), port, destinationApp.c_str(),
             destinationStream.c_str());
  }
  return true;
}

std::string RTMPPublisher::GetUrl() const {
  return std::string(IsTls() ? "rtmps://" : "rtmp://") + host + ":" + std::to_string(port) + "/" + destinationApp +
         "/" + destinationStream;
}

void RTMPPublisher::OnWritable() {
  switch (state) {
    case RtmpConnectionState::ClientStart:
      if (sendBuffer.Size() == 0 && !ConnectSucceeded()) return;
      if (sendBuffer.Size() == 0 && !SendC0C1()) {
        Shutdown();
        return;
      }
      FlushSendQueue();
      return;
    case RtmpConnectionState::ClientSendingC2:
      FlushSendQueue();
      // C2 is out and "connect" queued behind it: send that too.
      if (state == RtmpConnectionState::ClientSendingConnect) FlushSendQueue();
      return;
    case RtmpConnectionState::ClientSendingConnect:
    case RtmpConnectionState::ClientSendingCreateStream:
    case RtmpConnectionState::ClientSendingPublish: FlushSendQueue(); return;
    case RtmpConnectionState::Streaming:
      if (!ResumeSending()) Shutdown();
      return;
    case RtmpConnectionState::ClientAwaitingS0S1S2: return;
    case RtmpConnectionState::ClientConnectSent:
    case RtmpConnectionState::ClientCreateStreamSent:
    case RtmpConnectionState::ClientPublishSent:
      // Answers queued while waiting for a reply ("ClientLogin", an
      // acknowledgement) go out; then back to reading.
      FlushWhileWaiting();
      return;
    default: Shutdown(); return;
  }
}

void RTMPPublisher::OnReadable() {
  switch (state) {
    case RtmpConnectionState::ClientAwaitingS0S1S2: ClientHandshake(); return;
    case RtmpConnectionState::ClientSendingConnect:
    case RtmpConnectionState::ClientSendingCreateStream:
    case RtmpConnectionState::ClientSendingPublish:
    case RtmpConnectionState::ClientConnectSent:
    case RtmpConnectionState::ClientCreateStreamSent:
    case RtmpConnectionState::ClientPublishSent:
    case RtmpConnectionState::Streaming:
      // Servers send acknowledgements, bandwidth notes and status at any
      // time; OpenSSL may hold more records than one read takes.
      for (int pass = 0; pass < 16; ++pass) {
        ReceiveChunks();
        if (state == RtmpConnectionState::Closed || state == RtmpConnectionState::ShuttingDown) return;
        if (!IsTls() || peerSocket->GetSsl() == nullptr || SSL_pending(peerSocket->GetSsl()) <= 0) break;
      }
      if (state == RtmpConnectionState::ClientConnectSent || state == RtmpConnectionState::ClientCreateStreamSent ||
          state == RtmpConnectionState::ClientPublishSent) {
        FlushWhileWaiting();
      }
      return;
    default: Shutdown(); return;
  }
}

bool RTMPPublisher::AdvanceIoState() {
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

bool RTMPPublisher::StepState() {
  switch (state) {
    case RtmpConnectionState::ClientStart: state = RtmpConnectionState::ClientAwaitingS0S1S2; return true;
    case RtmpConnectionState::ClientSendingC2:
      state = RtmpConnectionState::ClientSendingConnect;
      if (!QueueConnect()) Shutdown();
      return false;
    case RtmpConnectionState::ClientSendingConnect:
      state = RtmpConnectionState::ClientConnectSent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientSendingCreateStream:
      state = RtmpConnectionState::ClientCreateStreamSent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientSendingPublish:
      state = RtmpConnectionState::ClientPublishSent;
      answered = false;
      return true;
    case RtmpConnectionState::ClientConnectSent:
      if (!answered) return false;
      if (!SendCreateStream()) {
        Shutdown();
        return false;
      }
      return true;
    case RtmpConnectionState::ClientCreateStreamSent:
      if (!answered) return false;
      if (!QueuePublish()) {
        Shutdown();
        return false;
      }
      return true;
    case RtmpConnectionState::ClientPublishSent: {
      if (!answered) return false;
      state = RtmpConnectionState::Streaming;
      writePending = false;
      const std::string peer = GetSocketPeerIp(socket);
      const RtmpStreamBufferPtr& source = config->GetSource();
      if (!peer.empty() || ioSeam != nullptr) {
        description = "stream='" + (source ? source->GetApp() + "/" + source->GetStream() : std::string()) +
                      "' to '" + GetUrl() + "' (" + peer + ")";
        LogVerbose("start publishing %s", description.c_str());
      }
      if (config->GetStats()) config->GetStats()->SetState(1);
      return true;
    }
    default: return false;
  }
}

int RTMPPublisher::MatchTransaction(double transaction_id) {
  if (transaction_id == 1 && state == RtmpConnectionState::ClientConnectSent) return 1;
  if (transaction_id == 2 && state == RtmpConnectionState::ClientCreateStreamSent) return 2;
  if (transaction_id == -1 && state == RtmpConnectionState::ClientPublishSent) return 5;
  return 0;
}

void RTMPPublisher::OnCommandResult(double transaction_id, double value) {
  if (transaction_id == 1) {
    if (state != RtmpConnectionState::ClientConnectSent) {
      Shutdown();
      return;
    }
    connectResult = value;
    answered = true;
  } else if (transaction_id == 2) {
    if (state != RtmpConnectionState::ClientCreateStreamSent) {
      Shutdown();
      return;
    }
    streamId = value;
    answered = true;
  } else if (transaction_id == -1) {
    if (state != RtmpConnectionState::ClientPublishSent || value != streamId) {
      Shutdown();
      return;
    }
    answered = true;
  }
}

void RTMPPublisher::OnCommandError(double transaction_id) {
  if (transaction_id == 1 || transaction_id == 0) {
    LogError("'%s' command failed for s: %d, %s:%d/%s/%s", transaction_id == 1 ? "connect" : "publish", socket,
             host.c_str(), port, destinationApp.c_str(), destinationStream.c_str());
  } else {
    LogError("command[%d] failed for s: %d, %s:%d/%s/%s",
             transaction_id >= -2147483648.0 && transaction_id <= 2147483647.0 ? static_cast<int>(transaction_id) : -1,
             socket, host.c_str(), port, destinationApp.c_str(), destinationStream.c_str());
  }
}

std::string RTMPPublisher::BuildConnectApp(uint32_t& chunk_size) {
  const PublishAuthSchema schema = config->GetRoute().auth_schema;
  chunk_size = 65536;
  std::string value = applicationUrl;
  if (schema == PublishAuthSchema::kLimelight) {
    JoinQuery(value, "authmod=llnw&user=" + login);
    if (llnwAuthState == 3) {
      uint8_t random[10];
      if (!FillRandomBytes(random, sizeof(random))) return std::string();
      const std::string cnonce = HexOf(random, sizeof(random));
      const std::string ha1 = Md5Hex(login + ":live:" + password);
      const std::string ha2 = Md5Hex("publish:/" + destinationApp + "/_definst_");
      const std::string response = Md5Hex(ha1 + ":" + llnwNonce + ":00000001:" + cnonce + ":auth:" + ha2);
      value += "&nonce=" + llnwNonce + "&cnonce=" + cnonce + "&nc=00000001&response=" + response;
    }
  } else if (adobeAuthState == 3) {
    if (authChallenge.salt.empty() || authChallenge.user != login) return std::string();
    uint8_t random[8];
    if (!FillRandomBytes(random, sizeof(random))) return std::string();
    const std::string challenge2 = HexOf(random, sizeof(random));
    const std::string hash1 = Utils::Md5Base64(authChallenge.user + authChallenge.salt + password);
    const std::string response = Utils::Md5Base64(hash1 + authChallenge.challenge + challenge2);
    value += "&challenge=" + challenge2 + "&response=" + response + "&opaque=" + authChallenge.opaque;
  } else if (schema == PublishAuthSchema::kAkamai && !akamaiStreamId.empty()) {
    chunk_size = 32768;
  } else if (schema == PublishAuthSchema::kPeriscope) {
    chunk_size = 8192;
  }
  return value;
}

bool RTMPPublisher::QueueConnect() {
  uint32_t chunk_size = 0;
  const std::string value = BuildConnectApp(chunk_size);
  if (value.empty()) return false;
  return SendConnect(host, static_cast<uint32_t>(port), value, chunk_size, true);
}

bool RTMPPublisher::QueuePublish() {
  if (!sendBuffer.Reserve(uint64_t(sendBuffer.Size()) + kPublishRoom)) {
    LogError("cannot allocate buffer to client: %d", socket);
    Shutdown();
    return false;
  }
  const uint32_t id = static_cast<uint32_t>(streamId);
  uint8_t* header = sendBuffer.Data() + sendBuffer.Size();
  uint8_t* body = header + 12;
  uint8_t* cursor = body;
  const uint8_t* end = header + kPublishRoom;
  if (!rtmp_write_std_string(cursor, end, "publish") || !rtmp_write_number(cursor, end, 0) ||
      !rtmp_write_null(cursor, end) || !rtmp_write_std_string(cursor, end, publishName) ||
      !rtmp_write_std_string(cursor, end, "live")) {
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(cursor - body);
  header[0] = 0x08;
  WriteUInt24BE(header + 1, 0);
  WriteUInt24BE(header + 4, length);
  header[7] = 20;
  WriteUInt32LE(header + 8, id);
  sendBuffer.SetSize(static_cast<uint32_t>(cursor - sendBuffer.Data()));
  for (RtmpChunkHeaderState& header_state : headerStates) header_state.SetMessageStreamId(id);
  state = RtmpConnectionState::ClientSendingPublish;
  return true;
}

void RTMPPublisher::FlushWhileWaiting() {
  if (!HasQueuedOutput()) return;
  if (!FlushQueue()) {
    Shutdown();
    return;
  }
  if (HasQueuedOutput()) {
    if (!ArmWrite()) Shutdown();
  } else if (!ArmRead()) {
    Shutdown();
  }
}

bool RTMPPublisher::HasNewItems() const {
  const RtmpStreamBufferPtr& source = config->GetSource();
  return source && source->HasNext(position);
}

bool RTMPPublisher::Flush() {
  idleTicks = 0;
  return FlushQueue();
}

void RTMPPublisher::UpdateStats(int64_t now) {
  if (config->GetStats() && state == RtmpConnectionState::Streaming) {
    config->GetStats()->Update(now, bytesSentTotal, bytesReceivedTotal);
  }
}

bool RTMPPublisher::ResumeSending() {
  if (sendState == kItemPartlyWritten) {
    if (!SendCurrentItem()) return false;
    if (wireSent < wireTotal) return true;
    FinishItem();
    sendState = kIdle;
  }
  return SendLoop();
}

int RTMPPublisher::ReadNext(RtmpBufferItemPtr& item) {
  const RtmpStreamBufferPtr& source = config->GetSource();
  if (!source) return kRingNothingNew;
  if (position == -1) return source->Next(position, item, ::GetConfig().GetRtmpBufferInitialOffset());
  return source->NextChecked(position, item);
}

bool RTMPPublisher::Push(RtmpBufferItemPtr item) {
  if (!item || pendingCount >= pending.size()) return false;
  pending[(pendingHead + pendingCount) % pending.size()] = std::move(item);
  ++pendingCount;
  return true;
}

void RTMPPublisher::StartIfNeeded(uint32_t timestamp) {
  if (started) return;
  started = true;
  lastTimestamp = timestamp;
  RtmpBufferItemPtr metadata = config->GetSource()->GetMetadata();
  if (!metadata) return;
  // Made once per connection: the receiving server keeps the metadata only
  // when it comes as "@setDataFrame".
  uint8_t prefix[3 + sizeof(kSetDataFrame) - 1] = {2, 0, static_cast<uint8_t>(sizeof(kSetDataFrame) - 1)};
  std::memcpy(prefix + 3, kSetDataFrame, sizeof(kSetDataFrame) - 1);
  Push(RtmpBufferItem::Make(prefix, sizeof(prefix), metadata->GetData(), metadata->GetSize(), 0, timestamp, 0,
                            RtmpBufferItemType::Metadata, 0, 0));
}

void RTMPPublisher::TakeItem(const RtmpBufferItemPtr& item) {
  const RtmpStreamBuffer& source = *config->GetSource();
  const RtmpBufferItemType type = item->GetType();
  const uint32_t timestamp = item->GetTimestampMs();
  switch (type) {
    case RtmpBufferItemType::Metadata:
      if (!started || static_cast<int64_t>(item->GetSequence()) <= lastMetadataSequence) return;
      Push(item);
      return;
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Av1KeyFrame: {
      waitForKeyFrame = false;
      StartIfNeeded(timestamp);
      RtmpBufferItemPtr header = source.GetVideoSequenceHeader();
      if (header && static_cast<int64_t>(header->GetSequence()) != lastVideoHeaderSequence) {
        videoHeaderTimestamp = timestamp;
        Push(header);
      }
      break;
    }
    case RtmpBufferItemType::AvcInterFrame:
    case RtmpBufferItemType::HevcInterFrame:
    case RtmpBufferItemType::Vp6InterFrame:
    case RtmpBufferItemType::Av1InterFrame:
      if (waitForKeyFrame) return;
      break;
    case RtmpBufferItemType::AudioFrame: {
      StartIfNeeded(timestamp);
      RtmpBufferItemPtr header = source.GetAudioSequenceHeader();
      if (header && static_cast<int64_t>(header->GetSequence()) != lastAudioHeaderSequence) {
        audioHeaderTimestamp = timestamp;
        Push(header);
      }
      break;
    }
    case RtmpBufferItemType::Vp6KeyFrame:
      waitForKeyFrame = false;
      StartIfNeeded(timestamp);
      break;
    default: return;
  }
  lastTimestamp = timestamp;
  Push(item);
}

bool RTMPPublisher::SendLoop() {
  if (!FlushQueue()) return false;
  if (HasQueuedOutput()) return true;
  if (!config->GetSource()) return false;
  for (int guard = 0; guard < 100000; ++guard) {
    if (pendingCount == 0) {
      RtmpBufferItemPtr item;
      const int result = ReadNext(item);
      if (result == kRingNothingNew) {
        sendState = kIdle;
        return ArmRead();
      }
      if (result == kRingOverrun) {
        LogError("failed to send stream in appropriate rate. s: %d, %s:%d/%s/%s", socket, host.c_str(), port,
                 destinationApp.c_str(), destinationStream.c_str());
        return false;
      }
      if (!item) continue;
      TakeItem(item);
      continue;
    }
    currentItem = std::move(pending[pendingHead]);
    pendingHead = (pendingHead + 1) % pending.size();
    --pendingCount;
    if (!SendCurrentItem()) return false;
    if (wireSent < wireTotal) {
      sendState = kItemPartlyWritten;
      return true;
    }
    FinishItem();
  }
  // Bounded work per wake-up; the selector brings the rest.
  sendState = kItemPartlyWritten;
  return ArmWrite();
}

bool RTMPPublisher::SendCurrentItem() {
  idleTicks = 0;
  const RtmpBufferItem& item = *currentItem;
  if (!pendingHeader.IsPending()) {
    const RtmpBufferItemType type = item.GetType();
    const int index = RtmpItemHeaderStateIndex(type);
    if (index < 0) return false;
    uint32_t timestamp = item.GetTimestampMs();
    if (type == RtmpBufferItemType::Metadata) {
      timestamp = lastTimestamp;
    } else if (type == RtmpBufferItemType::AacSequenceHeader) {
      timestamp = audioHeaderTimestamp;
    } else if (IsVideoSequenceHeader(type)) {
      timestamp = videoHeaderTimestamp;
    }
    headerStates[index].MakeHeader(item.GetSize(), timestamp, pendingHeader);
    wireSent = 0;
    wireTotal = RtmpItemWireSize(pendingHeader, item.GetSize(), outChunkSize);
  }
  while (wireSent < wireTotal) {
    iovec segments[kMaxSegments];
    const size_t count = RtmpItemWireSegments(pendingHeader, item.GetData(), item.GetSize(), outChunkSize, wireSent,
                                              segments, kMaxSegments);
    if (count == 0) return false;
    bool blocked = false;
    const int64_t written = WriteSegments(segments, count, blocked);
    if (written < 0) {
      ReportConnectionError(true);
      return false;
    }
    wireSent += static_cast<uint64_t>(written);
    bytesSentTotal += static_cast<uint64_t>(written);
    if (blocked) return true;
  }
  const RtmpBufferItemType type = item.GetType();
  if (type == RtmpBufferItemType::Metadata) {
    lastMetadataSequence = std::max<int64_t>(lastMetadataSequence, static_cast<int64_t>(item.GetSequence()));
  } else if (type == RtmpBufferItemType::AacSequenceHeader) {
    lastAudioHeaderSequence = static_cast<int64_t>(item.GetSequence());
  } else if (IsVideoSequenceHeader(type)) {
    lastVideoHeaderSequence = static_cast<int64_t>(item.GetSequence());
  }
  return true;
}

void RTMPPublisher::FinishItem() {
  wireSent = 0;
  wireTotal = 0;
  pendingHeader.Clear();
  currentItem.reset();
}

bool RTMPPublisher::FlushQueue() {
  const uint32_t from = sendBuffer.Position();
  if (from >= sendBuffer.Size()) {
    if (sendBuffer.Size() > 0) sendBuffer.Clear();
    return true;
  }
  iovec segment{sendBuffer.Data() + from, sendBuffer.Size() - from};
  bool blocked = false;
  const int64_t sent = WriteSegments(&segment, 1, blocked);
  if (sent < 0) {
    ReportConnectionError(true);
    return false;
  }
  sendBuffer.SetPosition(from + static_cast<uint32_t>(sent));
  bytesSentTotal += static_cast<uint64_t>(sent);
  if (sendBuffer.Position() < sendBuffer.Size()) return true;
  sendBuffer.Clear();
  return true;
}

