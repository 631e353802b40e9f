#include "drm/cpix_documents.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/random_ids.h"
#include "core/base/string_utils.h"
#include "core/base/xml_escape.h"
#include "core/base/xml_helpers.h"

const char kCpixWidevineSystemId[] = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";
const char kCpixPlayReadySystemId[] = "9a04f079-9840-4286-ab92-e65be0885f95";
const char kCpixFairPlaySystemId[] = "94ce86fb-07ff-4f43-adb8-93d2fa968ca2";

namespace {

constexpr char kCpixNamespace[] = "urn:dashif:org:cpix";
constexpr char kPskcNamespace[] = "urn:ietf:params:xml:ns:keyprov:pskc";
// A reply value is a key, an IV, a key URI or a few PSSH boxes: anything
// larger is not a reply of these servers.
constexpr size_t kMaxDecodedValue = 64 * 1024;

const char* const kRequestSystems[] = {kCpixWidevineSystemId, kCpixPlayReadySystemId, kCpixFairPlaySystemId};

void Attribute(std::string& out, const char* name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  Utils::XmlEscapeAppend(out, value);
  out += '"';
}

void Declaration(std::string& out) { out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

// The root start tag of SigmaDRM and VCAS CPIX documents.
void ContentIdRoot(std::string& out, const std::string& content_id) {
  out += "<cpix:CPIX";
  Attribute(out, "contentId", content_id);
  Attribute(out, "xmlns:cpix", kCpixNamespace);
  Attribute(out, "xmlns:pskc", kPskcNamespace);
  out += ">\n";
}

void ContentKeyList(std::string& out, const std::string& kid) {
  out += "    <cpix:ContentKeyList>\n        <cpix:ContentKey";
  Attribute(out, "kid", kid);
  out += " />\n    </cpix:ContentKeyList>\n";
}

void EmptyDrmSystemList(std::string& out, const std::string& kid) {
  out += "    <cpix:DRMSystemList>\n";
  for (const char* system : kRequestSystems) {
    out += "        <cpix:DRMSystem";
    Attribute(out, "kid", kid);
    Attribute(out, "systemId", system);
    out += " />\n";
  }
  out += "    </cpix:DRMSystemList>\n";
}

std::string NodeText(const xmlNode* node) {
  if (node == nullptr) return std::string();
  xmlChar* text = xmlNodeGetContent(node);
  if (text == nullptr) return std::string();
  std::string result(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return result;
}

// Base64 of a reply value; servers may wrap long values over lines.
std::string DecodeValue(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return Utils::Base64Decode(compact, kMaxDecodedValue);
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string ChildText(const xmlNode* node, const char* name) { return NodeText(Utils::XmlFindChild(node, name)); }

bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

std::string BuildPallyConCpixRequest(const std::string& content_id) {
  const std::string kid = Utils::NewUuid();
  std::string out;
  Declaration(out);
  out += "<cpix:CPIX";
  Attribute(out, "id", content_id);
  Attribute(out, "xmlns:cpix", kCpixNamespace);
  out += ">\n";
  ContentKeyList(out, kid);
  EmptyDrmSystemList(out, kid);
  out += "</cpix:CPIX>";
  return out;
}

std::string BuildSigmaDrmCpixRequest(const std::string& content_id, const std::string& key_id) {
  const std::string kid = key_id.empty() ? Utils::NewUuid() : key_id;
  std::string out;
  Declaration(out);
  ContentIdRoot(out, content_id);
  ContentKeyList(out, kid);
  EmptyDrmSystemList(out, kid);
  out += "</cpix:CPIX>";
  return out;
}

std::string BuildVcasCpixRequest(const std::string& content_id, const std::string& key_id) {
  const bool new_kid = key_id.empty();
  const std::string kid = new_kid ? Utils::NewUuid() : key_id;
  std::string out;
  Declaration(out);
  ContentIdRoot(out, content_id);
  ContentKeyList(out, kid);
  out += "    <cpix:DRMSystemList>\n";
  for (const char* system : kRequestSystems) {
    out += "        <cpix:DRMSystem";
    Attribute(out, "kid", kid);
    Attribute(out, "systemId", system);
    out += " >\n            <cpix:PSSH/>\n            <cpix:ContentProtectionData/>\n        </cpix:DRMSystem>\n";
  }
  out += "    </cpix:DRMSystemList>\n";
  if (new_kid) {
    const std::string period = "keyPeriod_" + Utils::NewUuid();
    out += "    <cpix:ContentKeyPeriodList>\n        <cpix:ContentKeyPeriod";
    Attribute(out, "id", period);
    Attribute(out, "index", std::to_string(static_cast<long long>(std::time(nullptr))));
    out += "/>\n    </cpix:ContentKeyPeriodList>\n";
    out += "    <cpix:ContentKeyUsageRuleList>\n    <cpix:ContentKeyUsageRule";
    Attribute(out, "kid", kid);
    out += ">\n        <cpix:KeyPeriodFilter";
    Attribute(out, "periodId", period);
    out += " />\n    </cpix:ContentKeyUsageRule>\n</cpix:ContentKeyUsageRuleList>\n";
  }
  out += "</cpix:CPIX>";
  return out;
}

bool ParseCpixDrmSystemList(const xmlNode* root, CpixKeyEntry& entry) {
  const xmlNode* list = Utils::XmlFindChild(root, "DRMSystemList");
  if (list == nullptr) return false;
  const std::string entry_kid(entry.key_id.begin(), entry.key_id.end());
  for (const xmlNode* node = list->children; node != nullptr; node = node->next) {
    if (!IsElement(node, "DRMSystem")) continue;
    if (Utils::UuidTextToBytes(Utils::XmlGetProp(node, "kid")) != entry_kid) continue;
    const std::string system = Utils::UuidTextToBytes(Utils::XmlGetProp(node, "systemId"));
    entry.drm_systems.emplace_back(Bytes(system), Bytes(DecodeValue(ChildText(node, "PSSH"))));
    std::string uri = DecodeValue(ChildText(node, "URIExtXKey"));
    if (!uri.empty()) entry.ext_x_key_uri = std::move(uri);
    std::string signaling = DecodeValue(ChildText(node, "HLSSignalingData"));
    if (!signaling.empty()) entry.hls_signaling_text = std::move(signaling);
  }
  return true;
}

bool ParseCpixResponse(const uint8_t* body, size_t length, std::vector<CpixKeyEntry>& keys) {
  if (body == nullptr || length == 0 || length > static_cast<size_t>(INT32_MAX)) return false;
  // No network, no DTD, no entity expansion: the reply is data, nothing more.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(reinterpret_cast<const char*>(body), static_cast<int>(length),
                                                     nullptr, nullptr,
                                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A reply has no use for a document type: one that declares entities is
  // refused rather than read with half of its text missing.
  if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("CPIX")) != 0) return false;
  const xmlNode* list = Utils::XmlFindChild(root, "ContentKeyList");
  if (list == nullptr) return false;
  const size_t first = keys.size();
  for (const xmlNode* node = list->children; node != nullptr; node = node->next) {
    if (!IsElement(node, "ContentKey")) continue;
    const std::string kid = Utils::XmlGetProp(node, "kid");
    const std::string iv = DecodeValue(Utils::XmlGetProp(node, "explicitIV"));
    const xmlNode* data = Utils::XmlFindChild(node, "Data");
    const xmlNode* secret = data != nullptr ? Utils::XmlFindChild(data, "Secret") : nullptr;
    const std::string key = secret != nullptr ? DecodeValue(ChildText(secret, "PlainValue")) : std::string();
    if (kid.empty() || key.empty()) continue;
    CpixKeyEntry entry;
    entry.key_id = Bytes(Utils::UuidTextToBytes(kid));
    entry.key = Bytes(key);
    entry.iv = Bytes(iv);
    keys.push_back(std::move(entry));
  }
  if (keys.size() - first != 1) return false;
  CpixKeyEntry& entry = keys.back();
  if (!ParseCpixDrmSystemList(root, entry)) return false;
  if (entry.key_id.size() != 16 || entry.key.size() != 16) return false;
  return entry.ext_x_key_uri.empty() || entry.iv.size() == 16;
}
