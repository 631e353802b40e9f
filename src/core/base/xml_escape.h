#pragma once
// Text put into XML documents the server writes (DASH manifests): client
// query strings, configured languages and URL prefixes must not end the
// attribute or element they are written into.
#include <string>
#include <string_view>

namespace Utils {

// Appends text with &, <, >, " and ' replaced by their entities.
void XmlEscapeAppend(std::string& out, std::string_view text);
std::string XmlEscape(std::string_view text);

}  // namespace Utils
