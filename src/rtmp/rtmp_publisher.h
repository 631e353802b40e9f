#pragma once
// RTMPPublisher: the push client (role 2). It connects to another RTMP or
// RTMPS server as an encoder would (handshake, "connect" with the rule's
// authentication, "createStream", "publish") and then writes the items of a
// local stream's ring as fast as the remote server takes them, straight
// from the ring items' bytes. One publisher serves one job of the
// re-publishing manager and lives on one re-publisher thread.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "live/live_publish_manager.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_message_writer.h"

class RTMPPublisher : public RTMPBaseClass {
 public:
  enum : int32_t { kNotStreaming = 0, kIdle = 1, kItemPartlyWritten = 2 };

  RTMPPublisher(OS::ISelector* selector, int socket, LivePublisherConfigPtr config, int64_t now);
  ~RTMPPublisher() override;

  bool ArmRead() override;
  bool ArmWrite() override;
  bool ReportConnectionError(bool send_failed) override;
  void OnWritable() override;
  void OnReadable() override;
  bool AdvanceIoState() override;
  int MatchTransaction(double transaction_id) override;
  int GetRole() const override { return 2; }
  void OnCommandResult(double transaction_id, double value) override;
  void OnCommandError(double transaction_id) override;
  std::string GetUrl() const override;

  // A TLS connection: the peer socket set up by the thread.
  void SetPeerSocket(std::shared_ptr<PeerSocket> peer);
  const LivePublisherConfigPtr& GetConfig() const { return config; }
  const std::string& GetKey() const;
  bool IsIdle() const { return sendState == kIdle; }
  bool HasQueuedOutput() const { return sendBuffer.Position() < sendBuffer.Size(); }
  bool HasNewItems() const;
  bool Flush();
  bool SendLoop();
  void UpdateStats(int64_t now);

  // What "connect" and "publish" carry (tests; never logged: they may hold
  // credentials).
  const std::string& GetApplicationUrl() const { return applicationUrl; }
  const std::string& GetPublishName() const { return publishName; }
  // The "app" value of the next "connect": the application URL with the
  // authentication step's answer.
  std::string BuildConnectApp(uint32_t& chunk_size);
  bool IsPublishing() const { return !description.empty(); }
  int32_t GetSendState() const { return sendState; }

 private:
  // The state step of AdvanceIoState.
  bool StepState();
  bool QueueConnect();
  bool QueuePublish();
  bool ResumeSending();
  // Sends what was queued while a reply is awaited.
  void FlushWhileWaiting();
  // The send queue: true when it is empty or waiting for writability.
  bool FlushQueue();
  bool SendCurrentItem();
  void FinishItem();
  // Applies the item rules; what is to be written goes to the pending list.
  void TakeItem(const RtmpBufferItemPtr& item);
  void StartIfNeeded(uint32_t timestamp);
  bool Push(RtmpBufferItemPtr item);
  // Reads the next ring item: kRingItem, kRingNothingNew or kRingOverrun.
  int ReadNext(RtmpBufferItemPtr& item);

  std::string host;
  int32_t port;
  LivePublisherConfigPtr config;
  std::string destinationApp;
  std::string applicationUrl;
  std::string destinationStream;
  std::string publishName;
  std::string description;
  double connectResult = -1.0;
  double streamId = -1.0;
  bool answered = false;
  int32_t sendState = kNotStreaming;
  int64_t lastMetadataSequence = -1;
  int64_t lastVideoHeaderSequence = -1;
  int64_t lastAudioHeaderSequence = -1;
  int64_t position = -1;
  uint64_t wireSent = 0;
  uint64_t wireTotal = 0;
  RtmpBufferItemPtr currentItem;
  // Items to write before the next ring read: the wrapped metadata, a
  // sequence header and the frame that brought them.
  std::array<RtmpBufferItemPtr, 4> pending;
  size_t pendingHead = 0;
  size_t pendingCount = 0;
  RtmpChunkHeader pendingHeader;
  RtmpChunkHeaderState headerStates[3] = {RtmpChunkHeaderState(18), RtmpChunkHeaderState(8),
                                          RtmpChunkHeaderState(9)};
  bool waitForKeyFrame = true;
  bool writePending = true;
  bool started = false;
  uint32_t lastTimestamp = 0;
  uint32_t videoHeaderTimestamp = 0;
  uint32_t audioHeaderTimestamp = 0;
  int64_t connectedAt = 0;
};
