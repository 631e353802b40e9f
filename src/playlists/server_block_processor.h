#pragma once
// Plays the blocks of one playlist task into one output live stream: the
// output is registered as a playlist stream (protocol 6) and fed like any
// ingest, on one 90 kHz timeline that continues across files, passes and
// blocks. Every call is one step on the task's thread and returns how long
// that thread may sleep.
//
// A live entry reads another stream's ring (published here or pulled on
// demand) through the live queue; while it is missing the block's default
// stream (a file or another live stream) plays in its place.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/live/live_stream_interfaces.h"
#include "core/live/rtmp_stream_buffer.h"
#include "playlists/server_playlist_live_queue.h"
#include "playlists/server_playlist_records.h"

class FileBlockReader;
class LiveStreamInfo;
class LiveStreamManager;
class ServerPlaylistStatus;
class LivePullTask;

class ServerBlockProcessor {
 public:
  enum State : int32_t {
    kIdle = 0,
    kFailed = 1,
    kChooseEntry = 2,
    kEntryStarting = 3,
    kPlaying = 4,
    kEndBlock = 5,
    kMainBack = 6,
  };
  // One step hands out at most this many packets, so that the thread
  // sees its stop flag even when a file's timestamps never advance.
  static constexpr int kMaxPacketsPerStep = 1000;
  // A file's packets due within this many ms of a wake go out with it: the
  // thread then wakes once per video frame with the audio around it (about
  // 25 times a second instead of 70 for 25-fps video and AAC), while the
  // output runs at most this far ahead of the clock, less than one pass of
  // the RTMP senders.
  static constexpr int64_t kPaceLeadMs = 25;

  // registry and status null: the process-wide ones.
  explicit ServerBlockProcessor(LiveStreamManager* registry = nullptr, ServerPlaylistStatus* status = nullptr);
  ~ServerBlockProcessor();
  ServerBlockProcessor(const ServerBlockProcessor&) = delete;
  ServerBlockProcessor& operator=(const ServerBlockProcessor&) = delete;

  bool SetOutputName(const std::string& app, const std::string& stream);
  void SetInactivityTimeout(int64_t seconds) { inactivity_timeout_ = seconds; }
  void SetNextBlock(const ServerPlaylistBlock& block);
  void StopAfterCurrent();
  // now: steady ns.
  int64_t Process(int64_t now);
  // True while the output may stay (or none is registered... false then);
  // unregisters it once it was idle for the inactivity timeout.
  bool CheckInactivity(int64_t now);
  bool TakePlayedHashes(std::set<std::string>& out);
  bool IsIdle() const { return state_ == kIdle; }
  bool IsFailed() const { return state_ == kFailed; }
  int32_t GetState() const { return state_; }
  // The timeline ticks already played (finished files and live spans).
  uint64_t GetPosition() const { return position_; }
  // The live queue's clock (tests).
  void SetLiveQueueTimeSource(std::unique_ptr<ServerPlaylistLiveQueueTimeSourceInterface> source) {
    live_queue_.SetTimeSource(std::move(source));
  }
  static constexpr int kMaxLiveDepth = 50;

 private:
  struct MetadataState {
    int64_t resendInterval = 30;  // s
    int64_t lastSent = 0;         // steady ns, 0 = never
    std::string title;
    std::string url;
    bool lastSentNonEmpty = false;
  };

  // A block is under way: playing an entry, ending, switching back, or
  // between entries (a block whose live sources are all missing waits
  // there, and must still give way to the next block instead of failing).
  bool IsBetweenOrInEntries() const {
    return state_ == kChooseEntry || state_ == kPlaying || state_ == kEndBlock || state_ == kMainBack;
  }
  void StartBlock(const ServerPlaylistBlock& block);
  int64_t NextStream(int64_t now);
  int64_t PlayCurrent(int64_t now);
  int64_t PlayVod(int64_t now);
  int64_t StartVodEntry();
  bool PushPacket(int64_t now, uint64_t dts, uint64_t pts);
  void OpenVodFile(const std::string& source, int32_t audio_id, int32_t video_id, int64_t start, int64_t duration,
                   int64_t total_duration, int32_t iterations);
  void CloseVod();
  void DropPending();
  bool RegisterOutput();
  void UnregisterOutput();
  void ResetOutputRecord();
  void ReportStatus(int64_t now);
  std::string OutputName() const { return app_ + "/" + stream_; }

  void TakeMetadata(const std::string& title, const std::string& url, int64_t resend_interval);
  void ResendCheck(int64_t now);
  void SendAmfMetadata(int64_t now);
  void SetMetadataText(const std::string& body, const std::string& title, const std::string& url, int64_t now);
  void SendId3Metadata();

  // Live entries (server_block_processor_live.cpp).
  void AcquireMainSource(const std::string& name);
  void ReleaseMainSource();
  void ReleaseDefaultSource();
  void ReleaseSources();
  int64_t StartDefaultStream(int64_t now);
  int64_t PlayLive(int64_t now);
  int64_t PlayLiveStep(int64_t now);
  bool ReadLive(const RtmpStreamBufferPtr& src, int64_t now, bool final_read);
  void HandleMetadataBody(const uint8_t* body, uint32_t size, int64_t now);
  bool OutputItems(RtmpStreamBuffer& src, const RtmpBufferItemPtr& item);
  bool OutputOne(RtmpStreamBuffer& src, const LiveQueueOutputItem& element, bool flushing);
  // Moves the timeline past the live epoch being mapped.
  void CloseEpoch() { epochs_.Close(position_); }
  // The live entry's own limit in ms (0 none) from its Duration and
  // TotalDuration.
  int64_t EntryLimit() const;
  void ClearDefaultFlags();
  const ServerPlaylistStream* CurrentEntry() const {
    return current_entry_ < current_block_.Streams.size() ? &current_block_.Streams[current_entry_] : nullptr;
  }

  LiveStreamManager* registry_;
  ServerPlaylistStatus* status_;
  int32_t state_ = kIdle;
  ServerPlaylistBlock current_block_;
  ServerPlaylistBlock next_block_;
  std::unique_ptr<FileBlockReader> reader_;
  size_t current_entry_ = 0;
  std::string current_source_;
  int64_t block_total_duration_ = 0;
  int64_t block_duration_ = 0;
  uint64_t entry_start_pos_ = 0;
  uint64_t iteration_start_pos_ = 0;
  uint64_t block_start_pos_ = 0;
  int32_t max_iterations_ = 0;
  int32_t iteration_ = 0;

  std::string app_;
  std::string stream_;
  LiveStreamInfoPtr output_info_;
  std::shared_ptr<LiveStreamInfo> output_;
  std::vector<uint8_t> last_aac_config_;
  std::vector<uint8_t> last_video_config_;
  int32_t mp3_sample_rate_ = -1;
  uint64_t position_ = 0;
  AVPacket pending_{};
  bool has_pending_ = false;
  int64_t pace_steady_ = 0;
  int64_t pace_dts_ = 0;
  // The last decode time given to the output per track ([0] audio, [1]
  // video): the timeline never goes back on either.
  uint64_t last_audio_dts_ = 0;
  uint64_t last_video_dts_ = 0;
  bool has_last_dts_[2] = {false, false};
  int audio_index_ = -1;
  int video_index_ = -1;
  int audio_codec_ = 0;
  int video_codec_ = 0;

  std::set<std::string> played_hashes_;
  int64_t idle_since_ = 0;
  int64_t inactivity_timeout_ = 30;
  bool vod_played_in_pass_ = false;
  bool live_played_in_pass_ = false;
  bool block_has_live_ = false;
  // Packets handed to the output in this pass: a pass whose files opened
  // but gave nothing must not count as played, or a block of such files
  // would repeat without end.
  bool pushed_in_pass_ = false;
  // Entry changes within one step (each nests a call); past the limit the
  // step ends and the next one goes on.
  int next_stream_depth_ = 0;
  MetadataState metadata_;

  // Live sources: the entry's own and a live default stream, each with its
  // on-demand pull (null when none applies).
  RtmpStreamBufferPtr main_source_;
  LivePullTask* main_pull_ = nullptr;
  bool default_vod_ = false;
  bool default_live_ = false;
  int64_t last_main_retry_ = 0;
  RtmpStreamBufferPtr default_source_;
  LivePullTask* default_pull_ = nullptr;
  int live_depth_ = 0;
  // Identity only: the ring being read (null after any release).
  const RtmpStreamBuffer* reading_source_ = nullptr;
  int64_t metadata_seq_ = -1;
  int64_t video_header_seq_ = -1;
  int64_t audio_header_seq_ = -1;
  int64_t cursor_ = -1;
  bool wait_for_key_ = true;
  bool key_seen_ = false;
  bool source_ended_ = false;
  std::string raw_metadata_;
  ServerPlaylistLiveQueue live_queue_;
  ServerPlaylistLiveQueue::Output queue_out_;
  LiveEpochMapper epochs_;
};
