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
#include "core/seams/hls_key_source.h"
#include "core/sessions/session_manager.h"
#include "drm/drm_manager.h"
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

  // Copies, not moves: the session keeps nothing the listener's thread
  // allocated (see RtmpChunkStream::CopyFor).
  app = context.app;
  stream = context.stream;
  authSign = context.authSign;
  flashVer = context.flashVer;
  pageUrl = context.pageUrl;
  tcUrlHost = context.tcUrlHost;
  ackWindow = context.ackWindow;
  bytesReceived = context.bytesReceived;
  bytesAtLastAck = context.bytesAtLastAck;
  clientBufferMs = context.clientBufferMs;
  if (context.chunkStreams) {
    for (auto& entry : *context.chunkStreams) {
      // They answer to this connection now, and their body storage counts
      // against it.
      std::unique_ptr<RtmpChunkStream> copy = entry.second->CopyFor(this);
      if (!copy) {
        LogError("RTMP play s=%d: no memory for its chunk streams", socket);
        Shutdown();
        return;
      }
      ReserveBodyBytes(copy->GetBodyCapacity());
      RtmpChunkStream* raw = copy.get();
      chunkStreams.emplace(entry.first, std::move(copy));
      if (entry.first < shortChunkStreams.size()) shortChunkStreams[entry.first] = raw;
    }
    context.chunkStreams.reset();
  }

  clientAddress = GetSocketPeerIp(socket);
  path = "/" + app + "/" + stream;
  if (!ResolveRtmpAlias(app, resolvedApp) || resolvedApp.empty()) resolvedApp = app;

  if (sessionManager != nullptr) {
    std::string host = tcUrlHost.empty() ? GetSocketLocalAddress(socket) : tcUrlHost;
    int32_t status = 0;
    // flashVer and pageUrl are RTMP's user agent and referer: an app's
    // deny groups apply to its RTMP players as to its HTTP viewers.
    sessionId = sessionManager->OpenSession(SessionTypes::kRtmp, clientAddress, host, path, flashVer, pageUrl,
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
  if (HasStaged()) {
    // The rest of the step's write goes before anything else: a reply
    // queued meanwhile must not land inside a chunk.
    if (!WriteStaged()) {
      LogSendFailure("failed to send buffer to client: %d");
      ReportTraffic();
      return false;
    }
    if (HasStaged()) {
      ReportTraffic();
      return true;
    }
    if (sendState == kItemPartlyWritten) sendState = kIdle;
  }
  bool alive = false;
  switch (sendState) {
    case kStarting:
    case kIdle:
    case kItemPartlyWritten: alive = Process(lastEventTime); break;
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

bool RTMPSender::ProtectionAllows() {
  protectionGeneration = ProtectionGeneration();
  if (!buffer || !DrmManager::Instance().RefusesOutput(buffer->GetApp(), buffer->GetStream(),
                                                       DrmManager::kOutputRtmp, false)) {
    return true;
  }
  LogVerbose("RTMP play of %s for %s ended: its application is protected now", path.c_str(), clientAddress.c_str());
  return false;
}

bool RTMPSender::Process(int64_t now) {
  if (state != RtmpConnectionState::Streaming) return false;
  // Protection added by a reload reaches a play already running.
  if (protectionGeneration != ProtectionGeneration() && !ProtectionAllows()) return false;
  if (HasStaged()) {
    if (!WriteStaged()) {
      LogStagedSendFailure();
      return false;
    }
    if (HasStaged()) return true;
  }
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
      if (choice == Choice::kReturn) return EndStep(result);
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
          case kRingOverrun: return EndStep(OnRingOverrun());
          default: sendState = kIdle; return EndStep(ArmRead());
        }
        if (!TakeItem(std::move(item))) continue;
      }
    }
    if (!StageCurrentItem()) {
      LogItemSendFailure(currentKind, currentItem->GetType());
      return false;
    }
    if (stagedCount == kMaxStaged) {
      if (!WriteStaged()) {
        LogStagedSendFailure();
        return false;
      }
      if (HasStaged()) {
        sendState = kItemPartlyWritten;
        ReportTraffic();
        return true;
      }
    }
  }
}

bool RTMPSender::EndStep(bool alive) {
  if (alive && HasStaged()) {
    if (!WriteStaged()) {
      LogStagedSendFailure();
      alive = false;
    } else if (HasStaged() && (sendState == kIdle || sendState == kStarting)) {
      // Write interest is armed (over the read interest an idle step
      // chose); the rest goes first when the socket takes more.
      sendState = kItemPartlyWritten;
    }
  }
  ReportTraffic();
  return alive;
}

void RTMPSender::LogStagedSendFailure() const {
  // A failed write leaves the head at the item it stopped in.
  const StagedItem& head = staged[stagedHead < stagedCount ? stagedHead : 0];
  LogItemSendFailure(head.kind, head.item ? head.item->GetType() : RtmpBufferItemType::AvcInterFrame);
}

void RTMPSender::LogItemSendFailure(int kind, RtmpBufferItemType type) const {
  if (kind == kContentMetadata) {
    LogSendFailure("failed to send content metadata to client: %d");
  } else if (kind == kContentVideoHeader) {
    LogSendFailure("failed to send content avc seq header to client: %d");
  } else if (kind == kContentAudioHeader) {
    LogSendFailure("failed to send content aac seq header to client: %d");
  } else {
    LogSendFailure(type == RtmpBufferItemType::Metadata            ? "failed to send metadata to client: %d"
                   : type == RtmpBufferItemType::AacSequenceHeader ? "failed to send aac sequence to client: %d"
                   : IsVideoSequenceHeader(type)                   ? "failed to send avc sequence to client: %d"
                                                                   : "failed to send buffer to client: %d");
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

bool RTMPSender::StageCurrentItem() {
  idleTicks = 0;
  const RtmpBufferItem& item = *currentItem;
  const RtmpBufferItemType type = item.GetType();
  const int index = RtmpItemHeaderStateIndex(type);
  if (index < 0) return false;
  uint32_t timestamp = item.GetTimestampMs();
  switch (type) {
    case RtmpBufferItemType::Metadata:
      timestamp = 0;
      lastMetadataSequence = static_cast<int64_t>(item.GetSequence());
      break;
    case RtmpBufferItemType::AacSequenceHeader:
      timestamp = audioHeaderTimestamp;
      lastAudioHeaderSequence = static_cast<int64_t>(item.GetSequence());
      break;
    default:
      if (IsVideoSequenceHeader(type)) {
        timestamp = videoHeaderTimestamp;
        lastVideoHeaderSequence = static_cast<int64_t>(item.GetSequence());
      }
      break;
  }
  StagedItem& slot = staged[stagedCount++];
  headerStates[index].MakeHeader(item.GetSize(), timestamp, slot.header);
  slot.total = RtmpItemWireSize(slot.header, item.GetSize(), itemChunkSize);
  slot.kind = currentKind;
  // From here on the item counts as written: its bytes are the next on the
  // wire whatever the socket takes now.
  FinishItem(item);
  slot.item = std::move(currentItem);
  return true;
}

bool RTMPSender::WriteStaged() {
  while (stagedHead < stagedCount) {
    iovec segments[kMaxSegments];
    size_t count = 0;
    uint64_t offset = stagedSent;
    for (uint32_t i = stagedHead; i < stagedCount && count < kMaxSegments; ++i) {
      const StagedItem& slot = staged[i];
      const RtmpBufferItem& item = *slot.item;
      const size_t added = RtmpItemWireSegments(slot.header, item.GetData(), item.GetSize(), itemChunkSize, offset,
                                                segments + count, kMaxSegments - count);
      uint64_t bytes = 0;
      for (size_t k = count; k < count + added; ++k) bytes += segments[k].iov_len;
      count += added;
      // An item cut short by the segment room ends this write.
      if (bytes < slot.total - offset) break;
      offset = 0;
    }
    if (count == 0) return false;
    bool blocked = false;
    const int64_t written = WriteSegments(segments, count, blocked, &peerGone);
    if (written < 0) return false;
    bytesSentTotal += static_cast<uint64_t>(written);
    unreportedBytes += static_cast<uint64_t>(written);
    uint64_t left = static_cast<uint64_t>(written);
    while (left > 0 && stagedHead < stagedCount) {
      StagedItem& head = staged[stagedHead];
      const uint64_t rest = head.total - stagedSent;
      if (left < rest) {
        stagedSent += left;
        break;
      }
      left -= rest;
      // The ring item goes back to the ring at once.
      head.item.reset();
      stagedSent = 0;
      ++stagedHead;
    }
    if (blocked) return true;
  }
  stagedHead = 0;
  stagedCount = 0;
  stagedSent = 0;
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
  // A player gets a reply now and then: no send storage in between.
  sendBuffer.Release();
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

void RTMPSender::FinishItem(const RtmpBufferItem& item) {
  if (AdOn()) {
    const RtmpBufferItemType type = item.GetType();
    if (IsVideoItemType(type) || type == RtmpBufferItemType::Av1KeyFrame ||
        type == RtmpBufferItemType::Av1InterFrame) {
      NoteVideoWritten(item);
    }
    if (adPlayback.state == RtmpAdPlayback::kLive && adPlayback.resendKeyFrame && IsWrittenKeyFrame(type)) {
      adPlayback.resendKeyFrame = false;
      // The inter frames after the copy refer to frames the player never
      // got: they wait for the next key frame. After a real key frame they
      // are good.
      if (&item == resentKeyFrame) waitForKeyFrame = true;
    }
    if (&item == resentKeyFrame) resentKeyFrame = nullptr;
    if (playRecord && !playRecord->flag.exchange(true) && adPlayback.current) {
      const AdvertisingDueContent& due = adPlayback.current->due;
      WriteAdvertisementLogEntry(path, due.content->GetId(), playRecord->rule_id, due.content->GetUri(),
                                 clientAddress, clientId, flashVer);
    }
  }
  playRecord.reset();
  // The onMetaData a pull writes from the source's description comes
  // before the source has sent anything: a player that got only that has
  // not started, and is still told when the pull fails.
  if (item.GetType() != RtmpBufferItemType::Metadata) mediaSent = true;
  currentKind = kLiveItem;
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
