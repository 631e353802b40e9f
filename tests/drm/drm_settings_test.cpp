// The drm.conf grammar: what each group type needs, the bounds of the
// numbers, the messages of bad lines (never echoing a value), and the
// cache of the parsed file.
#include "drm/drm_settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <sstream>
#include <string>

#include "drm/drm_manager.h"
#include "support/main_log.h"

namespace {

// KeyOS PEM files come from a reader the tests own.
bool FakeReader(const std::string& path, std::string& text) {
  if (path.find("missing") != std::string::npos) return false;
  text = "PEM of " + path + "\n";
  return true;
}

bool Parse(const std::string& text, DrmProtectionTable& table) {
  std::istringstream in(text);
  return DrmManager::ParseConfig(in, "f.conf", table, FakeReader);
}

std::string Group(const std::string& body) { return "drm {\n" + body + "}\n"; }

const char kAes[] = "app = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n";

TEST(DrmConf, AcceptsAndRefusesLinesWithTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* message;  // in the log, or empty
  };
  const std::string keyos_users = "keyos_user_certificate_file = u.pem\nkeyos_user_key_file = u.key\n";
  const Case cases[] = {
      {"comments only", "# a comment\n\n \t\n   # indented\n", true, ""},
      {"opener indented outside", "  drm {\n", false, "unexpected parameter out of drm settings group f.conf:1"},
      {"opener indented inside", "drm {\n  drm {\n}\n", false, "failed to parse line f.conf:2 '<7 characters>'"},
      {"nested opener", "drm {\ndrm {\n", false,
       "DRM settings not loaded: f.conf:2: 'drm {' inside the group opened at line 1"},
      {"stray close", "}\n", false, "DRM settings not loaded: f.conf:1: '}' without an open group"},
      {"rotation 0", Group(std::string(kAes) + "key_rotation_interval = 0\n"), true, ""},
      {"rotation 30", Group(std::string(kAes) + "key_rotation_interval = 30\n"), true, ""},
      {"rotation 29", Group(std::string(kAes) + "key_rotation_interval = 29\n"), false,
       "invalid key rotation interval value=29 (must be >= 30)"},
      {"rotation negative", Group(std::string(kAes) + "key_rotation_interval = -30\n"), false,
       "invalid key rotation interval value=-30"},
      {"count 1", Group(std::string(kAes) + "key_count = 1\n"), true, ""},
      {"count 100", Group(std::string(kAes) + "key_position_count = 100\n"), true, ""},
      {"count 0", Group(std::string(kAes) + "key_count = 0\n"), false, "invalid key count value=0 (must be from 1 to 100)"},
      {"count 101", Group(std::string(kAes) + "key_count = 101\n"), false, "invalid key count value=101"},
      {"empty value", Group("app = live\npassword =\n"), false, "failed to parse line f.conf:3 'password = ***'"},
      {"capital type", Group("app = live\ntype = HLS_AES128\nkey = 000102030405060708090A0B0C0D0E0F\n"), true, ""},
      {"unknown type", Group("type = playready\n"), false, "unknown DRM protection type f.conf:2 'type = playready'"},
      {"unclosed group", "# the only group\ndrm {\n" + std::string(kAes), false,
       "DRM settings not loaded: f.conf:2: 'drm {' has no closing '}'"},
      {"key all zero", Group("app = live\ntype = hls_aes128\nkey = 00000000000000000000000000000000\n"), false,
       "non-empty key must be provided for 'hls_aes128' protection type"},
      {"key short", Group("app = live\ntype = hls_aes128\nkey = 1\n"), false,
       "DRM settings not loaded: f.conf:4: key must be 32 hexadecimal digits"},
      {"key not hex", Group("app = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0g\n"), false,
       "invalid key at f.conf:4 (32 characters; 32 hexadecimal digits expected)"},
      {"key long", Group("app = live\ntype = hls_aes128\nkey = 0x000102030405060708090a0b0c0d0e0f\n"), false,
       "key must be 32 hexadecimal digits"},
      {"bool word", Group(std::string(kAes) + "stream_name_to_content_id = yes\n"), false,
       "invalid value at f.conf:5 'stream_name_to_content_id = ***' (must be 'true' or 'false')"},
      {"bool capitals", Group(std::string(kAes) + "allow_not_encrypted_if_failed = FALSE\n"), true, ""},
      {"unknown key line named", Group(std::string(kAes) + "key_rotation = 60\n"), false,
       "DRM settings not loaded: f.conf:5: unknown parameter 'key_rotation'"},
      {"aes without key", Group("app = live\ntype = hls_aes128\n"), false,
       "key must be provided for 'aes128' protection type"},
      {"aes with only a url", Group("app = live\ntype = hls_aes128\nkey_url = https://k.test/k\n"), false, ""},
      {"scheme", Group("cenc_scheme_type = ctr\n"), false,
       "unknown encryption scheme type at f.conf:2 'ctr' (must be 'cbcs' or 'cenc')"},
      {"content ids outside", "content_ids {\n", false, "unexpected line at f.conf:1 'content_ids {'"},
      {"content ids twice", "drm {\ncontent_ids {\nresource_ids {\n", false, "unexpected line at f.conf:3"},
      {"widevine", Group("type = widevine\nwidevine_signer = s\nwidevine_aes_signing_key = k\n"), false,
       "widevine_signer, widevine_aes_signing_key and widevine_aes_signing_iv must be provided for Widevine license "
       "server"},
      {"ezdrm", Group("type = ezdrm\nuser = u\n"), false,
       "DRM settings not loaded: f.conf:4: user and password must be provided for EzDRM (group opened at line 1)"},
      {"pallycon", Group("type = pallycon\n"), false, "KMS token must be provided for PallyCon"},
      {"sigma token", Group("type = sigma_drm\n"), false,
       "Access token must be provided for Sigma DRM (sigma_drm_token)"},
      {"sigma merchant", Group("type = sigma_drm\nsigma_drm_token = t\n"), false,
       "Merchant ID must be provided for Sigma DRM (sigma_drm_merchant_id)"},
      {"sigma app", Group("type = sigma_drm\nsigma_drm_token = t\nsigma_drm_merchant_id = m\n"), false,
       "App ID must be provided for Sigma DRM (sigma_drm_app_id)"},
      {"vcas", Group("type = vcas\n"), false, "keyserver must be provided"},
      {"vcas cpix", Group("type = vcas_cpix\n"), false, "keyserver URL must be provided for vcas_cpix protection type"},
      {"keyos without partner", Group("type = keyos\n" + keyos_users), false,
       "keyos_partner_certificate_file and keyos_partner_key_file must be provided for KeyOS"},
      {"keyos without user", Group("type = keyos\nkeyos_partner_key_file = p.key\n"), false,
       "keyos_user_certificate_file and keyos_user_key_file must be provided for KeyOS"},
      {"keyos unreadable", Group("type = keyos\nkeyos_user_key_file = missing.key\n"), false,
       "failed to load KeyOS user key from 'missing.key'"},
      {"pallycon", Group("app = dash\ntype = pallycon\npallycon_kms_token = t\n"), true, ""},
      // Complete for its type, but protecting nothing.
      {"no app", Group("type = pallycon\npallycon_kms_token = t\n"), false,
       "DRM settings not loaded: f.conf:4: app must be provided: the group protects no application (group opened at "
       "line 1)"},
  };
  for (const Case& c : cases) {
    test::MainLog log;
    DrmProtectionTable table;
    EXPECT_EQ(Parse(c.text, table), c.ok) << c.name;
    if (c.message[0] != '\0') {
      EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.name << "\n" << log.Text();
    }
  }
}

// A mistyped secret line names its key and hides its value.
TEST(DrmConf, BadLinesNeverEchoValues) {
  const std::string lines[] = {"pasword = hunter2-secret", "key_ul = hunter2-secret", "hunter2-secret"};
  for (const std::string& line : lines) {
    test::MainLog log;
    DrmProtectionTable table;
    EXPECT_FALSE(Parse(Group("type = ezdrm\n" + line + "\n"), table)) << line;
    EXPECT_FALSE(Parse(line + "\n", table)) << line;
    const std::string text = log.Text();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("f.conf:3"), std::string::npos) << text;
  }
  test::MainLog log;
  DrmProtectionTable table;
  EXPECT_FALSE(Parse(Group("typo = x\n"), table));
  EXPECT_NE(log.Text().find("unknown parameter at f.conf:2 'typo = ***'"), std::string::npos) << log.Text();
}

TEST(DrmConf, GroupsFillTheirRecords) {
  test::MainLog log;
  DrmProtectionTable table;
  const std::string text = "# two groups, one app in both\n" +
                           Group("app = a1    a2\t a3\napplication = shared\ntype = EzDrm\nuser = u\npassword = p\n"
                                 "key_rotation_interval = 60\nkey_count = 5\ncontent_id = c0\n"
                                 "stream_name_to_content_id = TRUE\nallow_not_encrypted_if_failed = false\n"
                                 "content_ids {\n s1 = c1\n}\nkey_ids {\n s1 = k1\n}\ncenc_scheme_type = CBCS\n") +
                           Group("app = shared\ntype = hls_aes128\nkey = 00000000000000000000000000000001\nkey_url = https://keys.test/k1\n") +
                           Group("app = v1\ntype = vcas_cpix\nkeyserver = https://v.test/\n") +
                           Group("app = v2\ntype = vcas_cpix\nkeyserver = https://v.test\n") +
                           Group("app = k1\ntype = keyos\nkeyos_partner_certificate_file = p.pem\n"
                                 "keyos_user_certificate_file = u.pem\nkeyos_user_key_file = u.key\n"
                                 "keyos_validate_cpix_response = False\n") +
                           Group("app = empty\ntype = vcas_vei\nkeyserver = http://vei.test\n"
                                 "stream_name_to_content_id = false\n");
  ASSERT_TRUE(Parse(text, table)) << log.Text();
  ASSERT_EQ(table.size(), 8u);
  const DrmProtectionDesc& ez = *table.at("a2");
  EXPECT_EQ(table.at("a1"), table.at("a3"));
  EXPECT_EQ(ez.key_server->type, kDrmEzDrm);
  EXPECT_EQ(ez.key_rotation_interval, 0);
  EXPECT_EQ(ez.key_position_count, 1);
  EXPECT_TRUE(ez.stream_name_to_content_id);
  EXPECT_FALSE(ez.allow_not_encrypted_if_failed);
  EXPECT_EQ(ez.cenc_scheme_type, kCencSchemeCbcs);
  EXPECT_EQ(ez.ContentIdFor("s1"), "c1");
  EXPECT_EQ(ez.ContentIdFor("s2"), "c0");
  EXPECT_EQ(ez.KeyIdFor("s1"), "k1");
  EXPECT_EQ(ez.KeyIdFor(""), "");

  const DrmKeyServerDesc& aes = *table.at("shared")->key_server;
  EXPECT_EQ(aes.type, kDrmHlsAes128);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(aes.key[i], 0) << i;
  EXPECT_EQ(aes.key[15], 1);
  EXPECT_EQ(aes.key_url, "https://keys.test/k1");

  EXPECT_EQ(table.at("v1")->key_server->keyserver, "https://v.test/cpix/v1.1");
  EXPECT_EQ(table.at("v2")->key_server->keyserver, "https://v.test/cpix/v1.1");

  const DrmKeyServerDesc& keyos = *table.at("k1")->key_server;
  EXPECT_EQ(keyos.keyos_partner_certificate, "PEM of p.pem\n");
  EXPECT_EQ(keyos.keyos_partner_key, "");
  EXPECT_EQ(keyos.keyos_user_key, "PEM of u.key\n");
  EXPECT_FALSE(keyos.keyos_validate_cpix_response);
  EXPECT_EQ(keyos.keyserver, kKeyOsDefaultKeyServer);
  EXPECT_FALSE(table.at("empty")->stream_name_to_content_id);
}

TEST(DrmConf, TypeWordsAndGroupings) {
  const std::map<std::string, int32_t> words = {
      {"vcas_vei", 0}, {"VCAS", 1},     {"vcas_cei", 1}, {"vcas_cpix", 2},  {"widevine", 3},   {"ezdrm", 4},
      {"ezdrm_cpix", 4}, {"pallycon", 5}, {"keyos", 6},  {"Sigma_DRM", 7}, {"hls_aes128", 8}, {"aes128", -1},
  };
  for (const auto& [word, code] : words) EXPECT_EQ(DrmKeyServerTypeFromWord(word), code) << word;
  for (int32_t type = 0; type <= 8; ++type) {
    DrmProtectionDesc protection;
    protection.key_server = std::make_shared<DrmKeyServerDesc>();
    protection.key_server->type = static_cast<DrmKeyServerType>(type);
    EXPECT_EQ(IsKeyServerProtection(&protection), type >= 2 && type <= 7) << type;
    EXPECT_EQ(IsCpixKeyServer(&protection), type == 2 || (type >= 4 && type <= 7)) << type;
  }
  EXPECT_FALSE(IsKeyServerProtection(nullptr));
  DrmProtectionDesc bare;
  EXPECT_FALSE(IsCpixKeyServer(&bare));
}

// The file at the default place: parsed again only when its write time
// changes; missing, it fails only when required.
TEST(DrmConf, LoadsTheDefaultFileOnceUntilItChanges) {
  test::TempDir dir;
  std::string conf_option = "--conf-dir=" + dir.path();
  char program[] = "tarvex";
  char* argv[] = {program, conf_option.data()};
  ASSERT_TRUE(ParseCommandLine(2, argv));
  test::MainLog log;
  DrmManager& drm = DrmManager::Instance();
  DrmProtectionTable table;
  EXPECT_TRUE(drm.LoadConfigFile(table, false, ""));
  EXPECT_FALSE(drm.LoadConfigFile(table, true, ""));
  EXPECT_TRUE(table.empty());

  const std::string path = dir.File("drm.conf");
  test::WriteFile(path, Group(kAes));
  ASSERT_TRUE(drm.LoadConfigFile(table, true, ""));
  ASSERT_EQ(table.count("live"), 1u);
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  // New text under the same write time: the cached table answers.
  test::WriteFile(path, Group("app = other\ntype = hls_aes128\nkey = 00000000000000000000000000000002\n"));
  const struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  table.clear();
  ASSERT_TRUE(drm.LoadConfigFile(table, true, ""));
  EXPECT_EQ(table.count("live"), 1u);
  EXPECT_EQ(table.count("other"), 0u);
  // A path given by the caller is always parsed.
  table.clear();
  ASSERT_TRUE(drm.LoadConfigFile(table, true, path));
  EXPECT_EQ(table.count("other"), 1u);

  // A bad file fails and keeps the last good table for the caller.
  test::WriteFile(path, Group(std::string(kAes) + "key_rotation_interval = 29\n"));
  table.clear();
  EXPECT_FALSE(drm.LoadConfigFile(table, false, ""));
  EXPECT_EQ(table.count("other"), 1u);
  EXPECT_FALSE(drm.LoadDrmConf(true));
  EXPECT_NE(log.Text().find("failed to load drm.conf to apply DRM settings"), std::string::npos);
}

// What the management API answers with: the file, the line and the
// reason; a file that cannot be read is not taken for an absent one.
TEST(DrmConf, LoadReportsTheLineAndRefusesAnUnreadableFile) {
  test::TempDir dir;
  std::string conf_option = "--conf-dir=" + dir.path();
  char program[] = "tarvex";
  char* argv[] = {program, conf_option.data()};
  ASSERT_TRUE(ParseCommandLine(2, argv));
  test::MainLog log;
  DrmManager drm;
  const std::string path = dir.File("drm.conf");
  test::WriteFile(path, Group(kAes));
  ASSERT_TRUE(drm.LoadDrmConf(true));
  EXPECT_EQ(drm.GetLastLoadError(), "");
  ASSERT_NE(drm.FindProtection("live"), nullptr);

  test::WriteFile(path, "drm {\n" + std::string(kAes) + "key_rotation = 60\n}\n");
  std::string error;
  EXPECT_FALSE(drm.LoadDrmConf(true, &error));
  EXPECT_EQ(error, path + ":5: unknown parameter 'key_rotation'");
  EXPECT_EQ(drm.GetLastLoadError(), error);
  // The settings in force stay.
  EXPECT_NE(drm.FindProtection("live"), nullptr);

  test::WriteFile(path, Group(kAes));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  if (access(path.c_str(), R_OK) != 0) {  // root reads anything
    error.clear();
    EXPECT_FALSE(drm.LoadDrmConf(false, &error));
    EXPECT_NE(error.find("cannot read '" + path + "'"), std::string::npos) << error;
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0), 0);
  if (access(path.c_str(), F_OK) != 0 && errno == EACCES) {
    error.clear();
    EXPECT_FALSE(drm.LoadDrmConf(false, &error));
    EXPECT_NE(error.find("cannot read '" + path + "'"), std::string::npos) << error;
  }
  chmod(dir.path().c_str(), 0700);
  chmod(path.c_str(), 0600);
  EXPECT_NE(drm.FindProtection("live"), nullptr);
  // A directory in its place opens, and would read as an empty file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  error.clear();
  EXPECT_FALSE(drm.LoadDrmConf(false, &error));
  EXPECT_EQ(error, "cannot read '" + path + "': not a regular file");
  EXPECT_NE(drm.FindProtection("live"), nullptr);
  rmdir(path.c_str());
}

}  // namespace
