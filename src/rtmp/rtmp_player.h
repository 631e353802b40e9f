#pragma once
// RTMPPlayer: the pull client (role 1). It connects to another RTMP or
// RTMPS server as a player ("connect", "createStream", optionally
// "FCSubscribe", "play") and feeds what it receives into a local live
// stream through the media processor of its play message stream. It runs on
// a pull thread, which opens its socket, drives it and replaces it when it
// closes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live/live_pull_manager.h"
#include "rtmp/rtmp_connection.h"

class RTMPPlayer : public RTMPBaseClass, public ILivePullConnection {
 public:
  // local_app, local_stream: the local stream's names (the remote ones when
  // empty); live: the stream the pull task registered (may be empty).
  RTMPPlayer(OS::ISelector* selector, int socket, LiveStreamInfoPtr live, std::string url, std::string host,
             int32_t port, std::string app, std::string stream, std::string local_app, std::string local_stream,
             std::shared_ptr<LivePullStatusKey> status, std::string task_key = std::string());
  ~RTMPPlayer() override;

  void SetPeerSocket(std::shared_ptr<PeerSocket> peer);

  bool ArmRead() override;
  bool ArmWrite() override;
  void OnWritable() override;
  void OnReadable() override;
  bool AdvanceIoState() override;
  int MatchTransaction(double transaction_id) override;
  int GetRole() const override { return 1; }
  void OnCommandResult(double transaction_id, double value) override;
  void OnCommandError(double transaction_id) override;
  std::string GetUrl() const override;
  void Close() { state = RtmpConnectionState::Closed; }

  const std::string& GetSourceUrl() const override { return url; }
  const std::string& GetTaskKey() const { return taskKey; }
  bool IsUrlNotIn(const std::vector<std::string>& urls) const;
  void OnTimer(int64_t elapsed);

  // ILivePullConnection.
  int GetSocket() const override { return socket; }
  void OnSocketEvent(uint32_t events, int64_t now) override { RTMPBaseClass::OnSocketEvent(events, now); }
  bool IsClosed() const override { return RTMPBaseClass::IsClosed(); }
  bool OnIdleTick() override { return RTMPBaseClass::OnTimer(); }
  void OnStatsTimer(int64_t elapsed) override { OnTimer(elapsed); }
  size_t GetHeldCount() const override { return OnStreamStart(); }
  bool TakeOver(ILivePullConnection* previous, LiveStreamInfoPtr fallback) override;

  // Takeover: the media messages held so far.
  size_t OnStreamStart() const;
  // Takes the previous player's stream (or its own pre-registered one, or a
  // new registration), replays what it held into it and becomes an ordinary
  // player of the pull.
  bool ProcessMessages(RTMPPlayer* previous);
  // Gives up the stream this player feeds (for the player taking over).
  LiveStreamInfoPtr DetachStream();

 private:
  // The state step of AdvanceIoState.
  bool StepState();
  bool QueueCommand(uint8_t chunk_stream, uint32_t message_stream, const char* name, double transaction);
  bool QueuePlay();
  void FlushWhileWaiting();

  LiveStreamInfoPtr preRegistered;
  std::string url;
  std::string host;
  int32_t port;
  std::string remoteApp;
  std::string remoteStream;
  std::string localApp;
  std::string localStream;
  double connectResult = -1.0;
  double streamId = -1.0;
  bool answered = false;
  std::shared_ptr<LivePullStatusKey> statusKey;
  std::string taskKey;
  uint64_t bytesAtLastReport = 0;
};

// The RTMP client of the pull threads.
class RtmpPullClient final : public ILivePullClient {
 public:
  std::unique_ptr<ILivePullConnection> Create(OS::ISelector* selector, int socket, std::shared_ptr<PeerSocket> peer,
                                              const LivePullTaskPtr& task, const std::string& url,
                                              const std::string& host, uint32_t port, const std::string& app,
                                              const std::string& stream, LiveStreamInfoPtr live,
                                              std::shared_ptr<LivePullStatusKey> status, bool takeover) override;
};
