// The CPIX request documents byte for byte, and the reading of replies: the
// checks a reply must pass, the DRM systems kept, and XML that tries to reach
// outside the document.
#include "drm/cpix_documents.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/base/base64.h"

namespace {

const char kKid[] = "0123abcd-4567-89ab-cdef-0123456789ab";
const std::string kKidBytes = "\x01\x23\xab\xcd\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab";

// The first kid="..." of a document (the new UUID the builder drew).
std::string FirstKid(const std::string& document) {
  std::smatch match;
  return std::regex_search(document, match, std::regex("kid=\"([0-9a-f-]{36})\"")) ? match[1].str() : "";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string EmptySystems(const std::string& kid) {
  return "    <cpix:DRMSystemList>\n"
         "        <cpix:DRMSystem kid=\"" + kid + "\" systemId=\"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\" />\n"
         "        <cpix:DRMSystem kid=\"" + kid + "\" systemId=\"9a04f079-9840-4286-ab92-e65be0885f95\" />\n"
         "        <cpix:DRMSystem kid=\"" + kid + "\" systemId=\"94ce86fb-07ff-4f43-adb8-93d2fa968ca2\" />\n"
         "    </cpix:DRMSystemList>\n";
}

TEST(CpixRequestTest, PallyConDocumentIsTheGoldenOneWithOneNewKid) {
  const std::string doc = BuildPallyConCpixRequest("dash/s1");
  const std::string kid = FirstKid(doc);
  ASSERT_EQ(kid.size(), 36u) << doc;
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<cpix:CPIX id=\"dash/s1\" xmlns:cpix=\"urn:dashif:org:cpix\">\n"
      "    <cpix:ContentKeyList>\n"
      "        <cpix:ContentKey kid=\"U\" />\n"
      "    </cpix:ContentKeyList>\n" +
      EmptySystems("U") + "</cpix:CPIX>";
  EXPECT_EQ(doc, Replace(golden, "\"U\"", "\"" + kid + "\""));
  EXPECT_NE(FirstKid(BuildPallyConCpixRequest("dash/s1")), kid);
}

TEST(CpixRequestTest, SigmaDrmDocumentWithAndWithoutKeyId) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<cpix:CPIX contentId=\"c1\" xmlns:cpix=\"urn:dashif:org:cpix\" "
      "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\">\n"
      "    <cpix:ContentKeyList>\n"
      "        <cpix:ContentKey kid=\"U\" />\n"
      "    </cpix:ContentKeyList>\n";
  const std::string golden = head + EmptySystems("U") + "</cpix:CPIX>";
  EXPECT_EQ(BuildSigmaDrmCpixRequest("c1", kKid), Replace(golden, "\"U\"", std::string("\"") + kKid + "\""));
  const std::string fresh = BuildSigmaDrmCpixRequest("c1", "");
  const std::string kid = FirstKid(fresh);
  ASSERT_EQ(kid.size(), 36u);
  EXPECT_EQ(fresh, Replace(golden, "\"U\"", "\"" + kid + "\""));
}

TEST(CpixRequestTest, VcasDocumentWritesAKeyPeriodOnlyForANewKid) {
  const std::string systems =
      "    <cpix:DRMSystemList>\n"
      "        <cpix:DRMSystem kid=\"U\" systemId=\"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\" >\n"
      "            <cpix:PSSH/>\n"
      "            <cpix:ContentProtectionData/>\n"
      "        </cpix:DRMSystem>\n"
      "        <cpix:DRMSystem kid=\"U\" systemId=\"9a04f079-9840-4286-ab92-e65be0885f95\" >\n"
      "            <cpix:PSSH/>\n"
      "            <cpix:ContentProtectionData/>\n"
      "        </cpix:DRMSystem>\n"
      "        <cpix:DRMSystem kid=\"U\" systemId=\"94ce86fb-07ff-4f43-adb8-93d2fa968ca2\" >\n"
      "            <cpix:PSSH/>\n"
      "            <cpix:ContentProtectionData/>\n"
      "        </cpix:DRMSystem>\n"
      "    </cpix:DRMSystemList>\n";
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<cpix:CPIX contentId=\"dash_s1\" xmlns:cpix=\"urn:dashif:org:cpix\" "
      "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\">\n"
      "    <cpix:ContentKeyList>\n"
      "        <cpix:ContentKey kid=\"U\" />\n"
      "    </cpix:ContentKeyList>\n" +
      systems;
  EXPECT_EQ(BuildVcasCpixRequest("dash_s1", kKid),
            Replace(head + "</cpix:CPIX>", "\"U\"", std::string("\"") + kKid + "\""));

  const std::string fresh = BuildVcasCpixRequest("dash_s1", "");
  const std::string kid = FirstKid(fresh);
  std::smatch period;
  ASSERT_TRUE(std::regex_search(fresh, period, std::regex("id=\"(keyPeriod_[0-9a-f-]{36})\" index=\"([0-9]+)\"")))
      << fresh;
  const std::string golden = head +
                             "    <cpix:ContentKeyPeriodList>\n"
                             "        <cpix:ContentKeyPeriod id=\"P\" index=\"I\"/>\n"
                             "    </cpix:ContentKeyPeriodList>\n"
                             "    <cpix:ContentKeyUsageRuleList>\n"
                             "    <cpix:ContentKeyUsageRule kid=\"U\">\n"
                             "        <cpix:KeyPeriodFilter periodId=\"P\" />\n"
                             "    </cpix:ContentKeyUsageRule>\n"
                             "</cpix:ContentKeyUsageRuleList>\n"
                             "</cpix:CPIX>";
  std::string expected = Replace(golden, "\"U\"", "\"" + kid + "\"");
  expected = Replace(expected, "\"P\"", "\"" + period[1].str() + "\"");
  expected = Replace(expected, "\"I\"", "\"" + period[2].str() + "\"");
  EXPECT_EQ(fresh, expected);
}

TEST(CpixRequestTest, AttributeValuesAreEscaped) {
  const std::string doc = BuildSigmaDrmCpixRequest("a\"b<c&d", "k'1");
  EXPECT_NE(doc.find("contentId=\"a&quot;b&lt;c&amp;d\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("kid=\"k&apos;1\""), std::string::npos) << doc;
  EXPECT_NE(BuildPallyConCpixRequest("x\"y").find("id=\"x&quot;y\""), std::string::npos);
}

// A reply document: one content key per (kid, key, iv) and the given
// DRMSystem elements.
std::string Reply(const std::vector<std::vector<std::string>>& keys, const std::string& systems,
                  bool with_system_list = true, const std::string& root = "cpix:CPIX") {
  std::string doc = "<?xml version=\"1.0\"?>\n<" + root +
                    " xmlns:cpix=\"urn:dashif:org:cpix\" xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\">"
                    "<cpix:ContentKeyList>";
  for (const auto& key : keys) {
    doc += "<cpix:ContentKey kid=\"" + key[0] + "\"";
    if (key.size() > 2) doc += " explicitIV=\"" + key[2] + "\"";
    doc += "><cpix:Data><pskc:Secret><pskc:PlainValue>" + key[1] +
           "</pskc:PlainValue></pskc:Secret></cpix:Data></cpix:ContentKey>";
  }
  doc += "</cpix:ContentKeyList>";
  if (with_system_list) doc += "<cpix:DRMSystemList>" + systems + "</cpix:DRMSystemList>";
  return doc + "</" + root + ">";
}

std::string System(const std::string& kid, const char* system, const std::string& pssh, const std::string& uri = "") {
  std::string s = "<cpix:DRMSystem kid=\"" + kid + "\" systemId=\"" + system + "\">";
  if (!pssh.empty()) s += "<cpix:PSSH>" + Utils::Base64Encode(pssh) + "</cpix:PSSH>";
  if (!uri.empty()) s += "<cpix:URIExtXKey>" + Utils::Base64Encode(uri) + "</cpix:URIExtXKey>";
  return s + "</cpix:DRMSystem>";
}

const std::string kKey16 = Utils::Base64Encode("0123456789abcdef");
const std::string kIv16 = Utils::Base64Encode("fedcba9876543210");
const std::string kIv8 = Utils::Base64Encode("fedcba98");
const char kOtherKid[] = "ffffffff-4567-89ab-cdef-0123456789ab";

bool Parse(const std::string& body, std::vector<CpixKeyEntry>& keys) {
  return ParseCpixResponse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), keys);
}

TEST(CpixResponseTest, RepliesThatPassAndFail) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  const std::string widevine = System(kKid, kCpixWidevineSystemId, "W");
  const Case cases[] = {
      {"one key, no IV", Reply({{kKid, kKey16}}, widevine), true},
      {"8-byte IV without key URI", Reply({{kKid, kKey16, kIv8}}, widevine), true},
      {"8-byte IV with key URI", Reply({{kKid, kKey16, kIv8}}, System(kKid, kCpixFairPlaySystemId, "", "skd://k1")),
       false},
      {"16-byte IV with key URI", Reply({{kKid, kKey16, kIv16}}, System(kKid, kCpixFairPlaySystemId, "", "skd://k1")),
       true},
      {"no DRM system list", Reply({{kKid, kKey16}}, "", false), false},
      {"two content keys", Reply({{kKid, kKey16}, {kOtherKid, kKey16}}, widevine), false},
      {"no key value", Reply({{kKid, ""}}, widevine), false},
      {"no kid", Reply({{"", kKey16}}, widevine), false},
      {"15-byte key", Reply({{kKid, Utils::Base64Encode("0123456789abcde")}}, widevine), false},
      {"kid that is no UUID", Reply({{"nouuid", kKey16}}, widevine), true},  // 16 zero bytes
      {"root of another name", Reply({{kKid, kKey16}}, widevine, true, "cpix:Other"), false},
      {"not well formed", "<cpix:CPIX><cpix:ContentKeyList>", false},
      {"empty", "", false},
      {"no content key list", "<CPIX/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CpixKeyEntry> keys;
    EXPECT_EQ(Parse(c.body, keys), c.ok);
  }
}

TEST(CpixResponseTest, KeepsTheSystemsOfItsKidInOrder) {
  const std::string body =
      Reply({{kKid, kKey16, kIv16}},
            System(kKid, kCpixWidevineSystemId, "W-pssh") + System(kOtherKid, kCpixPlayReadySystemId, "other") +
                System(kKid, kCpixPlayReadySystemId, "P-pssh") +
                System(kKid, kCpixFairPlaySystemId, "", "skd://first") +
                System(kKid, kCpixFairPlaySystemId, "", "skd://second"));
  std::vector<CpixKeyEntry> keys;
  ASSERT_TRUE(Parse(body, keys));
  ASSERT_EQ(keys.size(), 1u);
  const CpixKeyEntry& key = keys[0];
  EXPECT_EQ(std::string(key.key.begin(), key.key.end()), "0123456789abcdef");
  EXPECT_EQ(std::string(key.key_id.begin(), key.key_id.end()), kKidBytes);
  EXPECT_EQ(std::string(key.iv.begin(), key.iv.end()), "fedcba9876543210");
  ASSERT_EQ(key.drm_systems.size(), 4u);
  EXPECT_EQ(std::string(key.drm_systems[0].second.begin(), key.drm_systems[0].second.end()), "W-pssh");
  EXPECT_EQ(std::string(key.drm_systems[1].second.begin(), key.drm_systems[1].second.end()), "P-pssh");
  EXPECT_EQ(key.ext_x_key_uri, "skd://second");
}

TEST(CpixResponseTest, WrappedBase64ValuesAreRead) {
  std::string body = Reply({{kKid, "MDEy\n  MzQ1Njc4\r\n OWFiY2RlZg=="}}, System(kKid, kCpixWidevineSystemId, "W"));
  std::vector<CpixKeyEntry> keys;
  ASSERT_TRUE(Parse(body, keys));
  EXPECT_EQ(std::string(keys[0].key.begin(), keys[0].key.end()), "0123456789abcdef");
}

// Entities are neither loaded nor expanded: a key "given" through one is no
// key, and nothing outside the reply is read.
TEST(CpixResponseTest, EntitiesAreNotExpanded) {
  const std::string cases[] = {
      "<!DOCTYPE cpix:CPIX [<!ENTITY k \"" + kKey16 + "\">]>",
      "<!DOCTYPE cpix:CPIX [<!ENTITY k SYSTEM \"file:///etc/hostname\">]>",
      "<!DOCTYPE cpix:CPIX [<!ENTITY k SYSTEM \"http://127.0.0.1:9/key\">]>",
  };
  for (const std::string& doctype : cases) {
    SCOPED_TRACE(doctype);
    std::string body = Reply({{kKid, "&k;"}}, System(kKid, kCpixWidevineSystemId, "W"));
    body.insert(body.find('\n') + 1, doctype + "\n");
    std::vector<CpixKeyEntry> keys;
    EXPECT_FALSE(Parse(body, keys));
  }
}

}  // namespace
