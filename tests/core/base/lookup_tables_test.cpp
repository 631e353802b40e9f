#include "core/base/lookup_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/base/string_utils.h"

TEST(ManagementPaths, TwentyNineDistinctRows) {
  ASSERT_EQ(kManagementPathCount, 29u);
  std::set<std::string_view> paths;
  for (const ManagementPath& row : kManagementPaths) {
    EXPECT_TRUE(row.path.starts_with("/manage/")) << row.path;
    EXPECT_NE(row.methods, 0) << row.path;
    paths.insert(row.path);
  }
  EXPECT_EQ(paths.size(), 29u);
}

TEST(ManagementPaths, Routing) {
  std::string_view parameter;
  bool subpath = true;
  const ManagementPath* row = FindManagementPath("/manage/dvr_status", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->path, "/manage/dvr_status");
  EXPECT_EQ(parameter, "");
  EXPECT_FALSE(subpath);
  row = FindManagementPath("/manage/dvr_status/app/s", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->path, "/manage/dvr_status");
  EXPECT_EQ(parameter, "/app/s");

  row = FindManagementPath("/manage/rtmp/republish/stats", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->path, "/manage/rtmp/republish/stats");
  EXPECT_FALSE(subpath);
  row = FindManagementPath("/manage/rtmp/republish/17", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->path, "/manage/rtmp/republish");
  EXPECT_TRUE(subpath);
  EXPECT_EQ(parameter, "17");
  EXPECT_EQ(row->subpath_methods, kManagementGet | kManagementDelete);
  EXPECT_EQ(row->methods, kManagementGet | kManagementPost);
  EXPECT_EQ(FindManagementPath("/manage/rtmp/republishx", &parameter, &subpath), nullptr);
  EXPECT_EQ(FindManagementPath("/manage/rtmp/republish/", &parameter, &subpath), nullptr);

  row = FindManagementPath("/manage/dvr/export_mp4/app/s", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(parameter, "app/s");
  // The trailing "/" belongs to a prefix row's value.
  EXPECT_EQ(FindManagementPath("/manage/dvr/export_mp4", &parameter, &subpath), nullptr);
  EXPECT_EQ(FindManagementPath("/manage/sessions/", &parameter, &subpath), nullptr);
  EXPECT_EQ(FindManagementPath("/manage/server_status", nullptr, nullptr)->methods, kManagementGet);
  row = FindManagementPath("/manage/advertizer/scte35_out/app/s", &parameter, &subpath);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->needs_scte35);
  EXPECT_EQ(FindManagementPath("/other", &parameter, &subpath), nullptr);
}

TEST(UserAgentCode, Classification) {
  struct Case {
    const char* user_agent;
    const char* code;
  } cases[] = {
      {"Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/116.0.0.0 Mobile Safari/537.36",
       "be"},
      {"Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko", "ji"},
      {"CrKey/1.54", "rr"},
      {"Linux CrKey/1.54", "ka"},
      {"", "aa"},
      {"VLC/3.0.18 LibVLC/3.0.18", "aj"},
      {"WinampMPEG/5.66", "jv"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Version/16.0 "
       "Mobile/15E148 Safari/604.1",
       "hb"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7; rv:109.0) Gecko/20100101 Firefox/117.0", "id"},
      {"Lavf/59.27.100", "aa"},
      {"ffmpeg/5.1", "ak"},
      {"Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36 SamsungBrowser/4.0", "kn"},
      {"Mozilla/5.0 (SMART-TV; Tizen 6.0)", "pn"},  // a player found replaces the smart-TV preset
      {"HbbTV/1.5.1 (+DRM; Vestel; MB130)", "pA"},
      {"Roku/DVP-9.10 (519.10E04111A)", "la"},
      {"AppleCoreMedia/1.0.0 (Apple TV; U; CPU OS 16_1)", "uz"},
      {"AlexaMediaPlayer/2.1.4676.0 (Linux;Android 5.1.1) ExoPlayerLib/1.5.9", "sw"},
      {"AppleCoreMedia/1.0.0.20L563 (HomePod; U; CPU OS 16_5 like Mac OS X; en_us)", "tx"},
      {"UnoIPBox/2.0", "qp"},
      {"Radioplayer iOS App ios 1.0", "hy"},
      {"RadioPlayer/1.0", "ay"},
      {"NSPlayer/12.00.19041.3570 WMFSDK/12.00.19041.3570", "js"},
      {"BlackBerry9700/5.0.0.351 Profile/MIDP-2.1", "ca"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::UserAgentCode(c.user_agent), c.code) << c.user_agent;
  std::string long_agent(5000, 'x');
  long_agent += "Android Chrome";
  EXPECT_EQ(Utils::UserAgentCode(long_agent), "be");
}
