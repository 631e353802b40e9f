#include "core/http/origin_playlist.h"

#include <algorithm>
#include <string>

#include "core/base/f4m_manifest.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/http/manifest_rewriters.h"
#include "core/http/origin_requests.h"
#include "core/http/smooth_manifest.h"
#include "core/sessions/session_manager.h"

int RewriteOriginPlaylist(const char* text, size_t length, int type, const OriginPlaylistViewer& viewer,
                          std::string& out, const char*& content_type) {
  SessionManager* sessions = viewer.sessions;
  const bool tracked = sessions != nullptr && viewer.session_id != 0;
  out.clear();
  if (type == 1) {
    M3u8PlaylistInfo info;
    if (RewriteM3u8Playlist(std::string(text, length), viewer.hls_query, out, info, viewer.keep_query,
                            std::string()) != 0) {
      LogVerbose("failed to parse M3U8 playlist: %s", Utils::EscapeLogBytes(std::string_view(text, length)).c_str());
      return 406;
    }
    if (tracked) sessions->SetOriginPlaylistKind(viewer.session_id, info.playlist_type == 1 || info.end_list ? 1 : 2);
    if (!PostProcessRemoteM3U8Playlist(out, sessions, viewer.origin, viewer.origin_path, viewer.absolute_url,
                                       viewer.origin_tls, viewer.session_id, viewer.hls_prefix)) {
      return 500;
    }
    LogDebug("parsed playlist:\n%s", out.c_str());
    if (tracked && !sessions->SetOriginPlaylistParams(viewer.session_id, info.first_query, std::string())) return 500;
    content_type = "application/vnd.apple.mpegurl";
    return 0;
  }
  if (type == 7) {
    const bool vendor = viewer.origin_server.empty() || Utils::StartsWith(viewer.origin_server, "Wowza");
    MpdManifestInfo info;
    if (!RewriteMpdManifest(text, length, viewer.dash_query, viewer.dash_location, out, info, vendor)) return 500;
    if (tracked) {
      // A static manifest is a finished presentation: its segments are
      // cached as VOD objects.
      sessions->SetOriginPlaylistKind(viewer.session_id, info.is_static ? 1 : 2);
      if (!sessions->SetOriginPlaylistParams(viewer.session_id, info.media_query, info.location_query)) return 500;
    }
    content_type = "application/dash+xml";
    return 0;
  }
  if (type == 3) {
    const std::string signature = viewer.signature.empty() ? std::string() : "qorAuthSign=" + viewer.signature;
    SmoothManifestInfo info;
    if (RewriteSmoothManifest(text, length, viewer.session_id, signature, out, info) != 0) {
      LogVerbose("failed to parse Smooth playlist: %s", Utils::EscapeLogBytes(std::string_view(text, length)).c_str());
      return 406;
    }
    if (tracked) {
      sessions->SetOriginPlaylistKind(viewer.session_id, info.live == 1 ? 2 : 1);
      if (!sessions->SetOriginPlaylistParams(viewer.session_id, info.foreign_segment, std::string())) return 500;
    }
    content_type = "text/xml";
    return 0;
  }
  if (type == 4) {
    ManifestSessionInfo info;
    // An untracked viewer has no session to tag: the manifest is checked
    // and goes out as the origin wrote it.
    if (!AddSessionToF4mManifest(text, length, viewer.session_id, viewer.signature,
                                 viewer.session_id != 0 ? &out : nullptr, info)) {
      LogVerbose("failed to rewrite F4M manifest: %s", Utils::EscapeLogBytes(std::string_view(text, length)).c_str());
      return 500;
    }
    if (viewer.session_id == 0) out.assign(text, length);
    if (tracked) {
      sessions->SetOriginPlaylistKind(viewer.session_id, info.live == 1 ? 2 : 1);
      if (!sessions->SetOriginPlaylistParams(viewer.session_id, info.origin_params, std::string())) return 500;
    }
    content_type = "text/xml";
    return 0;
  }
  LogError("failed to process playlist type=%d", type);
  return 500;
}
