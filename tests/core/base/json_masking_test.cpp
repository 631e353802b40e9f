// Secrets of settings texts masked for the log, on whole and on damaged
// texts alike.
#include "core/base/json_masking.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonMasking, SecretMembers) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {R"({"login":"me","password":"pw"})", R"({"login":"me","password":"***"})"},
      {R"({"Password" : "a\"b\\", "x":1})", R"({"Password" : "***", "x":1})"},
      {R"([{"aws_secret_key":"k1"},{"AccessToken":"t"},{"token":""}])",
       R"([{"aws_secret_key":"***"},{"AccessToken":"***"},{"token":"***"}])"},
      // Escaped letters in the name are still the name.
      {R"({"pass\u0077ord":"pw","p\/token":"t"})", R"({"pass\u0077ord":"***","p\/token":"***"})"},
      // Only string values; other names and values stay.
      {R"({"password":5,"tokens":["a"],"secretive":{"a":"b"},"name":"password"})",
       R"({"password":5,"tokens":["a"],"secretive":{"a":"b"},"name":"password"})"},
      // Comments, blanks and line ends are kept.
      {"/* password */\r\n{\"password\":\r\n \"pw\"}", "/* password */\r\n{\"password\":\r\n \"***\"}"},
      // Damaged texts: masked as far as they go.
      {R"({"a":{"password":"hunter2)", R"({"a":{"password":"***)"},
      {R"({"password":)", R"({"password":)"},
      {R"({"password)", R"({"password)"},
      {"", ""},
      // The panel's HLS key section: the key goes, its hash and URL stay.
      {R"({"HlsDRMSettings":{"hash":"k1","url":"","key":"AAECAwQFBgcICQoLDA0ODw=="}})",
       R"({"HlsDRMSettings":{"hash":"k1","url":"","key":"***"}})"},
      // Parameter lists: the value of a pair whose name is a secret.
      {R"({"parameters":[{"name":"passphrase","value":"s3"},{"name":"latency","value":"200"}]})",
       R"({"parameters":[{"name":"passphrase","value":"***"},{"name":"latency","value":"200"}]})"},
      {R"([{"name":"Password", "value" : "pw"},{"value":"kept"}])", R"([{"name":"Password", "value" : "***"},{"value":"kept"}])"},
      {R"({"passphrase":"s3"})", R"({"passphrase":"***"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::MaskJsonSecrets(c.text), c.masked) << c.text;
}

TEST(JsonMasking, SecretNames) {
  // "key" alone is the panel's default HLS key.
  for (const char* name : {"password", "PUBLISH_PASSWORD", "SecretKey", "x-access-token", "Token", "key", "KEY", "passphrase"}) {
    EXPECT_TRUE(Utils::IsSecretJsonName(name)) << name;
  }
  for (const char* name : {"login", "pass", "secre", "toke", "key_id", "keys", "monkey", ""}) EXPECT_FALSE(Utils::IsSecretJsonName(name)) << name;
}

}  // namespace
