// Per-viewer rewriting of stored playlists and manifests (see the header).
#include "core/http/manifest_rewriters.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/base/url_query.h"

namespace {

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// The URI="..." attribute of a tag value with the query and prefix applied.
void RewriteUriAttribute(std::string_view value, const std::string& query, const std::string& prefix, bool keep,
                         std::string& out) {
  const size_t attr = value.find("URI=\"");
  if (attr == std::string_view::npos) {
    out.append(value);
    return;
  }
  const size_t uri_start = attr + 5;
  if (uri_start >= value.size()) {
    out.append(value);
    return;
  }
  const size_t close = value.find('"', uri_start + 1);
  if (close == std::string_view::npos) {
    out.append(value);
    return;
  }
  std::string_view uri = value.substr(uri_start, close - uri_start);
  if (StartsWith(uri, "data:text/plain;") || StartsWith(uri, "skd://")) {
    out.append(value);
    return;
  }
  out.append(value.substr(0, uri_start));
  out.append(prefix);
  if (query.empty()) {
    out.append(uri);
  } else {
    const size_t mark = uri.size() > 1 ? uri.find('?', 1) : std::string_view::npos;
    if (mark == std::string_view::npos) {
      out.append(uri);
      out.push_back('?');
      out.append(query);
    } else if (keep) {
      out.append(uri.substr(0, mark + 1));
      // The added query's own names win over the URI's.
      std::string extra;
      size_t start = 0;
      while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view pair(query.data() + start, end - start);
        const size_t eq = pair.find('=');
        if (!pair.empty()) {
          if (!extra.empty()) extra.push_back('&');
          extra.append(pair.substr(0, eq));
        }
        start = end + 1;
      }
      QueryParams kept;
      FilterQueryForOrigin(std::string(uri), kept, extra);
      kept.ForEach([&](const std::string& name, const std::string& v) {
        out.append(name);
        out.push_back('=');
        out.append(v);
        out.push_back('&');
      });
      out.append(query);
    } else {
      out.append(uri.substr(0, mark + 1));
      out.append(query);
    }
  }
  out.append(value.substr(close));
}

}  // namespace

int RewriteM3u8Playlist(const std::string& text, const std::string& query, std::string& out, M3u8PlaylistInfo& info,
                        bool keep, const std::string& prefix) {
  info = M3u8PlaylistInfo{};
  const std::string_view all(text.c_str(), std::strlen(text.c_str()));
  size_t pos = 0;
  if (StartsWith(all, "#EXTM3U\n")) {
    pos = 8;
  } else if (StartsWith(all, "#EXTM3U\r\n")) {
    pos = 9;
  } else {
    return 1;
  }
  out.reserve(out.size() + all.size() + all.size() / 8 + 64);
  out.append("#EXTM3U\n");
  const bool rewrite_uris = !query.empty() || !prefix.empty();
  while (pos < all.size()) {
    while (pos < all.size() && (all[pos] == '\n' || all[pos] == '\r')) {
      // A CR must end a line: "\r\n" or a blank run of line ends.
      if (all[pos] == '\r' && (pos + 1 >= all.size() || all[pos + 1] != '\n')) return 1;
      ++pos;
    }
    if (pos >= all.size()) break;
    size_t end = pos;
    while (end < all.size() && all[end] != '\n' && all[end] != '\r') ++end;
    if (end < all.size() && all[end] == '\r' && (end + 1 >= all.size() || all[end + 1] != '\n')) return 1;
    const std::string_view line = all.substr(pos, end - pos);
    const bool has_line_end = end < all.size();
    pos = end;
    if (pos < all.size() && all[pos] == '\r') ++pos;
    if (pos < all.size() && all[pos] == '\n') ++pos;

    if (line[0] == '#') {
      // A tag: "#EXT" then capitals and "-", ended by ":" or the line end.
      size_t name_end = std::string_view::npos;
      bool with_value = false;
      if (StartsWith(line, "#EXT")) {
        size_t i = 4;
        while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '-')) ++i;
        if (i < line.size() && line[i] == ':') {
          name_end = i + 1;
          with_value = true;
        } else if (i == line.size() && has_line_end) {
          name_end = i;
        }
      }
      if (name_end == std::string_view::npos) {
        out.append(line);
        out.push_back('\n');
        continue;
      }
      const std::string_view name = line.substr(0, name_end);
      const std::string_view value = line.substr(name_end);
      out.append(name);
      // LL-HLS parts, their hints and the reports of other renditions name
      // objects a viewer asks for like segments: they need the same query,
      // or an edge cannot tell whose session asks.
      if (with_value && rewrite_uris &&
          (name == "#EXT-X-MEDIA:" || name == "#EXT-X-MAP:" || name == "#EXT-X-PART:" ||
           name == "#EXT-X-PRELOAD-HINT:" || name == "#EXT-X-RENDITION-REPORT:")) {
        RewriteUriAttribute(value, query, prefix, keep, out);
      } else if (with_value && rewrite_uris && name == "#EXT-X-KEY:") {
        RewriteUriAttribute(value, query, prefix, true, out);
      } else {
        out.append(value);
      }
      out.push_back('\n');
      if (!with_value && name == "#EXT-X-ENDLIST") {
        info.end_list = true;
      } else if (name == "#EXT-X-TARGETDURATION:") {
        info.target_duration = static_cast<int32_t>(std::strtol(std::string(value).c_str(), nullptr, 10));
      } else if (name == "#EXT-X-PLAYLIST-TYPE:") {
        if (value == "VOD") info.playlist_type = 1;
        if (value == "EVENT") info.playlist_type = 2;
      }
      continue;
    }

    std::string_view uri = line;
    bool kept_query = false;
    const size_t mark = line.size() > 1 ? line.find('?', 1) : std::string_view::npos;
    if (mark != std::string_view::npos) {
      if (info.first_query.empty() && mark + 1 < line.size()) info.first_query = std::string(line.substr(mark + 1));
      if (keep) {
        kept_query = true;
      } else {
        uri = line.substr(0, mark);
      }
    }
    out.append(prefix);
    out.append(uri);
    if (!query.empty()) {
      if (out.back() != '?' && query[0] != '?') out.push_back(kept_query ? '&' : '?');
      out.append(query);
    }
    out.push_back('\n');
  }
  return 0;
}

std::string ReplaceQuery(const std::string& url, const std::string& query) {
  std::string out = url.substr(0, url.find('?'));
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

namespace {

bool IsElement(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string GetProp(xmlNode* node, const char* name, bool& present) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  present = value != nullptr;
  if (value == nullptr) return std::string();
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

void SetProp(xmlNode* node, const char* name, const std::string& value) {
  xmlSetProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

std::string FirstChildContent(xmlNode* node) {
  if (node->children == nullptr) return std::string();
  xmlChar* content = xmlNodeGetContent(node->children);
  if (content == nullptr) return std::string();
  std::string out(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return out;
}

void SetFirstChildContent(xmlNode* node, const std::string& text) {
  if (node->children == nullptr) return;
  xmlNodeSetContent(node->children, nullptr);
  xmlNodeAddContent(node->children, reinterpret_cast<const xmlChar*>(text.c_str()));
}

// Recursion depth is bounded: Representation inside AdaptationSet only.
bool RewriteAdaptationChildren(xmlNode* first, const std::string& query, std::string& media_query, int depth) {
  bool found = false;
  for (xmlNode* node = first; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (IsElement(node, "SegmentTemplate")) {
      found = true;
      bool present = false;
      const std::string media = GetProp(node, "media", present);
      if (present) {
        const size_t mark = media.find('?');
        if (mark != std::string::npos) media_query = media.substr(mark + 1);
        SetProp(node, "media", ReplaceQuery(media, query));
      }
      const std::string init = GetProp(node, "initialization", present);
      if (present) SetProp(node, "initialization", ReplaceQuery(init, query));
    } else if (IsElement(node, "Representation")) {
      if (depth < 4 && RewriteAdaptationChildren(node->children, query, media_query, depth + 1)) found = true;
    } else if (IsElement(node, "BaseURL")) {
      SetFirstChildContent(node, ReplaceQuery(FirstChildContent(node), query));
    }
  }
  return found;
}

}  // namespace

bool RewriteMpdManifest(const char* text, size_t length, const std::string& query, const std::string& location,
                        std::string& out, MpdManifestInfo& info, bool keep_file_name) {
  info.media_query.clear();
  info.location_query.clear();
  if (text == nullptr || length == 0 || length > 64u * 1024 * 1024) return false;
  xmlDoc* doc = xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
  if (doc == nullptr) return false;
  struct DocFree {
    xmlDoc* doc;
    ~DocFree() { xmlFreeDoc(doc); }
  } guard{doc};
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || !IsElement(root, "MPD")) return false;
  bool present = false;
  const std::string type = GetProp(root, "type", present);
  if (type == "dynamic") {
    info.is_static = 0;
  } else if (type == "static") {
    info.is_static = 1;
  } else {
    return false;
  }
  bool has_location = false;
  bool found = false;
  xmlNode* first_period = nullptr;
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (IsElement(node, "Location")) {
      has_location = true;
      const std::string old_text = FirstChildContent(node);
      const size_t mark = old_text.find('?');
      if (mark != std::string::npos) info.location_query = old_text.substr(mark + 1);
      std::string fresh;
      if (location.empty()) {
        fresh = ReplaceQuery(old_text, query);
      } else {
        fresh = location;
        const std::string old_path = old_text.substr(0, mark);
        const size_t old_slash = old_path.rfind('/');
        const size_t new_slash = location.rfind('/');
        if (keep_file_name && old_slash != std::string::npos && old_slash + 1 < old_path.size() &&
            new_slash != std::string::npos && new_slash + 1 < location.size()) {
          fresh = location.substr(0, new_slash + 1) + old_path.substr(old_slash + 1);
        }
        if (!query.empty()) {
          fresh.push_back(fresh.find('?') != std::string::npos ? '&' : '?');
          fresh.append(query);
        }
      }
      SetFirstChildContent(node, fresh);
    } else if (IsElement(node, "Period")) {
      if (first_period == nullptr) first_period = node;
      xmlNode* child = node->children;
      while (child != nullptr) {
        xmlNode* next = child->next;
        if (IsElement(child, "AdaptationSet")) {
          if (RewriteAdaptationChildren(child->children, query, info.media_query, 0)) found = true;
        } else if (IsElement(child, "BaseURL")) {
          xmlUnlinkNode(child);
          xmlFreeNode(child);
        }
        child = next;
      }
    }
  }
  if (!found) return false;
  if (!has_location && !location.empty() && first_period != nullptr) {
    std::string text_value = location;
    if (!query.empty()) {
      text_value.push_back('?');
      text_value.append(query);
    }
    xmlNode* element = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("Location"), nullptr);
    xmlNodeAddContent(element, reinterpret_cast<const xmlChar*>(text_value.c_str()));
    xmlAddPrevSibling(first_period, element);
  }
  xmlChar* dumped = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &dumped, &size);
  if (dumped == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(dumped), static_cast<size_t>(size));
  xmlFree(dumped);
  return true;
}

std::string ExpandDashSessionMarkers(const std::string& text, const std::string& location, const std::string& query) {
  static constexpr std::string_view kLocation = "<%Location%>";
  static constexpr std::string_view kMarker = "?tarvexsessionid=0";
  std::string out;
  out.reserve(text.size() + location.size() + query.size() * 4);
  size_t start = 0;
  const size_t at = text.find(kLocation);
  const size_t location_end = at == std::string::npos ? 0 : at + kLocation.size();
  while (true) {
    const size_t marker = text.find(kMarker, start);
    const bool location_next = at != std::string::npos && start <= at && (marker == std::string::npos || at < marker);
    if (location_next) {
      out.append(text, start, at - start);
      out.append(location);
      start = location_end;
      continue;
    }
    if (marker == std::string::npos) break;
    out.append(text, start, marker - start);
    out.append(query);
    start = marker + kMarker.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}
