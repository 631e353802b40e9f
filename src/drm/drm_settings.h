#pragma once
// The records of "drm.conf": one key server per group, and the protection
// that every application of the group maps to. The parser reads the text
// only; the manager owns the tables built from it.
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

struct KeyOsIdentity;

// The "type" word of a group. The codes are part of the management output
// and of the key-server request records, so they never change.
enum DrmKeyServerType : int32_t {
  kDrmVcasVei = 0,
  kDrmVcasCei = 1,
  kDrmVcasCpix = 2,
  kDrmWidevine = 3,
  kDrmEzDrm = 4,
  kDrmPallyCon = 5,
  kDrmKeyOs = 6,
  kDrmSigmaDrm = 7,
  kDrmHlsAes128 = 8,
};

// -1 for an unknown word; the comparison ignores case.
int32_t DrmKeyServerTypeFromWord(const std::string& word);

struct DrmKeyServerDesc {
  std::string keyserver;
  DrmKeyServerType type = kDrmVcasVei;
  std::string widevine_signer;
  std::string widevine_aes_signing_key;
  std::string widevine_aes_signing_iv;
  std::string user;
  std::string password;
  std::string vcas_encoder_token;
  std::string pallycon_kms_token;
  // PEM texts of the KeyOS client and partner identities.
  std::string keyos_user_certificate;
  std::string keyos_user_key;
  std::string keyos_partner_certificate;
  std::string keyos_partner_key;
  // The four texts above and the key service's signer certificate, parsed
  // once when the group is read.
  std::shared_ptr<const KeyOsIdentity> keyos_identity;
  bool keyos_validate_cpix_response = true;
  std::string sigma_drm_token;
  std::string sigma_drm_merchant_id;
  std::string sigma_drm_app_id;
  // The fixed HLS AES-128 key; all zero means none was set.
  std::array<uint8_t, 16> key{};
  std::string key_url;
};

inline constexpr uint32_t kCencSchemeCenc = 0x63656e63;  // 'cenc'
inline constexpr uint32_t kCencSchemeCbcs = 0x63626373;  // 'cbcs'

struct DrmProtectionDesc {
  std::shared_ptr<DrmKeyServerDesc> key_server;
  std::string content_id;
  std::string key_id;
  // True: each stream has its own keys ("app/stream"); false: one list
  // ("app") for all streams of the application.
  bool stream_name_to_content_id = true;
  bool allow_not_encrypted_if_failed = false;
  std::string vcas_site_id;
  int32_t key_position_count = 1;  // 1 to 100
  int32_t key_rotation_interval = 0;  // seconds, 0: no rotation
  uint32_t cenc_scheme_type = kCencSchemeCenc;
  std::map<std::string, std::string> content_ids;  // stream name to content id
  std::map<std::string, std::string> key_ids;  // stream name to key id

  std::string ContentIdFor(const std::string& stream) const;
  std::string KeyIdFor(const std::string& stream) const;
};

// Application name to the protection of its group.
using DrmProtectionTable = std::map<std::string, std::shared_ptr<DrmProtectionDesc>>;

// Key servers that hand out keys for CENC/CBCS outputs (types 2 to 7), and
// those of them that speak CPIX (2, 4 to 7). False without a key server.
bool IsKeyServerProtection(const DrmProtectionDesc* protection);
bool IsCpixKeyServer(const DrmProtectionDesc* protection);
bool IsZeroKey(const uint8_t key[16]);
// The drm.conf word of a type ("hls_aes128", "pallycon", ...).
const char* DrmTypeWord(int32_t type);

// Reads a whole file named in drm.conf (the KeyOS PEM files), each line
// followed by "\n". False when it cannot be read.
using DrmFileReader = std::function<bool(const std::string& path, std::string& text)>;
bool ReadDrmTextFile(const std::string& path, std::string& text);

// The grammar of drm.conf, read as strictly as tarvex.conf: any line it
// cannot take (unknown key, bad value, bad key hex), a group left open and
// a group lacking what its type needs fail the whole file. file_name only
// names the file in messages. On failure a line "DRM settings not loaded:
// file:line: reason" is logged, error (when given) receives
// "file:line: reason", and out holds the groups completed before the
// failing line; the caller discards it.
bool ParseDrmConfig(std::istream& in, const std::string& file_name, DrmProtectionTable& out,
                    const DrmFileReader& read_file = ReadDrmTextFile, std::string* error = nullptr);

// Default endpoints of the CPIX vendors whose group names no keyserver.
extern const char kPallyConDefaultKeyServer[];
extern const char kKeyOsDefaultKeyServer[];
extern const char kSigmaDrmDefaultKeyServer[];
