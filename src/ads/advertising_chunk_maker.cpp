#include "ads/advertising_chunk_maker.h"

#include "ads/advertising_chunk_requests.h"
#include "ads/advertising_content.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "core/cache/cache_item.h"
#include "core/http/ad_chunk_names.h"

namespace {

// The playlist a chunk kind is cut from, with its tracks (0 the file's
// track, -1 none).
bool ChoosePlaylistKind(int32_t chunk_kind, int32_t& kind, int32_t& video_track, int32_t& audio_track) {
  switch (chunk_kind) {
    case kAdChunkMpegts:
      kind = kAdPlaylistTs;
      video_track = 0;
      audio_track = 0;
      return true;
    case kAdChunkAac:
    case kAdChunkMp3:
    case kAdChunkAudioFmp4:
      kind = kAdPlaylistAudio;
      video_track = -1;
      audio_track = 0;
      return true;
    case kAdChunkVideoFmp4:
      kind = kAdPlaylistVideo;
      video_track = 0;
      audio_track = -1;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool AdvertisingChunkMaker::GetLoadedContentUri(const std::string& content_id, std::string& uri) {
  const AdvertisingContentPtr content = rules_.GetContent(content_id);
  if (!content || !content->IsLoaded()) return false;
  uri = content->GetUri();
  return true;
}

int AdvertisingChunkMaker::GetAdPlaylist(const AdChunkName& name, int64_t now,
                                         std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                         std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) {
  int32_t kind = 0;
  int32_t video_track = 0;
  int32_t audio_track = 0;
  std::string key;
  if (playlists_ == nullptr || !ChoosePlaylistKind(name.kind, kind, video_track, audio_track) ||
      !MakeAdContentKey(name.content_id, name.duration, kind, key)) {
    return kPlaylistError;
  }
  // Without its content nobody could build the playlist: none is created.
  const AdvertisingContentPtr content = rules_.GetContent(name.content_id);
  if (!content || !content->IsLoaded()) return kPlaylistFailed;
  AdvertisingPlaylistPtr found;
  if (!playlists_->GetPlaylist(key, now, false, found)) {
    build_request =
        std::make_shared<AdvertisingPlaylistRequest>(content, name.duration, video_track, audio_track, found);
    playlist = std::move(found);
    return kPlaylistCreated;
  }
  const int state = found->GetState();
  playlist = std::move(found);
  if (state == AdvertisingPlaylist::kReady) return kPlaylistReady;
  if (state == AdvertisingPlaylist::kBuilding) return kPlaylistBuilding;
  return kPlaylistFailed;
}

std::shared_ptr<IObservableAdvertisingTransmuxerRequest> AdvertisingChunkMaker::MakeChunkRequest(
    const AdChunkName& name, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist, CacheItem* item) {
  CacheItemRef target(item);
  const AdvertisingContentPtr content = rules_.GetContent(name.content_id);
  const bool init = name.kind == kAdChunkVideoInit || name.kind == kAdChunkAudioInit;
  // Every playlist a session holds came from GetAdPlaylist, so it is ours.
  AdvertisingPlaylistPtr list = std::static_pointer_cast<AdvertisingPlaylist>(playlist);
  if (!content || !content->IsLoaded() || (!init && (!list || list->GetState() != AdvertisingPlaylist::kReady))) {
    // The job's target would cancel the item; without a job it is done here.
    const CacheItemState state = target->GetState();
    if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) {
      try {
        target->SetCanceled(2);
      } catch (const InvalidCacheItemStateException&) {
        // Moved on meanwhile: nothing left to cancel.
      }
    }
    return nullptr;
  }
  const uint32_t index = name.index < 0 ? 0 : static_cast<uint32_t>(name.index);
  switch (name.kind) {
    case kAdChunkVideoInit:
    case kAdChunkAudioInit:
      return std::make_shared<AdvertisingFmp4InitChunkRequest>(content, name.kind == kAdChunkVideoInit,
                                                               std::move(target));
    case kAdChunkVideoFmp4:
    case kAdChunkAudioFmp4:
      return std::make_shared<AdvertisingFmp4ChunkRequest>(content, std::move(list), name.kind == kAdChunkVideoFmp4,
                                                           index, std::move(target));
    default:
      return std::make_shared<AdvertisingChunkRequest>(content, std::move(list), index, std::move(target),
                                                       name.kind == kAdChunkMpegts ? name.live_ms : -1);
  }
}
