// The HDS session tag: written into an origin's F4M manifest for one
// viewer, read back from the fragment and bootstrap paths that viewer's
// player asks for, and taken out again before the origin is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/f4m_manifest.h"
#include "core/base/url_query.h"

namespace {

std::string Manifest(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\">\n" + children +
         "</manifest>\n";
}

struct Rewritten {
  bool result = false;
  std::string out;
  ManifestSessionInfo info;
};

Rewritten Rewrite(const std::string& manifest, uint32_t session, const std::string& signature = {}) {
  Rewritten r;
  r.info.live = -1;
  r.info.origin_params = "untouched";
  r.result = AddSessionToF4mManifest(manifest.data(), manifest.size(), session, signature, &r.out, r.info);
  return r;
}

TEST(HdsManifest, UrlsCarryTheViewersTag) {
  const std::string signed_tag = "_q" + Utils::Base64Encode("qorAuthSign=abc");
  struct Case {
    const char* name;
    std::string children;
    std::string signature;
    bool result;
    std::vector<std::string> written;  // attributes expected in the output
    int live;
    std::string origin_params;
  };
  const std::vector<Case> cases = {
      {"variant suffix gives the chunk-list id",
       "<media url=\"s_w123_b800.f4m\" bitrate=\"800\"/>", "", true, {"url=\"s_tarvexsession42_b800.f4m\""}, -1, "w123"},
      {"signed link", "<media url=\"s_w123_b800.f4m\"/>", "abc", true,
       {"url=\"s_tarvexsession42" + signed_tag + "_b800.f4m\""}, -1, "w123"},
      {"bootstrap name", "<bootstrapInfo profile=\"named\" url=\"stream0.abst\"/><media url=\"stream0\"/>", "", true,
       {"url=\"stream0_tarvexsession42.abst\"", "url=\"stream0_tarvexsession42\""}, -1, "untouched"},
      // A tag right before a digit would read back as another session.
      {"word-only name ending in a digit", "<media url=\"stream10\"/>", "", true, {"url=\"stream10_tarvexsession42\""},
       -1, "untouched"},
      {"word-only name ending in a letter", "<media url=\"streamA\"/>", "", true, {"url=\"stream_tarvexsession42A\""},
       -1, "untouched"},
      {"absolute url left alone", "<media url=\"http://cdn.example/s_w1_b8.f4m\"/>", "", true,
       {"url=\"http://cdn.example/s_w1_b8.f4m\""}, -1, "untouched"},
      {"bootstrapInfo without media is written but false", "<bootstrapInfo url=\"b.abst\"/>", "", false,
       {"url=\"b_tarvexsession42.abst\""}, -1, "untouched"},
      {"recorded", "<streamType>recorded</streamType><media url=\"m\"/>", "", true, {}, 0, "untouched"},
      {"live", "<streamType>live</streamType><media url=\"m\"/>", "", true, {}, 1, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten r = Rewrite(Manifest(c.children), 42, c.signature);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\"", 0), 0u) << r.out;
    for (const std::string& attribute : c.written) EXPECT_NE(r.out.find(attribute), std::string::npos) << r.out;
    EXPECT_EQ(r.info.live, c.live);
    EXPECT_EQ(r.info.origin_params, c.origin_params);
  }
}

TEST(HdsManifest, RefusedManifestsLeaveTheOutputs) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not XML", "#EXTM3U\n"},
      {"another root", "<?xml version=\"1.0\"?><SmoothStreamingMedia/>"},
      {"empty streamType", Manifest("<media url=\"m\"/><streamType></streamType>")},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string out = "before";
    ManifestSessionInfo info;
    info.live = 7;
    info.origin_params = "p";
    EXPECT_FALSE(AddSessionToF4mManifest(text.data(), text.size(), 42, "", &out, info));
    EXPECT_EQ(out, "before");
    EXPECT_EQ(info.live, 7);
    EXPECT_EQ(info.origin_params, "p");
  }
}

// Origin bytes are untrusted: entities stay unexpanded, nothing is fetched.
TEST(HdsManifest, EntitiesAreNotExpanded) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE manifest [\n<!ENTITY e0 \"aaaaaaaaaa\">\n";
  for (int k = 1; k <= 9; ++k) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += "&e" + std::to_string(k - 1) + ";";
    doc += "<!ENTITY e" + std::to_string(k) + " \"" + refs + "\">\n";
  }
  doc += "<!ENTITY ext SYSTEM \"http://127.0.0.1:1/x\">\n]>\n<manifest><id>&e9;&ext;</id><media url=\"m\"/></manifest>";
  ManifestSessionInfo info;
  std::string out;
  AddSessionToF4mManifest(doc.data(), doc.size(), 42, "", &out, info);
  EXPECT_LT(out.size(), doc.size() * 2) << "entities expanded";
}

TEST(HdsSessionPath, ReadsTheTagBack) {
  const auto q = [](const std::string& items) { return "_q" + Utils::Base64Encode(items); };
  struct Case {
    std::string path;
    bool result;
    uint32_t id;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"/hds/out/stream0_tarvexsession42Seg1-Frag1", true, 42, "kept"},
      {"/hds/out/stream0_tarvexsession42.abst", true, 42, "kept"},
      {"/hds/s_tarvexsession7" + q("DVR&qorAuthSign=abc") + "_b800.f4m", true, 7, "abc"},
      {"/hds/s_tarvexsession7" + q("qorAuthSign=a&qorAuthSign=b") + ".abst", true, 7, "b"},
      {"/hds/s_tarvexsession7" + q("DVR&other=1") + "Seg1-Frag1", false, 7, "kept"},
      {"/hds/stream0_tarvexsession0Seg1-Frag1", false, 0, "kept"},
      {"/hds/stream0_tarvexsession4294967295Seg1-Frag1", true, 4294967295u, "kept"},
      {"/hds/stream0_tarvexsession4294967296Seg1-Frag1", false, 0, "kept"},
      {"/hds/stream0_tarvexsession99999999999999999999999Seg1", false, 0, "kept"},
      {"/hds/stream0Seg1-Frag1", false, 0, "kept"},
      {"/hds/_tarvexsession42", false, 0, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t id = 0;
    std::string signature = "kept";
    EXPECT_EQ(ParseSessionIdFromPath(c.path, id, signature), c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(signature, c.signature);
  }
}

TEST(HdsSessionPath, OriginNamesComeBack) {
  struct Case {
    std::string path;
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/hds/out/stream0_tarvexsession42Seg1-Frag1", "", "/hds/out/stream0Seg1-Frag1"},
      {"/hds/out/stream0_tarvexsession42.abst", "", "/hds/out/stream0.abst"},
      {"/hds/s_tarvexsession42_qYWJj_b800.f4m", "w123", "/hds/s_w123_b800.f4m"},
      // The token comes from an origin's manifest: its "$" and "\" are text.
      {"/hds/s_tarvexsession42_b800.f4m", "$1", "/hds/s_$1_b800.f4m"},
      {"/hds/s_tarvexsession42_b800.f4m", "a\\0$&", "/hds/s_a\\0$&_b800.f4m"},
      {"/a_tarvexsession1.x-b_tarvexsession2.y", "", "/a.x-b.y"},
      {"/hds/untagged.f4m", "w1", "/hds/untagged.f4m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with '" + c.token + "'");
    std::string path = c.path;
    EXPECT_TRUE(ReplaceSessionPathToken(path, c.token));
    EXPECT_EQ(path, c.expected);
  }
  const std::vector<std::pair<std::string, std::string>> stripped = {
      {"/hds/s_w123_b800.f4m", "/hds/s_b800.f4m"},
      {"/hds/a_w1Seg1-Frag1/b_w22.abst", "/hds/aSeg1-Frag1/b.abst"},
  };
  for (const auto& [path, expected] : stripped) {
    std::string changed = path;
    EXPECT_TRUE(StripVariantSuffix(changed));
    EXPECT_EQ(changed, expected);
  }
  // What the manifest wrote reads back as that session and strips to the
  // origin's name.
  const Rewritten r = Rewrite(Manifest("<media url=\"stream0\"/>"), 420);
  ASSERT_NE(r.out.find("stream0_tarvexsession420\""), std::string::npos) << r.out;
  uint32_t id = 0;
  std::string signature;
  ASSERT_TRUE(ParseSessionIdFromPath("/hds/stream0_tarvexsession420Seg1-Frag1", id, signature));
  EXPECT_EQ(id, 420u);
  EXPECT_TRUE(IsF4mContentType("video/f4m"));
  EXPECT_FALSE(IsF4mContentType("text/xml; charset=utf-8"));
}

}  // namespace
