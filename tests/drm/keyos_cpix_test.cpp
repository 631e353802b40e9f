// KeyOS CPIX with identities made by openssl at test time: the request's
// two enveloped signatures checked by xmlsec1, and replies made by the
// python3 key-service stand-in (lxml canonical XML, RSA-SHA256 signature,
// RSA-OAEP document and MAC keys, AES-256-CBC content key, HMAC-SHA512)
// read in strict and lenient validation.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/string_utils.h"
#include "drm/drm_settings.h"
#include "drm/keyos_cpix.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

const char kStub[] = "/tests/drm/key_service_stub.py";
const char kKid[] = "11223344-5566-7788-99aa-bbccddeeff00";

class KeyOsCpixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    for (const char* name : {"user", "partner", "server"}) {
      const std::string base = dir_->File(name);
      ASSERT_TRUE(test::SharedRsaKey(std::string("keyos ") + name, base + ".key")) << name;
      const test::RunResult made = test::Run(
          "/bin/sh", {"-c", "openssl req -x509 -key '" + base + ".key' -out '" + base + ".crt' -days 2 -subj /CN=" +
                                name + " 2>/dev/null"},
          std::chrono::seconds(60));
      ASSERT_EQ(made.exit_code, 0) << name;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Pem(const std::string& name) { return test::ReadFile(dir_->File(name)); }
  // A reply of the stand-in in the given mode.
  static std::string Reply(const std::string& mode) {
    const test::RunResult run =
        test::Run("/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + kStub, "keyos-reply", mode, dir_->path()});
    EXPECT_EQ(run.exit_code, 0) << mode;
    return run.output;
  }
  static std::string Request(const std::string& name) {
    return BuildKeyOsCpixRequest(Pem("partner.crt"), Pem("partner.key"), Pem("user.crt"), Pem("user.key"), kKid,
                                 name);
  }
  // xmlsec1's verdict on the one signature left in document.
  static bool XmlsecVerifies(const std::string& document, const std::string& certificate) {
    static int count = 0;
    const std::string path = dir_->File("signed" + std::to_string(++count) + ".xml");
    test::WriteFile(path, document);
    return test::Run("/bin/sh", {"-c", "xmlsec1 --verify --pubkey-cert-pem '" + dir_->File(certificate) + "' '" +
                                           path + "' >/dev/null 2>&1 && echo ok"})
               .output == "ok\n";
  }
  static test::TempDir* dir_;
  test::MainLog log_;
};

test::TempDir* KeyOsCpixTest::dir_ = nullptr;

// The document text with the n-th Signature element (0 or 1) cut out.
std::string WithoutSignature(const std::string& document, int n) {
  size_t start = 0;
  for (int i = 0; i <= n; ++i) start = document.find("<Signature ", i == 0 ? 0 : start + 1);
  const size_t end = document.find("</Signature>", start);
  if (start == std::string::npos || end == std::string::npos) return document;
  return document.substr(0, start) + document.substr(end + 12);
}

std::string Canonical(const std::string& text) {
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return "not well-formed";
  xmlChar* out = nullptr;
  const int length = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &out);
  std::string result = length >= 0 && out != nullptr ? std::string(reinterpret_cast<char*>(out), length) : "";
  xmlFree(out);
  xmlFreeDoc(doc);
  return result;
}

TEST_F(KeyOsCpixTest, PemCertificateBody) {
  const struct {
    std::string pem;
    std::string body;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAA=\r\n-----END CERTIFICATE-----\r\n", "MIIBAAA="},
      {"-----BEGIN CERTIFICATE-----\n\tMIIB\nAAA=\n-----END CERTIFICATE-----", "MIIBAAA="},
      // Without the BEGIN marker the text is kept, END marker and all.
      {"MIIB\nAAA=\n-----END CERTIFICATE-----\n", "MIIBAAA=-----END CERTIFICATE-----"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PemCertificateBody(c.pem), c.body) << c.pem;
  const std::string real = PemCertificateBody(Pem("user.crt"));
  EXPECT_EQ(real.find_first_of("\r\n-"), std::string::npos);
  EXPECT_GT(real.size(), 500u);
}

// The document is its own canonical form, whatever the name holds, so the
// digest a verifier computes is the one that was signed.
TEST_F(KeyOsCpixTest, DocumentIsCanonicalAndEscapesTheName) {
  const struct {
    std::string name;
    std::string attribute;
  } cases[] = {
      {"dash/s1", "name=\"dash/s1\""},
      {"a\"b", "name=\"a&quot;b\""},
      {"x&y<z>", "name=\"x&amp;y&lt;z>\""},
      {"t\tn\n", "name=\"t&#x9;n&#xA;\""},
      {"caf\xc3\xa9", "name=\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    const std::string document = BuildKeyOsCpixDocument("MIIBAAA=", kKid, c.name);
    EXPECT_NE(document.find(c.attribute), std::string::npos) << document;
    EXPECT_EQ(Canonical(document), document);
  }
  const std::string document = BuildKeyOsCpixDocument("MIIB", kKid, "dash/s1");
  EXPECT_EQ(document.rfind("<cpix:CPIX xmlns:cpix=\"urn:dashif:org:cpix\" xmlns:ds=", 0), 0u) << document;
  EXPECT_NE(document.find("<cpix:DeliveryKey><ds:X509Data><ds:X509Certificate>MIIB</ds:X509Certificate>"),
            std::string::npos);
  // PlayReady, Widevine, FairPlay.
  const size_t playready = document.find("systemId=\"9a04f079");
  const size_t widevine = document.find("systemId=\"edef8ba9");
  const size_t fairplay = document.find("systemId=\"94ce86fb");
  EXPECT_TRUE(playready < widevine && widevine < fairplay) << document;
  EXPECT_EQ(CpixDocumentDigest(document).size(), 88u);
}

TEST_F(KeyOsCpixTest, EachRequestSignatureVerifiesWithItsCertificate) {
  for (const std::string name : {"dash/s1", "q\"uote&amp"}) {
    const std::string request = Request(name);
    ASSERT_EQ(test::CountOccurrences(request, "<Signature xmlns="), 2u) << request;
    // The user's signature comes first, the partner's second.
    EXPECT_TRUE(XmlsecVerifies(WithoutSignature(request, 1), "user.crt")) << request;
    EXPECT_TRUE(XmlsecVerifies(WithoutSignature(request, 0), "partner.crt")) << request;
    EXPECT_FALSE(XmlsecVerifies(WithoutSignature(request, 1), "partner.crt"));
  }
  // A key that cannot be read leaves its signature out.
  const std::string unsigned_user =
      BuildKeyOsCpixRequest(Pem("partner.crt"), Pem("partner.key"), Pem("user.crt"), "garbage", kKid, "n");
  EXPECT_EQ(test::CountOccurrences(unsigned_user, "<Signature xmlns="), 1u);
  EXPECT_TRUE(XmlsecVerifies(unsigned_user, "partner.crt"));
}

TEST_F(KeyOsCpixTest, RepliesInStrictAndLenientValidation) {
  const std::string skipped = "CPIX validation failed but skipped";
  const struct {
    std::string mode;
    bool strict;
    bool with_server_certificate;
    bool ok;
    std::string message;  // the one error logged; empty: none
  } cases[] = {
      {"keyos", true, true, true, ""},
      {"keyos", false, true, true, ""},
      {"keyos-unsigned", true, true, false, "failed to validate CPIX response"},
      {"keyos-unsigned", false, true, true, skipped},
      {"keyos-badsig", true, true, false, "failed to validate CPIX response"},
      {"keyos-badsig", false, true, false, "failed to validate CPIX response"},
      {"keyos", true, false, false, "failed to validate CPIX response"},
      {"keyos", false, false, true, skipped},
      {"keyos-short", true, true, false, "failed to decrypt content key for CPIX response"},
      {"keyos-badmac", false, true, false, "failed to validate content key HMAC for CPIX response"},
  };
  const std::vector<std::string> messages = {"failed to validate CPIX response", skipped,
                                             "failed to decrypt content key for CPIX response",
                                             "failed to validate content key HMAC for CPIX response",
                                             "failed to parse CPIX response"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.strict ? " strict" : " lenient") + (c.with_server_certificate ? "" : " no cert"));
    const std::string before = log_.Text();
    CpixKeyEntry entry;
    EXPECT_EQ(ParseKeyOsCpixResponse(Reply(c.mode), c.strict, c.with_server_certificate ? Pem("server.crt") : "",
                                     Pem("partner.key"), entry),
              c.ok);
    const std::string logged = log_.Text().substr(before.size());
    for (const std::string& message : messages) {
      EXPECT_EQ(test::CountOccurrences(logged, message), message == c.message ? 1u : 0u) << message << "\n" << logged;
    }
    if (c.ok) {
      EXPECT_EQ(Utils::HexEncode(entry.key.data(), entry.key.size()), "00112233445566778899aabbccddeeff");
      EXPECT_EQ(Utils::UuidBytesToText(entry.key_id), kKid);
      ASSERT_EQ(entry.drm_systems.size(), 1u);
      EXPECT_TRUE(entry.iv.empty());
    }
  }
}

TEST_F(KeyOsCpixTest, RepliesThatAreRefusedBeforeAnyKeyWork) {
  const std::string reply = Reply("keyos");
  CpixKeyEntry entry;
  // The user's key is not the one the keys were encrypted to.
  EXPECT_FALSE(ParseKeyOsCpixResponse(reply, false, Pem("server.crt"), Pem("user.key"), entry));
  EXPECT_NE(log_.Text().find("failed to validate content key HMAC for CPIX response"), std::string::npos);
  EXPECT_FALSE(ParseKeyOsCpixResponse(reply, true, Pem("server.crt"), "", entry));
  EXPECT_NE(log_.Text().find("cannot load CPIX partner private key"), std::string::npos);
  // Entities are never expanded, nor a DTD looked at.
  const std::string with_entity = "<?xml version=\"1.0\"?>\n<!DOCTYPE cpix:CPIX [<!ENTITY k \"x\">]>\n" +
                                  reply.substr(reply.find("<cpix:CPIX"));
  EXPECT_FALSE(ParseKeyOsCpixResponse(with_entity, false, Pem("server.crt"), Pem("partner.key"), entry));
  const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE x SYSTEM \"http://127.0.0.1:9/x.dtd\">\n<x/>";
  EXPECT_FALSE(ParseKeyOsCpixResponse(external, false, Pem("server.crt"), Pem("partner.key"), entry));
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "failed to parse CPIX response"), 2u);
  for (const std::string& broken : {std::string("<cpix:CPIX"), std::string(), std::string("\0\0", 2)}) {
    EXPECT_FALSE(ParseKeyOsCpixResponse(broken, false, Pem("server.crt"), Pem("partner.key"), entry));
  }
}

// drm.conf's KeyOS group: the PEM files are parsed once, with the group,
// and a strict group without the key service's signer certificate says so
// when it is read.
TEST_F(KeyOsCpixTest, GroupIdentityIsParsedWithTheSettings) {
  for (const bool strict : {true, false}) {
    const std::string before = log_.Text();
    std::istringstream in("drm {\napp = dash\ntype = keyos\nkeyos_user_certificate_file = " + dir_->File("user.crt") +
                          "\nkeyos_user_key_file = " + dir_->File("user.key") +
                          "\nkeyos_partner_certificate_file = " + dir_->File("partner.crt") +
                          "\nkeyos_partner_key_file = " + dir_->File("partner.key") +
                          (strict ? "\n" : "\nkeyos_validate_cpix_response = false\n") + "}\n");
    DrmProtectionTable table;
    ASSERT_TRUE(ParseDrmConfig(in, "drm.conf", table));
    const DrmKeyServerDesc& server = *table.at("dash")->key_server;
    ASSERT_TRUE(server.keyos_identity);
    EXPECT_TRUE(server.keyos_identity->user_key && server.keyos_identity->partner_key);
    EXPECT_FALSE(server.keyos_identity->server_key);
    EXPECT_EQ(server.keyos_identity->partner_certificate_body, PemCertificateBody(Pem("partner.crt")));
    EXPECT_EQ(test::CountOccurrences(log_.Text().substr(before.size()), "no KeyOS CPIX signer certificate at '"),
              strict ? 1u : 0u);
    // The request it signs verifies as one made from the PEM texts.
    EXPECT_TRUE(XmlsecVerifies(WithoutSignature(BuildKeyOsCpixRequest(server.keyos_identity.get(), kKid, "n"), 1),
                               "user.crt"));
  }
}

}  // namespace
