#pragma once
// Query texts on the URLs that generated playlists and manifests point to.
#include <iosfwd>
#include <string>
#include <string_view>

// Nothing for an empty query; otherwise "?" (when the URL written so far
// has none), else "&" ("&amp;" inside XML), then the query unchanged.
void AppendQueryParams(std::ostream& out, std::string_view query, bool has_query, bool xml);
// The same, appended to a text being built (playlists made in one string).
void AppendQueryParams(std::string& out, std::string_view query, bool has_query, bool xml);
