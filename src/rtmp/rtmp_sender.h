#pragma once
// RTMPSender: the play session of the rtmp_sender pool (role 3). It takes
// over a connection whose "play" was accepted by the listener, reads the
// stream's ring through a position of its own and writes the items of each
// send step to the player in one gathered write, straight from the ring
// items' bytes (nothing is copied per player): metadata and the current
// sequence headers before the media, video from a key frame on, a jump to
// the newest items when the player falls a ring behind, "closeStream" and a
// renewed "play" from the player, and the viewer session's statistics.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/seams/advertising_observers.h"
#include "core/live/rtmp_stream_buffer.h"
#include "rtmp/rtmp_ad_playback.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_context.h"
#include "rtmp/rtmp_message_writer.h"

class SessionManager;
class LivePullTask;

class RTMPSender : public RTMPBaseClass, public IAdvertisingContentObserverClient {
 public:
  // Send states.
  enum : int32_t {
    kStarting = 0,
    kIdle = 1,
    kAdLoading = 2,
    kItemPartlyWritten = 3,
    kPaused = 4,
  };

  RTMPSender(OS::ISelector* selector, RtmpContext context, SessionManager* sessions, IAdvertisingObserverProxy* proxy);
  ~RTMPSender() override;

  // RTMPBaseClass.
  bool ArmRead() override;
  bool ArmWrite() override;
  void OnWritable() override;
  void OnReadable() override;
  bool AdvanceIoState() override;
  int GetRole() const override { return 3; }
  // A player that leaves resets its connection as often as it closes it:
  // not a server error.
  bool ReportConnectionError(bool send_failed) override;

  // IAdvertisingContentObserverClient, on the sender thread: the content
  // waited for has loaded, or its wait is over. A report for a content or
  // timer the session no longer waits for (queued before it stopped
  // waiting) is ignored.
  void OnAdContentLoaded(const std::string& content_id, int64_t now) override { OnContentLoaded(content_id, now); }
  void OnAdTimerExpired(uint64_t timer_id, int64_t now) override { OnContentTimer(timer_id, now); }
  void OnContentLoaded(const std::string& content_id, int64_t now);
  void OnContentTimer(uint64_t timer_id, int64_t now);

  // What the sender thread asks.
  const std::string& GetClientId() const { return clientId; }
  uint32_t GetSessionId() const { return sessionId; }
  const std::string& GetSessionKey() const { return clientId; }
  bool IsWritePending() const { return writePending; }
  bool IsWriteArmed() const { return writePending; }
  bool IsPlaying() const { return sendState == kIdle; }
  // Lock-free: asked of every idle session every pass.
  bool HasDataToSend() const { return buffer && buffer->HasNext(position); }
  // Every second: a player of an on-demand pull that failed before its
  // stream started is told NetStream.Play.StreamNotFound and closed; true
  // when the session ends.
  bool OnWaitCheck();
  // One send step; false when the connection must close.
  bool Process(int64_t now);
  // Continues after a writable event.
  bool Resume();

  int32_t GetSendState() const { return sendState; }
  const RtmpAdPlayback& GetAdPlayback() const { return adPlayback; }

  // Advertisement insertion (also for tests).
  // Whether a break is due at streamTimeMs (it becomes the current content);
  // now: Unix seconds.
  bool RequestContents(int64_t now, uint64_t streamTimeMs);
  // Keeps the stream time, the last live key frame and the splice points
  // of a live item read.
  void TrackLiveItem(const RtmpBufferItemPtr& item);
  void UpdateStreamTime(uint64_t timestamp, uint32_t timescale);
  // Where a live time falls on the session's stream time, in ms.
  uint64_t ToStreamTime(uint64_t timestamp, uint32_t timescale) const;
  // The "onMetaData" data item announcing the content's picture and codecs.
  static bool MakeContentMetadata(BaseReader& reader, RtmpBufferItemPtr& item);
  int64_t GetPosition() const { return position; }
  const RtmpStreamBufferPtr& GetBuffer() const { return buffer; }
  // The outgoing chunk size items are cut at (the size announced at
  // "connect"); tests set other sizes.
  uint32_t GetItemChunkSize() const { return itemChunkSize; }
  void SetItemChunkSize(uint32_t value) { itemChunkSize = value; }

 private:
  // Makes the current item's header and queues its bytes for the step's
  // gathered write; false for an item that can not go out as a message.
  bool StageCurrentItem();
  // Writes the queued items from the one under way on, in as few writes as
  // the socket takes: true when all went or the socket is full (write
  // interest armed), false on a socket error.
  bool WriteStaged();
  bool HasStaged() const { return stagedHead < stagedCount; }
  // The end of a send step: what it queued goes out in one write.
  bool EndStep(bool alive);
  // The failure text of the item a failed write stopped in.
  void LogItemSendFailure(int kind, RtmpBufferItemType type) const;
  void LogStagedSendFailure() const;
  void FinishItem(const RtmpBufferItem& item);
  // format: one of the send failure texts, with the socket for its %d.
  void LogSendFailure(const char* format) const;
  // The send queue: true when it is empty or waiting for writability.
  bool FlushQueue();
  int SelectNextItem(RtmpBufferItemPtr& item);
  bool OnRingOverrun();
  void ResetPositions();
  // Applies the item rules to item (just read from the ring at position):
  // true when something is now the current item.
  // live: the live item rules (sequence headers go before the frames).
  bool TakeItem(RtmpBufferItemPtr item, bool live = true);
  // What the loop does after choosing.
  enum class Choice { kWrite, kAgain, kReturn };
  // The next item of the insertion states; result holds Process's answer
  // for kReturn.
  Choice ChooseAdItem(int64_t now, bool& result);
  // The next live item into item, or kReturn (idle or overrun).
  Choice ReadLiveItem(RtmpBufferItemPtr& item, bool& result);
  Choice ChooseLiveAdItem(int64_t now, bool& result);
  Choice StartContent(bool& result);
  Choice NextContentItem(bool& result);
  void EndContent();
  // The current content can not be played: skipped (state 9) or, with its
  // stop-on-error flag, the session ends (false).
  bool SkipOrStop();
  // Ends a wait for the current content: its registration and timer.
  void StopWaiting();
  // Runs a send step after a wait ended; a false step shuts down.
  void ResumeAfterWait(int64_t now);
  // The SCTE-35 splice_insert of a live item: cancels and cue-outs.
  void TrackSplice(const RtmpBufferItem& item);
  // A SCTE-35 item returning to the network (cue-in).
  bool IsSpliceIn(const RtmpBufferItem& item) const;
  // Raises the last video time for a video item written.
  void NoteVideoWritten(const RtmpBufferItem& item);
  bool AdOn() const { return adPlayback.state != RtmpAdPlayback::kOff; }
  // Makes the current sequence header (when it is not the one last written)
  // the current item, stamped with item's time, and holds item for after it.
  bool HeaderFirst(RtmpBufferItemPtr header, int64_t last_written, uint32_t& header_timestamp,
                   RtmpBufferItemPtr& item);
  // Hands the item bytes written so far to the viewer session (now: even
  // within the second of the last report).
  void ReportTraffic(bool now = false);
  // NetStream.Play.StreamNotFound on the play's message stream, then the
  // connection closes.
  void SendStreamNotFound();
  // False when the play's application is protected now (no DRM type
  // encrypts RTMP): the play ends. Asked when ProtectionGeneration moved.
  bool ProtectionAllows();

  // What the sender thread's walk asks of every session every pass
  // (IsWriteArmed, IsPlaying, HasDataToSend), side by side: a line or two
  // of each session's memory instead of four.
  RtmpStreamBufferPtr buffer;
  int64_t position = -1;
  int32_t sendState = kStarting;
  bool writePending = false;
  LivePullTask* pullHandle = nullptr;
  // The message stream the play status went out on.
  uint32_t playStreamId = 1;
  // An item of the stream other than its metadata was written whole.
  bool mediaSent = false;
  // The protections' generation the play was last checked under; 0 (never
  // one) checks it at the first step.
  uint64_t protectionGeneration = 0;
  int64_t lastMetadataSequence = -1;
  int64_t lastVideoHeaderSequence = -1;
  int64_t lastAudioHeaderSequence = -1;
  // The ring's metadata was offered since the last (re)start.
  bool metadataOffered = false;
  RtmpBufferItemPtr currentItem;
  // A frame read while its sequence header goes out first; written next.
  RtmpBufferItemPtr heldItem;
  RtmpChunkHeaderState headerStates[3] = {RtmpChunkHeaderState(18), RtmpChunkHeaderState(8),
                                          RtmpChunkHeaderState(9)};
  bool waitForKeyFrame = true;
  SessionManager* sessionManager;
  uint32_t sessionId = 0;
  std::string clientId;
  uint32_t videoHeaderTimestamp = 0;
  uint32_t audioHeaderTimestamp = 0;
  RtmpAdPlayback adPlayback;
  IAdvertisingObserverProxy* observerProxy;
  std::string clientAddress;
  std::string path;
  std::string resolvedApp;
  uint32_t itemChunkSize;
  // Item bytes written since the last report to the viewer session.
  uint64_t unreportedBytes = 0;
  int64_t lastReportSecond = 0;
  // The last send failed because the player closed or reset the connection.
  bool peerGone = false;
  // What the current item is, for the failure texts and the last video
  // time: 0 live, else one of the content kinds.
  enum : int { kLiveItem = 0, kContentMetadata, kContentVideoHeader, kContentAudioHeader, kContentMedia };
  int currentKind = kLiveItem;
  // The items a send step chose, headers made, in the order they go out:
  // one write per step carries all of them, straight from the ring items'
  // bytes. The one at stagedHead may be partly written (stagedSent bytes).
  struct StagedItem {
    RtmpBufferItemPtr item;
    RtmpChunkHeader header;
    uint64_t total = 0;
    int kind = kLiveItem;
  };
  static constexpr uint32_t kMaxStaged = 4;
  std::array<StagedItem, kMaxStaged> staged;
  uint32_t stagedHead = 0;
  uint32_t stagedCount = 0;
  uint64_t stagedSent = 0;
  // A live item read in state 1 whose live metadata goes out first.
  RtmpBufferItemPtr deferredLiveItem;
  // The copy of the last live key frame written in place of an inter frame.
  const RtmpBufferItem* resentKeyFrame = nullptr;
  // Record of an advertisement play whose first item is in flight.
  std::shared_ptr<AdvertisingLoggerInfo> playRecord;
  // Unix seconds of the running send step.
  int64_t stepNow = 0;
};
