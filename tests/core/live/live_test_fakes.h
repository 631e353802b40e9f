#pragma once
// Fakes of what the live stream registry reaches through its interfaces:
// the packager state of a stream, the publish notifier, the Icecast output,
// a chunk ring and an HTTP worker that observes chunk stores.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/http_live_manager.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/live_stream_manager.h"

namespace test {

class FakeStream final : public ILiveStreamInfo {
 public:
  FakeStream(const LiveStreamInfoParams& p, uint32_t id) : params(p), dash_id(id) {
    description.app = p.app;
    description.stream = p.stream;
    description.protocol = p.protocol;
    description.publisher_ip = p.publisher_ip;
    description.source_url = p.source_url;
  }
  ~FakeStream() = default;

  void Stop() override { stopped = true; }
  bool IsNotRemovable() const override { return params.not_removable; }
  bool IsPulled() const override { return params.pulled; }
  uint32_t GetProtocol() const override { return params.protocol; }
  uint32_t GetDashStreamId() const override { return dash_id; }
  void SetInterleavingSettings(const InterleavedCompensation& settings) override { interleaving = settings; }
  void QueueSpliceCommand(SpliceRequest request) override { splices.push_back(std::move(request)); }
  void FillIcecastMetadata(const std::string& t, const std::string& u) override {
    title = t;
    url = u;
  }
  void Lock() override {
    mutex.lock();
    locked = true;
  }
  void Unlock() override {
    locked = false;
    mutex.unlock();
  }
  void GetStreamDescription(LiveStreamDescription& out) override {
    std::lock_guard<std::mutex> guard(mutex);
    out = description;
  }

  // HTTP delivery readings, as the test sets them.
  bool IsOutputEnabled(int kind) const override {
    return kind == LiveOutputKind::kHls ? hls_on : kind == LiveOutputKind::kDash ? dash_on
                                                 : kind == LiveOutputKind::kKwiq ? kwiq_on
                                                                                 : false;
  }
  bool HasHlsChunk() override { return has_chunk; }
  bool WriteMasterPlaylist(std::string& out, std::string_view prefix, std::string_view query) override {
    out += "live master of " + params.app + "/" + params.stream + " prefix='" + std::string(prefix) + "' query='" +
           std::string(query) + "'\n";
    return true;
  }
  int WriteMediaPlaylistLocked(std::string& out, int kind, std::string_view query) override {
    if (playlist_result == 0) {
      out += "list " + std::to_string(kind) + " of " + params.app + "/" + params.stream + " query='" +
             std::string(query) + "'\n";
      // The viewer's own text ends the list as well as heading it.
      if (!list_padding.empty()) out += list_padding + "end query='" + std::string(query) + "'\n";
    }
    return playlist_result;
  }
  // With share_lists set, the lists of viewers without a query come from
  // one text per kind, counted.
  std::shared_ptr<const std::string> ShareMediaPlaylist(int kind, int& result) override {
    if (!share_lists || kind < 0 || kind > 2) return ILiveStreamInfo::ShareMediaPlaylist(kind, result);
    result = playlist_result;
    if (result != 0) return nullptr;
    ++shares;
    if (shared_lists[kind] == nullptr) {
      shared_lists[kind] = std::make_shared<const std::string>("shared list " + std::to_string(kind) + " of " +
                                                              params.app + "/" + params.stream + "\n");
    }
    return shared_lists[kind];
  }
  std::shared_ptr<HlsSequenceTracker> GetPartTarget(bool video) override {
    return video ? video_target : part_target;
  }
  // Segments numbered from fmp4_keyed_from on are in the cache under
  // "<app>/<stream>/fmp4_<v|a>_<number>".
  bool GetFmp4SegmentKey(bool video, uint64_t number, std::string& key) override {
    if (number < fmp4_keyed_from) return false;
    key = "/" + params.app + "/" + params.stream + "/fmp4_" + (video ? "v_" : "a_") + std::to_string(number);
    return true;
  }
  bool GetFmp4Segment(bool video, uint64_t number, std::vector<uint8_t>& out) override {
    out.assign(1, static_cast<uint8_t>(video ? 'v' : 'a'));
    out.push_back(static_cast<uint8_t>(number));
    return true;
  }

  LiveThumbnail GetThumbnail(int kind) const override {
    return kind == LiveThumbnailKind::kMp4 ? mp4_thumbnail : kind == LiveThumbnailKind::kJpeg ? jpeg_thumbnail
                                                                                            : nullptr;
  }
  void SetJpegThumbnail(LiveThumbnail jpeg) override { jpeg_thumbnail = std::move(jpeg); }

  // DASH readings: the *Locked ones note whether the stream lock was held.
  void GetDashStateLocked(LiveDashState& state) const override {
    unlocked_reads += locked ? 0 : 1;
    state = dash;
  }
  void MergeDashStartTimeLocked(int64_t& time, uint32_t& timescale) const override {
    unlocked_reads += locked ? 0 : 1;
    if (dash_first_time < 0) return;
    if (time < 0 || static_cast<__int128>(dash_first_time) * timescale < static_cast<__int128>(time) * dash_timescale) {
      time = dash_first_time;
      timescale = dash_timescale;
    }
  }
  void WriteDashRepresentationsLocked(std::string& audio, std::string& video, std::string_view query, int64_t pto,
                                      uint32_t pto_timescale, SpliceCommandList& splices) override {
    unlocked_reads += locked ? 0 : 1;
    const std::string suffix = " q='" + std::string(query) + "' pto=" + std::to_string(pto) + "/" +
                               std::to_string(pto_timescale) + "/>";
    if (!dash_audio.empty()) audio += "<A " + dash_audio + suffix;
    if (!dash_video.empty()) video += "<V " + dash_video + suffix;
    splices.insert(splices.end(), dash_events.begin(), dash_events.end());
  }
  std::string GetDashAccessibility() const override {
    accessibility_under_lock = accessibility_under_lock || locked;
    return accessibility;
  }
  void GetDashInitSegment(bool video, std::vector<uint8_t>& out) override {
    out = video ? dash_video_init : dash_audio_init;
  }
  int64_t GetDashNextNumber(bool video) const override { return dash_next[video ? 1 : 0].load(); }
  int64_t GetDashCuttingTime(bool video) const override { return dash_cutting[video ? 1 : 0].load(); }
  uint32_t GetSegmentSeconds() const override { return segment_seconds; }
  void AddHlsPublisher(IChunkListObserver* observer) override { publishers.push_back(observer); }
  void RemoveHlsPublisher(IChunkListObserver* observer) override {
    publishers.erase(std::remove(publishers.begin(), publishers.end(), observer), publishers.end());
  }
  int WriteHlsPushChunklistLocked(std::string& out, uint64_t& cursor, bool newest_only) override {
    unlocked_reads += locked ? 0 : 1;
    if (playlist_result == 0) {
      out += "push of " + params.app + "/" + params.stream + " from " + std::to_string(cursor) +
             (newest_only ? " newest" : "") + "\n";
      cursor += 10;
    }
    return playlist_result;
  }

  bool hls_on = true;
  bool dash_on = false;
  bool kwiq_on = false;
  bool has_chunk = true;
  int playlist_result = 0;
  bool share_lists = false;
  // Appended to every rendered list (a list too long for one write),
  // then a last line with the query again.
  std::string list_padding;
  std::atomic<int> shares{0};
  std::shared_ptr<const std::string> shared_lists[3];
  uint64_t fmp4_keyed_from = UINT64_MAX;
  std::shared_ptr<HlsSequenceTracker> part_target;
  std::shared_ptr<HlsSequenceTracker> video_target;
  LiveThumbnail mp4_thumbnail;
  LiveThumbnail jpeg_thumbnail;
  LiveDashState dash;
  int64_t dash_first_time = -1;
  uint32_t dash_timescale = 1000;
  std::string dash_audio;  // empty: no audio Representation
  std::string dash_video;
  SpliceCommandList dash_events;
  std::string accessibility;
  std::vector<uint8_t> dash_video_init;
  std::vector<uint8_t> dash_audio_init;
  // GetDashNextNumber's answer for audio [0] and video [1].
  std::atomic<int64_t> dash_next[2] = {-1, -1};
  // GetDashCuttingTime's, the same way.
  std::atomic<int64_t> dash_cutting[2] = {-1, -1};
  uint32_t segment_seconds = 2;
  std::vector<IChunkListObserver*> publishers;
  std::atomic<bool> locked{false};
  mutable int unlocked_reads = 0;
  mutable bool accessibility_under_lock = false;

  LiveStreamInfoParams params;
  uint32_t dash_id;
  std::atomic<bool> stopped{false};
  InterleavedCompensation interleaving;
  std::vector<SpliceRequest> splices;
  std::string title;
  std::string url;
  std::mutex mutex;
  LiveStreamDescription description;
};

// Makes FakeStreams with DASH ids 1, 2, 3... (or always the same id).
struct FakeStreamFactory {
  std::atomic<uint32_t> next_id{1};
  uint32_t fixed_id = 0;
  LiveStreamInfoFactory Get() {
    return [this](const LiveStreamInfoParams& params) -> LiveStreamInfoPtr {
      return std::make_shared<FakeStream>(params, fixed_id != 0 ? fixed_id : next_id++);
    };
  }
};

inline FakeStream& AsFake(const LiveStreamInfoPtr& info) { return static_cast<FakeStream&>(*info); }

class RecordingNotifier final : public IPublishNotifier {
 public:
  bool IsEnabled() const override { return enabled; }
  void QueuePublish(const std::string& name, uint32_t protocol, const std::string& publisher,
                    bool has_publisher) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("publish " + name + " " + std::to_string(protocol) + " '" + publisher + "' " +
                     (has_publisher ? "1" : "0"));
  }
  void QueueUnpublish(const std::string& name, uint32_t protocol) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("unpublish " + name + " " + std::to_string(protocol));
  }
  bool enabled = true;
  std::mutex mutex;
  std::vector<std::string> events;
};

// Keeps chunks in memory; the caller's start is the chunk's sequence.
class MemoryChunkRing final : public ILiveChunkRing {
 public:
  explicit MemoryChunkRing(uint64_t capacity) : entries_(capacity) {}
  void AddChunk(const std::string&, const std::string&, uint64_t start, uint64_t, uint64_t, const uint8_t*, uint32_t,
                int) override {
    Entry& entry = entries_[write_];
    entry = Entry{true, start, "c" + std::to_string(start)};
    write_ = (write_ + 1) % entries_.size();
  }
  void GetOldestChunkName(std::string& name, uint64_t& sequence) const override {
    const Entry* oldest = entries_[write_].filled ? &entries_[write_] : entries_[0].filled ? &entries_[0] : nullptr;
    if (oldest == nullptr) return;
    name = oldest->name;
    sequence = oldest->sequence;
  }
  void GetNewestChunkName(std::string& name, uint64_t& sequence) const override {
    const Entry& newest = entries_[write_ == 0 ? entries_.size() - 1 : write_ - 1];
    if (!newest.filled) return;
    name = newest.name;
    sequence = newest.sequence;
  }
  void FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const override {
    sequence = after;
    const Entry* next = nullptr;
    for (const Entry& entry : entries_) {
      if (entry.filled && entry.sequence > after && (next == nullptr || entry.sequence < next->sequence)) {
        next = &entry;
      }
    }
    if (next == nullptr) return;
    name = next->name;
    sequence = next->sequence;
  }

 private:
  struct Entry {
    bool filled = false;
    uint64_t sequence = 0;
    std::string name;
  };
  std::vector<Entry> entries_;
  size_t write_ = 0;
};

inline void InstallMemoryChunkRings() {
  SetLiveChunkRingFactory(
      [](uint64_t capacity, bool, uint8_t) { return std::make_unique<MemoryChunkRing>(capacity); });
}

class RecordingHttpObserver final : public IHTTPStreamsObserver {
 public:
  void StreamUnregistered(int kind, const std::string& key) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("unregistered " + std::to_string(kind) + " " + key);
  }
  void StreamChunkAdded(int kind, const std::string& key) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("chunk " + std::to_string(kind) + " " + key);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class FakeIcecastOutput final : public BaseHTTPLiveManager, public IIcecastLiveOutput {
 public:
  FakeIcecastOutput() : BaseHTTPLiveManager(kHttpLiveKindIcecast) {}
  void UnregisterStream(const std::string& key) override {
    forgotten.push_back(key);
    BaseHTTPLiveManager::UnregisterStream(key);
  }
  void SetStreamInfo(const std::string& app, const std::string& stream, const IcecastStreamInfo&,
                     const std::string&) override {
    described.push_back(app + "/" + stream);
  }
  std::vector<std::string> forgotten;
  std::vector<std::string> described;
};

}  // namespace test
