#include "core/http/smooth_manifest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace {

bool IsNamed(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

constexpr const char kForeign[] = "WowzaSessions";

// The "WowzaSessions(...)" segment that ends base just before its last 5
// characters (".isma"/".ismv"); npos when there is none.
size_t FindForeignMarker(const std::string& base) {
  if (base.size() <= 21) return std::string::npos;
  if (!EndsWith(base, ").isma") && !EndsWith(base, ").ismv")) return std::string::npos;
  const size_t close = base.size() - 6;
  const size_t open = base.rfind('(', close);
  if (open == std::string::npos) return std::string::npos;
  const size_t name = sizeof(kForeign) - 1;
  if (open < name || base.compare(open - name, name, kForeign) != 0) return std::string::npos;
  return open - name;
}

}  // namespace

bool IsSmoothManifestContentType(const std::string& content_type) {
  return content_type == "text/xml" || content_type == "application/vnd.ms-sstr+xml" ||
         content_type == "application/octet-stream";
}

bool IsSmoothManifestRequest(const std::string& path, const std::string& content_type) {
  return IsSmoothManifestContentType(content_type) && EndsWith(path, "/Manifest");
}

int RewriteSmoothManifest(const char* text, size_t length, uint32_t session_id, const std::string& query,
                          std::string& out, SmoothManifestInfo& info) {
  info.live = 0;
  info.foreign_segment.clear();
  if (text == nullptr || length == 0 || length > 64u * 1024 * 1024) return 1;
  xmlDoc* doc = xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
  if (doc == nullptr) return 1;
  struct DocFree {
    xmlDoc* doc;
    ~DocFree() { xmlFreeDoc(doc); }
  } guard{doc};
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || !IsNamed(root, "SmoothStreamingMedia")) return 1;
  xmlChar* live = xmlGetProp(root, reinterpret_cast<const xmlChar*>("IsLive"));
  if (live != nullptr) {
    info.live = xmlStrcmp(live, reinterpret_cast<const xmlChar*>("TRUE")) == 0 ? 1 : 0;
    xmlFree(live);
  }
  if (xmlFirstElementChild(root) == nullptr) return 1;
  const std::string marker = "TarvexSession(" + std::to_string(session_id) + ")";
  bool search_open = true;
  std::string remembered;
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (!IsNamed(node, "StreamIndex")) continue;
    xmlChar* url_value = xmlGetProp(node, reinterpret_cast<const xmlChar*>("Url"));
    if (url_value == nullptr) continue;
    const std::string url(reinterpret_cast<const char*>(url_value));
    xmlFree(url_value);
    const size_t question = url.find('?');
    const std::string base = question == std::string::npos ? url : url.substr(0, question);
    const std::string query_part = question == std::string::npos ? std::string() : url.substr(question);
    size_t marked_at = std::string::npos;
    if (remembered.empty() && search_open) {
      const size_t at = FindForeignMarker(base);
      if (at != std::string::npos) {
        remembered = base.substr(at, base.size() - 5 - at);
        info.foreign_segment = remembered;
        marked_at = at;
      } else {
        search_open = false;
      }
    } else if (!remembered.empty() && base.size() >= remembered.size() + 5 &&
               base.compare(base.size() - 5 - remembered.size(), remembered.size(), remembered) == 0) {
      marked_at = base.size() - 5 - remembered.size();
    }
    auto added = [&](const std::string& existing) {
      if (query.empty()) return std::string();
      return (existing.empty() ? "?" : "&") + query;
    };
    std::string rewritten;
    if (marked_at != std::string::npos) {
      rewritten = base.substr(0, marked_at) + marker + (base.back() == 'a' ? ".isma" : ".ismv") + query_part +
                  added(query_part);
    } else if (EndsWith(base, ".isma") || EndsWith(base, ".ismv")) {
      rewritten = base.substr(0, base.size() - 5) + marker + base.substr(base.size() - 5) + query_part +
                  added(query_part);
    } else {
      rewritten = base + "/" + marker;
    }
    xmlSetProp(node, reinterpret_cast<const xmlChar*>("Url"), reinterpret_cast<const xmlChar*>(rewritten.c_str()));
  }
  xmlChar* dumped = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &dumped, &size);
  if (dumped == nullptr) return 1;
  out.assign(reinterpret_cast<const char*>(dumped), static_cast<size_t>(size));
  xmlFree(dumped);
  return 0;
}
