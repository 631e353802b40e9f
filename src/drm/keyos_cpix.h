#pragma once
// KeyOS CPIX: the key request is a canonical CPIX document signed twice
// (enveloped XML signatures, RSA-SHA256 over SHA-512 digests) with the
// client's and the partner's identities; the reply is signed by the key
// service and carries the content key encrypted (AES-256-CBC under a
// document key, RSA-OAEP to the partner) with an HMAC-SHA512 over it.
//
// The PEM texts of an application are parsed once, when drm.conf is read,
// into a KeyOsIdentity; the PEM-text forms below parse them per call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drm/cpix_documents.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct _xmlDoc xmlDoc;

struct KeyOsIdentity {
  std::string user_certificate_body;  // Base64 DER, one line
  std::string partner_certificate_body;
  std::shared_ptr<EVP_PKEY> user_key;
  std::shared_ptr<EVP_PKEY> partner_key;
  // The public key of the key service's signer certificate; null when the
  // operator supplied none (strict validation then fails).
  std::shared_ptr<EVP_PKEY> server_key;
};

// Keys that cannot be read are left null (and logged); never fails.
std::shared_ptr<const KeyOsIdentity> LoadKeyOsIdentity(const std::string& user_certificate_pem,
                                                       const std::string& user_key_pem,
                                                       const std::string& partner_certificate_pem,
                                                       const std::string& partner_key_pem,
                                                       const std::string& server_certificate_pem);

// The Base64 body of a PEM certificate: tabs and line ends removed, then
// the BEGIN and END markers when the text has both.
std::string PemCertificateBody(std::string_view pem);
// The unsigned request, already in Canonical XML form.
std::string BuildKeyOsCpixDocument(const std::string& partner_certificate_body, const std::string& key_id,
                                   const std::string& name);
// Base64 of the SHA-512 of the document text.
std::string CpixDocumentDigest(const std::string& document);
// The Signature element; empty when the key cannot sign.
std::string BuildCpixSignature(const std::string& certificate_body, EVP_PKEY* key, const std::string& digest);
std::string BuildCpixSignature(const std::string& certificate_body, const std::string& private_key_pem,
                               const std::string& digest);
// The signed request document. A null identity gives an unsigned one.
std::string BuildKeyOsCpixRequest(const KeyOsIdentity* identity, const std::string& key_id, const std::string& name);
std::string BuildKeyOsCpixRequest(const std::string& partner_certificate_pem, const std::string& partner_key_pem,
                                  const std::string& user_certificate_pem, const std::string& user_key_pem,
                                  const std::string& key_id, const std::string& name);

// The content key of a reply. strict: a missing or damaged signature fails
// the reply; otherwise it is logged and skipped. A signature present and
// wrong always fails. Each failure logs one message.
bool ParseKeyOsCpixResponse(std::string_view body, bool strict, const KeyOsIdentity* identity,
                            CpixKeyEntry& entry);
bool ParseKeyOsCpixResponse(std::string_view body, bool strict, const std::string& server_certificate_pem,
                            const std::string& partner_key_pem, CpixKeyEntry& entry);

bool ValidateCpixSignature(xmlDoc* document, bool strict, EVP_PKEY* server_key);
// The text of the one element or attribute the expression selects (cpix,
// pskc and xenc prefixes); empty otherwise.
std::string CpixXPathText(xmlDoc* document, const char* expression);
bool VerifyCpixContentKeyMac(const std::string& encrypted_content_key, const std::string& encrypted_mac_key,
                             const std::string& value_mac, EVP_PKEY* partner_key);
bool DecryptCpixContentKey(const std::string& encrypted_content_key, const std::string& encrypted_document_key,
                           EVP_PKEY* partner_key, std::vector<uint8_t>& key);
