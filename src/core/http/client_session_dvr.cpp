// Time-shifted playback requests: masters, stored segments and jpg
// thumbnails are answered at once from the archive; everything that has to
// be made (media lists, manifests, chunks, encrypted segments, previews)
// is asked of a DVR transmuxer thread through a reserved cache item and
// answered as that item becomes ready.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "core/base/string_utils.h"
#include "core/base/url_constants.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/worker_thread.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/dvr_playback.h"
#include "core/seams/url_mapping.h"
#include "core/server/server.h"

namespace {

bool EndsWith(const std::string& text, const char* end) { return Utils::EndsWith(text, end); }

// DVR classes as numbers, so the core needs no header of the archive's
// layer; the values are those of the DVR name scheme.
enum DvrClass : int {
  kDvrNone = 0,
  kDvrMaster = 1,
  kDvrChunklist = 2,
  kDvrChunk = 3,
  kDvrMasterFmp4 = 4,
  kDvrVideoFmp4 = 5,
  kDvrAudioFmp4 = 6,
  kDvrSegmentFmp4 = 7,
  kDvrManifest = 8,
  kDvrDashSegment = 9,
  kDvrThumbnailMp4 = 10,
  kDvrThumbnailJpg = 11,
  kDvrIFrames = 12,
  kDvrIFramesFmp4 = 13,
};

}  // namespace

void ClientSession::SendEmptyWebVtt() {
  SetResponseBody("WEBVTT\n\n");
  SendResponse(false, "text/plain", nullptr, 0, 200, std::string());
}

// ref's bytes, kept with the file until the request ends. On a plain
// socket a large segment goes out with sendfile and a small one is read into
// the answer: mapping per request cost an unmap, which flushes the TLBs of
// every CPU, on each answer. TLS copies in user space anyway, from a mapping.
bool ClientSession::SendDvrStoredBytes(const DvrSegmentRef& ref, const char* content_type) {
  activate_on_data_ = true;
  if (!ref.file) {
    SendErrorResponse(500);
    return false;
  }
  if (!client_socket_.IsTls() && ref.size != 0) {
    const int fd = ::open(ref.file->GetPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      constexpr uint64_t kReadSmallerThan = 64 * 1024;
      if (ref.size < kReadSmallerThan) {
        std::string bytes(ref.size, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(ref.offset));
        ::close(fd);
        if (got != static_cast<ssize_t>(bytes.size())) {
          SendErrorResponse(500);
          return false;
        }
        SetResponseBody(std::move(bytes));
      } else {
        SetFileBody(fd, ref.offset, ref.size);
      }
      dvr_segment_file_ = ref.file;
      SendResponse(false, content_type, nullptr, 0, 200, std::string());
      return true;
    }
  }
  auto region = MapFileRegion(ref.file->GetPath(), MapLength(ref.size), MapOffset(ref.offset));
  if (!region || region->Size() < ref.size) {
    SendErrorResponse(500);
    return false;
  }
  dvr_segment_file_ = ref.file;
  dvr_region_ = std::move(region);
  SetMemoryBody(reinterpret_cast<const char*>(dvr_region_->Data()), ref.size);
  SendResponse(false, content_type, nullptr, 0, 200, std::string());
  return true;
}

void ClientSession::ProcessDvrRequest() {
  LogVerbose("request to DVR archive '%s%s'", origin_.c_str(), origin_path_.c_str());
  const std::string path = PercentDecode(Utils::StripQuery(origin_path_));
  session_type_ = route_kind_ == static_cast<int32_t>(RouteKind::DvrHls) ||
                          route_kind_ == static_cast<int32_t>(RouteKind::DvrThumbnail)
                      ? 1
                      : 7;
  std::string app;
  std::string stream;
  std::string file;
  if (path.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(session_type_), path, app, stream, &file)) {
    SendErrorResponse(500);
    return;
  }
  // Names become cache keys and archive lookups: anything a path could not
  // hold is not found rather than reserved.
  if (!Utils::IsSafePathName(app) || !Utils::IsSafePathName(stream) || !Utils::IsSafePathName(file)) {
    SendErrorResponse(404);
    return;
  }
  IDvrPlayback* dvr = GetDvrPlayback();
  std::string suffix;
  const int type = dvr == nullptr ? kDvrNone : dvr->ClassifyName(path, suffix);
  const std::string app_stream = app + "/" + stream;
  const std::string seconds = std::to_string(last_event_time_);
  LiveStreamManager& registry = LiveStreamManager::GetInstance();

  switch (type) {
    case kDvrMaster:
    case kDvrChunklist:
    case kDvrMasterFmp4:
    case kDvrVideoFmp4:
    case kDvrAudioFmp4:
    case kDvrManifest:
    case kDvrIFrames:
    case kDvrIFramesFmp4: {
      if ((type == kDvrMaster || type == kDvrChunklist || type == kDvrIFrames) &&
          dvr->EnsureStreamProtection(app, stream)) {
        SendErrorResponse(403);
        return;
      }
      if (type == kDvrManifest) {
        const std::string& absolute = GetConfig().GetAbsolutePath();
        const std::string session_text = untracked_ ? std::string() : std::to_string(session_id_);
        if (!absolute.empty() || !session_text.empty()) {
          std::string base;
          if (!MakeAbsoluteUrl(absolute.empty() ? origin_ : absolute, client_socket_.IsTls(), app, stream,
                               unaliased_path_, static_cast<int32_t>(session_type_), base)) {
            SendErrorResponse(500);
            return;
          }
          if (!base.empty() && !dvr->WriteManifestLocation(base, path, dash_location_)) {
            SendErrorResponse(500);
            return;
          }
          // The Location carries the same marker as the manifest's segment
          // names, but the expansion on sending runs over the cached text
          // only, never over what it inserts: the viewer's query goes in
          // here.
          const size_t marker = dash_location_.find(kSessionIdPlaceholder);
          if (marker != std::string::npos) {
            const std::string query =
                MakeSessionQuery(session_id_, auth_sign_, 0, 0, true, true, untracked_, request_params_);
            dash_location_.replace(marker, std::char_traits<char>::length(kSessionIdPlaceholder),
                                   query.empty() ? std::string() : "?" + query);
          }
        }
        RequestDvrCacheItem("/" + app_stream + "/" + file + "." + seconds, app_stream, file);
        return;
      }
      if (type == kDvrMaster || type == kDvrMasterFmp4) {
        std::string base;
        if (!MakeAbsoluteUrl(GetConfig().GetAbsolutePath(), client_socket_.IsTls(), app, stream, unaliased_path_,
                             static_cast<int32_t>(session_type_), base)) {
          SendErrorResponse(500);
          return;
        }
        const std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
        std::string body;
        if (dvr_live_source_) {
          if (registry.GetDvrMasterPlaylist(app, stream, query, suffix, base, body) != 0) {
            SendErrorResponse(404);
            return;
          }
        } else {
          // No archive at all is not found; one still loading answers 503.
          if (!dvr->HasArchive(app_stream)) {
            SendErrorResponse(404);
            return;
          }
          body = dvr->GetHlsMasterPlaylist(app, stream, query, base, path);
        }
        if (body.empty()) {
          SendErrorResponse(503);
          return;
        }
        SetResponseBody(std::move(body));
        SendResponse(true, "application/vnd.apple.mpegurl", nullptr, 0, 200, std::string());
        return;
      }
      std::string name = app_stream;
      if (dvr_live_source_ && !registry.ResolveStreamKey(app, stream, name)) {
        SendErrorResponse(404);
        return;
      }
      RequestDvrCacheItem("/" + name + "/" + file + "." + seconds, name, file);
      return;
    }
    case kDvrSegmentFmp4:
    case kDvrDashSegment: {
      std::string name = app_stream;
      if (dvr_live_source_) registry.ResolveStreamKey(app, stream, name);
      const bool cenc = dvr->IsKeyServerProtected(app);
      const bool encrypted = cenc || (type == kDvrSegmentFmp4 && dvr->IsHlsAes128Enabled(app) && !IsDvrInitName(file));
      std::string key = dvr_live_source_ ? "/" + name + "/" + file : Utils::StripQuery(origin_path_);
      if (encrypted) {
        Utils::InsertBeforeExtension(key, cenc ? "_cenc" : "_aes128");
        RequestDvrCacheItem(key, name, file);
        return;
      }
      if (EndsWith(file, "_thumbnail.fmp4")) {
        RequestDvrCacheItem(key, name, file);
        return;
      }
      DvrSegmentRef ref;
      if (!dvr->GetSegmentByChunkName(name, file, ref)) {
        SendErrorResponse(404);
        return;
      }
      SendDvrStoredBytes(ref, "application/octet-stream");
      return;
    }
    case kDvrChunk:
    case kDvrThumbnailMp4: {
      std::string name = app_stream;
      std::string key = Utils::StripQuery(origin_path_);
      if (dvr_live_source_) {
        if (!registry.ResolveAbrStreamKey(app, stream, name)) {
          SendErrorResponse(404);
          return;
        }
        key = "/" + name + "/" + file;
      }
      if (type == kDvrThumbnailMp4) {
        uint64_t time = 0;
        std::string preview;
        if (!dvr->GetThumbnailSegment(name, file, time, preview)) {
          SendErrorResponse(404);
          return;
        }
        thumbnail_time_ = time;
        key = "/" + name + "/" + preview;
      }
      RequestDvrCacheItem(key, name, std::string());
      return;
    }
    case kDvrThumbnailJpg: {
      std::string name = app_stream;
      if (dvr_live_source_) registry.ResolveStreamKey(app, stream, name);
      DvrSegmentRef ref;
      uint64_t time = 0;
      if (!dvr->GetThumbnailJpg(name, file, ref, time)) {
        SendErrorResponse(404);
        return;
      }
      thumbnail_time_ = time;
      SendDvrStoredBytes(ref, "image/jpeg");
      return;
    }
    default:
      SendErrorResponse(404);
      return;
  }
}

void ClientSession::RequestDvrCacheItem(const std::string& key, const std::string& stream_name,
                                        const std::string& chunk_name) {
  const bool playlist = EndsWith(chunk_name, ".m3u8") || EndsWith(chunk_name, ".mpd");
  activate_on_data_ = true;
  DataCache* cache = shared_.data_cache;
  Server* server = worker_->GetServer();
  if (cache == nullptr || server == nullptr) {
    SendErrorResponse(500);
    return;
  }
  ReleaseCacheItem();
  CacheItem* item = nullptr;
  const int result = cache->GetOrReserve(key, &item, false);
  if (result == 0 || item == nullptr) {
    SendErrorResponse(500);
    return;
  }
  if (result == 2) {
    SetCacheItem(item, true);
    if (!worker_->AddObserver(key, this)) {
      SendErrorResponse(500);
      return;
    }
    observed_item_key_ = key;
    // A full queue leaves the item reserved by this session, which
    // cancels it when the request ends.
    if (!server->PushDvrRequest(stream_name, key, chunk_name)) {
      LogError("failed to queue DVR request key='%s'", key.c_str());
      SendErrorResponse(500);
      return;
    }
    cache_item_reserved_ = false;
    state_ = playlist ? kStateWaitMediaPlaylist : kStateWaitChunkItem;
    WaitClosed(client_socket_);
    return;
  }
  SetCacheItem(item, false);
  auto answer_ready = [&] {
    if (playlist) {
      state_ = kStateWaitMediaPlaylist;
      OnCacheItemUpdated(key, last_event_time_);
    } else {
      state_ = kStateSendCacheItem;
      SendCachedItem(GetConfig().GetChunkCacheControl());
    }
  };
  CacheItemState state = item->GetState();
  if (state == CacheItemState::Ready) {
    answer_ready();
    return;
  }
  if (state == CacheItemState::Fragmented || state == CacheItemState::Canceled) {
    SendErrorResponse(500);
    return;
  }
  if (!worker_->AddObserver(key, this)) {
    SendErrorResponse(500);
    return;
  }
  observed_item_key_ = key;
  state = item->GetState();
  if (state == CacheItemState::Ready) {
    StopObservingCacheItem();
    answer_ready();
    return;
  }
  if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
    SendErrorResponse(500);
    return;
  }
  LogDebug("waiting for updates for cache item key='%s'", key.c_str());
  state_ = playlist ? kStateWaitMediaPlaylist : kStateWaitCacheItem;
  WaitClosed(client_socket_);
}
