#include "ads/advertising_playlist.h"

#include <algorithm>
#include <string_view>

#include "ads/advertising_content.h"
#include "core/base/logger.h"
#include "formats/mpeg_audio_loader.h"
#include "vod/vod_audio_files.h"

namespace {

// Ids are unique across every thread that makes jobs; the first is 1.
std::atomic<int> g_next_request_id{1};

uint8_t StreamTypeOfCodecText(std::string_view codec) {
  if (codec == "mp4a.40.34" || codec == "mp4a.6b") return 0x04;
  if (codec == "ac-3") return 0x81;
  if (codec == "ec-3") return 0x87;
  if (codec.substr(0, 5) == "mp4a.") return 0x0F;
  return 0;
}

void AddSpan(VodTrackSpan& into, const VodTrackSpan& from) {
  if (from.sample_count == 0) return;
  if (into.sample_count == 0) {
    into = from;
    return;
  }
  into.sample_count += from.sample_count;
  into.duration += from.duration;
  into.size += from.size;
  into.low = std::min(into.low, from.low);
  into.high = std::max(into.high, from.high);
}

}  // namespace

void AdvertisingPlaylist::AddObserver(IAdvertisingPlaylistObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.insert(observer);
}

void AdvertisingPlaylist::RemoveObserver(IAdvertisingPlaylistObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(observer);
}

void AdvertisingPlaylist::SetState(int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load(std::memory_order_relaxed) == state) return;
  state_.store(state, std::memory_order_release);
  for (IAdvertisingPlaylistObserver* observer : observers_) observer->OnAdvertisingPlaylistStateChanged(key_);
}

uint32_t AdvertisingPlaylist::GetChunkCount() const { return static_cast<uint32_t>(structure_.GetChunkCount()); }

DecimalSeconds AdvertisingPlaylist::GetChunkInfo(uint32_t i) const {
  DecimalSeconds duration;
  if (i < structure_.GetChunkCount()) duration.SetFrom90kHz(structure_.GetChunks()[i].duration);
  return duration;
}

bool AdvertisingPlaylist::GetChunkExtension(int32_t kind, std::string& extension) const {
  if (kind == 1) {
    extension = ".ts";
    return true;
  }
  if (kind != 0) return false;
  switch (audio_codec_) {
    case kAdAudioAac: extension = ".aac"; return true;
    case kAdAudioMp3:
    case kAdAudioAc3:
    case kAdAudioEac3: extension = ".mp3"; return true;
    default: return false;
  }
}

void AdvertisingPlaylist::SetAudioCodecFromStreamType(uint8_t stream_type) {
  switch (stream_type) {
    case 0x0F: audio_codec_ = kAdAudioAac; break;
    case 0x04: audio_codec_ = kAdAudioMp3; break;
    case 0x81: audio_codec_ = kAdAudioAc3; break;
    case 0x87: audio_codec_ = kAdAudioEac3; break;
    default: audio_codec_ = kAdAudioNone; break;
  }
}

AdvertisingTransmuxerRequest::AdvertisingTransmuxerRequest()
    : request_id_(g_next_request_id.fetch_add(1, std::memory_order_relaxed)) {}

AdvertisingTransmuxerRequest::~AdvertisingTransmuxerRequest() = default;

void AdvertisingTransmuxerRequest::SetObserver(IAdvertisingTransmuxerRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

void AdvertisingTransmuxerRequest::Complete() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (observer_ != nullptr) observer_->OnAdvertisingTransmuxerRequestCompleted(request_id_);
}

bool MergeShortLastVideoChunk(VodPlaylistStructure& structure, int32_t chunk_duration) {
  std::vector<VodChunk>& chunks = structure.chunks_;
  if (structure.GetVideoIndex() < 0 || chunks.size() < 2 || chunk_duration < 2) return false;
  const VodChunk last = chunks.back();
  if (last.duration >= 90000) return false;
  chunks.pop_back();
  VodChunk& into = chunks.back();
  into.duration += last.duration;
  AddSpan(into.video, last.video);
  AddSpan(into.audio, last.audio);
  return true;
}

AdvertisingPlaylistRequest::AdvertisingPlaylistRequest(std::shared_ptr<AdvertisingContent> content,
                                                       int32_t chunk_duration, int32_t video_track,
                                                       int32_t audio_track, AdvertisingPlaylistPtr playlist)
    : content_(std::move(content)),
      chunk_duration_(chunk_duration),
      playlist_(std::move(playlist)),
      video_track_(video_track),
      audio_track_(audio_track) {}

AdvertisingPlaylistRequest::~AdvertisingPlaylistRequest() {
  if (playlist_ && playlist_->GetState() == AdvertisingPlaylist::kBuilding) {
    playlist_->SetState(AdvertisingPlaylist::kFailed);
  }
}

void AdvertisingPlaylistRequest::Process(DataCache&, AdvertisingPlaylistCache*, ITimeService*, uint8_t*, uint32_t) {
  if (!playlist_) return;
  const char* id = content_ ? content_->GetId().c_str() : "";
  try {
    Build();
  } catch (const BaseMP4LoaderException&) {
    LogError("BaseMP4LoaderException caught while processing advertizer content, id='%s'", id);
    playlist_->SetState(AdvertisingPlaylist::kFailed);
  } catch (...) {
    LogError("unknown exception caught while processing advertizer content, id='%s'", id);
    playlist_->SetState(AdvertisingPlaylist::kFailed);
  }
}

void AdvertisingPlaylistRequest::Build() {
  VodPlaylistStructure& structure = playlist_->MutableStructure();
  const uint32_t seconds = chunk_duration_ > 0 ? static_cast<uint32_t>(chunk_duration_) : 0;
  const MP4Loader* mp4 = content_ ? content_->GetMP4Loader() : nullptr;
  BaseMpegAudioLoader* audio = content_ ? content_->GetAudioLoader() : nullptr;
  if (mp4 != nullptr) {
    if (!mp4->BuildPlaylist(structure, seconds, video_track_, audio_track_)) {
      LogError("failed to build playlist, content_id=%s", content_->GetId().c_str());
      playlist_->SetState(AdvertisingPlaylist::kFailed);
      return;
    }
    playlist_->SetAudioCodecFromStreamType(structure.GetAudioIndex() >= 0 ? StreamTypeOfCodecText(structure.audio_codec_)
                                                                          : 0);
  } else if (audio != nullptr) {
    BuildPlaylist(*audio, structure, seconds);
    playlist_->SetAudioCodecFromStreamType(audio->GetStreamType());
  } else {
    LogError("failed to get content loader, content_id=%s uri=%s", content_ ? content_->GetId().c_str() : "",
             content_ ? content_->GetUri().c_str() : "");
    playlist_->SetState(AdvertisingPlaylist::kFailed);
    return;
  }
  MergeShortLastVideoChunk(structure, chunk_duration_);
  playlist_->SetState(AdvertisingPlaylist::kReady);
}
