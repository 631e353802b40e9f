// Data slices: which slices a stream belongs to under include and exclude
// rules, bad patterns, the hash rule, the member written back and read
// again, and matching while a new list is installed.
#include "panel/data_slices.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "settings_test_support.h"

namespace {

// "id" or "id*" (per stream) for each match, joined by ",".
std::string MatchText(DataSlices& slices, const std::string& app, const std::string& stream) {
  std::vector<DataSliceMatch> matches = {{"stale", 0, false}};
  slices.Match(app, stream, matches);
  std::string text;
  for (const DataSliceMatch& match : matches) {
    if (!text.empty()) text += ',';
    text += match.id + (match.per_stream ? "*" : "");
  }
  return text;
}

std::vector<DataSlice> Read(const std::string& json, std::string& hash) {
  json_object* object = json_tokener_parse(json.c_str());
  EXPECT_NE(object, nullptr) << json;
  std::vector<DataSlice> slices = ReadDataSlicesSection(object, json, hash);
  json_object_put(object);
  return slices;
}

TEST(DataSlices, MatchTable) {
  DataSlices slices;
  std::string hash;
  ASSERT_TRUE(slices.Update("h1", Read(R"({"hash":"h1","data_slices":[)"
                                       R"({"id":"all","tz":60},)"
                                       R"({"id":"none","rules":[]},)"
                                       R"({"id":"word","rules":[{"incl":true,"app":"live"}]},)"
                                       R"({"id":"anch","rules":[{"incl":true,"app":"^live$"}]},)"
                                       R"({"id":"excl","rules":[{"incl":1,"app":"^live$"},{"incl":false,"strm":"^test"}]},)"
                                       R"({"id":"one","rules":[{"incl":"yes","app":"^live$","strm":"^cam"}]},)"
                                       R"({"id":"two","rules":[{"incl":true,"app":"^live$","strm":"^cam"},{"incl":true,"app":"^vod$"}]},)"
                                       R"({"tz":5,"rules":[]}]})",
                                       hash)));
  EXPECT_EQ(hash, "h1");
  struct Case {
    const char* app;
    const char* stream;
    const char* expected;
  };
  const Case cases[] = {
      {"live", "cam1", "all,word,anch,excl,one*"},  // two rules: a per-stream match is left out
      {"live", "test1", "all,word,anch"},           // excluded by the strm rule
      {"mylive", "x", "all,word"},
      {"live2", "x", "all,word"},
      {"vod", "cam1", "all,two"},
      {"other", "cam1", "all"},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchText(slices, c.app, c.stream), c.expected) << c.app << "/" << c.stream;
}

TEST(DataSlices, HashRuleAndBadPattern) {
  paneltest::Directories dirs;
  DataSlices slices;
  EXPECT_EQ(slices.GetHash(), "0");
  EXPECT_FALSE(slices.Update("0", {DataSlice{"x", 0, true, {}}}));
  EXPECT_EQ(MatchText(slices, "live", "a"), "");
  ASSERT_TRUE(slices.Update("h", {DataSlice{"bad", 0, false, {{true, "(", ""}}},
                                  DataSlice{"bad2", 0, false, {{true, "", "("}, {true, "^live$", ""}}}}));
  EXPECT_EQ(MatchText(slices, "(", "("), "");
  EXPECT_EQ(MatchText(slices, "live", "("), "bad2");
  // The stored hash installs nothing.
  EXPECT_FALSE(slices.Update("h", {}));
  EXPECT_EQ(slices.GetSlices().size(), 2u);
  EXPECT_NE(dirs.Log().find("[(] is wrong regex pattern"), std::string::npos);
}

TEST(DataSlices, WrittenAndReadBack) {
  DataSlices slices;
  std::string hash;
  const std::string text =
      R"({"hash":"h\"1","data_slices":[{"id":"a\\b","tz":-120},{"id":"r","tz":0,"rules":[)"
      R"({"incl":false,"app":"^cam\\d+\"$"},{"incl":true,"strm":"x"},{"incl":true}]},{"id":"e","tz":0,"rules":[]}]})";
  ASSERT_TRUE(slices.Update("h\"1", Read(text, hash)));
  std::ostringstream out;
  slices.ToJson(out);
  EXPECT_EQ(out.str(), "\"DataSlicesInfo\":" + text);
  DataSlices again;
  std::string hash2;
  ASSERT_TRUE(again.Update(hash, Read(text, hash2)));
  EXPECT_EQ(hash2, "h\"1");
  EXPECT_EQ(again.GetSlices(), slices.GetSlices());
  EXPECT_FALSE(again.GetSlices()[1].rules[0].incl);
}

TEST(DataSlices, ReaderSkipsWhatIsNotASlice) {
  std::string hash = "old";
  const std::vector<DataSlice> slices =
      Read(R"({"data_slices":[1,null,{"id":""},{"id":"a","rules":[2,{"app":"x","incl":0}]},{"id":"b","rules":5}]})",
           hash);
  EXPECT_EQ(hash, "");
  ASSERT_EQ(slices.size(), 2u);
  ASSERT_EQ(slices[0].rules.size(), 1u);
  EXPECT_FALSE(slices[0].rules[0].incl);
  EXPECT_FALSE(slices[1].all_streams);  // "rules" alone limits the slice, whatever its type
  EXPECT_TRUE(slices[1].rules.empty());
}

TEST(DataSlices, MatchWhileUpdating) {
  DataSlices slices;
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    std::vector<DataSliceMatch> matches;
    for (int i = 0; i < 20000; ++i) {
      slices.Match("live", "cam", matches);
      if (matches.size() > 1) ++wrong;
    }
  });
  for (int i = 0; i < 300; ++i) {
    slices.Update(std::to_string(i), {DataSlice{"s", 0, false, {{true, "^li" + std::to_string(i % 3), ""}}}});
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
