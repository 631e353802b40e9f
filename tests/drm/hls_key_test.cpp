// The key players fetch for AES-128 HLS: none until a key is configured;
// the panel's default key while it is set.
#include <gtest/gtest.h>

#include <algorithm>

#include "drm/drm_manager.h"

namespace {

TEST(HlsKey, OnlyWhileADefaultKeyIsSet) {
  uint8_t key[16] = {};
  EXPECT_FALSE(DrmManager::Instance().GetHlsKey("live", key));
  const uint8_t expected[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  DrmManager::Instance().ApplyHlsDrmSettings("h", "oKGio6SlpqeoqaqrrK2urw==", "", "/nonexistent/drm.conf");
  ASSERT_TRUE(DrmManager::Instance().GetHlsKey("live", key));
  EXPECT_TRUE(std::equal(key, key + 16, expected));
  DrmManager::Instance().ApplyHlsDrmSettings("h", "", "", "/nonexistent/drm.conf");
  EXPECT_FALSE(DrmManager::Instance().GetHlsKey("live", key));
}

}  // namespace
