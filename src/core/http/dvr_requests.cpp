#include "core/http/dvr_requests.h"

#include <string>

#include "core/base/config.h"
#include "core/base/string_utils.h"
#include "core/base/url_constants.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/dvr_playback.h"
#include "core/seams/hls_key_source.h"
#include "core/seams/url_mapping.h"

namespace {

void Refuse(DvrRequestPlan& plan, uint16_t status) {
  plan.action = DvrRequestPlan::kStatus;
  plan.status = status;
}

// An item made by a transmuxer thread. Its key may come from the request
// path as sent, which HTTP/2 does not normalise: it becomes a disk path of
// the cache, so ".." and control bytes in it are not found.
void AskItem(DvrRequestPlan& plan, std::string key, std::string stream_key, std::string chunk_name) {
  if (key.size() < 2 || key[0] != '/' || !Utils::IsSafePathName(std::string_view(key).substr(1))) {
    Refuse(plan, 404);
    return;
  }
  plan.action = DvrRequestPlan::kItem;
  plan.status = 200;
  plan.playlist = Utils::EndsWith(chunk_name, ".m3u8") || Utils::EndsWith(chunk_name, ".mpd");
  plan.key = std::move(key);
  plan.stream_key = std::move(stream_key);
  plan.chunk_name = std::move(chunk_name);
}

void AnswerStored(DvrRequestPlan& plan, const char* content_type) {
  plan.action = DvrRequestPlan::kStored;
  plan.status = 200;
  plan.content_type = content_type;
}

}  // namespace

void PlanDvrRequest(const DvrRequestInput& input, DvrRequestPlan& plan) {
  plan = DvrRequestPlan();
  const std::string path = PercentDecode(Utils::WithoutQuery(input.origin_path));
  plan.session_type = input.route_kind == static_cast<int32_t>(RouteKind::DvrHls) ||
                              input.route_kind == static_cast<int32_t>(RouteKind::DvrThumbnail)
                          ? 1
                          : 7;
  std::string app;
  std::string stream;
  std::string file;
  if (path.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(plan.session_type), path, app, stream, &file)) {
    Refuse(plan, 500);
    return;
  }
  // Names become cache keys and archive lookups: anything a path could not
  // hold is not found rather than reserved.
  if (!Utils::IsSafePathName(app) || !Utils::IsSafePathName(stream) || !Utils::IsSafePathName(file)) {
    Refuse(plan, 404);
    return;
  }
  IDvrPlayback* dvr = GetDvrPlayback();
  std::string suffix;
  const int type = dvr == nullptr ? kDvrNone : dvr->ClassifyName(path, suffix);
  plan.type = type;
  const std::string app_stream = app + "/" + stream;
  const std::string seconds = std::to_string(input.now);
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  if (type == kDvrManifest || type == kDvrDashSegment) {
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->RefusesDash(app, stream)) {
      Refuse(plan, 404);
      return;
    }
    if (keys != nullptr && keys->IsCencKeyMissing(app, stream)) {
      Refuse(plan, 503);
      return;
    }
  }
  if (type == kDvrThumbnailMp4 || type == kDvrThumbnailJpg) {
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->RefusesDvrThumbnails(app, stream)) {
      Refuse(plan, 404);
      return;
    }
  }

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
        Refuse(plan, 403);
        return;
      }
      if (type == kDvrManifest) {
        const std::string& absolute = GetConfig().GetAbsolutePath();
        const std::string session_text = input.no_session ? std::string() : std::to_string(input.session_id);
        if (!absolute.empty() || !session_text.empty()) {
          std::string base;
          if (!MakeAbsoluteUrl(absolute.empty() ? input.origin_base : absolute, input.tls, app, stream,
                               input.unaliased_path, static_cast<int32_t>(plan.session_type), base)) {
            Refuse(plan, 500);
            return;
          }
          if (!base.empty() && !dvr->WriteManifestLocation(base, path, plan.dash_location)) {
            Refuse(plan, 500);
            return;
          }
          // The Location carries the same marker as the manifest's segment
          // names, but the expansion on sending runs over the cached text
          // only, never over what it inserts: the viewer's query goes in
          // here.
          const size_t marker = plan.dash_location.find(kSessionIdPlaceholder);
          if (marker != std::string::npos) {
            plan.dash_location.replace(marker, std::char_traits<char>::length(kSessionIdPlaceholder),
                                       input.location_query.empty() ? std::string() : "?" + input.location_query);
          }
        }
        AskItem(plan, "/" + app_stream + "/" + file + "." + seconds, app_stream, file);
        return;
      }
      if (type == kDvrMaster || type == kDvrMasterFmp4) {
        std::string base;
        if (!MakeAbsoluteUrl(GetConfig().GetAbsolutePath(), input.tls, app, stream, input.unaliased_path,
                             static_cast<int32_t>(plan.session_type), base)) {
          Refuse(plan, 500);
          return;
        }
        std::string body;
        if (input.abr) {
          if (registry.GetDvrMasterPlaylist(app, stream, input.master_query, suffix, base, body) != 0) {
            Refuse(plan, 404);
            return;
          }
        } else {
          // No archive at all is not found; one still loading answers 503.
          if (!dvr->HasArchive(app_stream)) {
            Refuse(plan, 404);
            return;
          }
          body = dvr->GetHlsMasterPlaylist(app, stream, input.master_query, base, path);
        }
        if (body.empty()) {
          Refuse(plan, 503);
          return;
        }
        plan.action = DvrRequestPlan::kBody;
        plan.status = 200;
        plan.body = std::move(body);
        return;
      }
      std::string name = app_stream;
      if (input.abr && !registry.ResolveStreamKey(app, stream, name)) {
        Refuse(plan, 404);
        return;
      }
      AskItem(plan, "/" + name + "/" + file + "." + seconds, name, file);
      return;
    }
    case kDvrSegmentFmp4:
    case kDvrDashSegment: {
      std::string name = app_stream;
      if (input.abr) registry.ResolveStreamKey(app, stream, name);
      const bool cenc = dvr->IsKeyServerProtected(app);
      const bool encrypted = cenc || (type == kDvrSegmentFmp4 && dvr->IsHlsAes128Enabled(app) && !IsDvrInitName(file));
      std::string key = input.abr ? "/" + name + "/" + file : Utils::StripQuery(input.origin_path);
      if (encrypted) {
        Utils::InsertBeforeExtension(key, cenc ? "_cenc" : "_aes128");
        AskItem(plan, std::move(key), name, file);
        return;
      }
      if (Utils::EndsWith(file, "_thumbnail.fmp4")) {
        AskItem(plan, std::move(key), name, file);
        return;
      }
      if (!dvr->GetSegmentByChunkName(name, file, plan.segment)) {
        Refuse(plan, 404);
        return;
      }
      AnswerStored(plan, "application/octet-stream");
      return;
    }
    case kDvrChunk:
    case kDvrThumbnailMp4: {
      std::string name = app_stream;
      std::string key = Utils::StripQuery(input.origin_path);
      if (input.abr) {
        if (!registry.ResolveAbrStreamKey(app, stream, name)) {
          Refuse(plan, 404);
          return;
        }
        key = "/" + name + "/" + file;
      }
      if (type == kDvrThumbnailMp4) {
        uint64_t time = 0;
        std::string preview;
        if (!dvr->GetThumbnailSegment(name, file, time, preview)) {
          Refuse(plan, 404);
          return;
        }
        plan.thumbnail_time = time;
        key = "/" + name + "/" + preview;
      }
      AskItem(plan, std::move(key), name, std::string());
      return;
    }
    case kDvrThumbnailJpg: {
      std::string name = app_stream;
      if (input.abr) registry.ResolveStreamKey(app, stream, name);
      uint64_t time = 0;
      if (!dvr->GetThumbnailJpg(name, file, plan.segment, time)) {
        Refuse(plan, 404);
        return;
      }
      plan.thumbnail_time = time;
      AnswerStored(plan, "image/jpeg");
      return;
    }
    default:
      Refuse(plan, 404);
      return;
  }
}
