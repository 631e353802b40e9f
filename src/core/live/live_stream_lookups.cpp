// The registry's answers to HTTP delivery: live streams first, then the
// ABR groups (renditions, group masters), never holding the stream lock
// while the groups are asked.
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_dash_manifest.h"
#include "core/live/live_stream_manager.h"
#include "core/live/session_chunklists.h"

namespace {

std::string MakeKey(const std::string& app, const std::string& stream) {
  std::string key;
  key.reserve(app.size() + stream.size() + 1);
  key += app;
  key += '/';
  key += stream;
  return key;
}

}  // namespace

int LiveStreamManager::GetMasterPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                                         bool wait_for_ready, const std::string& url_prefix, std::string& out) const {
  const std::string key = MakeKey(app, stream);
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) {
      ILiveStreamInfo& live = *found->second;
      if (wait_for_ready && !live.HasHlsChunk() && live.IsOutputEnabled(LiveOutputKind::kHls)) return 2;
      // A stream with no HLS it can serve has no master.
      return live.WriteMasterPlaylist(out, url_prefix, query) ? 0 : 1;
    }
  }
  return abr_settings_.WriteMasterPlaylist(key, app, stream, query, url_prefix, out) ? 0 : 1;
}

int LiveStreamManager::GetDvrMasterPlaylist(const std::string& app, const std::string& stream,
                                            const std::string& query, const std::string& dvr_suffix,
                                            const std::string& url_prefix, std::string& out) const {
  return abr_settings_.WriteMasterPlaylist(MakeKey(app, stream), app, stream, query, url_prefix, out, true,
                                           dvr_suffix)
             ? 0
             : 1;
}

int LiveStreamManager::GetMediaPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                                        std::string& out, int kind) const {
  const std::string key = MakeKey(app, stream);
  const size_t start = out.size();
  LiveStreamInfoPtr live;
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) live = found->second;
  }
  if (live != nullptr) {
    out += LiveMediaPlaylistHead(kind);
    const int result = live->WriteMediaPlaylist(out, kind, query);
    if (result != 0) out.resize(start);
    return result;
  }
  out += LiveMediaPlaylistHead(kind);
  const int result = abr_settings_.WriteVariantChunkList(key, app, stream, query, out, kind);
  if (result != 0) out.resize(start);
  return result;
}

std::shared_ptr<const std::string> LiveStreamManager::ShareMediaPlaylist(const std::string& app,
                                                                       const std::string& stream, int kind,
                                                                       std::string_view query, int& result) const {
  result = -1;
  // A query (a session id, a signature, kept parameters) is the viewer's
  // own, written into every URI of its list.
  if (!query.empty()) return nullptr;
  LiveStreamInfoPtr live = FindStream(MakeKey(app, stream));
  // An ABR name's list is its rendition's, rendered per request.
  if (live == nullptr) return nullptr;
  return live->ShareMediaPlaylist(kind, result);
}

int LiveStreamManager::GetHlsChunkList(const std::string& app, const std::string& stream, const std::string& query,
                                       std::string& out) const {
  return GetMediaPlaylist(app, stream, query, out, LiveMediaPlaylistKind::kMpegts);
}

int LiveStreamManager::GetHlsChunkList(const std::string& /*app*/, const std::string& /*stream*/,
                                       const std::string& query, std::string& out,
                                       SessionChunklistRequest& request) const {
  LiveStreamInfoPtr live = FindStream(request.stream_key);
  if (live == nullptr) return 1;
  const size_t start = out.size();
  out += LiveMediaPlaylistHead(LiveMediaPlaylistKind::kMpegts);
  const int result = live->WriteSessionChunklist(out, query, request);
  if (result != 0) out.resize(start);
  return result;
}

int LiveStreamManager::GetHlsFmp4VideoChunkList(const std::string& app, const std::string& stream,
                                                const std::string& query, std::string& out) const {
  return GetMediaPlaylist(app, stream, query, out, LiveMediaPlaylistKind::kFmp4Video);
}

int LiveStreamManager::GetHlsFmp4AudioChunkList(const std::string& app, const std::string& stream,
                                                const std::string& query, std::string& out) const {
  return GetMediaPlaylist(app, stream, query, out, LiveMediaPlaylistKind::kFmp4Audio);
}

bool LiveStreamManager::GetFmp4Segment(const std::string& app, const std::string& stream, bool video,
                                       uint64_t number, std::vector<uint8_t>& out) const {
  const std::string key = MakeKey(app, stream);
  LiveStreamInfoPtr live = FindStream(key);
  if (live != nullptr) return live->GetFmp4Segment(video, number, out);
  return abr_settings_.GetVariantFmp4Segment(key, app, stream, video ? 0 : 1, number, out) && !out.empty();
}

bool LiveStreamManager::GetHlsFmp4SegmentKey(const std::string& app, const std::string& stream, bool video,
                                             uint64_t number, std::string& key) const {
  LiveStreamInfoPtr live = FindStream(MakeKey(app, stream));
  return live != nullptr && live->GetFmp4SegmentKey(video, number, key);
}

bool LiveStreamManager::GetHlsFmp4VideoSegment(const std::string& app, const std::string& stream, uint64_t number,
                                               std::vector<uint8_t>& out) const {
  return GetFmp4Segment(app, stream, true, number, out);
}

bool LiveStreamManager::GetHlsFmp4InitSegment(const std::string& app, const std::string& stream, bool video,
                                              uint64_t map_id, std::vector<uint8_t>& out) const {
  std::string key;
  if (!ResolveStreamKey(app, stream, key)) return false;
  LiveStreamInfoPtr live = FindStream(key);
  return live != nullptr && live->GetFmp4InitSegment(video, map_id, out) && !out.empty();
}

bool LiveStreamManager::GetHlsFmp4AudioSegment(const std::string& app, const std::string& stream, uint64_t number,
                                               std::vector<uint8_t>& out) const {
  return GetFmp4Segment(app, stream, false, number, out);
}

bool LiveStreamManager::ResolveStreamKey(const std::string& app, const std::string& stream, std::string& out) const {
  std::string key = MakeKey(app, stream);
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    if (streams_.count(key) != 0) {
      out = std::move(key);
      return true;
    }
  }
  return abr_settings_.ResolveVariantKey(key, app, stream, out);
}

bool LiveStreamManager::ResolveAbrStreamKey(const std::string& app, const std::string& stream,
                                            std::string& out) const {
  return abr_settings_.ResolveVariantKey(MakeKey(app, stream), app, stream, out);
}

bool LiveStreamManager::ResolveStreamName(const std::string& app, const std::string& stream, std::string& out) const {
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    if (streams_.count(MakeKey(app, stream)) != 0) {
      out = stream;
      return true;
    }
  }
  return AbrSettings::ResolveStreamName(app, stream, out);
}

std::shared_ptr<HlsSequenceTracker> LiveStreamManager::GetChunkListSequenceTracker(const std::string& app,
                                                                                   const std::string& stream,
                                                                                   bool video) const {
  const std::string key = MakeKey(app, stream);
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) return found->second->GetPartTarget(video);
  }
  std::string name;
  if (!abr_settings_.ResolveVariantKey(key, app, stream, name)) return nullptr;
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto found = streams_.find(name);
  return found == streams_.end() ? nullptr : found->second->GetPartTarget(video);
}

bool LiveStreamManager::IsAbrName(const std::string& app, const std::string& stream) const {
  if (stream.empty()) return false;
  return abr_settings_.IsAbrName(MakeKey(app, stream), app);
}

int LiveStreamManager::GetDashManifest(const std::string& app, const std::string& stream, const std::string& query,
                                       const std::string& base, std::string& out) const {
  const std::string key = MakeKey(app, stream);
  LiveStreamInfoPtr live = FindStream(key);
  if (live != nullptr) return WriteLiveDashManifest(*live, query, base, out, true);
  return abr_settings_.WriteDashManifest(key, app, stream, query, base, out);
}

bool LiveStreamManager::GetDashInitSegment(uint32_t dash_id, bool video, std::vector<uint8_t>& out) const {
  LiveStreamInfoPtr live = FindStreamByDashId(dash_id);
  if (live == nullptr) {
    out.clear();
    return false;
  }
  live->GetDashInitSegment(video, out);
  return !out.empty();
}

bool LiveStreamManager::GetDashVideoInitSegment(uint32_t dash_id, std::vector<uint8_t>& out) const {
  return GetDashInitSegment(dash_id, true, out);
}

bool LiveStreamManager::GetDashAudioInitSegment(uint32_t dash_id, std::vector<uint8_t>& out) const {
  return GetDashInitSegment(dash_id, false, out);
}

bool LiveStreamManager::WriteStreamNameById(uint32_t dash_id, std::string& out) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto found = streams_by_id_.find(dash_id);
  if (found == streams_by_id_.end()) return false;
  auto name = names_.find(found->second.get());
  if (name == names_.end()) return false;
  out += name->second;
  return true;
}

int LiveStreamManager::GetHlsPushChunkList(const std::string& app, const std::string& stream, std::string& out,
                                           uint64_t& cursor, bool first_call) const {
  LiveStreamInfoPtr live;
  std::unique_lock<ILiveStreamInfo> lock;
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(MakeKey(app, stream));
    if (found == streams_.end()) return 1;
    live = found->second;
    lock = std::unique_lock<ILiveStreamInfo>(*live);
  }
  const size_t start = out.size();
  out += LiveMediaPlaylistHead(LiveMediaPlaylistKind::kMpegts);
  const int result = live->WriteHlsPushChunklistLocked(out, cursor, first_call);
  if (result != 0) out.resize(start);
  return result;
}

void LiveStreamManager::AddHlsPublisher(const std::string& app, const std::string& stream,
                                        IChunkListObserver* publisher) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto found = streams_.find(MakeKey(app, stream));
  if (found != streams_.end()) found->second->AddHlsPublisher(publisher);
}

void LiveStreamManager::RemoveHlsPublisher(const std::string& app, const std::string& stream,
                                           IChunkListObserver* publisher) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto found = streams_.find(MakeKey(app, stream));
  if (found != streams_.end()) found->second->RemoveHlsPublisher(publisher);
}

bool LiveStreamManager::GetKwiqStreams(const std::string& name, AbrKwiqStreamList& out) const {
  abr_settings_.GetKwiqStreams(name, out);
  if (!out.streams.empty()) return true;
  out.streams.clear();
  out.is_abr_group = false;
  LiveStreamInfoPtr live = FindStream(name);
  if (live == nullptr || !live->IsOutputEnabled(LiveOutputKind::kKwiq)) return false;
  const size_t slash = name.find('/');
  AbrKwiqStream& entry = out.streams[name];
  entry.app = name.substr(0, slash);
  if (slash != std::string::npos) entry.stream = name.substr(slash + 1);
  live->GetStreamDescription(entry.description);
  return true;
}

LiveThumbnail LiveStreamManager::GetThumbnail(const std::string& app, const std::string& stream, int kind) const {
  const std::string key = MakeKey(app, stream);
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) return found->second->GetThumbnail(kind);
  }
  return abr_settings_.GetThumbnail(key, app, stream, kind);
}

void LiveStreamManager::SetJpegThumbnail(const std::string& app, const std::string& stream,
                                         LiveThumbnail jpeg) const {
  const std::string key = MakeKey(app, stream);
  {
    std::shared_lock<std::shared_mutex> guard(stream_lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) {
      found->second->SetJpegThumbnail(std::move(jpeg));
      return;
    }
  }
  abr_settings_.SetJpegThumbnail(key, app, stream, std::move(jpeg));
}

int LiveStreamManager::GetStreamAvailability(const std::string& app, const std::string& stream,
                                             int output_kind) const {
  if (stream.empty()) return 0;
  const std::string key = MakeKey(app, stream);
  if (abr_settings_.IsAbrName(key, app)) return 2;
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto found = streams_.find(key);
  if (found == streams_.end()) return 0;
  const ILiveStreamInfo& live = *found->second;
  if (!live.IsOutputEnabled(output_kind)) return 1;
  return live.IsPulled() ? 3 : 2;
}
