#include "core/base/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/base/absolute_url_crypto.h"
#include "core/base/base64.h"
#include "core/base/random_ids.h"
#include "support/test_support.h"

using namespace Utils;

namespace {

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The openssl command line's digest of text, as lowercase hex.
std::string OpensslDigest(const std::string& algorithm, const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir.File("in"), text);
  test::RunResult result = test::Run("/usr/bin/openssl", {"dgst", "-" + algorithm, "-r", dir.File("in")});
  EXPECT_EQ(result.exit_code, 0);
  return result.output.substr(0, result.output.find(' '));
}

bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char kUrl[] = "https://origin.example/live/a.m3u8";

}  // namespace

TEST(Digest, Md5FormsAgreeWithOpenssl) {
  char hex[33];
  Md5HexToBuffer("abc", hex);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5ShortHex("abc"), "9001");
  EXPECT_EQ(Md5Base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(Md5FirstWordModulo("abc", 7), 2u);  // 0x90015098 % 7

  for (const std::string& text : {std::string(), std::string("rtmp://example/live/stream"), std::string(1000, 'x')}) {
    Md5HexToBuffer(text.c_str(), hex);
    EXPECT_EQ(hex, OpensslDigest("md5", text)) << text;
    EXPECT_EQ(Md5ShortHex(text), std::string(hex, 4));
    std::string b64 = Md5Base64(text);
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_TRUE(b64.ends_with("=="));
  }
  // The first word is read unsigned: "abc" starts with 0x90, above 0x7f.
  EXPECT_EQ(Md5FirstWordModulo("abc", 0xFFFFFFFFu), 0x90015098u);
  EXPECT_EQ(Md5FirstWordModulo("abc", 1), 0u);
  EXPECT_EQ(Md5FirstWordModulo("abc", 0), 0u);
}

TEST(Digest, Sha1AgreesWithOpenssl) {
  EXPECT_EQ(Hex(Sha1Digest("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Digest("abc").size(), 20u);
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  EXPECT_EQ(Base64Encode(Sha1Digest(key)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455 example
  EXPECT_EQ(Hex(Sha1Digest(key)), OpensslDigest("sha1", key));
}

TEST(Digest, Sha256AndHmacsMatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), OpensslDigest("sha256", "abc"));
  EXPECT_EQ(Sha256Digest("abc").size(), 32u);
  // RFC 4231 test case 2 and RFC 2202 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha1Base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  // Keys longer than a block are hashed first (RFC 4231 test case 6).
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Binary keys and messages: every byte counts, NULs included.
  EXPECT_NE(HmacSha256(std::string("k\0a", 3), "m"), HmacSha256("k", "m"));
}

TEST(RandomIds, ShapesAndLimits) {
  char text[37];
  ASSERT_EQ(GenerateUuidText("seed", text), 36u);
  std::string uuid = text;
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-');
  std::string digits = uuid;
  std::erase(digits, '-');
  EXPECT_EQ(digits.size(), 32u);
  EXPECT_TRUE(IsLowerHex(digits));
  EXPECT_NE(NewUuid(), NewUuid());
  EXPECT_EQ(NewUuid().size(), 36u);

  EXPECT_EQ(RandomHex(nullptr, 64).size(), 100u);
  EXPECT_EQ(RandomHex("x", 8).size(), 16u);
  EXPECT_TRUE(IsLowerHex(RandomHex(nullptr, 20)));
  EXPECT_EQ(RandomHex(nullptr, 0), "");

  std::set<uint32_t> values;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = 0;
    ASSERT_TRUE(RandomUint32(&v));
    values.insert(v);
  }
  EXPECT_GT(values.size(), 1u);

  uint8_t key[16] = {};
  EXPECT_TRUE(IsEmptyUrlKey(key));
  ASSERT_TRUE(RandomUrlKey(key));
  EXPECT_FALSE(IsEmptyUrlKey(key));
  uint8_t one[16] = {};
  one[15] = 1;
  EXPECT_FALSE(IsEmptyUrlKey(one));
}

TEST(AbsoluteUrlCrypto, KnownVectorAndOpensslDecrypts) {
  std::string iv, check, cipher;
  ASSERT_TRUE(EncryptAbsoluteUrl(kKey, kUrl, iv, check, cipher));
  EXPECT_EQ(iv, "OFGyMFXN/kqm1m8ha8LzdA==");
  EXPECT_EQ(check, "3vwK/gFNiY4VZnRBGHkzfA==");
  EXPECT_EQ(cipher, "1DeeCDC0I6sa1dl/sv5O9wseCPl+2OZ9wzgiueV+K3i19nYnvFXBGePeF6nj2Mc9");

  // Equal texts under one key give equal outputs.
  std::string iv2, check2, cipher2;
  ASSERT_TRUE(EncryptAbsoluteUrl(kKey, kUrl, iv2, check2, cipher2));
  EXPECT_EQ(cipher2, cipher);

  test::TempDir dir;
  test::WriteFile(dir.File("c.bin"), Base64Decode(cipher));
  test::RunResult result = test::Run(
      "/usr/bin/openssl", {"enc", "-d", "-aes-128-cbc", "-K", "000102030405060708090a0b0c0d0e0f", "-iv",
                           Hex(Base64Decode(iv)), "-in", dir.File("c.bin")});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, kUrl);
}

TEST(AbsoluteUrlCrypto, RoundTripAndTampering) {
  for (std::string text : {std::string("a"), std::string(16, 'b'), std::string(kUrl), std::string(500, 'c')}) {
    std::string iv, check, cipher, out;
    ASSERT_TRUE(EncryptAbsoluteUrl(kKey, text, iv, check, cipher));
    ASSERT_TRUE(DecryptAbsoluteUrl(kKey, cipher, iv, check, out));
    EXPECT_EQ(out, text);
  }

  std::string iv, check, cipher;
  ASSERT_TRUE(EncryptAbsoluteUrl(kKey, kUrl, iv, check, cipher));
  std::string out = "untouched";
  for (size_t i = 0; i < cipher.size(); ++i) {
    std::string changed = cipher;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(DecryptAbsoluteUrl(kKey, changed, iv, check, out)) << i;
  }
  std::string changed_check = check;
  changed_check[0] = changed_check[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, cipher, iv, changed_check, out));
  uint8_t other_key[16] = {1};
  EXPECT_FALSE(DecryptAbsoluteUrl(other_key, cipher, iv, check, out));
  // Malformed or missing values are refused before any decryption.
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, "", iv, check, out));
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, cipher, "", check, out));
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, cipher, iv, "", out));
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, cipher, iv + "AAAAAAAA", check, out));
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, cipher, iv.substr(0, 12), check, out));
  EXPECT_FALSE(DecryptAbsoluteUrl(kKey, "%%%%", iv, check, out));
  EXPECT_EQ(out, "untouched");
}
