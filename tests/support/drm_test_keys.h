#pragma once
// AES-128 protections for tests of the HLS writers, installed the way an
// operator would: a drm.conf group or the panel's default key. Header-only:
// it uses the DRM library of the test program, which the support library
// does not link.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "drm/drm_manager.h"

namespace test {

// app's chunks are encrypted with key (32 hexadecimal digits).
inline void InstallAes128Group(const std::string& app, const std::string& key) {
  std::istringstream in("drm {\napp = " + app + "\ntype = hls_aes128\nkey = " + key + "\n}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
}

// app's keys come from a VCAS key server that has not answered: every
// chunk of it is refused until another protection is installed.
inline void InstallUnavailableKey(const std::string& app) {
  std::istringstream in("drm {\napp = " + app + "\ntype = vcas\nkeyserver = http://127.0.0.1:9\n}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
}

// The panel's default key (standard Base64 of 16 bytes), for every
// application without a group; empty clears it.
inline void InstallDefaultKey(const std::string& base64) {
  DrmManager::Instance().ApplyHlsDrmSettings("test", base64, "", "/nonexistent/drm.conf");
}

inline void ClearDrm() {
  DrmManager::Instance().ReplaceProtections(DrmProtectionTable());
  InstallDefaultKey("");
}

}  // namespace test
