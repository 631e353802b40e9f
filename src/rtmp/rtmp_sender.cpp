#include "rtmp/rtmp_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "core/seams/app_alias_resolver.h"
#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "core/sessions/session_manager.h"
#include "live/live_pull_manager.h"
#include "platform/selector.h"
#include "platform/socket_errors.h"
#include "rtmp/rtmp_replies.h"

namespace {

constexpr uint32_t kReadable = OS::kEventConnClosed | OS::kEventIn;
constexpr uint32_t kReadableWritable = OS::kEventConnClosed | OS::kEventIn | OS::kEventOut;
// Segments per write: a 10 MB item at the smallest announced chunk size
// (1 MiB) needs 21.
constexpr size_t kMaxSegments = 64;

bool IsVideoInterFrame(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcInterFrame || type == RtmpBufferItemType::HevcInterFrame ||
         type == RtmpBufferItemType::Vp6InterFrame || type == RtmpBufferItemType::Av1InterFrame;
}

bool IsVideoSequenceHeader(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcSequenceHeader || type == RtmpBufferItemType::HevcSequenceHeader ||
         type == RtmpBufferItemType::Av1SequenceHeader;
}

bool IsWrittenKeyFrame(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::HevcKeyFrame ||
         type == RtmpBufferItemType::Av1KeyFrame || type == RtmpBufferItemType::Vp6KeyFrame;
}

}  // namespace

RTMPSender::RTMPSender(OS::ISelector* selector, RtmpContext context, SessionManager* sessions,
                       IAdvertisingObserverProxy* proxy)
    : RTMPBaseClass(selector, context.socket),
      sessionManager(sessions),
      observerProxy(proxy),
      itemChunkSize(static_cast<uint32_t>(GetConfig().GetRtmpChunkSize()) & 0xFFFFFF) {
  state = RtmpConnectionState::Streaming;
  if (context.ssl != nullptr) {
    peerSocket = std::make_shared<PeerSocket>(context.socket, "rtmp_sender", context.ssl_context, context.ssl,
                                              context.ssl_context_cache);
    peerSocket->AttachExData();
    peerSocket->SetReadPending(false);
  }
  if (selector != nullptr && !selector->Add(socket, kReadableWritable)) {
    Shutdown();
  }
  writePending = true;

  app = std::move(context.app);
  stream = std::move(context.stream);
  authSign = std::move(context.authSign);
  flashVer = std::move(context.flashVer);
  tcUrlHost = std::move(context.tcUrlHost);
  ackWindow = context.ackWindow;
  bytesReceived = context.bytesReceived;
  bytesAtLastAck = context.bytesAtLastAck;
  clientBufferMs = context.clientBufferMs;
  if (context.chunkStreams) {
    chunkStreams.swap(*context.chunkStreams);
    for (auto& entry : chunkStreams) {
      // They answer to this connection now, and their body storage counts
      // against it.
      entry.second->SetConnection(this);
      ReserveBodyBytes(entry.second->GetBodyCapacity());
      if (entry.first < shortChunkStreams.size()) shortChunkStreams[entry.first] = entry.second.get();
    }
  }

  clientAddress = GetSocketPeerIp(socket);
  path = "/" + app + "/" + stream;
  if (!ResolveRtmpAlias(app, resolvedApp) || resolvedApp.empty()) resolvedApp = app;

  if (sessionManager != nullptr) {
    std::string host = tcUrlHost.empty() ? GetSocketLocalAddress(socket) : tcUrlHost;
    int32_t status = 0;
    sessionId = sessionManager->OpenSession(SessionTypes::kRtmp, clientAddress, host, path, flashVer, std::string(),
                                            authSign, status, std::string(), false, &clientId, false);
    if (sessionId == 0) {
      LogVerbose("RTMP play of %s refused for %s (status %d)", path.c_str(), clientAddress.c_str(), status);
      Shutdown();
      return;
    }
  }

  buffer = RtmpStreamBufferRegistry::Instance().Find(resolvedApp, stream);
  pullHandle = LivePullManager::Instance().RequestOnDemand(resolvedApp, stream, buffer);
  RTMPMessageStreamPtr message_stream = CreateMessageStream(0);
  const uint32_t id = message_stream ? message_stream->GetMessageStreamId() : 1;
  playStreamId = id;
  if (!buffer) {
    // Gone since the play was answered (a pull between attempts).
    SendStreamNotFound();
    return;
  }
  for (RtmpChunkHeaderState& header_state : headerStates) header_state.SetMessageStreamId(id);

  if (!GetConfig().GetAdvertisingUrl().empty()) {
    IAdvertisingInsertion* insertion = FindAdvertisingInsertion();
    if (insertion != nullptr) {
      // RTMP is the rules' protocol bit 32.
      adPlayback.scheduled = insertion->CreateSchedule(32, resolvedApp, stream, clientId, sessionId);
    }
    if (adPlayback.scheduled) adPlayback.state = RtmpAdPlayback::kLive;
  }
}

RTMPSender::~RTMPSender() {
  if (pullHandle != nullptr) LivePullManager::Instance().ReleaseOnDemand(pullHandle);
  if (currentItem && wireSent > 0) unreportedBytes += wireSent;
  ReportTraffic(true);
  if (sessionManager != nullptr && sessionId != 0) sessionManager->CloseSession(sessionId);
  // The thread never cleans up after a session.
  StopWaiting();
}

bool RTMPSender::ReportConnectionError(bool) {
  LogVerbose("RTMP player s=%d ip=%s stream='%s/%s' left", socket, clientAddress.c_str(), app.c_str(),
             stream.c_str());
  return true;
}

bool RTMPSender::ArmRead() {
  if (!writePending) return true;
  writePending = false;
  return selector == nullptr || selector->Modify(socket, kReadable);
}

bool RTMPSender::ArmWrite() {
  if (writePending) return true;
  writePending = true;
  return selector == nullptr || selector->Modify(socket, kReadableWritable);
}

void RTMPSender::OnWritable() {
  if (state != RtmpConnectionState::Streaming) {
    Shutdown();
    return;
  }
  if (!Resume() && state == RtmpConnectionState::Streaming) Shutdown();
}

void RTMPSender::OnReadable() {
  if (state != RtmpConnectionState::Streaming) {
    Shutdown();
    return;
  }
  ReceiveChunks();
}

bool RTMPSender::AdvanceIoState() {
  if (state != RtmpConnectionState::Streaming) {
    Shutdown();
    return false;
  }
  if (sendState == kPaused && !longIdleTimeout) {
    LogDebug("stream resumed, client: %d", socket);
    sendState = kStarting;
    if (!ArmWrite()) Shutdown();
    return false;
  }
  // Replies to the player's commands go out with the next writable event;
  // an idle session would otherwise hold them until the ring grows.
  if (sendBuffer.Position() < sendBuffer.Size() && !ArmWrite()) Shutdown();
  return false;
}

bool RTMPSender::Resume() {
  bool alive = false;
  switch (sendState) {
    case kStarting:
    case kIdle: alive = Process(lastEventTime); break;
    case kItemPartlyWritten:
      if (!SendCurrentItem()) {
        LogSendFailure("failed to send buffer to client: %d");
        break;
      }
      if (wireSent < wireTotal) {
        alive = true;
        break;
      }
      FinishItem();
      sendState = kIdle;
      alive = Process(lastEventTime);
      break;
    case kPaused:
    case kAdLoading:
      // A reply queued while paused (StreamEOF of a second "closeStream"),
      // or to a command of a player waiting for an advertisement.
      alive = FlushQueue();
      if (alive && sendBuffer.Position() >= sendBuffer.Size()) alive = ArmRead();
      break;
    default: break;
  }
  ReportTraffic();
  return alive;
}

bool RTMPSender::OnWaitCheck() {
  if (IsClosed()) return true;
  // Only a pulled stream that went before any of it reached the player
  // counts: the player was told NetStream.Play.Start before the source
  // answered. One that played ended like any stream.
  if (state != RtmpConnectionState::Streaming || pullHandle == nullptr || !buffer || mediaSent ||
      !buffer->IsRemoved()) {
    return false;
  }
  SendStreamNotFound();
  return true;
}

void RTMPSender::SendStreamNotFound() {
  LogError("Stream Not Found %s %s", app.c_str(), stream.c_str());
  // Best effort: the status is a few hundred bytes on an idle connection.
  if (QueuePlayStatus(sendBuffer, playStreamId, false, stream, RtmpClientId())) FlushQueue();
  Shutdown();
}

bool RTMPSender::Process(int64_t now) {
  if (state != RtmpConnectionState::Streaming) return false;
  if (!FlushQueue()) return false;
  if (sendBuffer.Position() < sendBuffer.Size()) return true;
  if (longIdleTimeout) {
    if (sendState != kPaused) {
      LogDebug("stream paused, client: %d", socket);
      sendState = kPaused;
      ResetPositions();
      if (!ArmRead()) return false;
    }
    return true;
  }
  if (!buffer) {
    LogError("Stream Not Found %s %s", app.c_str(), stream.c_str());
    return false;
  }
  stepNow = now > 0 ? now : static_cast<int64_t>(std::time(nullptr));
  while (true) {
    if (!currentItem && AdOn()) {
      bool result = true;
      const Choice choice = ChooseAdItem(stepNow, result);
      if (choice == Choice::kAgain) continue;
      if (choice == Choice::kReturn) {
        ReportTraffic();
        return result;
      }
    }
    if (!currentItem) {
      RtmpBufferItemPtr item;
      if (!metadataOffered) {
        metadataOffered = true;
        item = buffer->GetMetadata();
        if (item && static_cast<int64_t>(item->GetSequence()) <= lastMetadataSequence) item.reset();
      }
      if (heldItem) {
        currentItem = std::move(heldItem);
      } else if (item) {
        currentItem = std::move(item);
      } else {
        switch (SelectNextItem(item)) {
          case kRingItem: break;
          case kRingOverrun: {
            const bool alive = OnRingOverrun();
            ReportTraffic();
            return alive;
          }
          default:
            sendState = kIdle;
            ReportTraffic();
            return ArmRead();
        }
        if (!TakeItem(std::move(item))) continue;
      }
    }
    if (!SendCurrentItem()) {
      const RtmpBufferItemType type = currentItem->GetType();
      if (currentKind == kContentMetadata) {
        LogSendFailure("failed to send content metadata to client: %d");
        return false;
      }
      if (currentKind == kContentVideoHeader) {
        LogSendFailure("failed to send content avc seq header to client: %d");
        return false;
      }
      if (currentKind == kContentAudioHeader) {
        LogSendFailure("failed to send content aac seq header to client: %d");
        return false;
      }
      LogSendFailure(type == RtmpBufferItemType::Metadata            ? "failed to send metadata to client: %d"
                     : type == RtmpBufferItemType::AacSequenceHeader ? "failed to send aac sequence to client: %d"
                     : IsVideoSequenceHeader(type)                   ? "failed to send avc sequence to client: %d"
                                                                     : "failed to send buffer to client: %d");
      return false;
    }
    if (wireSent < wireTotal || !pendingHeader.IsPending()) {
      sendState = kItemPartlyWritten;
      ReportTraffic();
      return true;
    }
    FinishItem();
  }
}

int RTMPSender::SelectNextItem(RtmpBufferItemPtr& item) {
  if (position >= 0) return buffer->NextChecked(position, item);
  const uint32_t buffer_ms = clientBufferMs;
  if (buffer_ms > 0) {
    const bool avc_video_only =
        buffer->IsVideoAvc() && !buffer->IsAudioAac() && !buffer->IsAudioMp3() && !buffer->IsAudioSpeex();
    if (!avc_video_only || buffer_ms > 9999) {
      return buffer->FindStart(position, item, buffer_ms, lastMetadataSequence);
    }
    if (GetConfig().GetRtmpAvcVideoOnlyBuflenEnabled()) {
      return buffer->FindVideoStart(position, item, buffer_ms, lastMetadataSequence, 10000);
    }
  }
  return buffer->Next(position, item, GetConfig().GetRtmpBufferInitialOffset());
}

bool RTMPSender::TakeItem(RtmpBufferItemPtr item, bool live) {
  const RtmpBufferItemType type = item->GetType();
  switch (type) {
    case RtmpBufferItemType::Metadata:
      if (static_cast<int64_t>(item->GetSequence()) <= lastMetadataSequence) return false;
      break;
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Av1KeyFrame: {
      waitForKeyFrame = false;
      if (live &&
          HeaderFirst(buffer->GetVideoSequenceHeader(), lastVideoHeaderSequence, videoHeaderTimestamp, item)) {
        return true;
      }
      break;
    }
    case RtmpBufferItemType::Vp6KeyFrame: waitForKeyFrame = false; break;
    case RtmpBufferItemType::AudioFrame: {
      if (live && HeaderFirst(buffer->GetAudioSequenceHeader(), lastAudioHeaderSequence, audioHeaderTimestamp, item)) {
        return true;
      }
      break;
    }
    default:
      if (IsVideoInterFrame(type)) {
        if (waitForKeyFrame) return false;
        break;
      }
      return false;
  }
  currentItem = std::move(item);
  return true;
}

bool RTMPSender::HeaderFirst(RtmpBufferItemPtr header, int64_t last_written, uint32_t& header_timestamp,
                             RtmpBufferItemPtr& item) {
  if (!header || static_cast<int64_t>(header->GetSequence()) == last_written) return false;
  // The header goes out at the frame's time; the frame is held and written
  // right after it.
  header_timestamp = item->GetTimestampMs();
  heldItem = std::move(item);
  currentItem = std::move(header);
  return true;
}

bool RTMPSender::SendCurrentItem() {
  idleTicks = 0;
  const RtmpBufferItem& item = *currentItem;
  if (!pendingHeader.IsPending()) {
    if (!FlushQueue()) return false;
    if (sendBuffer.Position() < sendBuffer.Size()) return true;
    const RtmpBufferItemType type = item.GetType();
    const int index = RtmpItemHeaderStateIndex(type);
    if (index < 0) return false;
    uint32_t timestamp = item.GetTimestampMs();
    if (type == RtmpBufferItemType::Metadata) {
      timestamp = 0;
    } else if (type == RtmpBufferItemType::AacSequenceHeader) {
      timestamp = audioHeaderTimestamp;
    } else if (IsVideoSequenceHeader(type)) {
      timestamp = videoHeaderTimestamp;
    }
    headerStates[index].MakeHeader(item.GetSize(), timestamp, pendingHeader);
    wireSent = 0;
    wireTotal = RtmpItemWireSize(pendingHeader, item.GetSize(), itemChunkSize);
  }
  while (wireSent < wireTotal) {
    iovec segments[kMaxSegments];
    const size_t count = RtmpItemWireSegments(pendingHeader, item.GetData(), item.GetSize(), itemChunkSize, wireSent,
                                              segments, kMaxSegments);
    if (count == 0) return false;
    bool blocked = false;
    const int64_t written = WriteSegments(segments, count, blocked, &peerGone);
    if (written < 0) return false;
    wireSent += static_cast<uint64_t>(written);
    bytesSentTotal += static_cast<uint64_t>(written);
    if (blocked) return true;
  }
  switch (item.GetType()) {
    case RtmpBufferItemType::Metadata: lastMetadataSequence = static_cast<int64_t>(item.GetSequence()); break;
    case RtmpBufferItemType::AacSequenceHeader:
      lastAudioHeaderSequence = static_cast<int64_t>(item.GetSequence());
      break;
    default:
      if (IsVideoSequenceHeader(item.GetType())) lastVideoHeaderSequence = static_cast<int64_t>(item.GetSequence());
      break;
  }
  return true;
}

bool RTMPSender::FlushQueue() {
  const uint32_t from = sendBuffer.Position();
  if (from >= sendBuffer.Size()) {
    if (sendBuffer.Size() > 0) sendBuffer.Clear();
    return true;
  }
  iovec segment{sendBuffer.Data() + from, sendBuffer.Size() - from};
  bool blocked = false;
  const int64_t sent = WriteSegments(&segment, 1, blocked, &peerGone);
  if (sent < 0) {
    LogSendFailure(IsTls() ? "failed to ssl_send buffer to client: %d" : "failed to send buffer to client: %d");
    return false;
  }
  sendBuffer.SetPosition(from + static_cast<uint32_t>(sent));
  bytesSentTotal += static_cast<uint64_t>(sent);
  if (sendBuffer.Position() < sendBuffer.Size()) return true;
  sendBuffer.Clear();
  return true;
}

void RTMPSender::LogSendFailure(const char* format) const {
  // A player that went away is not a server error.
  if (peerGone) {
    LogVerbose(format, socket);
  } else {
    LogError(format, socket);
  }
}

void RTMPSender::FinishItem() {
  if (AdOn() && currentItem) {
    const RtmpBufferItemType type = currentItem->GetType();
    if (IsVideoItemType(type) || type == RtmpBufferItemType::Av1KeyFrame ||
        type == RtmpBufferItemType::Av1InterFrame) {
      NoteVideoWritten(*currentItem);
    }
    if (adPlayback.state == RtmpAdPlayback::kLive && adPlayback.resendKeyFrame && IsWrittenKeyFrame(type)) {
      adPlayback.resendKeyFrame = false;
      // The inter frames after the copy refer to frames the player never
      // got: they wait for the next key frame. After a real key frame they
      // are good.
      if (currentItem.get() == resentKeyFrame) waitForKeyFrame = true;
    }
    if (currentItem.get() == resentKeyFrame) resentKeyFrame = nullptr;
    if (playRecord && !playRecord->flag.exchange(true) && adPlayback.current) {
      const AdvertisingDueContent& due = adPlayback.current->due;
      WriteAdvertisementLogEntry(path, due.content->GetId(), playRecord->rule_id, due.content->GetUri(),
                                 clientAddress, clientId, flashVer);
    }
  }
  playRecord.reset();
  mediaSent = true;
  currentKind = kLiveItem;
  unreportedBytes += wireSent;
  wireSent = 0;
  wireTotal = 0;
  pendingHeader.Clear();
  currentItem.reset();
}

void RTMPSender::ReportTraffic(bool now) {
  if (unreportedBytes == 0) return;
  // The registry's lock and the statistics' lookups cost more than a send:
  // at most one report per second (the first at once, the rest at the end).
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  if (!now && second == lastReportSecond) return;
  lastReportSecond = second;
  if (sessionManager != nullptr && sessionId != 0) {
    while (unreportedBytes > 0) {
      const uint64_t part = std::min<uint64_t>(unreportedBytes, INT32_MAX);
      sessionManager->UpdateStatistics(sessionId, 0, static_cast<int32_t>(part), true);
      unreportedBytes -= part;
    }
  }
  unreportedBytes = 0;
}

bool RTMPSender::OnRingOverrun() {
  LogError("failed to send stream in appropriate rate(start sending new items). s=%d ip=%s stream='%s/%s'", socket,
           clientAddress.c_str(), app.c_str(), stream.c_str());
  ResetPositions();
  // Idle, so that the thread's poll starts the session again from the
  // newest items.
  sendState = kIdle;
  return ArmRead();
}

void RTMPSender::ResetPositions() {
  lastMetadataSequence = -1;
  lastVideoHeaderSequence = -1;
  lastAudioHeaderSequence = -1;
  position = -1;
  heldItem.reset();
  deferredLiveItem.reset();
  resentKeyFrame = nullptr;
  metadataOffered = false;
  waitForKeyFrame = true;
}
