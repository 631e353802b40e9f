#pragma once
// Rewriting an origin's playlist or manifest for one viewer: the viewer's
// session id and signature go into every entry, and the origin's own
// session tokens are stored with the viewer's session so that the chunk
// requests that follow can be translated back. HTTP/1.x and HTTP/2 viewers
// differ only in how the query and the absolute bases are built, which the
// caller hands in.
#include <cstddef>
#include <cstdint>
#include <string>

class SessionManager;

struct OriginPlaylistViewer {
  SessionManager* sessions = nullptr;
  uint32_t session_id = 0;
  // Added to every HLS entry.
  std::string hls_query;
  // Untracked viewers: entries keep their own query.
  bool keep_query = false;
  // Absolute prefix of HLS entries (empty: relative).
  std::string hls_prefix;
  // DASH: the manifest's new Location (empty: none) and the query of its
  // media templates.
  std::string dash_location;
  std::string dash_query;
  // The origin's Server field (empty when unknown, as for a cached
  // manifest): another vendor's MPD keeps its file names.
  std::string origin_server;
  // The hotlink signature (Smooth and HDS entries carry it).
  std::string signature;
  // The origin object, for the absolute-URL pass of HLS.
  std::string origin;
  std::string origin_path;
  bool absolute_url = false;
  bool origin_tls = false;
};

// type: GetOriginPlaylistType's code. 0 with the body in out and its
// content type; else the HTTP status to answer (406 for a text that is not
// the playlist its name says, 500 otherwise).
int RewriteOriginPlaylist(const char* text, size_t length, int type, const OriginPlaylistViewer& viewer,
                          std::string& out, const char*& content_type);
