// The panel's "HlsDRMSettings": the default HLS key for applications
// without a drm.conf group, a fresh read of drm.conf on each delivery, the
// member written back into the rules file, and the key kept out of the log.
#include <gtest/gtest.h>

#include <string>

#include "drm/drm_manager.h"
#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success")" + (members.empty() ? "" : "," + members) + "}}";
}

TEST(HlsDrmSection, DefaultKeyAppliedWrittenBackAndMasked) {
  Directories dirs;
  DrmManager& drm = DrmManager::Instance();
  // Not sent yet: the rules file has no such member.
  {
    Owners owners;
    EXPECT_EQ(owners.processor.BuildRulesJson(owners.managers).find("HlsDRMSettings"), std::string::npos);
  }
  test::WriteFile(dirs.File("drm.conf"), "drm {\napp = fixed\ntype = hls_aes128\nkey = 0000000000000000000000000000000f\n}\n");
  Owners owners;
  ASSERT_TRUE(owners.Apply(Reply(R"("HlsDRMSettings":{"hash":"k1","key":"AAECAwQFBgcICQoLDA0ODw==","url":""})"), true));
  EXPECT_EQ(drm.GetSettingsHash(), "k1");
  uint8_t key[16] = {};
  ASSERT_TRUE(drm.GetHlsKey("live", key));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], i);
  // drm.conf was read with the section.
  ASSERT_TRUE(drm.GetHlsKey("fixed", key));
  EXPECT_EQ(key[15], 0x0f);
  const std::string rules = dirs.RulesFile();
  EXPECT_NE(rules.find(R"("HlsDRMSettings": {"hash":"k1", "url":"", "key":"AAECAwQFBgcICQoLDA0ODw=="})"),
            std::string::npos)
      << rules;
  // The file, read back by another server, gives the key again.
  Owners fresh;
  drm.ApplyHlsDrmSettings("", "", "", "");
  ASSERT_FALSE(drm.GetHlsKey("live", key));
  EXPECT_TRUE(fresh.Apply(dirs.RulesFile(), false));
  EXPECT_TRUE(drm.GetHlsKey("live", key));

  // A key of the wrong length clears it and its URL.
  EXPECT_TRUE(owners.Apply(Reply(R"("HlsDRMSettings":{"hash":"k2","key":"AAECAwQFBgcICQoLDA0ODw=","url":"u"})"), true));
  EXPECT_FALSE(drm.GetHlsKey("live", key));
  EXPECT_EQ(drm.GetHlsKeyUrl("live"), "");
  EXPECT_NE(dirs.Log().find(R"("key":"***")"), std::string::npos);
  EXPECT_EQ(dirs.Log().find("AAECAwQFBgcICQoLDA0OD"), std::string::npos) << dirs.Log();
}

}  // namespace
