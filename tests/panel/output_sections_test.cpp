// The "Aliases", "DataSlicesInfo" and "UserActions" members through the
// settings processor: which hash each owner gets, what counts as a change,
// members of the wrong type, and the rules file rebuilt byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "panel/alias_manager.h"
#include "panel/data_slices.h"
#include "transcoder/settings/transcoder_manager.h"
#include "settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) { return R"({"SyncResponse":{"status":"success",)" + members + "}}"; }

// The rules file without its comment line.
std::string RulesText(const Directories& dirs) {
  const std::string file = dirs.RulesFile();
  const size_t line = file.find('\n');
  return line == std::string::npos ? file : file.substr(line + 1);
}

TEST(OutputSections, AliasesInstalledWithTheirHash) {
  Directories dirs;
  Owners owners;
  ASSERT_TRUE(owners.Apply(Reply(R"("Aliases":{"hash":"a1","settings":[{"app":"live","protocols":["RTMP","http"],)"
                                 R"("mappings":[{"app":"live2","type":"string"},{"app":"^cam.*","type":"regexp"},7]},3,null]})"),
                           true));
  EXPECT_EQ(AliasManager::Instance().GetHash(), "a1");
  const std::vector<AliasEntry> entries = AliasManager::Instance().GetEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].protocols, AliasProtocols::kRtmp);  // "http" in lower case sets no bit
  ASSERT_EQ(entries[0].mappings.size(), 2u);
  EXPECT_EQ(entries[0].mappings[1], (AliasMapping{"^cam.*", 1}));
  std::string app;
  EXPECT_TRUE(AliasManager::Instance().ResolveHttp("camera1", app));
  EXPECT_EQ(app, "live");
  EXPECT_TRUE(dirs.HasRulesFile());
  EXPECT_NE(dirs.Log().find("invalid json object type=3"), std::string::npos);

  // Another type leaves the aliases as they are.
  ASSERT_TRUE(owners.Apply(Reply(R"("Aliases":[1])"), true));
  EXPECT_EQ(AliasManager::Instance().GetHash(), "a1");
  // A forced reload installs them under the forced hash.
  ASSERT_TRUE(owners.Apply(Reply(R"("Aliases":{"hash":"a2","settings":[]})"), true, true));
  EXPECT_NE(AliasManager::Instance().GetHash(), "a2");
  EXPECT_TRUE(AliasManager::Instance().GetEntries().empty());
}

TEST(OutputSections, DataSlicesKeepTheirOwnHash) {
  Directories dirs;
  Owners owners;
  const std::string member = R"("DataSlicesInfo":{"hash":"s1","data_slices":[{"id":"x","tz":3}]})";
  ASSERT_TRUE(owners.Apply(Reply(member), true, true));
  EXPECT_EQ(DataSlices::Instance().GetHash(), "s1");
  std::vector<DataSliceMatch> matches;
  DataSlices::Instance().Match("live", "t", matches);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].tz, 3);
  // The stored hash installs nothing, yet counts as a change: the file is
  // rewritten.
  std::remove(GetRulesFilePath().c_str());
  ASSERT_TRUE(owners.Apply(Reply(R"("DataSlicesInfo":{"hash":"s1","data_slices":[]})"), true));
  EXPECT_EQ(DataSlices::Instance().GetSlices().size(), 1u);
  EXPECT_TRUE(dirs.HasRulesFile());
}

TEST(OutputSections, UserActionsAreNoChange) {
  Directories dirs;
  Owners owners;
  ASSERT_TRUE(owners.Apply(Reply(R"("UserActions":[{"id":"1","action":"reboot","stream":"live/t"},)"
                                 R"({"id":"2","action":"DeleteDvrArchive"},null]})"),
                           true));
  const std::string log = dirs.Log();
  EXPECT_NE(log.find("unknown user action='reboot'"), std::string::npos);
  EXPECT_NE(log.find("unknown user action='DeleteDvrArchive'"), std::string::npos);
  EXPECT_FALSE(dirs.HasRulesFile());
  ASSERT_TRUE(owners.Apply(Reply(R"("UserActions":{"action":"x"})"), true));
  EXPECT_FALSE(dirs.HasRulesFile());
}

// Quotes and backslashes in hashes, names and patterns survive the rules
// file: reading it and writing it again gives the same bytes.
TEST(OutputSections, RulesFileRoundTripByteForByte) {
  Directories dirs;
  {
    Owners owners;
    ASSERT_TRUE(owners.Apply(
        Reply(R"("Aliases":{"hash":"a\"1","settings":[{"app":"li\\ve","protocols":["HTTP","RTSP"],)"
              R"("mappings":[{"app":"^cam\\d+","type":"regexp"},{"app":"q\"x","type":"string"}]}]},)"
              R"("DataSlicesInfo":{"hash":"d\\1","data_slices":[{"id":"i\"d","tz":-60,"rules":[{"incl":false,"app":"^a\"$","strm":"\\d"}]},{"id":"all","tz":0}]})"),
        true));
  }
  const std::string first = RulesText(dirs);
  ASSERT_NE(first.find(R"("Aliases":{"hash":"a\"1")"), std::string::npos) << first;
  ASSERT_NE(first.find(R"("DataSlicesInfo":{"hash":"d\\1")"), std::string::npos) << first;
  AliasManager::Instance().ApplySettings("", {});
  ASSERT_TRUE(DataSlices::Instance().Update("gone", {}));
  {
    Owners owners;
    ASSERT_TRUE(owners.Apply(dirs.RulesFile(), false));
    std::remove(GetRulesFilePath().c_str());
    // Written again by a panel reply that changes something else.
    ASSERT_TRUE(owners.Apply(Reply(R"("Aliases":{"hash":"a\"1","settings":[{"app":"li\\ve","protocols":["HTTP","RTSP"],)"
                                   R"("mappings":[{"app":"^cam\\d+","type":"regexp"},{"app":"q\"x","type":"string"}]}]})"),
                             true));
  }
  EXPECT_EQ(RulesText(dirs), first);
}

// The transcoder sections keep their own hashes, even on a forced reload:
// an unchanged hash stores nothing and is no change.
TEST(OutputSections, TranscoderSectionsKeepTheirHashes) {
  Directories dirs;
  Owners owners;
  const std::string video =
      R"("VideoEncodersInfo":{"hash":"v1","encoders":[{"id":"e","inputs":[{"app":"live","stream":"t"}],)"
      R"("outputs":[{"id":"o","stream":"t_low","codec":"h264","encoder":"libx264"}]},)"
      R"({"id":"bad","inputs":[{"app":"live","stream":"t"}],"outputs":[]}]})";
  ASSERT_TRUE(owners.Apply(Reply(video + R"(,"EncoderScenariosInfo":{"hash":"s1","settings":[{"id":"1"},{"name":"x"}]},)"
                                         R"("StreamOverrideSettings":{"hash":"o1","settings":[{"stream":"s"},{"app":"a","stream":"s"}]},)"
                                         R"("AudioEncodersInfo":[1])"),
                           true, true));
  TranscoderManager& transcoder = TranscoderManager::Instance();
  EXPECT_EQ(transcoder.GetVideoEncodersInfoHash(), "v1");
  EXPECT_EQ(transcoder.GetElements(true).size(), 1u);
  EXPECT_EQ(transcoder.GetEncoderScenariosInfoHash(), "s1");
  EXPECT_EQ(transcoder.GetScenarioInfos().size(), 1u);
  EXPECT_EQ(transcoder.GetStreamOverrides().size(), 1u);
  EXPECT_EQ(transcoder.GetAudioEncodersInfoHash(), "");
  ASSERT_TRUE(dirs.HasRulesFile());
  const std::string file = dirs.RulesFile();
  EXPECT_NE(file.find(R"("VideoEncodersInfo":{"hash":"v1","encoders":[{"id":"e",)"), std::string::npos) << file;

  // The same hash with other elements: nothing stored, no change, no file.
  std::remove(GetRulesFilePath().c_str());
  ASSERT_TRUE(owners.Apply(Reply(R"("VideoEncodersInfo":{"hash":"v1","encoders":[]})"), true));
  EXPECT_EQ(transcoder.GetElements(true).size(), 1u);
  EXPECT_FALSE(dirs.HasRulesFile());
}

}  // namespace
