#pragma once
// CPIX (urn:dashif:org:cpix) as the key servers of PallyCon, SigmaDRM, VCAS
// CPIX and EzDRM speak it: the plain key request documents and the reading
// of their replies into one content key with its DRM-system data.
//
// Replies come from the network: they are parsed without network access,
// DTD loading or entity substitution, and every decoded value is bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct _xmlNode xmlNode;

// DRM system ids as the documents write them.
extern const char kCpixWidevineSystemId[];
extern const char kCpixPlayReadySystemId[];
extern const char kCpixFairPlaySystemId[];

// One content key of a reply.
struct CpixKeyEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> key_id;  // the 16 bytes of the kid UUID text
  // (system id bytes, PSSH box bytes) of every DRMSystem naming key_id.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> drm_systems;
  std::vector<uint8_t> iv;  // explicitIV
  std::string ext_x_key_uri;  // URIExtXKey (FairPlay key URI)
  std::string hls_signaling_text;  // HLSSignalingData
};

// The request documents: XML declaration, 4-blank indent, LF line ends, no
// final LF. Attribute values are XML-escaped. A key id left empty is a new
// UUID (and, for VCAS CPIX, brings a key period and its usage rule).
std::string BuildPallyConCpixRequest(const std::string& content_id);
std::string BuildSigmaDrmCpixRequest(const std::string& content_id, const std::string& key_id);
std::string BuildVcasCpixRequest(const std::string& content_id, const std::string& key_id);

// Appends what it reads to keys; true only for exactly one usable content
// key (16-byte key and kid) with a DRM system list, and a 16-byte IV when a
// FairPlay key URI is given.
bool ParseCpixResponse(const uint8_t* body, size_t length, std::vector<CpixKeyEntry>& keys);
// The DRMSystemList of root into entry (systems of other kids are skipped);
// false without the list.
bool ParseCpixDrmSystemList(const xmlNode* root, CpixKeyEntry& entry);
