// The Widevine key request (message, signature, envelope) and the reading of
// replies, with the signature checked by decrypting it independently.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/string_utils.h"
#include "drm/widevine_messages.h"
#include "support/main_log.h"

namespace {

const std::string kSigningKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSigningIv = "0f0e0d0c0b0a09080706050403020100";

// The envelope's members, read with json-c (so it must be valid JSON).
struct Envelope {
  std::string request;
  std::string signature;
  std::string signer;
};
Envelope ReadEnvelope(const std::string& body) {
  Envelope out;
  json_object* top = json_tokener_parse(body.c_str());
  EXPECT_NE(top, nullptr) << body;
  if (top == nullptr) return out;
  JsonGetStringMember(top, "request", out.request);
  JsonGetStringMember(top, "signature", out.signature);
  JsonGetStringMember(top, "signer", out.signer);
  json_object_put(top);
  out.request = Utils::Base64Decode(out.request);
  out.signature = Utils::Base64Decode(out.signature);
  return out;
}

std::string Decrypt(const std::string& data, const std::string& key_hex, const std::string& iv_hex) {
  std::vector<uint8_t> key;
  std::vector<uint8_t> iv;
  EXPECT_TRUE(Utils::ParseHexBytes("0x" + key_hex, key));
  EXPECT_TRUE(Utils::ParseHexBytes("0x" + iv_hex, iv));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int last = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "decryption failed";
  out.resize(static_cast<size_t>(written + last));
  return out;
}

TEST(WidevineMessagesTest, TrackTypes) {
  const struct {
    bool video;
    uint64_t width;
    uint64_t height;
    const char* type;
  } cases[] = {
      {false, 0, 0, "AUDIO"},   {false, 1920, 1080, "AUDIO"}, {true, 640, 360, "SD"}, {true, 768, 576, "SD"},
      {true, 769, 576, "HD"},   {true, 1920, 1080, "HD"},     {true, 0, 0, "SD"},
      // The product is taken on 64 bits: no wrap to a small area.
      {true, 1ull << 32, 1ull << 32, "SD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WidevineTrackTypeOf(c.video, c.width, c.height), c.type) << c.width << "x" << c.height;
  }
}

TEST(WidevineMessagesTest, RequestEnvelopeMessageAndSignature) {
  const struct {
    uint32_t first;
    uint32_t count;
    uint32_t seconds;
    std::string periods;  // the lines between "drm_types" and "policy"
  } cases[] = {
      {0, 1, 0, ""},
      {3, 1, 30, "  \"first_crypto_period_index\": 3,\n  \"crypto_period_count\": 1,\n  \"crypto_period_seconds\": 30,\n"},
      {4000000000u, 2, 60,
       "  \"first_crypto_period_index\": 4000000000,\n  \"crypto_period_count\": 2,\n"
       "  \"crypto_period_seconds\": 60,\n"},
      // A period length without a count (or the other way round): none.
      {5, 0, 30, ""},
  };
  for (const auto& c : cases) {
    const std::string body =
        BuildWidevineKeyRequest("tarvex", kSigningKey, kSigningIv, "dash/s1", c.first, c.count, c.seconds);
    EXPECT_EQ(body.rfind("{\"request\": \"", 0), 0u) << body;
    EXPECT_NE(body.find("\",\"signature\": \""), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.size() - 23), "\", \"signer\": \"tarvex\" }") << body;
    const Envelope envelope = ReadEnvelope(body);
    EXPECT_EQ(envelope.request,
              "{\n  \"content_id\": \"ZGFzaC9zMQ==\",\n  \"tracks\": [\n    "
              "{\"type\":\"AUDIO\"},{\"type\":\"SD\"},{\"type\":\"HD\"}\n  ],\n  \"drm_types\": [ \"WIDEVINE\" ],\n" +
                  c.periods + "  \"policy\": \"\"\n}\n");
    ASSERT_EQ(envelope.signature.size(), 32u);
    EXPECT_EQ(Decrypt(envelope.signature, kSigningKey, kSigningIv), Utils::Sha1Digest(envelope.request));
    EXPECT_EQ(envelope.signer, "tarvex");
  }
}

TEST(WidevineMessagesTest, SigningTextsAndSignerAsGiven) {
  // Short hex texts fill the key and IV from their end; the rest stays 0.
  const std::string message = BuildWidevineRequestMessage("x", 0, 0, 0);
  const std::string signature = SignWidevineRequest(message, "ff", "1");
  EXPECT_EQ(Decrypt(signature, std::string(62, '0') + "ff", std::string(31, '0') + "1"), Utils::Sha1Digest(message));
  // The signer is a JSON value whatever it holds.
  const Envelope envelope = ReadEnvelope(BuildWidevineKeyRequest("a\"b\\c\n", kSigningKey, kSigningIv, "x", 0, 1, 0));
  EXPECT_EQ(envelope.signer, "a\"b\\c\n");
}

std::string Track(const std::string& type, const std::string& extra = "",
                  const std::string& pssh = "[{\"boxes\":\"UFNTSA==\"}]") {
  return "{\"type\":\"" + type + "\",\"key_id\":\"" + Utils::Base64Encode("kid-" + type + "-0123456") +
         "\",\"key\":\"" + Utils::Base64Encode("KEY-" + type + "-abcdefghi").substr(0, 24) + "\",\"pssh\":" + pssh +
         extra + "}";
}

std::string Reply(const std::string& inner) {
  return "{\"response\":\"" + Utils::Base64Encode(inner) + "\"}";
}

TEST(WidevineMessagesTest, ReadingReplies) {
  test::MainLog log;
  const std::string three = "[" + Track("AUDIO") + "," + Track("SD") + "," + Track("HD") + "]";
  const struct {
    std::string name;
    std::string body;
    bool ok;
    std::string status;
    std::vector<uint32_t> periods;  // of the entries read
  } cases[] = {
      {"three tracks", Reply("{\"status\":\"OK\",\"tracks\":" + three + "}"), true, "OK", {0, 0, 0}},
      {"periods", Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", ",\"crypto_period_index\":4") + "," +
                        Track("SD", ",\"crypto_period_index\":5") + "]}"),
       true, "OK", {4, 5}},
      {"period as string", Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", ",\"crypto_period_index\":\"4\"") +
                                 "]}"),
       false, "OK", {}},
      {"period as fraction",
       Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", ",\"crypto_period_index\":4.5") + "]}"), false, "OK", {}},
      {"negative period", Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", ",\"crypto_period_index\":-1") + "]}"),
       false, "OK", {}},
      {"second track broken",
       Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD") + ",{\"type\":\"HD\",\"key\":\"AAAA\"}]}"), false, "OK",
       {}},
      {"other status", Reply("{\"status\":\"INTERNAL_ERROR\"}"), true, "INTERNAL_ERROR", {}},
      {"status in other case", Reply("{\"status\":\"ok\",\"tracks\":[" + Track("SD") + "]}"), true, "ok", {0}},
      {"no tracks", Reply("{\"status\":\"OK\",\"tracks\":[]}"), false, "OK", {}},
      {"tracks not a list", Reply("{\"status\":\"OK\",\"tracks\":{}}"), false, "OK", {}},
      {"empty pssh", Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", "", "[]") + "]}"), false, "OK", {}},
      {"pssh without boxes", Reply("{\"status\":\"OK\",\"tracks\":[" + Track("SD", "", "[{\"b\":1}]") + "]}"), false,
       "OK", {}},
      {"decoded not json", Reply("{\"status\""), false, "", {}},
      {"decoded not an object", Reply("[1]"), false, "", {}},
      {"no response", "{\"reply\":\"e30=\"}", false, "", {}},
      {"response not a string", "{\"response\":5}", false, "", {}},
      {"not json", "<html>", false, "", {}},
      {"empty", "", false, "", {}},
  };
  for (const auto& c : cases) {
    std::string status;
    std::vector<WidevineKeyEntry> entries;
    EXPECT_EQ(ParseWidevineKeyResponse(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), status, entries),
              c.ok)
        << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    std::vector<uint32_t> periods;
    for (const WidevineKeyEntry& entry : entries) periods.push_back(entry.crypto_period_index);
    EXPECT_EQ(periods, c.periods) << c.name;
  }
  // Two pssh elements: the first one's boxes.
  const std::string body = Reply("{\"status\":\"OK\",\"tracks\":[" +
                                 Track("HD", "", "[{\"boxes\":\"Zmlyc3Q=\"},{\"boxes\":\"c2Vjb25k\"}]") + "]}");
  std::string status;
  std::vector<WidevineKeyEntry> entries;
  ASSERT_TRUE(ParseWidevineKeyResponse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), status, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::string(entries[0].pssh.begin(), entries[0].pssh.end()), "first");
  EXPECT_EQ(entries[0].type, "HD");
  EXPECT_EQ(std::string(entries[0].key_id.begin(), entries[0].key_id.end()), "kid-HD-0123456");
  // Replies hold content keys: nothing of them reaches the log.
  const std::string text = log.Text();
  EXPECT_EQ(text.find("S0VZ"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;
  EXPECT_NE(text.find("[Widevine] unexpected response body_len="), std::string::npos) << text;
}

}  // namespace
