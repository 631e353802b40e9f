#include "drm/keyos_cpix.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

constexpr char kCpixNamespace[] = "urn:dashif:org:cpix";
constexpr char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kPskcNamespace[] = "urn:ietf:params:xml:ns:keyprov:pskc";
constexpr char kXencNamespace[] = "http://www.w3.org/2001/04/xmlenc#";
constexpr char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kC14n[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";
// In the order the request lists them.
const char* const kKeyOsSystems[] = {"9a04f079-9840-4286-ab92-e65be0885f95", "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed",
                                     "94ce86fb-07ff-4f43-adb8-93d2fa968ca2"};
// A reply holds a few keys and certificates: far below this.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
constexpr size_t kMaxDecodedValue = 64 * 1024;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Never asks for a pass phrase: an encrypted key is simply not loadable.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::shared_ptr<EVP_PKEY> LoadPrivateKey(const std::string& pem) {
  if (pem.empty() || pem.size() > INT32_MAX) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  return key != nullptr ? std::shared_ptr<EVP_PKEY>(key, PkeyFree()) : nullptr;
}

std::shared_ptr<EVP_PKEY> LoadCertificateKey(const std::string& pem) {
  if (pem.empty() || pem.size() > INT32_MAX) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return nullptr;
  EVP_PKEY* key = X509_get_pubkey(certificate);
  X509_free(certificate);
  return key != nullptr ? std::shared_ptr<EVP_PKEY>(key, PkeyFree()) : nullptr;
}

// Canonical XML's escaping of attribute values and of text.
void AttributeValue(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}
void TextValue(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

void Attribute(std::string& out, const char* name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AttributeValue(out, value);
  out += '"';
}

// The SignedInfo element; canonical: start and end tags for empty
// elements, the in-scope namespaces declared on it.
std::string SignedInfo(const std::string& digest, bool canonical) {
  std::string out = "<SignedInfo";
  if (canonical) {
    Attribute(out, "xmlns", kDsigNamespace);
    Attribute(out, "xmlns:cpix", kCpixNamespace);
    Attribute(out, "xmlns:ds", kDsigNamespace);
    Attribute(out, "xmlns:pskc", kPskcNamespace);
    Attribute(out, "xmlns:xenc", kXencNamespace);
    Attribute(out, "xmlns:xsi", kXsiNamespace);
  }
  out += '>';
  auto empty = [&out, canonical](const char* name, const char* algorithm) {
    out += '<';
    out += name;
    Attribute(out, "Algorithm", algorithm);
    if (canonical) {
      out += "></";
      out += name;
      out += '>';
    } else {
      out += "/>";
    }
  };
  empty("CanonicalizationMethod", kC14n);
  empty("SignatureMethod", kRsaSha256);
  out += "<Reference URI=\"\"><Transforms>";
  empty("Transform", kEnveloped);
  out += "</Transforms>";
  empty("DigestMethod", kSha512);
  out += "<DigestValue>";
  TextValue(out, digest);
  out += "</DigestValue></Reference></SignedInfo>";
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string Decode(std::string_view text) { return Utils::Base64Decode(Compact(text), kMaxDecodedValue); }

bool IsRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

bool RsaOaepDecrypt(EVP_PKEY* key, const std::string& input, std::string& output) {
  if (!IsRsa(key) || EVP_PKEY_get_size(key) < 1 || input.empty()) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) {
    return false;
  }
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
  output.assign(length, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
    output.clear();
    return false;
  }
  output.resize(length);
  return true;
}

bool IsNamed(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The element a node of the canonicalisation walk belongs to: itself, or
// for attributes and namespaces their element.
const xmlNode* OwnerElement(const xmlNode* node, const xmlNode* parent) {
  if (node == nullptr) return parent;
  if (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) return parent;
  return node;
}

bool InsideElement(const xmlNode* node, const char* name) {
  for (; node != nullptr; node = node->parent) {
    if (IsNamed(node, name)) return true;
  }
  return false;
}

int WithoutSignatures(void* /*user*/, xmlNode* node, xmlNode* parent) {
  return InsideElement(OwnerElement(node, parent), "Signature") ? 0 : 1;
}

struct SignedInfoWalk {
  std::string digest_value;
  std::string signature_value;
};

std::string NodeText(const xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  if (text == nullptr) return std::string();
  std::string result(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return result;
}

int OnlySignedInfo(void* user, xmlNode* node, xmlNode* parent) {
  if (node != nullptr && node->type == XML_ELEMENT_NODE) {
    auto* walk = static_cast<SignedInfoWalk*>(user);
    if (IsNamed(node, "DigestValue")) walk->digest_value = NodeText(node);
    if (IsNamed(node, "SignatureValue")) walk->signature_value = NodeText(node);
  }
  return InsideElement(OwnerElement(node, parent), "SignedInfo") ? 1 : 0;
}

bool Canonicalize(xmlDoc* document, xmlC14NIsVisibleCallback visible, void* user, std::string& out) {
  xmlOutputBuffer* buffer = xmlAllocOutputBuffer(nullptr);
  if (buffer == nullptr) return false;
  const int result = xmlC14NExecute(document, visible, user, XML_C14N_1_0, nullptr, 0, buffer);
  const xmlChar* text = xmlOutputBufferGetContent(buffer);
  const size_t length = xmlOutputBufferGetSize(buffer);
  const bool ok = result >= 0 && (text != nullptr || length == 0);
  if (ok) out.assign(length != 0 ? reinterpret_cast<const char*>(text) : "", length);
  xmlOutputBufferClose(buffer);
  return ok;
}

bool Skippable(bool strict) {
  if (strict) return false;
  LogError("CPIX validation failed but skipped");
  return true;
}

std::string Sha512(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::shared_ptr<const KeyOsIdentity> LoadKeyOsIdentity(const std::string& user_certificate_pem,
                                                       const std::string& user_key_pem,
                                                       const std::string& partner_certificate_pem,
                                                       const std::string& partner_key_pem,
                                                       const std::string& server_certificate_pem) {
  auto identity = std::make_shared<KeyOsIdentity>();
  identity->user_certificate_body = PemCertificateBody(user_certificate_pem);
  identity->partner_certificate_body = PemCertificateBody(partner_certificate_pem);
  identity->user_key = LoadPrivateKey(user_key_pem);
  identity->partner_key = LoadPrivateKey(partner_key_pem);
  identity->server_key = LoadCertificateKey(server_certificate_pem);
  if (!user_key_pem.empty() && !identity->user_key) LogError("cannot load KeyOS user private key");
  if (!partner_key_pem.empty() && !identity->partner_key) LogError("cannot load CPIX partner private key");
  if (!server_certificate_pem.empty() && !identity->server_key) LogError("cannot load KeyOS CPIX signer certificate");
  return identity;
}

std::string PemCertificateBody(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string text;
  text.reserve(pem.size());
  for (char c : pem) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  if (text.size() >= kBegin.size() + kEnd.size() && text.compare(0, kBegin.size(), kBegin) == 0 &&
      text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) == 0) {
    return text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  }
  return text;
}

std::string BuildKeyOsCpixDocument(const std::string& partner_certificate_body, const std::string& key_id,
                                   const std::string& name) {
  std::string out = "<cpix:CPIX";
  Attribute(out, "xmlns:cpix", kCpixNamespace);
  Attribute(out, "xmlns:ds", kDsigNamespace);
  Attribute(out, "xmlns:pskc", kPskcNamespace);
  Attribute(out, "xmlns:xenc", kXencNamespace);
  Attribute(out, "xmlns:xsi", kXsiNamespace);
  // Escaped as Canonical XML escapes it, so the digest still matches.
  Attribute(out, "name", name);
  Attribute(out, "xsi:schemaLocation", "urn:dashif:org:cpix cpix.xsd");
  out += "><cpix:DeliveryDataList><cpix:DeliveryData><cpix:DeliveryKey><ds:X509Data><ds:X509Certificate>";
  TextValue(out, partner_certificate_body);
  out += "</ds:X509Certificate></ds:X509Data></cpix:DeliveryKey></cpix:DeliveryData></cpix:DeliveryDataList>";
  out += "<cpix:ContentKeyList><cpix:ContentKey";
  Attribute(out, "kid", key_id);
  out += "></cpix:ContentKey></cpix:ContentKeyList><cpix:DRMSystemList>";
  for (const char* system : kKeyOsSystems) {
    out += "<cpix:DRMSystem";
    Attribute(out, "kid", key_id);
    Attribute(out, "systemId", system);
    out += "></cpix:DRMSystem>";
  }
  out += "</cpix:DRMSystemList></cpix:CPIX>";
  return out;
}

std::string CpixDocumentDigest(const std::string& document) { return Utils::Base64Encode(Sha512(document)); }

std::string BuildCpixSignature(const std::string& certificate_body, EVP_PKEY* key, const std::string& digest) {
  if (key == nullptr) return std::string();
  const std::string signed_info = SignedInfo(digest, true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signed_info.data()),
                     signed_info.size()) != 1 ||
      length < 1 || length > 10000) {
    return std::string();
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signed_info.data()), signed_info.size()) != 1 ||
      length < 1 || length > 10000) {
    return std::string();
  }
  signature.resize(length);
  std::string out = "<Signature";
  Attribute(out, "xmlns", kDsigNamespace);
  out += '>';
  out += SignedInfo(digest, false);
  out += "<SignatureValue>" + Utils::Base64Encode(signature) + "</SignatureValue><KeyInfo><X509Data><X509Certificate>";
  TextValue(out, certificate_body);
  out += "</X509Certificate></X509Data></KeyInfo></Signature>";
  return out;
}

std::string BuildCpixSignature(const std::string& certificate_body, const std::string& private_key_pem,
                               const std::string& digest) {
  std::shared_ptr<EVP_PKEY> key = LoadPrivateKey(private_key_pem);
  return BuildCpixSignature(certificate_body, key.get(), digest);
}

std::string BuildKeyOsCpixRequest(const KeyOsIdentity* identity, const std::string& key_id, const std::string& name) {
  static const KeyOsIdentity kNone;
  const KeyOsIdentity& id = identity != nullptr ? *identity : kNone;
  std::string document = BuildKeyOsCpixDocument(id.partner_certificate_body, key_id, name);
  const std::string digest = CpixDocumentDigest(document);
  const std::string user = BuildCpixSignature(id.user_certificate_body, id.user_key.get(), digest);
  const std::string partner = BuildCpixSignature(id.partner_certificate_body, id.partner_key.get(), digest);
  static constexpr std::string_view kEnd = "</cpix:CPIX>";
  document.resize(document.size() - kEnd.size());
  document += user;
  document += partner;
  document += kEnd;
  return document;
}

std::string BuildKeyOsCpixRequest(const std::string& partner_certificate_pem, const std::string& partner_key_pem,
                                  const std::string& user_certificate_pem, const std::string& user_key_pem,
                                  const std::string& key_id, const std::string& name) {
  KeyOsIdentity identity;
  identity.user_certificate_body = PemCertificateBody(user_certificate_pem);
  identity.partner_certificate_body = PemCertificateBody(partner_certificate_pem);
  identity.user_key = LoadPrivateKey(user_key_pem);
  identity.partner_key = LoadPrivateKey(partner_key_pem);
  return BuildKeyOsCpixRequest(&identity, key_id, name);
}

bool ValidateCpixSignature(xmlDoc* document, bool strict, EVP_PKEY* server_key) {
  std::string canonical;
  if (!Canonicalize(document, WithoutSignatures, nullptr, canonical) || canonical.empty()) return Skippable(strict);
  const std::string expected = Utils::Base64Encode(Sha512(canonical));
  SignedInfoWalk walk;
  std::string signed_info;
  if (!Canonicalize(document, OnlySignedInfo, &walk, signed_info)) return Skippable(strict);
  if (walk.digest_value.empty() || walk.signature_value.empty() || Compact(walk.digest_value) != expected) {
    return Skippable(strict);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (server_key == nullptr || !ctx) return Skippable(strict);
  const std::string signature = Decode(walk.signature_value);
  // From here on the answer is the signature's, in both modes.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, server_key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_info.data()), signed_info.size()) == 1;
}

std::string CpixXPathText(xmlDoc* document, const char* expression) {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(document),
                                                                          xmlXPathFreeContext);
  if (!context) return std::string();
  xmlXPathRegisterNs(context.get(), BAD_CAST "cpix", BAD_CAST kCpixNamespace);
  xmlXPathRegisterNs(context.get(), BAD_CAST "pskc", BAD_CAST kPskcNamespace);
  xmlXPathRegisterNs(context.get(), BAD_CAST "xenc", BAD_CAST kXencNamespace);
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(BAD_CAST expression, context.get()), xmlXPathFreeObject);
  if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr ||
      result->nodesetval->nodeNr != 1) {
    return std::string();
  }
  const xmlNode* node = result->nodesetval->nodeTab[0];
  if (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE) return std::string();
  return NodeText(node);
}

bool VerifyCpixContentKeyMac(const std::string& encrypted_content_key, const std::string& encrypted_mac_key,
                             const std::string& value_mac, EVP_PKEY* partner_key) {
  std::string mac_key;
  if (!RsaOaepDecrypt(partner_key, Decode(encrypted_mac_key), mac_key)) return false;
  const std::string content = Decode(encrypted_content_key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha512(), mac_key.data(), static_cast<int>(mac_key.size()),
           reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &length) == nullptr) {
    return false;
  }
  return Utils::Base64Encode(mac, length) == Compact(value_mac);
}

bool DecryptCpixContentKey(const std::string& encrypted_content_key, const std::string& encrypted_document_key,
                           EVP_PKEY* partner_key, std::vector<uint8_t>& key) {
  std::string document_key;
  if (!RsaOaepDecrypt(partner_key, Decode(encrypted_document_key), document_key) || document_key.size() != 32) {
    return false;
  }
  const std::string content = Decode(encrypted_content_key);
  if (content.size() != 48) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(document_key.data()), bytes) != 1) {
    return false;
  }
  unsigned char out[48];
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &written, bytes + 16, 32) != 1 || written != 16) return false;
  key.assign(out, out + 16);
  return true;
}

bool ParseKeyOsCpixResponse(std::string_view body, bool strict, const KeyOsIdentity* identity,
                            CpixKeyEntry& entry) {
  EVP_PKEY* partner_key = identity != nullptr ? identity->partner_key.get() : nullptr;
  if (partner_key == nullptr) {
    LogError("cannot load CPIX partner private key");
    return false;
  }
  if (!IsRsa(partner_key) || body.empty() || body.size() > kMaxReplyBytes) {
    LogError("failed to parse CPIX response");
    return false;
  }
  // A key server's reply is data: no network, no DTD, no entities.
  std::unique_ptr<xmlDoc, DocFree> document(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document || document->intSubset != nullptr || document->extSubset != nullptr ||
      xmlDocGetRootElement(document.get()) == nullptr) {
    LogError("failed to parse CPIX response");
    return false;
  }
  if (!ValidateCpixSignature(document.get(), strict, identity->server_key.get())) {
    LogError("failed to validate CPIX response");
    return false;
  }
  xmlDoc* doc = document.get();
  const std::string value_mac =
      CpixXPathText(doc, "/cpix:CPIX/cpix:ContentKeyList/cpix:ContentKey/pskc:Data/pskc:Secret/pskc:ValueMac");
  const std::string mac_key = CpixXPathText(
      doc, "/cpix:CPIX/cpix:DeliveryDataList/cpix:DeliveryData/cpix:MACMethod/pskc:MACKey/xenc:CipherData/"
           "xenc:CipherValue");
  const std::string content_key = CpixXPathText(
      doc, "/cpix:CPIX/cpix:ContentKeyList/cpix:ContentKey/pskc:Data/pskc:Secret/pskc:EncryptedValue/"
           "xenc:CipherData/xenc:CipherValue");
  const std::string kid = CpixXPathText(doc, "/cpix:CPIX/cpix:ContentKeyList/cpix:ContentKey/@kid");
  const std::string iv = CpixXPathText(doc, "/cpix:CPIX/cpix:ContentKeyList/cpix:ContentKey/@explicitIV");
  const std::string document_key = CpixXPathText(
      doc, "/cpix:CPIX/cpix:DeliveryDataList/cpix:DeliveryData/cpix:DocumentKey/pskc:Data/pskc:Secret/"
           "pskc:EncryptedValue/xenc:CipherData/xenc:CipherValue");
  if (value_mac.empty() || mac_key.empty() || content_key.empty() || document_key.empty() ||
      !VerifyCpixContentKeyMac(content_key, mac_key, value_mac, partner_key)) {
    LogError("failed to validate content key HMAC for CPIX response");
    return false;
  }
  std::vector<uint8_t> key;
  if (!DecryptCpixContentKey(content_key, document_key, partner_key, key)) {
    LogError("failed to decrypt content key for CPIX response");
    return false;
  }
  const std::string iv_bytes = Decode(iv);
  entry.iv.assign(iv_bytes.begin(), iv_bytes.end());
  const std::string kid_bytes = Utils::UuidTextToBytes(kid);
  if (kid_bytes.size() != 16) {
    // Without its key id no player could find the key.
    LogError("failed to parse CPIX response");
    return false;
  }
  entry.key_id.assign(kid_bytes.begin(), kid_bytes.end());
  entry.key = std::move(key);
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (xmlStrcmp(root->name, BAD_CAST "CPIX") != 0 || !ParseCpixDrmSystemList(root, entry)) {
    LogError("failed to parse DRMSystemList");
    return false;
  }
  return true;
}

bool ParseKeyOsCpixResponse(std::string_view body, bool strict, const std::string& server_certificate_pem,
                            const std::string& partner_key_pem, CpixKeyEntry& entry) {
  KeyOsIdentity identity;
  identity.partner_key = LoadPrivateKey(partner_key_pem);
  identity.server_key = LoadCertificateKey(server_certificate_pem);
  return ParseKeyOsCpixResponse(body, strict, &identity, entry);
}
