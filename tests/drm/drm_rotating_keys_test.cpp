// Widevine keys (per track type, crypto periods with rotation) and VCAS
// VEI and CEI keys through the DRM manager, against a recording requests
// processor, with the manager's monotonic and wall clocks under the test's
// control.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/socket_buffer.h"
#include "core/base/string_utils.h"
#include "core/http_common/http_response.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "support/main_log.h"

namespace {

using Sent = test::FakeKeyRequests::Sent;

class RecordingObserver final : public IDrmKeysObserver {
 public:
  void OnDrmKeysUpdated(const std::string& name, bool failed) override {
    calls.push_back(name + (failed ? " failed" : " ok"));
  }
  std::vector<std::string> calls;
};

class RotatingKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drm_.SetRequestsProcessor(&requests_);
    drm_.SetClocksForTesting([this] { return monotonic_; }, [this] { return wall_; });
  }
  void Configure(const std::string& text) {
    std::istringstream in(text);
    DrmProtectionTable table;
    ASSERT_TRUE(DrmManager::ParseConfig(in, "test", table)) << text;
    drm_.ReplaceProtections(table);
  }
  void Widevine(const std::string& extra) {
    Configure("drm {\napp = dash\ntype = widevine\nkeyserver = http://127.0.0.1:9/wv\nwidevine_signer = tarvex\n"
              "widevine_aes_signing_key = " + std::string(64, '1') + "\nwidevine_aes_signing_iv = " +
              std::string(32, '2') + "\n" + extra + "}\n");
  }
  // Answers a request as the processor would: 200 and 206 are replies,
  // anything else a failure.
  void Answer(size_t index, int status, const std::string& body, const std::string& headers = "") {
    ASSERT_LT(index, requests_.sent.size());
    const Sent& sent = requests_.sent[index];
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    HttpResponseParser response;
    ASSERT_TRUE(response.Parse(text.data(), text.size(), true));
    if (status == 200 || status == 206) {
      drm_.OnRequestProcessed(sent.method, sent.url, 0, 0, response, sent.id, nullptr);
    } else {
      drm_.OnRequestFailed(sent.method, sent.url, &response, sent.id, nullptr);
    }
  }
  // The decoded Widevine message of a request.
  std::string Message(size_t index) const {
    const std::string& body = requests_.sent.at(index).body;
    std::smatch match;
    if (!std::regex_search(body, match, std::regex("\"request\": \"([^\"]*)\""))) return "";
    return Utils::Base64Decode(match[1].str());
  }
  // "first/count" of a Widevine request ("-" without periods).
  std::string Periods(size_t index) const {
    const std::string message = Message(index);
    std::smatch first, count;
    if (!std::regex_search(message, first, std::regex("\"first_crypto_period_index\": (\\d+)")) ||
        !std::regex_search(message, count, std::regex("\"crypto_period_count\": (\\d+)"))) {
      return "-";
    }
    return first[1].str() + "/" + count[1].str();
  }
  CencSegmentResult Segment(bool video, uint64_t width = 640, uint64_t height = 360) {
    CencParamsRequest request;
    request.is_video = video;
    request.width = width;
    request.height = height;
    request.app = "dash";
    request.stream = "s1";
    CencSegmentResult result;
    drm_.GetCencSegmentParams(request, result);
    return result;
  }
  CencInitResult Init(bool video) {
    CencParamsRequest request;
    request.is_video = video;
    request.width = 640;
    request.height = 360;
    request.app = "dash";
    request.stream = "s1";
    CencInitResult result;
    drm_.GetCencInitParams(request, result);
    return result;
  }
  size_t Logged(const std::string& text) const { return test::CountOccurrences(log_.Text(), text); }

  int64_t monotonic_ = 0;
  int64_t wall_ = 1000000;
  test::MainLog log_;
  test::FakeKeyRequests requests_;
  DrmManager drm_;
};

std::string B64(const std::string& bytes) { return Utils::Base64Encode(bytes); }

// A Widevine reply: for each (period, type), key = 16 times the letter,
// key id = "kid" + type + period, pssh = "pssh" + type + period. Period -1:
// no crypto_period_index member; cpi_text replaces the member's value.
struct WvTrack {
  int period;
  std::string type;
  char letter;
  std::string cpi_text;
};
std::string WidevineReply(const std::vector<WvTrack>& tracks, const std::string& status = "OK") {
  std::string inner = "{\"status\":\"" + status + "\",\"tracks\":[";
  for (size_t i = 0; i < tracks.size(); ++i) {
    const WvTrack& t = tracks[i];
    const std::string tag = t.type + std::to_string(t.period < 0 ? 0 : t.period);
    if (i != 0) inner += ",";
    inner += "{\"type\":\"" + t.type + "\",\"key\":\"" + B64(std::string(16, t.letter)) + "\",\"key_id\":\"" +
             B64("kid" + tag) + "\",\"pssh\":[{\"boxes\":\"" + B64("pssh" + tag) + "\"}]";
    if (!t.cpi_text.empty()) {
      inner += ",\"crypto_period_index\":" + t.cpi_text;
    } else if (t.period >= 0) {
      inner += ",\"crypto_period_index\":" + std::to_string(t.period);
    }
    inner += "}";
  }
  return "{\"response\":\"" + B64(inner + "]}") + "\"}";
}

std::vector<WvTrack> Period(int period, char audio = 'a', char sd = 's', char hd = 'h') {
  return {{period, "AUDIO", audio, ""}, {period, "SD", sd, ""}, {period, "HD", hd, ""}};
}

std::string KeyText(const CencSegmentResult& result) {
  if (result.params.keys.empty()) return "";
  return std::string(result.params.keys[0].key.begin(), result.params.keys[0].key.end());
}

TEST_F(RotatingKeysTest, WidevineWithoutRotationOneKeyPerTrackType) {
  Widevine("");
  drm_.RegisterStream("dash", "s1", 1);  // HLS only: not for Widevine
  EXPECT_EQ(requests_.sent.size(), 0u);
  EXPECT_EQ(Logged("[drm] app='dash' stream='s1' proto=1 is not protected with key server type=3"), 1u);
  drm_.RegisterStream("dash", "s1", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  const Sent& sent = requests_.sent[0];
  EXPECT_EQ(sent.url, "http://127.0.0.1:9/wv");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_NE(sent.id, 0u);
  EXPECT_NE(Message(0).find("\"content_id\": \"ZGFzaC9zMQ==\""), std::string::npos) << Message(0);
  EXPECT_NE(Message(0).find("\"drm_types\": [ \"WIDEVINE\" ],\n  \"policy\": \"\"\n}"), std::string::npos);
  EXPECT_EQ(Periods(0), "-");
  EXPECT_TRUE(Init(true).failed);

  RecordingObserver observer;
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
  Answer(0, 200, WidevineReply({{-1, "AUDIO", 'a', ""}, {-1, "SD", 's', ""}, {-1, "HD", 'h', ""}}));
  EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 ok"});
  EXPECT_EQ(Logged("[drm] added Widevine key for 'dash/s1' cpi=0 type='SD'"), 1u);
  const struct {
    bool video;
    uint64_t width;
    uint64_t height;
    char letter;
  } tracks[] = {{true, 768, 576, 's'}, {true, 769, 576, 'h'}, {false, 1920, 1080, 'a'}, {true, 640, 360, 's'}};
  for (const auto& t : tracks) {
    const CencSegmentResult segment = Segment(t.video, t.width, t.height);
    ASSERT_FALSE(segment.failed);
    EXPECT_EQ(KeyText(segment), std::string(16, t.letter)) << t.width << "x" << t.height;
    EXPECT_TRUE(segment.params.constant_key);
    EXPECT_TRUE(segment.params.pssh.empty());
  }
  const CencInitResult init = Init(true);
  ASSERT_TRUE(init.params && !init.failed);
  EXPECT_EQ(std::string(init.params->key_id.begin(), init.params->key_id.begin() + 6), "kidSD0");
  EXPECT_EQ(std::string(init.params->pssh.begin(), init.params->pssh.end()), "psshSD0");
  EXPECT_EQ(requests_.sent.size(), 1u);
  // Neither keys nor the reply reach the log.
  EXPECT_EQ(log_.Text().find(B64(std::string(16, 's'))), std::string::npos);
  EXPECT_EQ(log_.Text().find(requests_.sent[0].body.substr(12, 40)), std::string::npos);
}

TEST_F(RotatingKeysTest, RotationAsksForTheCurrentAndTheNextPeriod) {
  Widevine("key_rotation_interval = 30\nkey_count = 2\n");
  // Set up at second 0: periods 0 and 1 asked for together.
  drm_.RegisterStream("dash", "s1", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(Periods(0), "0/2");
  EXPECT_NE(Message(0).find("\"crypto_period_seconds\": 30,"), std::string::npos) << Message(0);
  EXPECT_EQ(drm_.GetStreamKeys("dash/s1").size(), 6u);

  // Second 95: periods 0 and 1 are gone, period 3 is asked for alone ...
  monotonic_ = 95;
  EXPECT_TRUE(Segment(true).failed);
  ASSERT_EQ(requests_.sent.size(), 2u);
  EXPECT_EQ(Periods(1), "3/1");
  EXPECT_EQ(Logged("[drm] remove expired key for 'dash/s1' cpi=0 type='AUDIO'"), 1u);
  EXPECT_EQ(Logged("[drm] remove expired key for 'dash/s1' cpi=1 type='HD'"), 1u);
  EXPECT_EQ(Logged("[drm] Widevine key for 'dash/s1' cpi=3 is not available"), 1u);
  // ... and once it is there (waiting counts), period 4 alone.
  EXPECT_TRUE(Segment(true).failed);
  ASSERT_EQ(requests_.sent.size(), 3u);
  EXPECT_EQ(Periods(2), "4/1");
  EXPECT_TRUE(Segment(true).failed);
  EXPECT_EQ(requests_.sent.size(), 3u);

  Answer(1, 200, WidevineReply(Period(3)));
  const CencSegmentResult segment = Segment(true);
  ASSERT_FALSE(segment.failed);
  EXPECT_EQ(KeyText(segment), std::string(16, 's'));
  EXPECT_FALSE(segment.params.constant_key);
  EXPECT_EQ(segment.params.pssh, "psshSD3");
  // The init segment names no key: the segments carry theirs.
  const CencInitResult init = Init(true);
  ASSERT_TRUE(init.params && !init.failed);
  EXPECT_TRUE(init.params->key_id.empty());
  EXPECT_TRUE(init.params->pssh.empty());
  EXPECT_TRUE(init.params->constant_iv.empty());

  // Into period 4: its key (from the fourth request's reply) is used and
  // period 5 asked for.
  Answer(2, 200, WidevineReply(Period(4, 'A', 'S', 'H')));
  monotonic_ = 120;
  EXPECT_EQ(KeyText(Segment(false)), std::string(16, 'A'));
  ASSERT_EQ(requests_.sent.size(), 4u);
  EXPECT_EQ(Periods(3), "5/1");
  std::vector<uint32_t> periods;
  for (const DrmKeyDesc& key : drm_.GetStreamKeys("dash/s1")) periods.push_back(key.cpi);
  EXPECT_EQ(periods, (std::vector<uint32_t>{4, 4, 4, 5, 5, 5}));
}

TEST_F(RotatingKeysTest, WaitingKeysAreAskedAgainAfterTwelveSeconds) {
  Widevine("key_rotation_interval = 30\nkey_count = 2\n");
  monotonic_ = 95;
  drm_.RegisterStream("dash", "s1", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(Periods(0), "3/2");
  const struct {
    int64_t wall;
    size_t requests;
  } steps[] = {
      {1000011, 1},  // 11 s: still waiting
      {999000, 1},   // the clock set back: asked "in the future", fresh
      {1000012, 2},  // 12 s: the current period asked for again ...
      {1000013, 3},  // ... and at the next selection the next one
      {1000014, 3},
  };
  for (const auto& step : steps) {
    wall_ = step.wall;
    EXPECT_TRUE(Segment(true).failed);
    EXPECT_EQ(requests_.sent.size(), step.requests) << step.wall;
  }
  // The same periods again, without a second set of waiting keys.
  EXPECT_EQ(Periods(1), "3/1");
  EXPECT_EQ(Periods(2), "4/1");
  EXPECT_EQ(drm_.GetStreamKeys("dash/s1").size(), 6u);
}

TEST_F(RotatingKeysTest, RepliesThatDoNotFitTheList) {
  Widevine("key_rotation_interval = 30\nkey_count = 1\n");
  monotonic_ = 95;
  drm_.RegisterStream("dash", "s1", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(Periods(0), "3/1");

  // Periods 3 and 4 while the list holds period 3 only.
  RecordingObserver observer;
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
  std::vector<WvTrack> both = Period(3);
  for (const WvTrack& t : Period(4)) both.push_back(t);
  Answer(0, 200, WidevineReply(both));
  EXPECT_EQ(Logged("[drm] added Widevine key for 'dash/s1' cpi=3 type='HD'"), 1u);
  EXPECT_EQ(Logged("[drm] not found Widevine key to update for 'dash/s1' cpi=4 type="), 3u);
  EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 failed"});
  EXPECT_EQ(KeyText(Segment(true)), std::string(16, 's'));

  // A period index as a string or a fraction: the reply is refused and the
  // keys of the request fail.
  for (const std::string& cpi : {std::string("\"4\""), std::string("4.0")}) {
    requests_.sent.clear();
    wall_ += 20;
    Segment(true);  // period 4 missing, or waiting for 20 s: asked for
    ASSERT_EQ(requests_.sent.size(), 1u) << cpi;
    EXPECT_EQ(Periods(0), "4/1");
    Answer(0, 200, WidevineReply({{4, "AUDIO", 'x', cpi}, {4, "SD", 'x', cpi}, {4, "HD", 'x', cpi}}));
    EXPECT_EQ(Logged("response processing failed cpi=4/1"), cpi == "4.0" ? 2u : 1u);
    for (const DrmKeyDesc& key : drm_.GetStreamKeys("dash/s1")) {
      EXPECT_EQ(key.failed, key.cpi == 4) << key.cpi;
    }
  }
  // A status other than exactly "OK" fails too.
  requests_.sent.clear();
  wall_ += 20;
  Segment(true);
  ASSERT_EQ(requests_.sent.size(), 1u);
  Answer(0, 200, WidevineReply(Period(4), "ok"));
  EXPECT_EQ(Logged("status='ok'"), 1u);
}

TEST_F(RotatingKeysTest, RefusedRequestKeepsNoWaiterAndIsAskedAgainLater) {
  Widevine("");
  requests_.refuse = true;
  RecordingObserver early;
  drm_.AddKeyObserver("dash/s1", &early);
  drm_.RegisterStream("dash", "s1", 256);
  EXPECT_EQ(Logged("[drm] Widevine key server url='http://127.0.0.1:9/wv' gives no key for 'dash/s1': the request "
                   "was not sent"),
            1u);
  EXPECT_EQ(early.calls, std::vector<std::string>{"dash/s1 failed"});
  // A transmux thread does not wait for a request that is not in flight.
  RecordingObserver observer;
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s1", &observer));
  EXPECT_EQ(drm_.GetKeyObserverCount("dash/s1"), 0u);
  requests_.refuse = false;
  EXPECT_TRUE(Segment(true).failed);
  EXPECT_EQ(requests_.sent.size(), 0u);
  wall_ += 2;
  EXPECT_TRUE(Segment(true).failed);
  ASSERT_EQ(requests_.sent.size(), 1u);
  Answer(0, 200, WidevineReply({{-1, "AUDIO", 'a', ""}, {-1, "SD", 's', ""}, {-1, "HD", 'h', ""}}));
  EXPECT_EQ(KeyText(Segment(true)), std::string(16, 's'));
}

// ---- VCAS ----

const std::string kKey0 = "0123456789abcdef";

std::string Hex(const std::string& bytes) {
  return Utils::HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string KeyResponse(const std::string& url, const std::string& key_hex, const std::string& status = "OK") {
  return "{\"keyResponse\":{\"status\":\"" + status +
         "\",\"drmList\":[{\"drmName\":\"VERIMATRIX_ITV\",\"streamingProtocol\":\"HLS\",\"keyData\":[{\"drmData\":"
         "{\"keyUrl\":\"" + url + "\"},\"assetKey\":{\"key\":\"" + key_hex + "\"}}]}]}}";
}

// The chunk of app/stream at chunk_ms: "" when refused, else the key line;
// key receives the key that decrypts it.
std::string Chunk(DrmManager& drm, const std::string& app, uint64_t chunk_ms, std::string* key = nullptr) {
  const std::string clear = "sixteen bytes...";
  SocketBuffer output(4096, 1 << 20);
  bool encrypted = false;
  std::string line;
  if (!drm.GetAes128Key(reinterpret_cast<const uint8_t*>(clear.data()), clear.size(), output, 5, encrypted, app,
                        "s1", chunk_ms, line)) {
    return "";
  }
  if (!encrypted) return "clear";
  if (key != nullptr) {
    uint8_t bytes[16];
    uint8_t iv[16];
    bool again = false;
    drm.LookupAes128Key(app, "s1", 5, chunk_ms, bytes, iv, again, nullptr);
    key->assign(reinterpret_cast<char*>(bytes), 16);
  }
  return line;
}

TEST_F(RotatingKeysTest, VcasVeiKeysByUrl) {
  Configure("drm {\napp = live\ntype = vcas_vei\nkeyserver = http://127.0.0.1:9\nvcas_encoder_token = T\n}\n");
  drm_.RegisterStream("live", "s1", 256);  // DASH only: nothing
  EXPECT_EQ(requests_.sent.size(), 0u);
  drm_.RegisterStream("live", "s1", 1);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(requests_.sent[0].method, kUrlRequestGet);
  EXPECT_EQ(requests_.sent[0].url, "http://127.0.0.1:9/CAB/keyfile?r=live/s1&p=0&t=DTV");
  EXPECT_NE(requests_.sent[0].id, 0u);
  EXPECT_EQ(requests_.sent[0].authorization, "T");
  EXPECT_EQ(Chunk(drm_, "live", 0), "");
  EXPECT_EQ(Logged("key pos=0 for 'live' was never updated"), 1u);

  Answer(0, 200, kKey0, "location: http://127.0.0.1:9/key0\r\n");
  std::string key;
  EXPECT_EQ(Chunk(drm_, "live", 0, &key), "http://127.0.0.1:9/key0?r=live/s1&p=0&t=DTV");
  EXPECT_EQ(key, kKey0);
  uint8_t served[16];
  EXPECT_FALSE(drm_.GetHlsKey("live", served));  // hls.key stays 404
  EXPECT_EQ(log_.Text().find(kKey0), std::string::npos);

  // Refused replies fail the key; it is asked again at the next set-up
  // at the pace of every kind (2, 4, 8 s while the failures go on).
  const struct {
    int status;
    std::string body;
    std::string headers;
  } bad[] = {{206, kKey0, ""}, {200, kKey0.substr(1), ""}, {200, kKey0 + "x", ""}};
  for (const auto& reply : bad) {
    requests_.sent.clear();
    wall_ += 200;  // due for a refresh
    drm_.RegisterStream("live", "s1", 1);
    ASSERT_EQ(requests_.sent.size(), 1u);
    Answer(0, reply.status, reply.body, reply.headers);
    EXPECT_EQ(Chunk(drm_, "live", 0), "") << reply.status << " " << reply.body.size();
    drm_.RegisterStream("live", "s1", 1);
    EXPECT_EQ(requests_.sent.size(), 1u);
  }
  EXPECT_EQ(Logged("last key request pos=0 for 'live' has failed"), 3u);
  EXPECT_EQ(Logged("VCAS key server url='http://127.0.0.1:9/CAB/keyfile?r=live/s1&p=0&t=DTV' gives no key for "
                   "'live/s1': status 206 body_len=16;"),
            1u);
  wall_ += 7;
  drm_.RegisterStream("live", "s1", 1);
  EXPECT_EQ(requests_.sent.size(), 1u);
  wall_ += 1;
  drm_.RegisterStream("live", "s1", 1);
  ASSERT_EQ(requests_.sent.size(), 2u);
  // Without a location, or with one a playlist cannot quote, players get
  // the key URL itself.
  Answer(1, 200, kKey0, "Location: http://x/\"k\r\n");
  EXPECT_EQ(Chunk(drm_, "live", 0), "http://127.0.0.1:9/CAB/keyfile?r=live/s1&p=0&t=DTV");
  // A second reply to the same request changes nothing.
  Answer(1, 200, kKey0);
  EXPECT_EQ(Logged("was not expected"), 1u);
}

TEST_F(RotatingKeysTest, VcasVeiKeysAreSharedByUrl) {
  Configure("drm {\napp = a1\ntype = vcas_vei\nkeyserver = http://127.0.0.1:9\ncontent_id = shared\n}\n"
            "drm {\napp = a2\ntype = vcas_vei\nkeyserver = http://127.0.0.1:9\ncontent_id = shared\n}\n");
  drm_.RegisterStream("a1", "s1", 1);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(requests_.sent[0].url, "http://127.0.0.1:9/CAB/keyfile?r=shared&p=0&t=DTV");
  Answer(0, 200, kKey0);
  drm_.RegisterStream("a2", "s1", 1);  // shares the received key
  EXPECT_EQ(requests_.sent.size(), 1u);
  std::string key;
  EXPECT_NE(Chunk(drm_, "a2", 0, &key), "");
  EXPECT_EQ(key, kKey0);
  drm_.DropApplicationKeys("a1");
  EXPECT_NE(Chunk(drm_, "a2", 0), "");
}

class VcasCeiTest : public RotatingKeysTest {
 protected:
  void SetUp() override {
    RotatingKeysTest::SetUp();
    Configure("drm {\napp = live\ntype = vcas\nkeyserver = http://127.0.0.1:9\nvcas_site_id = S\nkey_count = 2\n"
              "key_rotation_interval = 60\nvcas_encoder_token = T\n}\n");
  }
};

TEST_F(VcasCeiTest, AssetThenOneKeyPerPosition) {
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 1u);
  const Sent asset = requests_.sent[0];
  EXPECT_EQ(asset.method, kUrlRequestPost);
  EXPECT_EQ(asset.url, "http://127.0.0.1:9/cei/v2.0/assets?siteId=S");
  EXPECT_EQ(asset.authorization, "T");
  EXPECT_EQ(asset.content_type, "");
  EXPECT_EQ(asset.body, "{\"createAssetRequest\":{\"assetId\":\"live_s1\",\"assetType\":\"DTV\"}}");
  Answer(0, 200, "{\"createAssetResponse\":{\"status\":\"OK\"}}");
  ASSERT_EQ(requests_.sent.size(), 3u);
  for (size_t position = 0; position < 2; ++position) {
    const Sent& sent = requests_.sent[1 + position];
    EXPECT_EQ(sent.url, "http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?siteId=S");
    EXPECT_EQ(sent.authorization, "T");
    EXPECT_EQ(sent.body, "{\"createKeyRequest\":{\"position\":" + std::to_string(position) + "}}");
  }
  const std::string key1 = "fedcba9876543210";
  Answer(1, 200, KeyResponse("http://k/0", Hex(kKey0)));
  Answer(2, 200, KeyResponse("http://k/1", Hex(key1)));
  std::string key;
  EXPECT_EQ(Chunk(drm_, "live", 0, &key), "http://k/0");
  EXPECT_EQ(key, kKey0);
  EXPECT_EQ(Chunk(drm_, "live", 59999), "http://k/0");
  EXPECT_EQ(Chunk(drm_, "live", 60000, &key), "http://k/1");
  EXPECT_EQ(key, key1);
  EXPECT_EQ(Chunk(drm_, "live", 120000), "http://k/0");
  EXPECT_EQ(log_.Text().find(Hex(kKey0)), std::string::npos);

  // Two minutes on, the next set-up fetches both keys again by URL.
  wall_ += 121;
  requests_.sent.clear();
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 2u);
  EXPECT_EQ(requests_.sent[1].url, "http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?position=1&siteId=S");
  EXPECT_EQ(requests_.sent[1].method, kUrlRequestGet);
  EXPECT_NE(requests_.sent[1].id, 0u);
  // A key text of 31 or 33 characters fails the key, URL replaced all the
  // same; so does one that is not hexadecimal.
  Answer(0, 200, KeyResponse("http://k/0b", Hex(kKey0).substr(1)));
  Answer(1, 200, KeyResponse("http://k/1b", Hex(key1) + "0"));
  EXPECT_EQ(Chunk(drm_, "live", 0), "");
  EXPECT_EQ(Chunk(drm_, "live", 60000), "");
  EXPECT_EQ(drm_.GetStreamKeys("live/s1")[0].client_url, "http://k/0b");
  EXPECT_EQ(Logged("unexpected VCAS key format key_len=31"), 1u);
  wall_ += 2;
  requests_.sent.clear();
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 2u);
  Answer(0, 200, KeyResponse("http://k/0c", "0123456789abcdef0123456789abcdeX"));
  EXPECT_EQ(Chunk(drm_, "live", 0), "");
  Answer(1, 200, KeyResponse("http://k/1c", Hex(key1), "ERROR"));
  EXPECT_EQ(Logged("VCAS key server url='http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?position=1&siteId=S' gave "
                   "no key for 'live/s1' (attempt 4): GetKey code='ERROR'"),
            1u);
  EXPECT_EQ(log_.Text().find(Hex(key1)), std::string::npos);
}

// A key URL that a playlist could not carry (none, or one with a quote or
// a blank) leaves the players the key's own URL.
TEST_F(VcasCeiTest, UnusableKeyUrlsAreNotHandedToPlayers) {
  drm_.RegisterStream("live", "s1", 2);
  Answer(0, 200, "{\"createAssetResponse\":{\"status\":\"OK\"}}");
  ASSERT_EQ(requests_.sent.size(), 3u);
  Answer(1, 200, KeyResponse("", Hex(kKey0)));
  Answer(2, 200, KeyResponse("http://k/1\\\" x", Hex(kKey0)));
  EXPECT_EQ(Chunk(drm_, "live", 0), "http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?position=0&siteId=S");
  EXPECT_EQ(Chunk(drm_, "live", 60000), "http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?position=1&siteId=S");
  EXPECT_EQ(Logged("unexpected VCAS key url"), 1u);
}

TEST_F(VcasCeiTest, FailedAssetIsCreatedAgainAtTheNextSetUp) {
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 1u);
  Answer(0, 200, "{}");
  EXPECT_EQ(Logged("VCAS key server url='http://127.0.0.1:9/cei/v2.0/assets?siteId=S' gives no key for 'live/s1': "
                   "CreateAsset code='' message=''"),
            1u);
  EXPECT_TRUE(drm_.GetStreamKeys("live/s1").empty());
  EXPECT_EQ(Chunk(drm_, "live", 0), "");
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 2u);
  EXPECT_EQ(requests_.sent[1].url, requests_.sent[0].url);
  // Not JSON, and a failed request, end the same way.
  Answer(1, 200, "<html>");
  EXPECT_EQ(Logged("CreateAsset response processing failed: body_len=6"), 1u);
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 3u);
  Answer(2, 500, "");
  EXPECT_EQ(Logged("CreateAsset: status 500"), 1u);
  EXPECT_TRUE(drm_.GetStreamKeys("live/s1").empty());

  // A CreateKey that fails fails its key: fetched by URL at the pace of
  // the failures.
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 4u);
  Answer(3, 200, "{\"createAssetResponse\":{\"status\":\"OK\"}}");
  ASSERT_EQ(requests_.sent.size(), 6u);
  Answer(4, 500, "");
  Answer(5, 200, KeyResponse("http://k/1", Hex(kKey0)));
  EXPECT_EQ(Logged("CreateKey: status 500"), 1u);
  EXPECT_TRUE(drm_.GetStreamKeys("live/s1")[0].failed);
  drm_.RegisterStream("live", "s1", 2);
  EXPECT_EQ(requests_.sent.size(), 6u);
  wall_ += 2;
  drm_.RegisterStream("live", "s1", 2);
  ASSERT_EQ(requests_.sent.size(), 7u);
  EXPECT_EQ(requests_.sent[6].url, "http://127.0.0.1:9/cei/v2.0/assets/live_s1/keys?position=0&siteId=S");
  Answer(6, 200, KeyResponse("http://k/0", Hex(kKey0)));
  EXPECT_EQ(Chunk(drm_, "live", 0), "http://k/0");
  EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
}

// Widevine and the VCAS kinds ask again for a failed key at the pace of
// the CPIX kinds (never at once), with the same lines: the first failure
// with the address and the reason, one a minute, one when the key comes.
TEST_F(RotatingKeysTest, EveryKindAsksAgainAtTheSamePaceAndSaysSoOnce) {
  struct Kind {
    std::string name;
    std::string conf;
    uint32_t protocols;
    std::function<void()> ask;  // what a packager does while it waits
    std::function<void()> answer;  // the answers that give the key
    std::string line;  // the first failure's
    std::string list;  // the key list's name
  };
  const auto segment = [this] { EXPECT_TRUE(Segment(true).failed); };
  const auto chunk = [this] { EXPECT_EQ(Chunk(drm_, "live", 0), ""); };
  const Kind kinds[] = {
      {"Widevine",
       "drm {\napp = dash\ntype = widevine\nkeyserver = http://127.0.0.1:9/wv\nwidevine_signer = tarvex\n"
       "widevine_aes_signing_key = " + std::string(64, '1') + "\nwidevine_aes_signing_iv = " + std::string(32, '2') +
           "\n}\n",
       256, segment,
       [this] {
         Answer(requests_.sent.size() - 1, 200,
                WidevineReply({{-1, "AUDIO", 'a', ""}, {-1, "SD", 's', ""}, {-1, "HD", 'h', ""}}));
       },
       "Widevine key server url='http://127.0.0.1:9/wv' gives no key for 'dash/s1': status 500;", "dash/s1"},
      {"VCAS VEI", "drm {\napp = live\ntype = vcas_vei\nkeyserver = http://127.0.0.1:9\n}\n", 1, chunk,
       [this] { Answer(requests_.sent.size() - 1, 200, kKey0); },
       "VCAS key server url='http://127.0.0.1:9/CAB/keyfile?r=live/s1&p=0&t=DTV' gives no key for 'live/s1': status "
       "500;",
       "live/s1"},
      {"VCAS CEI", "drm {\napp = live\ntype = vcas\nkeyserver = http://127.0.0.1:9\nvcas_site_id = S\n}\n", 1,
       chunk,
       [this] {
         Answer(requests_.sent.size() - 1, 200, "{\"createAssetResponse\":{\"status\":\"OK\"}}");
         Answer(requests_.sent.size() - 1, 200, KeyResponse("http://k/0", Hex(kKey0)));
       },
       "VCAS key server url='http://127.0.0.1:9/cei/v2.0/assets?siteId=S' gives no key for 'live/s1': CreateAsset: "
       "status 500;",
       "live/s1"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const size_t logged = log_.Text().size();
    requests_.sent.clear();
    Configure(kind.conf);
    const std::string app = kind.list.substr(0, kind.list.find('/'));
    drm_.DropApplicationKeys(app);
    drm_.RegisterStream(app, "s1", kind.protocols);
    ASSERT_EQ(requests_.sent.size(), 1u);
    Answer(0, 500, "");
    EXPECT_EQ(requests_.sent.size(), 1u) << "not sent again at once";
    EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
    ASSERT_TRUE(test::ExpectKeyRetryPace(wall_, requests_, drm_, kind.ask));
    wall_ += 10;
    kind.ask();
    kind.answer();
    EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
    // What the default level shows: three lines for the whole wait.
    std::string text;
    std::istringstream lines(log_.Text().substr(logged));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("] E: ") != std::string::npos || line.find("] W: ") != std::string::npos ||
          line.find("] I: ") != std::string::npos) {
        text += line + "\n";
      }
    }
    EXPECT_EQ(test::CountOccurrences(text, "\n"), 3u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "' gives no key for '" + kind.list + "'"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, kind.line), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "still gives no key for '" + kind.list + "': 9 failed attempts in 64 s"),
              1u)
        << text;
    EXPECT_EQ(test::CountOccurrences(text, "Connection refused"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "[drm] key for '" + kind.list + "' arrived after 12 failed attempt(s) in 104 s"),
              1u)
        << text;
    drm_.UnregisterStream(app, "s1");
  }
}

}  // namespace
