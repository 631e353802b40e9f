// Chunk encryption on several threads while the settings change under
// them (drm.conf reloads, panel keys, key lists): every chunk comes out
// whole under one of the keys in force, and the thread sanitizer build
// sees no race.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/aes128_cbc.h"
#include "core/base/socket_buffer.h"
#include "drm/drm_manager.h"
#include "support/test_support.h"

namespace {

TEST(HlsAes128Threads, EncryptionWhileSettingsChange) {
  test::TempDir dir;
  const std::string path = dir.File("drm.conf");
  const std::string groups[] = {
      "drm {\napp = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n",
      "drm {\napp = live other\ntype = hls_aes128\nkey = 0000000000000000000000000000000f\nkey_url = https://keys.test/k\n}\n",
  };
  std::array<uint8_t, 16> first{};
  for (int i = 0; i < 16; ++i) first[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 16> second{};
  second[15] = 0x0f;
  DrmManager& drm = DrmManager::Instance();
  test::WriteFile(path, groups[0]);
  drm.ApplyHlsDrmSettings("h", "", "", path);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> packagers;
  for (int t = 0; t < 3; ++t) {
    packagers.emplace_back([&, t] {
      std::vector<uint8_t> clear(1000 + t * 188, static_cast<uint8_t>(t));
      SocketBuffer out(4096, 1 << 20);
      SocketBuffer plain(4096, 1 << 20);
      for (uint64_t n = 0; n < 400 && !stop; ++n) {
        bool encrypted = false;
        std::string uri;
        if (!drm.GetAes128Key(clear.data(), static_cast<uint32_t>(clear.size()), out, n, encrypted, "live",
                              "s" + std::to_string(t), n * 1000, uri) ||
            !encrypted) {
          ++bad;
          continue;
        }
        uint8_t iv[16];
        MakeSequenceIv(n, iv);
        bool whole = false;
        for (const auto* key : {&first, &second}) {
          plain.Clear();
          if (DecryptAes128ToBuffer(out.Data(), out.Size(), plain, key->data(), iv) && plain.Size() == clear.size() &&
              std::equal(clear.begin(), clear.end(), plain.Data())) {
            whole = true;
          }
        }
        if (!whole) ++bad;
      }
    });
  }
  std::thread settings([&] {
    for (int i = 0; i < 100; ++i) {
      test::WriteFile(path, groups[i % 2]);
      drm.ApplyHlsDrmSettings("h" + std::to_string(i), "", "", path);
      drm.InstallStreamKeys("live/s0", {std::make_shared<DrmKeyDesc>()});
      drm.GetHlsKeyUrl("live/s1");
      std::ostringstream json;
      drm.ToJson(json);
    }
  });
  settings.join();
  for (std::thread& thread : packagers) thread.join();
  stop = true;
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
