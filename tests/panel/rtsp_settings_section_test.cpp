// The "RtspSettings" section: the RTSP listen interfaces it gives
// RtspManager, the hash that guards them, and what the listener thread's
// change poll sees.
#include <gtest/gtest.h>

#include <string>

#include "panel/settings_test_support.h"
#include "rtsp/rtsp_manager.h"

namespace {

std::string Reply(const std::string& section) {
  return R"({"SyncResponse":{"status":"success","RtspSettings":)" + section + "}}";
}

TEST(RtspSettingsSection, InterfacesFollowTheHash) {
  paneltest::Directories dirs;
  paneltest::Owners owners;
  ServerInterfacesManager& rtsp = RtspManager::Instance();
  RtmpInterfaceList list;
  std::string hash;
  EXPECT_FALSE(rtsp.GetInterfacesIfChanged("", list, hash));

  ASSERT_TRUE(owners.Apply(Reply(R"({"hash":"a","interfaces":[{"ip":"127.0.0.1","port":8554},)"
                                 R"({"ip":"","port":554},{"ip":"*","port":65535},{"ip":"*","port":0},)"
                                 R"({"ip":"*","port":65534,"ssl":true}]})"),
                           true));
  EXPECT_EQ(rtsp.GetHash(), "a");
  ASSERT_TRUE(rtsp.GetInterfacesIfChanged("", list, hash));
  EXPECT_EQ(hash, "a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ip, "127.0.0.1");
  EXPECT_EQ(list[0].port, 8554);
  EXPECT_EQ(list[1].port, 65534);
  EXPECT_FALSE(list[1].ssl);
  EXPECT_FALSE(rtsp.GetInterfacesIfChanged("a", list, hash));

  // The same hash with other contents changes nothing; a new hash does.
  owners.Apply(Reply(R"({"hash":"a","interfaces":[]})"), true);
  ASSERT_TRUE(rtsp.GetInterfacesIfChanged("", list, hash));
  EXPECT_EQ(list.size(), 2u);
  owners.Apply(Reply(R"({"hash":"b","interfaces":[]})"), true);
  ASSERT_TRUE(rtsp.GetInterfacesIfChanged("a", list, hash));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(hash, "b");

  // A section that is not an object is refused and leaves the interfaces.
  owners.Apply(Reply(R"("c")"), true);
  EXPECT_EQ(rtsp.GetHash(), "b");
}

}  // namespace
