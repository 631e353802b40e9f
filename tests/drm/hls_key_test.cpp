// The key players fetch for AES-128 HLS: none until a key is configured;
// the test key while it is set.
#include <gtest/gtest.h>

#include <algorithm>

#include "drm/drm_manager.h"

namespace {

TEST(HlsKey, OnlyTheTestKeyUntilKeyServersExist) {
  uint8_t key[16] = {};
  EXPECT_FALSE(DrmManager::Instance().GetHlsKey("live", key));
  DrmManager::Aes128TestKey test_key;
  for (int i = 0; i < 16; ++i) test_key.key[i] = static_cast<uint8_t>(0xA0 + i);
  test_key.failures = 5;  // chunk encryption may fail; the key itself is known
  DrmManager::SetAes128TestKey(&test_key);
  ASSERT_TRUE(DrmManager::Instance().GetHlsKey("live", key));
  EXPECT_TRUE(std::equal(key, key + 16, test_key.key));
  DrmManager::SetAes128TestKey(nullptr);
  EXPECT_FALSE(DrmManager::Instance().GetHlsKey("live", key));
}

}  // namespace
