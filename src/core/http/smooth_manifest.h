#pragma once
// Smooth Streaming manifests from an origin, rewritten for one viewer:
// every StreamIndex URL template carries the viewer's "TarvexSession(N)"
// path marker (in place of the origin's own "WowzaSessions(N)" marker when
// it put one there). Pure text function over libxml2.
#include <cstddef>
#include <cstdint>
#include <string>

struct SmoothManifestInfo {
  // 1 when the root's IsLive is exactly "TRUE".
  int32_t live = 0;
  // The origin's "WowzaSessions(N)" segment of the first StreamIndex Url.
  std::string foreign_segment;
};

// 0 rewritten into out; 1 not a Smooth manifest (out untouched).
int RewriteSmoothManifest(const char* text, size_t length, uint32_t session_id, const std::string& query,
                          std::string& out, SmoothManifestInfo& info);

// "text/xml", "application/vnd.ms-sstr+xml" or "application/octet-stream".
bool IsSmoothManifestContentType(const std::string& content_type);
bool IsSmoothManifestRequest(const std::string& path, const std::string& content_type);
