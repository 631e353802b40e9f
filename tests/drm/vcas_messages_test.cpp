// VCAS key URLs, the CEI request bodies and the readers of CEI replies.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "drm/vcas_messages.h"
#include "support/main_log.h"

namespace {

const std::string kServer = "http://127.0.0.1:9";

TEST(VcasMessagesTest, UrlsAndBodies) {
  const struct {
    std::string site;
    std::string asset;
    std::string create_asset_url;
    std::string create_key_url;
    std::string key_url;  // position 1
  } cases[] = {
      {"S", "live_s1", kServer + "/cei/v2.0/assets?siteId=S", kServer + "/cei/v2.0/assets/live_s1/keys?siteId=S",
       kServer + "/cei/v2.0/assets/live_s1/keys?position=1&siteId=S"},
      {"", "live_s1", kServer + "/cei/v2.0/assets", kServer + "/cei/v2.0/assets/live_s1/keys",
       kServer + "/cei/v2.0/assets/live_s1/keys?position=1"},
      // Names are percent-encoded: a '/' inside the one path segment too.
      {"s&t=1", "a b/c?d", kServer + "/cei/v2.0/assets?siteId=s%26t%3D1",
       kServer + "/cei/v2.0/assets/a%20b%2Fc%3Fd/keys?siteId=s%26t%3D1",
       kServer + "/cei/v2.0/assets/a%20b%2Fc%3Fd/keys?position=1&siteId=s%26t%3D1"},
  };
  for (const auto& c : cases) {
    const VcasHttpRequest asset = BuildVcasCreateAssetRequest(kServer, c.site, c.asset, "DTV");
    EXPECT_EQ(asset.url, c.create_asset_url);
    const VcasHttpRequest key = BuildVcasCreateKeyRequest(kServer, c.site, c.asset, 7);
    EXPECT_EQ(key.url, c.create_key_url);
    EXPECT_EQ(key.body, "{\"createKeyRequest\":{\"position\":7}}");
    EXPECT_EQ(VcasCeiKeyUrl(kServer, c.site, c.asset, 1), c.key_url);
  }
  EXPECT_EQ(BuildVcasCreateAssetRequest(kServer, "S", "live_s1", "DTV").body,
            "{\"createAssetRequest\":{\"assetId\":\"live_s1\",\"assetType\":\"DTV\"}}");
  // Body texts stay JSON whatever they hold.
  const std::string body = BuildVcasCreateAssetRequest(kServer, "", "a\"b\\", "DTV").body;
  json_object* parsed = json_tokener_parse(body.c_str());
  ASSERT_NE(parsed, nullptr) << body;
  json_object* request = json_object_object_get(parsed, "createAssetRequest");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(request, "assetId")), "a\"b\\");
  json_object_put(parsed);

  EXPECT_EQ(VcasVeiKeyUrl(kServer, "live/s1", 0, "DTV"), kServer + "/CAB/keyfile?r=live/s1&p=0&t=DTV");
  EXPECT_EQ(VcasVeiKeyUrl(kServer, "live/s 1&p=9", 12, "DTV"), kServer + "/CAB/keyfile?r=live/s%201%26p%3D9&p=12&t=DTV");
}

struct Read {
  bool ok = false;
  std::string status;
  std::string message;
  std::string url;
  std::string key;
};

Read ReadKey(const std::string& body) {
  Read out;
  out.ok = ParseVcasKeyResponse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), out.status, out.message,
                                out.url, out.key);
  return out;
}

std::string Entry(const std::string& name, const std::string& protocol, const std::string& key_data) {
  return "{\"drmName\":\"" + name + "\",\"streamingProtocol\":\"" + protocol + "\",\"keyData\":" + key_data + "}";
}

const char kKeyData[] = "[{\"drmData\":{\"keyUrl\":\"http://k/1\"},\"assetKey\":{\"key\":\"000102030405060708090a0b0c0d0e0f\"}}]";

TEST(VcasMessagesTest, ReadingKeyReplies) {
  test::MainLog log;
  const struct {
    std::string name;
    std::string body;
    bool ok;
    std::string status;
    std::string url;
    std::string key;
  } cases[] = {
      {"full", "{\"keyResponse\":{\"status\":\"OK\",\"statusMessage\":\"m\",\"drmList\":[" +
                   Entry("VERIMATRIX_ITV", "HLS", kKeyData) + "]}}",
       true, "OK", "http://k/1", "000102030405060708090a0b0c0d0e0f"},
      {"DASH entry", "{\"keyResponse\":{\"status\":\"OK\",\"drmList\":[" + Entry("VERIMATRIX_ITV", "DASH", kKeyData) +
                         "]}}",
       true, "OK", "", ""},
      {"other DRM", "{\"keyResponse\":{\"status\":\"OK\",\"drmList\":[" + Entry("OTHER", "HLS", kKeyData) + "]}}", true,
       "OK", "", ""},
      {"list as string", "{\"keyResponse\":{\"status\":\"OK\",\"drmList\":\"x\"}}", true, "OK", "", ""},
      {"numeric status", "{\"keyResponse\":{\"status\":0}}", true, "0", "", ""},
      {"last one wins",
       "{\"keyResponse\":{\"status\":\"OK\",\"drmList\":[" + Entry("VERIMATRIX_ITV", "HLS", kKeyData) + "," +
           Entry("VERIMATRIX_ITV", "HLS", "[5,{\"drmData\":{\"keyUrl\":\"http://k/2\"},\"assetKey\":\"x\"}]") + "]}}",
       true, "OK", "http://k/2", "000102030405060708090a0b0c0d0e0f"},
      {"response not an object", "{\"keyResponse\":[]}", true, "", "", ""},
      {"not an object", "[]", false, "", "", ""},
      {"not json", "key=0001", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const Read read = ReadKey(c.body);
    EXPECT_EQ(read.ok, c.ok) << c.name;
    EXPECT_EQ(read.status, c.status) << c.name;
    EXPECT_EQ(read.url, c.url) << c.name;
    EXPECT_EQ(read.key, c.key) << c.name;
  }
  // Key texts are content keys: never logged.
  EXPECT_EQ(log.Text().find("0a0b0c0d"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("invalid json object type=3"), std::string::npos) << log.Text();
}

TEST(VcasMessagesTest, ReadingCreateAssetReplies) {
  const struct {
    std::string body;
    bool ok;
    std::string status;
    std::string message;
  } cases[] = {
      {"{\"createAssetResponse\":{\"status\":\"OK\",\"statusMessage\":\"created\"}}", true, "OK", "created"},
      {"{}", true, "", ""},
      {"{\"createAssetResponse\":\"OK\"}", true, "", ""},
      {"{\"createAssetResponse\":{\"status\":null}}", true, "", ""},
      {"[1]", false, "", ""},
      {"{", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string status;
    std::string message;
    EXPECT_EQ(ParseVcasCreateAssetResponse(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), status,
                                           message),
              c.ok)
        << c.body;
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(message, c.message) << c.body;
  }
}

}  // namespace
