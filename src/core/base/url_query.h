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

// The value of parameter name in the query of url (after its first "?"):
// the text after "name=" up to the next "&"; empty when absent. Only whole
// parameter names match ("user" is not found in "xuser=1").
std::string GetUrlParameter(const std::string& url, const std::string& name);
// The text after the first "?" of url; empty without one.
std::string GetQueryString(const std::string& url);

// Every "%" followed by exactly two hex digits becomes that byte; "+" stays
// as it is. Empty when a "%" is not followed by two hex digits (a blank, a
// sign or the end of the text included), so a malformed path never reaches
// a file or stream lookup half decoded.
std::string PercentDecode(std::string_view text);
