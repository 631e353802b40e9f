// Stream aliases: literal and regular-expression names resolved to the real
// application, the per-protocol caches and their limits, patterns that do
// not compile, the section written back with escaped texts, and resolution
// racing with re-application.
#include "panel/alias_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

namespace {

AliasEntry Entry(const std::string& app, uint32_t protocols, std::vector<AliasMapping> mappings) {
  return AliasEntry{app, protocols, std::move(mappings)};
}

std::string Resolved(const AliasManager& aliases, int protocol, const std::string& name) {
  std::string result = "untouched";
  return aliases.Resolve(protocol, name, result) ? result : (result == "untouched" ? "-" : "changed!");
}

TEST(AliasManager, ResolutionTable) {
  AliasManager aliases;
  aliases.ApplySettings("a1", {Entry("live", AliasProtocols::kRtmp, {{"live2", 0}, {"^cam.*", 1}}),
                               Entry("other", 0, {{"cam", 1}, {"live2", 0}}),
                               Entry("third", 0, {{"x\\d+$", 1}})});
  struct Case {
    int protocol;
    const char* name;
    const char* expected;  // "-": no alias, result untouched
  };
  const Case cases[] = {
      {0, "live2", "live"},     // literal; an RTMP-only entry still answers HTTP
      {1, "live2", "live"},
      {2, "live2", "live"},
      {0, "Live2", "-"},        // letter case counts
      {0, "live22", "-"},       // a literal name matches whole
      {1, "camera1", "live"},   // anchored pattern
      {1, "mycam", "other"},    // the earlier entry's anchored pattern misses; unanchored matches inside
      {1, "box_x12", "third"},
      {1, "box_x12y", "-"},
      {0, "", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolved(aliases, c.protocol, c.name), c.expected) << c.protocol << " " << c.name;
    // A second ask comes from the cache with the same answer.
    EXPECT_EQ(Resolved(aliases, c.protocol, c.name), c.expected) << c.protocol << " " << c.name;
  }
}

TEST(AliasManager, EmptyManagerHasNoAlias) {
  AliasManager aliases;
  for (int protocol = 0; protocol < 3; ++protocol) EXPECT_EQ(Resolved(aliases, protocol, "live"), "-");
  EXPECT_EQ(aliases.GetHash(), "");
  EXPECT_EQ(Resolved(aliases, 3, "live"), "-");
  EXPECT_EQ(Resolved(aliases, -1, "live"), "-");
}

// Each application forgets the cached answers, whatever the hash.
TEST(AliasManager, ReapplyForgetsCachedNames) {
  AliasManager aliases;
  aliases.ApplySettings("a1", {Entry("live", 0, {{"live2", 0}})});
  EXPECT_EQ(Resolved(aliases, 0, "live2"), "live");
  EXPECT_EQ(Resolved(aliases, 0, "live3"), "-");
  EXPECT_EQ(aliases.GetCachedCount(0), 2u);
  aliases.ApplySettings("a1", {Entry("vod", 0, {{"live2", 0}, {"live3", 0}})});
  EXPECT_EQ(aliases.GetCachedCount(0), 0u);
  EXPECT_EQ(Resolved(aliases, 0, "live2"), "vod");
  EXPECT_EQ(Resolved(aliases, 0, "live3"), "vod");
}

TEST(AliasManager, CacheLimitPerProtocol) {
  AliasManager aliases;
  aliases.ApplySettings("a1", {Entry("live", 0, {{"^alias", 1}})});
  for (size_t i = 0; i < AliasManager::kMaxCachedNames; ++i) {
    (void)Resolved(aliases, 1, "name" + std::to_string(i));
  }
  EXPECT_EQ(Resolved(aliases, 0, "aliasA"), "live");
  EXPECT_EQ(aliases.GetCachedCount(1), AliasManager::kMaxCachedNames);
  // A cached name is still a hit at the limit.
  EXPECT_EQ(Resolved(aliases, 1, "name5"), "-");
  EXPECT_EQ(aliases.GetCachedCount(1), AliasManager::kMaxCachedNames);
  // The 10,001st distinct name empties that protocol's cache only.
  EXPECT_EQ(Resolved(aliases, 1, "aliasB"), "live");
  EXPECT_EQ(aliases.GetCachedCount(1), 1u);
  EXPECT_EQ(aliases.GetCachedCount(0), 1u);
}

// A pattern the engine refuses is dropped from matching at application and
// never reaches a play thread as an exception; a pattern too costly for the
// engine to search counts as no alias.
TEST(AliasManager, BadPatternsAreNoAlias) {
  AliasManager aliases;
  aliases.ApplySettings("a1", {Entry("broken", 0, {{"(", 1}, {"[z-a]", 1}}),
                               Entry("slow", 0, {{"(a*)*(b*)*(c*)*(d*)*(e*)*(f*)*$x", 1}}),
                               Entry("live", 0, {{"^cam", 1}})});
  std::string result;
  EXPECT_NO_THROW(EXPECT_FALSE(aliases.ResolveHttp("(", result)));
  EXPECT_NO_THROW(EXPECT_FALSE(aliases.ResolveRtmp(std::string(30, 'a') + "bcdefy", result)));
  EXPECT_TRUE(aliases.ResolveRtsp("cam1", result));
  EXPECT_EQ(result, "live");
  // Written back as they came.
  EXPECT_EQ(aliases.GetEntries()[0].mappings[0].pattern, "(");
}

TEST(AliasManager, WrittenBackEscaped) {
  AliasManager aliases;
  aliases.ApplySettings("h\"1", {Entry("li\\ve", 5, {{"^cam\\d+", 1}, {"a\"b", 0}, {"x", 7}}),
                                 Entry("b", 0, {}), Entry("c", 7, {})});
  std::ostringstream out;
  aliases.ToJson(out);
  EXPECT_EQ(out.str(),
            R"("Aliases":{"hash":"h\"1","settings":[{"app":"li\\ve","protocols":["HTTP","RTSP"],"mappings":[)"
            R"({"app":"^cam\\d+","type":"regexp"},{"app":"a\"b","type":"string"},{"app":"x","type":"string"}]},)"
            R"({"app":"b","protocols":[],"mappings":[]},{"app":"c","protocols":["HTTP","RTMP","RTSP"],"mappings":[]}]})");
}

// Every thread keeps its own copy of the answers: it must belong to the
// manager asked and to its current section, whichever thread applied it,
// also for a manager made where a destroyed one lived.
TEST(AliasManager, ThreadCopiesFollowManagerAndSection) {
  AliasManager first;
  AliasManager second;
  first.ApplySettings("a", {Entry("one", 0, {{"n", 0}})});
  second.ApplySettings("a", {Entry("two", 0, {{"n", 0}})});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Resolved(first, 0, "n"), "one");
    EXPECT_EQ(Resolved(second, 0, "n"), "two");
  }
  std::thread([&] { first.ApplySettings("b", {Entry("three", 0, {{"n", 0}})}); }).join();
  EXPECT_EQ(Resolved(first, 0, "n"), "three");
  EXPECT_EQ(Resolved(second, 0, "n"), "two");
  for (int i = 0; i < 4; ++i) {
    auto made = std::make_unique<AliasManager>();
    const std::string app = "app" + std::to_string(i);
    made->ApplySettings("a", {Entry(app, 0, {{"n", 0}})});
    EXPECT_EQ(Resolved(*made, 1, "n"), app);
    EXPECT_EQ(Resolved(*made, 1, "n"), app);
  }
}

// Resolutions on many threads while the section is applied again and
// again: every answer is one of the two installed ones.
TEST(AliasManager, ResolveWhileApplying) {
  AliasManager aliases;
  aliases.ApplySettings("a", {Entry("one", 0, {{"^n", 1}})});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        std::string result;
        if (!aliases.Resolve(t % 3, "n" + std::to_string(i % 50), result) || (result != "one" && result != "two")) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    aliases.ApplySettings(std::to_string(i), {Entry(i % 2 ? "one" : "two", 0, {{"^n", 1}})});
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
