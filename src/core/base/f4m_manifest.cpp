#include "core/base/f4m_manifest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/regexes.h"

namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

bool IsNamed(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The url with tag put into every match of expression: after group 1 in
// place of what lies between it and group `tail`. A tag right before a digit
// would read back with that digit as part of the session id (and strip to
// another name), so a leading digit run of the tail moves before the tag.
std::string TagUrl(const std::string& url, const boost::regex& expression, int tail, const std::string& tag) {
  std::string out;
  size_t at = 0;
  boost::cmatch groups;
  while (at < url.size() && Utils::RegexSearch(std::string_view(url).substr(at), expression, groups)) {
    const char* base = url.data();
    out.append(url, at, static_cast<size_t>(groups[0].first - base) - at);
    out.append(groups[1].first, groups[1].second);
    const char* rest = groups[tail].first;
    const char* end = groups[tail].second;
    while (rest < end && IsDigit(*rest)) out.push_back(*rest++);
    out.append(tag);
    out.append(rest, end);
    at = static_cast<size_t>(groups[0].second - base);
  }
  out.append(url, at, std::string::npos);
  return out;
}

// Rewrites node's url attribute; media urls also give the chunk-list id.
void RewriteUrl(xmlNode* node, bool media, const std::string& tag, std::string& chunk_list_id) {
  xmlChar* value = xmlGetProp(node, X("url"));
  if (value == nullptr) return;
  const std::string url(reinterpret_cast<const char*>(value));
  xmlFree(value);
  // An absolute url names another server: a tag in it would break the
  // scheme ("htt_tarvexsession1p://"), and that server knows no tag.
  if (url.find("://") != std::string::npos) {
    LogDebug("f4m url='%s' is absolute, left as it is", url.c_str());
    return;
  }
  boost::cmatch groups;
  std::string rewritten;
  if (Utils::RegexSearch(url, kManifestVariantUrlRegex, groups)) {
    if (media) chunk_list_id.assign(groups[4].first, groups[4].second);
    rewritten = TagUrl(url, kManifestVariantUrlRegex, 5, tag);
  } else {
    rewritten = TagUrl(url, kManifestUrlRegex, 2, tag);
  }
  xmlSetProp(node, X("url"), X(rewritten.c_str()));
}

}  // namespace

bool IsF4mContentType(const std::string& content_type) {
  return content_type == "text/xml" || content_type == "application/octet-stream" ||
         content_type == "application/f4m" || content_type == "video/f4m";
}

bool AddSessionToF4mManifest(const char* bytes, size_t length, uint32_t session_id, const std::string& signature,
                             std::string* out, ManifestSessionInfo& info) {
  if (bytes == nullptr || length == 0 || length > INT_MAX) return false;
  // No XML_PARSE_NOENT or XML_PARSE_DTDLOAD: entities stay references, and
  // nothing outside the bytes is read.
  xmlDoc* doc = xmlReadMemory(bytes, static_cast<int>(length), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  struct DocFree {
    xmlDoc* doc;
    ~DocFree() { xmlFreeDoc(doc); }
  } free_doc{doc};
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || !IsNamed(root, "manifest")) return false;

  std::string tag = "_tarvexsession" + std::to_string(session_id);
  if (!signature.empty()) tag += "_q" + Utils::Base64Encode("qorAuthSign=" + signature);
  ManifestSessionInfo found = info;
  bool result = false;
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (IsNamed(node, "media")) {
      result = true;
      RewriteUrl(node, true, tag, found.origin_params);
    } else if (IsNamed(node, "bootstrapInfo")) {
      RewriteUrl(node, false, tag, found.origin_params);
    } else if (IsNamed(node, "streamType")) {
      const xmlNode* text = node->children;
      if (text == nullptr || text->type != XML_TEXT_NODE || text->content == nullptr) return false;
      found.live = xmlStrcmp(text->content, X("live")) == 0 ? 1 : 0;
    }
  }
  if (out != nullptr) {
    xmlChar* dumped = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &dumped, &size);
    if (dumped != nullptr && size > 0) {
      out->assign(reinterpret_cast<const char*>(dumped), static_cast<size_t>(size));
    } else {
      out->clear();
    }
    xmlFree(dumped);
  }
  info = found;
  return result;
}
