#include "drm/drm_settings.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/aes128_cbc.h"
#include "core/base/config_loader.h"
#include "core/base/drm_constants.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "drm/keyos_cpix.h"

// No vendor host is built in (as for the other CPIX services): a group
// without keyserver reaches a host that fails clearly, on the path the
// vendor's service expects, until the operator names the host.
const char kPallyConDefaultKeyServer[] = "https://pallycon-kms.invalid/v1/cpix/pallycon/getKey/";
const char kKeyOsDefaultKeyServer[] = "https://keyos-cpix.invalid/cpix/v1.0/";
const char kSigmaDrmDefaultKeyServer[] = "https://sigma-drm.invalid/";

namespace {

// The path of url (its query left out, one trailing '/' allowed) ends in
// "/cpix/v1.1".
bool EndsWithCpixPath(const std::string& url) {
  std::string_view path(url);
  path = path.substr(0, path.find('?'));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  constexpr std::string_view kPath = "/cpix/v1.1";
  return path.size() >= kPath.size() && path.substr(path.size() - kPath.size()) == kPath;
}

constexpr const char* kTrimChars = " \t\r\n";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "true" or "false" in any case; anything else is refused, so that a
// mistyped word never turns a switch off unnoticed.
bool ReadBoolWord(const std::string& value, bool& result) {
  const std::string lower = Lower(value);
  if (lower != "true" && lower != "false") return false;
  result = lower == "true";
  return true;
}

// A key is exactly 32 hexadecimal digits: a shorter, longer or mistyped one
// would otherwise give another key than the one the operator meant.
bool ReadKeyHex(const std::string& value, uint8_t key[16]) {
  if (value.size() != 32 || !std::all_of(value.begin(), value.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  return HexTextToBytes(value, key, 16);
}

// Lines that failed to parse may hold a password, a token or a key typed
// wrongly: the log gets the name and never the value. A line without "="
// is shown by its length only.
std::string EchoLine(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return "<" + std::to_string(line.size()) + " characters>";
  return Utils::Trim(std::string_view(line).substr(0, eq), kTrimChars) + " = ***";
}

// The parse state of one file.
class DrmConfParser {
 public:
  DrmConfParser(const std::string& file_name, DrmProtectionTable& out, const DrmFileReader& read_file)
      : file_(file_name), out_(out), read_file_(read_file) {}

  bool Line(std::string line, uint32_t number);
  // At the end of the input: false when a group is still open.
  bool Finish();
  // What made the parse fail, with its line: "file:line: reason".
  std::string Error() const {
    return file_ + ":" + std::to_string(fail_line_) + ": " + (reason_.empty() ? "invalid line" : reason_);
  }

 private:
  // Every refusal goes through here: the first reason is the one reported.
  bool Refuse(std::string reason) {
    if (reason_.empty()) {
      reason_ = std::move(reason);
      fail_line_ = number_;
    }
    return false;
  }
  // A group that lacks what its type needs, found at its "}".
  bool Incomplete(const char* message) {
    LogError("%s", message);
    return Refuse(std::string(message) + " (group opened at line " + std::to_string(group_line_) + ")");
  }
  bool KeyLine(const std::string& line, const std::string& key, const std::string& value);
  bool CloseGroup();
  bool ReadPem(const std::string& path, std::string& field, const char* message);
  void Fail(const char* format, const std::string& line) {
    LogError(format, file_.c_str(), number_, line.c_str());
  }

  const std::string& file_;
  DrmProtectionTable& out_;
  const DrmFileReader& read_file_;
  uint32_t number_ = 0;
  uint32_t group_line_ = 0;
  uint32_t fail_line_ = 0;
  std::string reason_;
  bool in_group_ = false;
  bool in_content_ids_ = false;
  bool in_key_ids_ = false;
  std::shared_ptr<DrmKeyServerDesc> server_;
  std::shared_ptr<DrmProtectionDesc> protection_;
  // The group read last: key_ids blocks outside a group fill it.
  std::shared_ptr<DrmProtectionDesc> last_protection_;
  std::vector<std::string> apps_;
};

bool DrmConfParser::Line(std::string line, uint32_t number) {
  number_ = number;
  // Files written on Windows keep their line ends readable.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (IsSkippableConfigLine(line)) return true;
  if (line == "drm {") {
    if (in_group_) return Refuse("'drm {' inside the group opened at line " + std::to_string(group_line_));
    in_group_ = true;
    group_line_ = number;
    server_ = std::make_shared<DrmKeyServerDesc>();
    protection_ = std::make_shared<DrmProtectionDesc>();
    protection_->key_server = server_;
    apps_.clear();
    return true;
  }
  const std::string trimmed = Utils::Trim(line, kTrimChars);
  if (trimmed == "content_ids {" || trimmed == "resource_ids {") {
    if (!in_group_ || in_content_ids_) {
      Fail("unexpected line at %s:%u '%s'", line);
      return Refuse(std::string("'") + trimmed + "' outside a group or inside another block");
    }
    in_content_ids_ = true;
    return true;
  }
  if (trimmed == "key_ids {") {
    in_key_ids_ = true;
    return true;
  }
  if (trimmed == "}") {
    if (in_content_ids_) {
      in_content_ids_ = false;
      return true;
    }
    if (in_key_ids_) {
      in_key_ids_ = false;
      return true;
    }
    if (in_group_) return CloseGroup();
    return Refuse("'}' without an open group");
  }
  if (!in_group_ && !in_key_ids_) {
    Fail("unexpected parameter out of drm settings group %s:%u '%s'", EchoLine(line));
    return Refuse("a setting outside a 'drm {' group");
  }
  std::string key;
  std::string value;
  if (!SplitConfigLine(line, key, value) || key.empty() || value.empty()) {
    Fail("failed to parse line %s:%u '%s'", EchoLine(line));
    return Refuse("not a 'key = value' line");
  }
  if (in_content_ids_) {
    protection_->content_ids[key] = value;
    return true;
  }
  if (in_key_ids_) {
    DrmProtectionDesc* target = in_group_ ? protection_.get() : last_protection_.get();
    if (target != nullptr) target->key_ids[key] = value;
    return true;
  }
  return KeyLine(line, key, value);
}

bool DrmConfParser::ReadPem(const std::string& path, std::string& field, const char* message) {
  std::string text;
  if (!read_file_ || !read_file_(path, text)) {
    LogError(message, path.c_str());
    return Refuse("cannot read '" + path + "'");
  }
  field = std::move(text);
  return true;
}

bool DrmConfParser::KeyLine(const std::string& line, const std::string& key, const std::string& value) {
  DrmKeyServerDesc& server = *server_;
  DrmProtectionDesc& protection = *protection_;
  if (key == "app" || key == "application") {
    for (size_t i = 0; i < value.size();) {
      const size_t start = value.find_first_not_of(kTrimChars, i);
      if (start == std::string::npos) break;
      size_t end = value.find_first_of(kTrimChars, start);
      if (end == std::string::npos) end = value.size();
      apps_.push_back(value.substr(start, end - start));
      i = end;
    }
    return true;
  }
  struct TextKey {
    const char* name;
    std::string DrmKeyServerDesc::*field;
  };
  static const TextKey kTextKeys[] = {
      {"keyserver", &DrmKeyServerDesc::keyserver},
      {"widevine_signer", &DrmKeyServerDesc::widevine_signer},
      {"widevine_aes_signing_key", &DrmKeyServerDesc::widevine_aes_signing_key},
      {"widevine_aes_signing_iv", &DrmKeyServerDesc::widevine_aes_signing_iv},
      {"user", &DrmKeyServerDesc::user},
      {"password", &DrmKeyServerDesc::password},
      {"vcas_encoder_token", &DrmKeyServerDesc::vcas_encoder_token},
      {"pallycon_kms_token", &DrmKeyServerDesc::pallycon_kms_token},
      {"sigma_drm_token", &DrmKeyServerDesc::sigma_drm_token},
      {"sigma_drm_merchant_id", &DrmKeyServerDesc::sigma_drm_merchant_id},
      {"sigma_drm_app_id", &DrmKeyServerDesc::sigma_drm_app_id},
      {"key_url", &DrmKeyServerDesc::key_url},
  };
  for (const TextKey& text_key : kTextKeys) {
    if (key == text_key.name) {
      server.*text_key.field = value;
      return true;
    }
  }
  if (key == "type") {
    const int32_t type = DrmKeyServerTypeFromWord(value);
    if (type < 0) {
      Fail("unknown DRM protection type %s:%u '%s'", line);
      return Refuse("unknown type '" + value + "'");
    }
    server.type = static_cast<DrmKeyServerType>(type);
  } else if (key == "key_rotation_interval") {
    int32_t interval = 0;
    if (!ParseConfigIntStrict(value, interval) || (interval != 0 && interval < 30)) {
      LogError("invalid key rotation interval value=%s (must be >= 30)", value.c_str());
      return Refuse("key_rotation_interval must be 0 or at least 30");
    }
    protection.key_rotation_interval = interval;
  } else if (key == "key_position_count" || key == "key_count") {
    int32_t count = 0;
    if (!ParseConfigIntStrict(value, count) || count < 1 || count > 100) {
      LogError("invalid key count value=%s (must be from 1 to 100)", value.c_str());
      return Refuse(key + " must be from 1 to 100");
    }
    protection.key_position_count = count;
  } else if (key == "content_id" || key == "resource_id") {
    protection.content_id = value;
  } else if (key == "key_id") {
    protection.key_id = value;
  } else if (key == "vcas_site_id") {
    protection.vcas_site_id = value;
  } else if (key == "stream_name_to_content_id" || key == "stream_name_to_resource_id" ||
             key == "allow_not_encrypted_if_failed" || key == "keyos_validate_cpix_response") {
    bool flag = false;
    if (!ReadBoolWord(value, flag)) {
      Fail("invalid value at %s:%u '%s' (must be 'true' or 'false')", EchoLine(Utils::Trim(line, kTrimChars)));
      return Refuse(key + " must be 'true' or 'false'");
    }
    if (key == "allow_not_encrypted_if_failed") {
      protection.allow_not_encrypted_if_failed = flag;
    } else if (key == "keyos_validate_cpix_response") {
      server.keyos_validate_cpix_response = flag;
    } else {
      protection.stream_name_to_content_id = flag;
    }
  } else if (key == "cenc_scheme_type") {
    const std::string scheme = Lower(value);
    if (scheme == "cbcs") {
      protection.cenc_scheme_type = kCencSchemeCbcs;
    } else if (scheme == "cenc") {
      protection.cenc_scheme_type = kCencSchemeCenc;
    } else {
      LogError("unknown encryption scheme type at %s:%u '%s' (must be 'cbcs' or 'cenc')", file_.c_str(), number_,
               value.c_str());
      return Refuse("cenc_scheme_type must be 'cbcs' or 'cenc'");
    }
  } else if (key == "keyos_user_certificate_file") {
    return ReadPem(value, server.keyos_user_certificate, "failed to load KeyOS user certificate from '%s'");
  } else if (key == "keyos_user_key_file") {
    return ReadPem(value, server.keyos_user_key, "failed to load KeyOS user key from '%s'");
  } else if (key == "keyos_partner_certificate_file") {
    return ReadPem(value, server.keyos_partner_certificate, "failed to load KeyOS partner certificate from '%s'");
  } else if (key == "keyos_partner_key_file") {
    return ReadPem(value, server.keyos_partner_key, "failed to load KeyOS partner key from '%s'");
  } else if (key == "key") {
    server.key.fill(0);
    if (!ReadKeyHex(value, server.key.data())) {
      // The value is a secret: only its length is told.
      LogError("invalid key at %s:%u (%u characters; 32 hexadecimal digits expected)", file_.c_str(), number_,
               static_cast<unsigned>(value.size()));
      return Refuse("key must be 32 hexadecimal digits");
    }
    if (IsZeroKey(server.key.data())) {
      LogError("non-empty key must be provided for 'hls_aes128' protection type");
      return Refuse("key is all zero");
    }
  } else {
    Fail("unknown parameter at %s:%u '%s'", EchoLine(Utils::Trim(line, kTrimChars)));
    return Refuse("unknown parameter '" + key + "'");
  }
  return true;
}

bool DrmConfParser::CloseGroup() {
  // The group's own line names where the settings that lack something are.
  DrmKeyServerDesc& server = *server_;
  DrmProtectionDesc& protection = *protection_;
  switch (server.type) {
    case kDrmWidevine:
      if (server.widevine_signer.empty() || server.widevine_aes_signing_key.empty() ||
          server.widevine_aes_signing_iv.empty()) {
        return Incomplete(
            "widevine_signer, widevine_aes_signing_key and widevine_aes_signing_iv must be provided for "
            "Widevine license server");
      }
      break;
    case kDrmEzDrm:
      if (server.user.empty() || server.password.empty()) {
        return Incomplete("user and password must be provided for EzDRM");
      }
      // EzDRM hands out one key per content: no rotation, one position.
      protection.key_rotation_interval = 0;
      protection.key_position_count = 1;
      break;
    case kDrmPallyCon:
      if (server.pallycon_kms_token.empty()) {
        return Incomplete("KMS token must be provided for PallyCon");
      }
      if (server.keyserver.empty()) server.keyserver = kPallyConDefaultKeyServer;
      break;
    case kDrmKeyOs:
      if (server.keyserver.empty()) server.keyserver = kKeyOsDefaultKeyServer;
      // No partner identity ships with the server: a group without one
      // could only send unsigned requests that KeyOS refuses.
      if (server.keyos_partner_certificate.empty() && server.keyos_partner_key.empty()) {
        return Incomplete("keyos_partner_certificate_file and keyos_partner_key_file must be provided for KeyOS");
      }
      if (server.keyos_user_certificate.empty() || server.keyos_user_key.empty()) {
        return Incomplete("keyos_user_certificate_file and keyos_user_key_file must be provided for KeyOS");
      }
      server.keyos_identity =
          LoadKeyOsIdentity(server.keyos_user_certificate, server.keyos_user_key, server.keyos_partner_certificate,
                            server.keyos_partner_key, LoadKeyOsCpixCertificate());
      // Said once here rather than only at every refused reply.
      if (server.keyos_validate_cpix_response && !server.keyos_identity->server_key) {
        LogError("no KeyOS CPIX signer certificate at '%s': KeyOS replies will fail validation",
                 GetKeyOsCpixCertificateFilePath().c_str());
      }
      break;
    case kDrmSigmaDrm:
      if (server.sigma_drm_token.empty()) {
        return Incomplete("Access token must be provided for Sigma DRM (sigma_drm_token)");
      }
      if (server.sigma_drm_merchant_id.empty()) {
        return Incomplete("Merchant ID must be provided for Sigma DRM (sigma_drm_merchant_id)");
      }
      if (server.sigma_drm_app_id.empty()) {
        return Incomplete("App ID must be provided for Sigma DRM (sigma_drm_app_id)");
      }
      if (server.keyserver.empty()) server.keyserver = kSigmaDrmDefaultKeyServer;
      break;
    case kDrmVcasCpix:
      if (server.keyserver.empty()) {
        return Incomplete("keyserver URL must be provided for vcas_cpix protection type");
      }
      // The VCAS CPIX service lives under "/cpix/v1.1" of the server named;
      // a URL that names it already is taken as it is (appending again
      // would ask ".../cpix/v1.1/cpix/v1.1").
      if (!EndsWithCpixPath(server.keyserver)) {
        server.keyserver += server.keyserver.back() == '/' ? "cpix/v1.1" : "/cpix/v1.1";
      }
      break;
    case kDrmVcasVei:
    case kDrmVcasCei:
      if (server.keyserver.empty()) {
        return Incomplete("keyserver must be provided");
      }
      break;
    case kDrmHlsAes128:
      if (IsZeroKey(server.key.data())) return Incomplete("key must be provided for 'aes128' protection type");
      break;
  }
  // A group that names no application protects nothing: its streams would
  // be served in the clear while the operator believes otherwise.
  if (apps_.empty()) return Incomplete("app must be provided: the group protects no application");
  for (const std::string& app : apps_) out_[app] = protection_;
  last_protection_ = protection_;
  in_group_ = false;
  apps_.clear();
  return true;
}

bool DrmConfParser::Finish() {
  if (!in_group_) return true;
  number_ = group_line_;
  LogError("unclosed group at %s:%u: 'drm {' has no closing '}'", file_.c_str(), group_line_);
  return Refuse("'drm {' has no closing '}'");
}

}  // namespace

int32_t DrmKeyServerTypeFromWord(const std::string& word) {
  static const struct {
    const char* word;
    DrmKeyServerType type;
  } kWords[] = {
      {"vcas_vei", kDrmVcasVei},       {"vcas", kDrmVcasCei},        {"vcas_cei", kDrmVcasCei},
      {"vcas_cpix", kDrmVcasCpix},     {"widevine", kDrmWidevine},   {"ezdrm", kDrmEzDrm},
      {"ezdrm_cpix", kDrmEzDrm},       {"pallycon", kDrmPallyCon},   {"keyos", kDrmKeyOs},
      {"sigma_drm", kDrmSigmaDrm},     {"hls_aes128", kDrmHlsAes128},
  };
  const std::string lower = Lower(word);
  for (const auto& entry : kWords) {
    if (lower == entry.word) return entry.type;
  }
  return -1;
}

std::string DrmProtectionDesc::ContentIdFor(const std::string& stream) const {
  if (!stream.empty() && !content_ids.empty()) {
    auto it = content_ids.find(stream);
    if (it != content_ids.end()) return it->second;
  }
  return content_id;
}

std::string DrmProtectionDesc::KeyIdFor(const std::string& stream) const {
  if (!stream.empty() && !key_ids.empty()) {
    auto it = key_ids.find(stream);
    if (it != key_ids.end()) return it->second;
  }
  return key_id;
}

bool IsKeyServerProtection(const DrmProtectionDesc* protection) {
  if (protection == nullptr || !protection->key_server) return false;
  const int32_t type = protection->key_server->type;
  return type >= kDrmVcasCpix && type <= kDrmSigmaDrm;
}

bool IsCpixKeyServer(const DrmProtectionDesc* protection) {
  if (protection == nullptr || !protection->key_server) return false;
  const int32_t type = protection->key_server->type;
  return type == kDrmVcasCpix || (type >= kDrmEzDrm && type <= kDrmSigmaDrm);
}

bool IsZeroKey(const uint8_t key[16]) {
  return std::all_of(key, key + 16, [](uint8_t byte) { return byte == 0; });
}

bool ReadDrmTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  text.clear();
  std::string line;
  while (std::getline(in, line)) {
    text += line;
    text += '\n';
  }
  return !in.bad();
}

bool ParseDrmConfig(std::istream& in, const std::string& file_name, DrmProtectionTable& out,
                    const DrmFileReader& read_file, std::string* error) {
  DrmConfParser parser(file_name, out, read_file);
  std::string line;
  uint32_t number = 0;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    ++number;
    ok = parser.Line(line, number);
  }
  // A group left open would protect nothing: its applications would be
  // served in the clear.
  if (ok && in.bad()) {
    LogError("failed to read '%s' after line %u", file_name.c_str(), number);
    return false;
  }
  if (ok) ok = parser.Finish();
  if (ok) return true;
  const std::string text = parser.Error();
  LogError("DRM settings not loaded: %s", text.c_str());
  if (error != nullptr) *error = text;
  return false;
}

const char* DrmTypeWord(int32_t type) {
  switch (type) {
    case kDrmVcasVei:
      return "vcas_vei";
    case kDrmVcasCei:
      return "vcas";
    case kDrmVcasCpix:
      return "vcas_cpix";
    case kDrmWidevine:
      return "widevine";
    case kDrmEzDrm:
      return "ezdrm";
    case kDrmPallyCon:
      return "pallycon";
    case kDrmKeyOs:
      return "keyos";
    case kDrmSigmaDrm:
      return "sigma_drm";
    default:
      return "hls_aes128";
  }
}
