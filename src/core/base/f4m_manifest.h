#pragma once
// HDS (F4M) manifests from an origin, rewritten for one viewer: every media
// and bootstrapInfo url carries the viewer's session tag (see
// ParseSessionIdFromPath), so the fragments and bootstraps a player asks
// for lead back to its session. Both HTTP/1 and HTTP/2 sessions call it.
#include <cstddef>
#include <cstdint>
#include <string>

// What a relayed manifest tells the viewer's session.
struct ManifestSessionInfo {
  // 1 live, 0 otherwise; untouched without a "streamType" element.
  int32_t live = 0;
  // The origin's own parameters for this viewer: the chunk-list id ("w" +
  // digits) of the last media url with a variant suffix; untouched without.
  std::string origin_params;
};

// "text/xml", "application/octet-stream", "application/f4m", "video/f4m".
bool IsF4mContentType(const std::string& content_type);

// Rewrites the manifest's urls with the tag of session_id (and "_q" with
// the signed link's signature when signature is not empty) into out (when
// given, the document with its XML declaration) and info. True when
// rewritten with at least one media element; false for bytes that are not
// XML, another root element or an empty streamType, with out and info
// untouched. A manifest without media is written but gives false. The
// bytes come from an origin: no network, no entity expansion, no DTD.
bool AddSessionToF4mManifest(const char* bytes, size_t length, uint32_t session_id, const std::string& signature,
                             std::string* out, ManifestSessionInfo& info);
