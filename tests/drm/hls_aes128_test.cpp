// HLS AES-128 by protection: which key a chunk gets, the playlist's key URI
// and the key served at hls.key; VCAS key positions; the panel default key
// and its round trip through rules.conf; keys kept or dropped when the
// settings change.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/aes128_cbc.h"
#include "core/base/socket_buffer.h"
#include "core/seams/hls_key_source.h"
#include "drm/drm_manager.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using Block = std::array<uint8_t, 16>;

Block Counting(uint8_t first) {
  Block key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

DrmProtectionTable ParseTable(const std::string& text) {
  DrmProtectionTable table;
  std::istringstream in(text);
  EXPECT_TRUE(DrmManager::ParseConfig(in, "t.conf", table)) << text;
  return table;
}

// The manager is one per process and each test case runs in its own: the
// cases start from no protection and no default key.
const char kGroups[] =
    "drm {\napp = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n"
    "drm {\napp = urlapp\ntype = hls_aes128\nkey = 00000000000000000000000000000001\nkey_url = https://keys.test/k1\n}\n"
    "drm {\napp = wv\ntype = widevine\nwidevine_signer = s\nwidevine_aes_signing_key = k\n"
    "widevine_aes_signing_iv = i\n}\n"
    "drm {\napp = pc\ntype = pallycon\npallycon_kms_token = t\n}\n"
    "drm {\napp = vc\ntype = vcas\nkeyserver = http://vcas.test\nkey_rotation_interval = 60\nkey_count = 3\n}\n";

struct Chunk {
  bool ok = false;
  bool encrypted = false;
  std::string uri;
  std::vector<uint8_t> cipher;
};

Chunk Encrypt(const std::string& app, const std::string& stream, const std::vector<uint8_t>& clear,
              uint64_t sequence, uint64_t start_ms = 0) {
  SocketBuffer out(4096, 1 << 20);
  Chunk chunk;
  chunk.ok = DrmManager::Instance().GetAes128Key(clear.data(), static_cast<uint32_t>(clear.size()), out, sequence,
                                                 chunk.encrypted, app, stream, start_ms, chunk.uri);
  chunk.cipher.assign(out.Data(), out.Data() + out.Size());
  return chunk;
}

TEST(HlsAes128, KeysAndUrisFollowTheProtection) {
  test::MainLog log;
  DrmManager& drm = DrmManager::Instance();
  drm.ReplaceProtections(ParseTable(kGroups));
  struct Case {
    std::string name;  // app or app/stream
    bool encrypted;
    std::string uri;
    bool served;
    Block key;
  };
  Block one{};
  one[15] = 1;
  const Case without_default[] = {
      {"live", true, "hls.key", true, Counting(0)},
      {"live/s1", true, "hls.key", true, Counting(0)},
      {"urlapp", true, "https://keys.test/k1", true, one},
      {"wv", false, "", false, {}},
      {"pc", false, "", false, {}},
      {"none", false, "", false, {}},
  };
  const std::vector<uint8_t> clear(188, 0x47);
  for (const Case& c : without_default) {
    const std::string app = c.name.substr(0, c.name.find('/'));
    EXPECT_EQ(drm.GetHlsKeyUrl(c.name), c.uri) << c.name;
    EXPECT_EQ(drm.IsHlsAes128Enabled(c.name), c.encrypted) << c.name;
    Block served{};
    EXPECT_EQ(drm.GetHlsKey(c.name, served.data()), c.served) << c.name;
    if (c.served) {
      EXPECT_EQ(served, c.key) << c.name;
    }
    const Chunk chunk = Encrypt(app, "s1", clear, 7);
    EXPECT_TRUE(chunk.ok) << c.name;
    EXPECT_EQ(chunk.encrypted, c.encrypted) << c.name;
    EXPECT_EQ(chunk.uri, c.uri) << c.name;
    if (!c.encrypted) {
      EXPECT_TRUE(chunk.cipher.empty()) << c.name;
      continue;
    }
    Block iv;
    MakeSequenceIv(7, iv.data());
    SocketBuffer plain(4096, 1 << 20);
    ASSERT_TRUE(DecryptAes128ToBuffer(chunk.cipher.data(), static_cast<uint32_t>(chunk.cipher.size()), plain,
                                      c.key.data(), iv.data()))
        << c.name;
    EXPECT_EQ(std::vector<uint8_t>(plain.Data(), plain.Data() + plain.Size()), clear) << c.name;
  }
  EXPECT_TRUE(drm.IsKeyServerProtected("wv"));
  EXPECT_FALSE(drm.IsKeyServerProtected("live"));
  EXPECT_FALSE(drm.IsKeyServerProtected("wv/s1"));  // exact application names only

  // The panel key covers the applications without a group only, and is
  // served while it has no URL of its own.
  drm.ApplyHlsDrmSettings("k1", "AAECAwQFBgcICQoLDA0ODw==", "", "/nonexistent/drm.conf");
  drm.ReplaceProtections(ParseTable(kGroups));
  Block served{};
  ASSERT_TRUE(drm.GetHlsKey("none", served.data()));
  EXPECT_EQ(served, Counting(0));
  EXPECT_EQ(drm.GetHlsKeyUrl("none"), "hls.key");
  EXPECT_TRUE(drm.IsHlsAes128Enabled(""));
  EXPECT_FALSE(drm.IsHlsAes128Enabled("wv"));
  EXPECT_TRUE(Encrypt("none", "s1", clear, 1).encrypted);
  EXPECT_FALSE(Encrypt("wv", "s1", clear, 1).encrypted);
  EXPECT_EQ(Encrypt("urlapp", "s1", clear, 1).uri, "https://keys.test/k1");
  drm.ApplyHlsDrmSettings("k2", "AAECAwQFBgcICQoLDA0ODw==", "https://k.test/x", "/nonexistent/drm.conf");
  EXPECT_EQ(drm.GetHlsKeyUrl("none"), "https://k.test/x");
  EXPECT_FALSE(drm.GetHlsKey("none", served.data()));
  // No key bytes reach the log.
  EXPECT_EQ(log.Text().find("AAECAwQFBgcICQoLDA0ODw"), std::string::npos);
}

TEST(HlsAes128, PaddingAndDecryptionRoundTrip) {
  DrmManager& drm = DrmManager::Instance();
  drm.ReplaceProtections(ParseTable(kGroups));
  const std::pair<size_t, size_t> sizes[] = {{188, 192}, {192, 208}, {0, 16}, {32, 48}, {1, 16}};
  for (const auto& [clear_size, cipher_size] : sizes) {
    std::vector<uint8_t> clear(clear_size);
    for (size_t i = 0; i < clear_size; ++i) clear[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(PaddedAesSize(clear_size), cipher_size);
    const Chunk chunk = Encrypt("live", "s1", clear, 99);
    ASSERT_TRUE(chunk.ok && chunk.encrypted) << clear_size;
    ASSERT_EQ(chunk.cipher.size(), cipher_size) << clear_size;
    SocketBuffer plain(4096, 1 << 20);
    bool encrypted = false;
    ASSERT_TRUE(drm.DecryptAes128Chunk(chunk.cipher.data(), static_cast<uint32_t>(chunk.cipher.size()), plain, 99,
                                       encrypted, "live", "s1", 0))
        << clear_size;
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(std::vector<uint8_t>(plain.Data(), plain.Data() + plain.Size()), clear) << clear_size;
    // Another sequence number is another IV: the first block comes out
    // wrong (or the padding does not check).
    plain.Clear();
    if (drm.DecryptAes128Chunk(chunk.cipher.data(), static_cast<uint32_t>(chunk.cipher.size()), plain, 98, encrypted,
                               "live", "s1", 0)) {
      EXPECT_NE(std::vector<uint8_t>(plain.Data(), plain.Data() + plain.Size()), clear) << clear_size;
    }
  }
  // Clear applications pass chunks through untouched.
  SocketBuffer out(64, 64);
  bool encrypted = true;
  const uint8_t data[32] = {};
  EXPECT_TRUE(drm.DecryptAes128Chunk(data, 32, out, 1, encrypted, "none", "s1", 0));
  EXPECT_FALSE(encrypted);
  EXPECT_EQ(out.Size(), 0u);
  // A cipher text that is not whole blocks, and an output that cannot grow.
  EXPECT_FALSE(drm.DecryptAes128Chunk(data, 31, out, 1, encrypted, "live", "s1", 0));
  std::vector<uint8_t> big(100);
  SocketBuffer small(16, 64);
  std::string uri;
  EXPECT_FALSE(drm.GetAes128Key(big.data(), 100, small, 1, encrypted, "live", "s1", 0, uri));
}

TEST(HlsAes128, IvHexAndKeyPath) {
  Block iv;
  MakeSequenceIv(1, iv.data());
  Block expected{};
  expected[15] = 1;
  EXPECT_EQ(iv, expected);

  struct Hex {
    const char* text;
    bool ok;
    Block bytes;
  };
  Block low{};
  low[14] = 1;
  low[15] = 2;
  Block forty{};
  for (int i = 0; i < 16; ++i) forty[i] = static_cast<uint8_t>(0x11 * (i % 16));
  const Hex hexes[] = {
      {"0x0102", true, low},
      {"xyz", false, {}},
      {"", false, {}},
      {"12345678" "00112233445566778899aabbccddeeff", true, forty},
  };
  for (const Hex& h : hexes) {
    Block out;
    out.fill(0xEE);
    EXPECT_EQ(HexTextToBytes(h.text, out.data(), 16), h.ok) << h.text;
    EXPECT_EQ(out, h.bytes) << h.text;
  }

  const std::pair<const char*, bool> paths[] = {
      {"/live/s1/hls.key", true}, {"/hls.key", true},  {"/live/s1/hls.key?x=1", false},
      {"/live/s1/HLS.KEY", false}, {"/live/s1/xhls.key", false}, {"hls.key", false},
      {"/live/s1/hls_2.key", true}, {"/live/s1/hls_0.key", false}, {"/live/s1/hls_.key", false},
      {"/live/s1/hls_2x.key", false}, {"/live/s1/hls_1234567890.key", false},
  };
  for (const auto& [path, ok] : paths) EXPECT_EQ(IsHlsKeyRequestPath(path), ok) << path;
}

std::shared_ptr<DrmKeyDesc> VcasKey(uint8_t first, const std::string& url, int64_t updated_at = 100,
                                    bool failed = false) {
  auto key = std::make_shared<DrmKeyDesc>();
  key->key = Counting(first);
  key->url = url;
  key->client_url = url + "?client";
  key->updated_at = updated_at;
  key->failed = failed;
  return key;
}

TEST(HlsAes128, VcasKeyPositionsAndRefusals) {
  test::MainLog log;
  DrmManager& drm = DrmManager::Instance();
  drm.ReplaceProtections(ParseTable(kGroups));
  const std::vector<uint8_t> clear(188, 1);
  // No list yet.
  EXPECT_FALSE(Encrypt("vc", "s1", clear, 1).ok);
  EXPECT_NE(log.Text().find("no keys found for 'vc/s1'"), std::string::npos);

  drm.InstallStreamKeys("vc/s1", {VcasKey(0x10, "u0"), VcasKey(0x20, "u1")});
  EXPECT_FALSE(Encrypt("vc", "s1", clear, 1).ok);
  EXPECT_NE(log.Text().find("keys.size()=2 < pos_count=3"), std::string::npos);

  drm.InstallStreamKeys("vc/s1", {VcasKey(0x10, "u0"), VcasKey(0x20, "u1"), VcasKey(0x30, "u2")});
  const std::pair<uint64_t, uint8_t> positions[] = {{0, 0x10}, {60000, 0x20}, {180000, 0x10}, {179999, 0x30}};
  for (const auto& [start_ms, first] : positions) {
    Block key;
    Block iv;
    bool encrypted = false;
    std::string url;
    ASSERT_TRUE(drm.LookupAes128Key("vc", "s1", 5, start_ms, key.data(), iv.data(), encrypted, &url)) << start_ms;
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(key, Counting(first)) << start_ms;
    const Chunk chunk = Encrypt("vc", "s1", clear, 5, start_ms);
    ASSERT_TRUE(chunk.ok && chunk.encrypted) << start_ms;
    EXPECT_EQ(chunk.uri, url) << start_ms;
    EXPECT_EQ(url.substr(url.size() - 7), "?client");
  }
  // VCAS applications are not "HLS AES-128" to the VOD side, and their
  // keys never leave through hls.key.
  EXPECT_FALSE(drm.IsHlsAes128Enabled("vc"));
  Block served;
  EXPECT_FALSE(drm.GetHlsKey("vc", served.data()));

  drm.InstallStreamKeys("vc/s2", {VcasKey(0x10, "u0"), VcasKey(0x40, "v1", 0), VcasKey(0x50, "v2", 100, true)});
  EXPECT_FALSE(Encrypt("vc", "s2", clear, 1, 60000).ok);
  EXPECT_NE(log.Text().find("key pos=1 for 'vc' was never updated"), std::string::npos);
  EXPECT_FALSE(Encrypt("vc", "s2", clear, 1, 120000).ok);
  EXPECT_NE(log.Text().find("last key request pos=2 for 'vc' has failed"), std::string::npos);
  EXPECT_TRUE(Encrypt("vc", "s2", clear, 1, 0).ok);
  // The panel key does not stand in for a missing VCAS key.
  drm.ApplyHlsDrmSettings("h", "AAECAwQFBgcICQoLDA0ODw==", "", "/nonexistent/drm.conf");
  drm.ReplaceProtections(ParseTable(kGroups));
  EXPECT_FALSE(Encrypt("vc", "s3", clear, 1).ok);
  EXPECT_EQ(log.Text().find("0f0e0d0c"), std::string::npos);
}

TEST(HlsAes128, CpixTagOnlyForASingleKey) {
  DrmManager& drm = DrmManager::Instance();
  drm.ReplaceProtections(ParseTable(kGroups));
  auto tagged = [](const std::string& tag) {
    auto key = std::make_shared<DrmKeyDesc>();
    key->hls_key_tag = tag;
    return key;
  };
  std::string tag = "unchanged";
  EXPECT_TRUE(drm.IsCpixProtected("pc", "s1", tag));
  EXPECT_EQ(tag, "unchanged");
  drm.InstallStreamKeys("pc/s1", {tagged("#EXT-X-KEY:one"), tagged("#EXT-X-KEY:two")});
  EXPECT_TRUE(drm.IsCpixProtected("pc", "s1", tag));
  EXPECT_EQ(tag, "unchanged");
  drm.InstallStreamKeys("pc/s1", {tagged("#EXT-X-KEY:one")});
  EXPECT_TRUE(drm.IsCpixProtected("pc", "s1", tag));
  EXPECT_EQ(tag, "#EXT-X-KEY:one");
  EXPECT_FALSE(drm.IsCpixProtected("wv", "s1", tag));  // Widevine is no CPIX server
  EXPECT_FALSE(drm.IsCpixProtected("live", "s1", tag));
}

// The panel section: a 24-character key sets the default key, any other
// length clears it; the section is written back as it came.
TEST(HlsAes128, PanelSettingsAndTheirJson) {
  test::MainLog log;
  DrmManager& drm = DrmManager::Instance();
  drm.ApplyHlsDrmSettings("k1", "AAECAwQFBgcICQoLDA0ODw==", "", "/nonexistent/drm.conf");
  std::ostringstream json;
  drm.ToJson(json);
  EXPECT_EQ(json.str(), R"("HlsDRMSettings": {"hash":"k1", "url":"", "key":"AAECAwQFBgcICQoLDA0ODw=="})");
  EXPECT_EQ(drm.GetSettingsHash(), "k1");
  for (const char* key : {"AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0ODw==A", "", "!!!!!!!!!!!!!!!!!!!!!!!!"}) {
    drm.ApplyHlsDrmSettings("k1", "AAECAwQFBgcICQoLDA0ODw==", "https://k.test/x", "/nonexistent/drm.conf");
    ASSERT_EQ(drm.GetHlsKeyUrl("any"), "https://k.test/x");
    drm.ApplyHlsDrmSettings("k2", key, "https://k.test/x", "/nonexistent/drm.conf");
    EXPECT_EQ(drm.GetHlsKeyUrl("any"), "") << key;
    EXPECT_FALSE(drm.IsHlsAes128Enabled("any")) << key;
    std::ostringstream cleared;
    drm.ToJson(cleared);
    EXPECT_EQ(cleared.str(), R"("HlsDRMSettings": {"hash":"k2", "url":"", "key":""})") << key;
  }
  EXPECT_EQ(log.Text().find("AAECAwQFBgcICQoLDA0ODw"), std::string::npos);
}

// The panel section re-reads drm.conf: a missing file leaves nothing
// protected, a file that cannot be parsed keeps what is protected.
TEST(HlsAes128, PanelSettingsRereadTheFile) {
  test::MainLog log;
  test::TempDir dir;
  const std::string path = dir.File("drm.conf");
  DrmManager& drm = DrmManager::Instance();
  test::WriteFile(path, kGroups);
  drm.ApplyHlsDrmSettings("", "", "", path);
  EXPECT_EQ(drm.GetHlsKeyUrl("live"), "hls.key");
  drm.InstallStreamKeys("vc/s1", {VcasKey(1, "u0")});

  test::WriteFile(path, std::string(kGroups) + "drm {\nkey_rotation_interval = 29\n}\n");
  drm.ApplyHlsDrmSettings("", "", "", path);
  EXPECT_EQ(drm.GetHlsKeyUrl("live"), "hls.key");
  EXPECT_TRUE(drm.HasStreamKeys("vc/s1"));
  EXPECT_NE(log.Text().find("invalid key rotation interval value=29 (must be >= 30)"), std::string::npos);

  test::WriteFile(path, "# nothing protected\n");
  drm.ApplyHlsDrmSettings("", "", "", path);
  EXPECT_EQ(drm.GetHlsKeyUrl("live"), "");
  EXPECT_FALSE(drm.HasStreamKeys("vc/s1"));

  test::WriteFile(path, kGroups);
  drm.ApplyHlsDrmSettings("", "", "", path);
  ASSERT_EQ(drm.GetHlsKeyUrl("live"), "hls.key");
  drm.ApplyHlsDrmSettings("", "", "", dir.File("gone.conf"));
  EXPECT_EQ(drm.GetHlsKeyUrl("live"), "");
}

// Keys survive a settings change that leaves their key server as it was,
// and go (shared ones once unused) when it changes.
TEST(HlsAes128, SettingsChangesKeepOrDropKeys) {
  DrmManager& drm = DrmManager::Instance();
  const std::string vcas = "drm {\napp = vc vd\ntype = vcas\nkeyserver = http://vcas.test\nkey_count = 3\n}\n";
  drm.ReplaceProtections(ParseTable(vcas));
  drm.InstallStreamKeys("vc/s1", {VcasKey(1, "shared")});
  drm.InstallStreamKeys("vd/s1", {VcasKey(2, "shared")});
  drm.InstallStreamKeys("vc", {VcasKey(3, "own")});
  drm.InstallStreamKeys("vcx/s1", {VcasKey(4, "other")});

  struct Change {
    std::string text;
    bool keeps;
  };
  const Change changes[] = {
      {vcas, true},
      {"drm {\napp = vc vd\ntype = vcas\nkeyserver = http://vcas.test\nkey_count = 2\n}\n", true},
      {"drm {\napp = vc vd\ntype = vcas\nkeyserver = http://vcas.test\nkey_count = 3\n}\n", false},
  };
  for (const Change& change : changes) {
    drm.ReplaceProtections(ParseTable(change.text));
    EXPECT_EQ(drm.HasStreamKeys("vc/s1"), change.keeps) << change.text;
    EXPECT_EQ(drm.HasStreamKeys("vc"), change.keeps) << change.text;
  }
  EXPECT_TRUE(drm.HasStreamKeys("vcx/s1"));  // not an application of the group
  drm.InstallStreamKeys("vc/s1", {VcasKey(1, "k")});
  drm.ReplaceProtections(ParseTable("drm {\napp = vc vd\ntype = vcas\nkeyserver = http://other.test\n}\n"));
  EXPECT_FALSE(drm.HasStreamKeys("vc/s1"));
  drm.InstallStreamKeys("vc/s1", {VcasKey(1, "k")});
  drm.ReplaceProtections(ParseTable("drm {\napp = vd\ntype = vcas\nkeyserver = http://other.test\n}\n"));
  EXPECT_FALSE(drm.HasStreamKeys("vc/s1"));

  // A key shared by two lists is one record: the second list's install
  // finds the first one's.
  drm.InstallStreamKeys("vd/a", {VcasKey(7, "same")});
  drm.InstallStreamKeys("vd/b", {VcasKey(8, "same")});
  Block key;
  Block iv;
  bool encrypted = false;
  drm.ReplaceProtections(ParseTable("drm {\napp = vd\ntype = vcas\nkeyserver = http://other.test\n}\n"));
  ASSERT_TRUE(drm.LookupAes128Key("vd", "b", 1, 0, key.data(), iv.data(), encrypted, nullptr));
  EXPECT_EQ(key, Counting(7));
  drm.DropApplicationKeys("vd");
  EXPECT_FALSE(drm.HasStreamKeys("vd/a"));
  EXPECT_FALSE(drm.HasStreamKeys("vd/b"));
}

std::string AesGroup(const Block& key, const std::string& extra = "") {
  std::string hex;
  char digits[3];
  for (uint8_t byte : key) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    hex += digits;
  }
  return "drm {\napp = live\ntype = hls_aes128\nkey = " + hex + "\n" + extra + "}\n";
}

// Each new fixed key is listed under a key URI of its own; the keys it
// replaced keep answering at theirs, the last 8 of them.
TEST(HlsAes128, NewKeysGetTheirOwnUriAndTheLastReplacedOnesStayServed) {
  test::MainLog log;
  DrmManager drm;
  drm.ReplaceProtections(ParseTable(AesGroup(Counting(1))));
  drm.ReplaceProtections(ParseTable(AesGroup(Counting(1))));
  EXPECT_EQ(drm.GetHlsKeyUrl("live/s1"), "hls.key") << "the same key keeps its URI";
  for (uint8_t first = 2; first <= 10; ++first) {
    drm.ReplaceProtections(ParseTable(AesGroup(Counting(first))));
    EXPECT_EQ(drm.GetHlsKeyUrl("live/s1"), "hls_" + std::to_string(first - 1) + ".key");
  }
  const std::vector<uint8_t> clear(188, 0x47);
  SocketBuffer out(4096, 1 << 20);
  bool encrypted = false;
  std::string uri;
  ASSERT_TRUE(drm.GetAes128Key(clear.data(), static_cast<uint32_t>(clear.size()), out, 5, encrypted, "live", "s1", 0,
                               uri));
  EXPECT_TRUE(encrypted);
  EXPECT_EQ(uri, "hls_9.key");
  struct Served {
    uint32_t version;
    bool served;
    uint8_t first;
  };
  const Served versions[] = {{0, false, 0}, {1, true, 2}, {8, true, 9}, {9, true, 10}, {10, false, 0}};
  for (const Served& v : versions) {
    Block served{};
    EXPECT_EQ(drm.GetHlsKey("live", served.data(), v.version), v.served) << v.version;
    if (v.served) {
      EXPECT_EQ(served, Counting(v.first)) << v.version;
    }
  }
}

// While the application has a live stream, a table that takes its
// protection away, changes its type or serves a new key at the old
// key_url is refused; a new key alone is not. Without live streams
// anything goes.
TEST(HlsAes128, ReloadsThatWouldUnprotectALiveStreamAreRefused) {
  test::MainLog log;
  DrmManager drm;
  drm.ReplaceProtections(ParseTable(AesGroup(Counting(1), "key_url = https://keys.test/k1\n")));
  struct Case {
    std::string text;
    std::string refusal;  // empty: taken
  };
  const Case cases[] = {
      {"", "leave application 'live' unprotected while it has live streams"},
      {"# none\n", "leave application 'live' unprotected"},
      {"drm {\napp = other\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n",
       "leave application 'live' unprotected"},
      {"drm {\napp = live\ntype = pallycon\npallycon_kms_token = t\n}\n", "change the DRM type of application 'live'"},
      {AesGroup(Counting(2), "key_url = https://keys.test/k1\n"), "needs a key_url of its own"},
      {AesGroup(Counting(2), "key_url = https://keys.test/k2\n"), ""},
      {AesGroup(Counting(1), "key_url = https://keys.test/k1\n"), ""},
  };
  drm.RegisterStream("live", "s1", 1);
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    DrmProtectionTable table;
    ASSERT_TRUE(DrmManager::ParseConfig(in, "t.conf", table)) << c.text;
    const std::string refusal = drm.RefusedReload(table);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << c.text;
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.text << "\n" << refusal;
    }
  }
  drm.UnregisterStream("live", "s1");
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    DrmProtectionTable table;
    ASSERT_TRUE(DrmManager::ParseConfig(in, "t.conf", table));
    EXPECT_EQ(drm.RefusedReload(table), "") << c.text;
  }
}

// Every application in the way is named in the one refusal; protection
// added to a live application is refused only where its live HLS or DASH
// could not be covered, and tells what it ends; a change of the panel's
// default key while streams list chunks under it is refused once and its
// hash not taken.
TEST(HlsAes128, RefusalsNameEveryApplicationAndTheDefaultKeyIsGuarded) {
  test::MainLog log;
  DrmManager drm;
  const std::string two = "drm {\napp = a b\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n";
  drm.ReplaceProtections(ParseTable(two));
  drm.RegisterStream("a", "s1", 1);
  drm.RegisterStream("b", "s1", 1);
  EXPECT_EQ(drm.RefusedReload(ParseTable("")),
            "the new settings leave applications 'a' and 'b' unprotected while they have live streams (stop them "
            "first)");
  drm.UnregisterStream("a", "s1");
  drm.UnregisterStream("b", "s1");

  // Added to live streams: HLS is keyed from now on, DASH under AES-128 or
  // MPEG-TS HLS under a key server could not be.
  drm.ReplaceProtections(DrmProtectionTable());
  drm.RegisterStream("hls", "s1", 1);
  drm.RegisterStream("dash", "s1", 256);
  const std::string aes = "type = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n";
  EXPECT_EQ(drm.RefusedReload(ParseTable("drm {\napp = hls\n" + aes)), "");
  EXPECT_NE(drm.RefusedReload(ParseTable("drm {\napp = hls dash\n" + aes))
                .find("protect application 'dash' whose live streams serve HLS or DASH the new type cannot encrypt"),
            std::string::npos);
  EXPECT_NE(drm.RefusedReload(ParseTable("drm {\napp = hls\ntype = pallycon\npallycon_kms_token = t\n}\n"))
                .find("protect application 'hls'"),
            std::string::npos);
  const uint64_t generation = ProtectionGeneration();
  drm.ReplaceProtections(ParseTable("drm {\napp = hls\n" + aes));
  EXPECT_GT(ProtectionGeneration(), generation);
  EXPECT_EQ(test::CountOccurrences(
                log.Text(), "DRM settings protect application 'hls' now (type 'hls_aes128'): its open RTMP and RTSP plays"),
            1u)
      << log.Text();
  EXPECT_TRUE(drm.RefusesOutput("hls", "s1", DrmManager::kOutputRtmp, false));
  EXPECT_EQ(test::CountOccurrences(log.Text(), "RTMP playback of application 'hls' is not served"), 0u)
      << "asked quietly";
  EXPECT_TRUE(drm.RefusesOutput("hls", "s1", DrmManager::kOutputDvrExport));
  EXPECT_EQ(test::CountOccurrences(log.Text(), "DVR MP4 export of application 'hls' is not served"), 1u);
  // A stream without lists (RTMP only) has its players ended and named
  // too; taking that protection away again is not refused for it (no chunk
  // of it is listed under a key).
  drm.RegisterStream("rtmp", "s1", 0);
  drm.ReplaceProtections(ParseTable("drm {\napp = hls rtmp\n" + aes));
  EXPECT_EQ(test::CountOccurrences(log.Text(), "DRM settings protect application 'rtmp' now (type 'hls_aes128')"), 1u)
      << log.Text();
  EXPECT_EQ(drm.RefusedReload(ParseTable("drm {\napp = hls\n" + aes)), "");
  drm.UnregisterStream("rtmp", "s1");
  drm.ReplaceProtections(ParseTable("drm {\napp = hls\n" + aes));

  // The default key: "plain" has no group and lists MPEG-TS HLS under it
  // ("dash" registered DASH only, which the default key does not touch).
  const std::string key1 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string key2 = "AQECAwQFBgcICQoLDA0ODw==";
  drm.ApplyHlsDrmSettings("h1", key1, "", "/nonexistent/drm.conf");
  drm.RegisterStream("plain", "s1", 1);
  for (int i = 0; i < 3; ++i) drm.ApplyHlsDrmSettings("h2", key2, "", "/nonexistent/drm.conf");
  for (int i = 0; i < 3; ++i) drm.ApplyHlsDrmSettings("h3", "", "", "/nonexistent/drm.conf");
  EXPECT_EQ(drm.GetSettingsHash(), "h1");
  uint8_t key[16];
  ASSERT_TRUE(drm.GetHlsKey("plain/s1", key));
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(test::CountOccurrences(
                log.Text(), "panel's default HLS key not changed: application 'plain' uses it while it has live streams"),
            2u)
      << log.Text();
  drm.UnregisterStream("plain", "s1");
  drm.ApplyHlsDrmSettings("h2", key2, "", "/nonexistent/drm.conf");
  EXPECT_EQ(drm.GetSettingsHash(), "h2");
  ASSERT_TRUE(drm.GetHlsKey("plain/s1", key));
  EXPECT_EQ(key[0], 1);
}

}  // namespace
