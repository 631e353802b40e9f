// The DRM manager against a recording requests processor: what each CPIX
// kind and EzDRM send, how replies fill the key and failures are resent, the
// key observers, the clean-up of unused lists, and the answers the fMP4
// packagers get.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/string_utils.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using Sent = test::FakeKeyRequests::Sent;

const char kKid[] = "10111213-1415-1617-1819-1a1b1c1d1e1f";
const std::string kKey = "0123456789abcdef";

class RecordingObserver final : public IDrmKeysObserver {
 public:
  void OnDrmKeysUpdated(const std::string& name, bool failed) override {
    calls.push_back(name + (failed ? " failed" : " ok"));
  }
  std::vector<std::string> calls;
};

class DrmKeyServerTest : public ::testing::Test {
 protected:
  void SetUp() override { drm_.SetRequestsProcessor(&requests_); }
  void Configure(const std::string& text) {
    std::istringstream in(text);
    DrmProtectionTable table;
    ASSERT_TRUE(DrmManager::ParseConfig(in, "test", table)) << text;
    drm_.ReplaceProtections(table);
  }
  void PallyCon(const std::string& extra = "") {
    Configure("drm {\napp = dash\ntype = pallycon\nkeyserver = http://127.0.0.1:8/cpix\npallycon_kms_token = T1\n" +
              extra + "}\n");
  }
  void Answer(size_t index, int status, const std::string& body) {
    ASSERT_LT(index, requests_.sent.size());
    test::AnswerKeyRequest(drm_, requests_.sent[index], status, body);
  }
  std::string Reply(const std::string& iv = "", const std::string& uri = "") {
    std::vector<test::CpixSystem> systems = {{kCpixWidevineSystemId, "WV-PSSH", ""},
                                             {kCpixPlayReadySystemId, "PR-PSSH", ""}};
    if (!uri.empty()) systems.push_back({kCpixFairPlaySystemId, "", uri});
    return test::CpixReply(kKid, kKey, iv, systems);
  }
  CencInitResult Init(bool video, uint32_t hls = 0, const std::string& stream = "s1") {
    CencParamsRequest request;
    request.hls_fmp4 = hls;
    request.is_video = video;
    request.app = "dash";
    request.stream = stream;
    CencInitResult result;
    drm_.GetCencInitParams(request, result);
    return result;
  }
  CencSegmentResult Segment(bool video, uint32_t hls = 0, const std::string& stream = "s1") {
    CencParamsRequest request;
    request.hls_fmp4 = hls;
    request.is_video = video;
    request.app = "dash";
    request.stream = stream;
    CencSegmentResult result;
    drm_.GetCencSegmentParams(request, result);
    return result;
  }

  test::MainLog log_;
  test::FakeKeyRequests requests_;
  DrmManager drm_;
};

TEST_F(DrmKeyServerTest, PallyConRequestAndReplyFillTheKey) {
  PallyCon();
  drm_.RegisterStream("dash", "s1", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  const Sent& sent = requests_.sent[0];
  EXPECT_EQ(sent.method, kUrlRequestPost);
  EXPECT_EQ(sent.url, "http://127.0.0.1:8/cpix/T1");
  EXPECT_EQ(sent.log_url, "http://127.0.0.1:8/cpix/***");
  EXPECT_EQ(sent.content_type, "application/xml");
  EXPECT_NE(sent.id, 0u);
  EXPECT_NE(sent.body.find("<cpix:CPIX id=\"dash/s1\""), std::string::npos) << sent.body;
  EXPECT_EQ(drm_.GetPendingRequestCount(), 1u);
  // A second registration of the stream does not ask again.
  drm_.RegisterStream("dash", "s1", 256);
  EXPECT_EQ(requests_.sent.size(), 1u);
  // Until the reply, tracks are protected and wait.
  EXPECT_TRUE(Init(true).is_protected);
  EXPECT_TRUE(Init(true).failed);
  EXPECT_TRUE(Segment(false).failed);

  RecordingObserver observer;
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
  Answer(0, 200, Reply());
  EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
  EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 ok"});
  const std::vector<DrmKeyDesc> keys = drm_.GetStreamKeys("dash/s1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::string(keys[0].key.begin(), keys[0].key.end()), kKey);
  // Widevine then PlayReady, as the reply listed them.
  EXPECT_EQ(std::string(keys[0].pssh.begin(), keys[0].pssh.end()), "WV-PSSHPR-PSSH");
  EXPECT_NE(keys[0].updated_at, 0);
  EXPECT_NE(log_.Text().find("[drm] added DRM key for 'dash/s1' from PallyCon"), std::string::npos);

  const CencInitResult init = Init(true);
  ASSERT_TRUE(init.is_protected && !init.failed && init.params);
  EXPECT_EQ(init.params->scheme, kCencSchemeCenc);
  EXPECT_EQ(std::string(init.params->pssh.begin(), init.params->pssh.end()), "WV-PSSHPR-PSSH");
  EXPECT_EQ(Utils::UuidBytesToText(init.params->key_id), kKid);
  const CencSegmentResult segment = Segment(true);
  ASSERT_TRUE(segment.is_protected && !segment.failed);
  ASSERT_EQ(segment.params.keys.size(), 1u);
  EXPECT_EQ(std::string(segment.params.keys[0].key.begin(), segment.params.keys[0].key.end()), kKey);
  EXPECT_TRUE(segment.params.constant_key);
  EXPECT_TRUE(segment.params.enabled);
  // The log never shows the key or the token.
  const std::string text = log_.Text();
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("MDEyMzQ1Njc4OWFiY2RlZg"), std::string::npos);
  EXPECT_EQ(text.find("/T1"), std::string::npos) << text;
}

// A DASH 'cbcs' track signals its constant IV in the init segment only:
// every segment must be encrypted with that same IV.
TEST_F(DrmKeyServerTest, DashCbcsSegmentsUseTheInitSegmentsIv) {
  PallyCon("cenc_scheme_type = cbcs\n");
  drm_.RegisterStream("dash", "s1", 256);
  Answer(0, 200, Reply());
  const CencInitResult init = Init(true);
  ASSERT_TRUE(init.params && !init.failed);
  EXPECT_EQ(init.params->scheme, kCencSchemeCbcs);
  ASSERT_EQ(init.params->constant_iv.size(), 16u);
  for (int i = 0; i < 2; ++i) {
    const CencSegmentResult segment = Segment(i == 0);
    ASSERT_TRUE(segment.params.iv.has_value());
    EXPECT_TRUE(std::equal(segment.params.iv->begin(), segment.params.iv->end(), init.params->constant_iv.begin()));
  }
  EXPECT_EQ(Init(false).params->constant_iv, init.params->constant_iv);
}

TEST_F(DrmKeyServerTest, HlsFmp4NeedsTheFairPlayIv) {
  struct Case {
    std::string iv;
    std::string uri;
    bool ok;
  };
  const Case cases[] = {{"", "", false}, {"0123456789abcdef", "skd://k1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    PallyCon();
    requests_.sent.clear();
    drm_.DropApplicationKeys("dash");
    drm_.RegisterStream("dash", "s1", 4);
    Answer(0, 200, Reply(c.iv, c.uri));
    const CencInitResult init = Init(true, 1);
    const CencSegmentResult segment = Segment(true, 1);
    EXPECT_EQ(init.failed, !c.ok);
    EXPECT_EQ(segment.failed, !c.ok);
    if (!c.ok) {
      EXPECT_NE(log_.Text().find("[drm] FairPlay protection is not available for 'dash/s1'"), std::string::npos);
      continue;
    }
    EXPECT_EQ(init.params->scheme, kCencSchemeCbcs);
    EXPECT_EQ(std::string(init.params->constant_iv.begin(), init.params->constant_iv.end()), c.iv);
    EXPECT_EQ(segment.params.scheme, kCencSchemeCbcs);
    EXPECT_EQ(segment.params.hls_key_tag,
              "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\",KEYFORMAT=\"com.apple.streamingkeydelivery\","
              "KEYFORMATVERSIONS=\"1\"");
    ASSERT_TRUE(segment.params.iv.has_value());
    EXPECT_EQ(std::string(segment.params.iv->begin(), segment.params.iv->end()), c.iv);
  }
}

// A failed attempt fails the key at once (its waiters are told); the
// packagers that still want it ask again 2 s on, then 4, 8 and every 10 s
// while the failures go on: one error line naming the address and the
// reason, then a line a minute, and one when the key arrives.
TEST_F(DrmKeyServerTest, AFailedKeyIsAskedAgainAtABoundedPaceAndLoggedOnce) {
  struct Kind {
    std::string conf;
    std::string line;  // the first failure's
  };
  const Kind kinds[] = {
      {"type = pallycon\nkeyserver = http://127.0.0.1:8/cpix\npallycon_kms_token = T1\n",
       "PallyCon key server url='http://127.0.0.1:8/cpix/***' gives no key for 'dash/s1': status 500;"},
      {"type = ezdrm\nkeyserver = http://127.0.0.1:8/gen\nuser = u\npassword = p\n",
       "EzDRM key server url='http://127.0.0.1:8/gen?k=***&u=***&p=***&c=ZGFzaC9zMQ%3D%3D' gives no key for "
       "'dash/s1': status 500;"},
      {"type = sigma_drm\nkeyserver = http://127.0.0.1:8\nsigma_drm_token = T\nsigma_drm_merchant_id = M\n"
       "sigma_drm_app_id = A\n",
       "SigmaDRM key server url='http://127.0.0.1:8/assets/ingest/M/A' gives no key for 'dash/s1': status 500;"},
      {"type = vcas_cpix\nkeyserver = http://127.0.0.1:8\n",
       "VCAS_CPIX key server url='http://127.0.0.1:8/cpix/v1.1' gives no key for 'dash/s1': status 500;"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.conf);
    const size_t logged = log_.Text().size();
    requests_.sent.clear();
    int64_t wall = 1000;
    drm_.SetClocksForTesting([] { return int64_t{50}; }, [&wall] { return wall; });
    Configure("drm {\napp = dash\n" + kind.conf + "}\n");
    drm_.DropApplicationKeys("dash");
    drm_.RegisterStream("dash", "s1", 256);
    RecordingObserver observer;
    EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
    ASSERT_EQ(requests_.sent.size(), 1u);
    Answer(0, 500, "");
    EXPECT_EQ(requests_.sent.size(), 1u) << "not sent again at once";
    EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
    EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 failed"});
    ASSERT_EQ(drm_.GetStreamKeys("dash/s1").size(), 1u);
    EXPECT_TRUE(drm_.GetStreamKeys("dash/s1")[0].failed);
    ASSERT_TRUE(test::ExpectKeyRetryPace(wall, requests_, drm_, [this] { EXPECT_TRUE(Segment(true).failed); }));
    // The key comes.
    wall += 10;
    Segment(true);
    Answer(requests_.sent.size() - 1, 200, Reply());
    EXPECT_FALSE(Segment(true).failed);
    const std::string text = log_.Text().substr(logged);
    EXPECT_EQ(test::CountOccurrences(text, "' gives no key for 'dash/s1'"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, kind.line), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "still gives no key for 'dash/s1'"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "[drm] key for 'dash/s1' arrived after 12 failed attempt(s) in 104 s"), 1u)
        << text;
  }
  drm_.SetClocksForTesting(nullptr, nullptr);
}

TEST_F(DrmKeyServerTest, UnreadableRepliesFailTheKey) {
  const std::string two_keys =
      "<cpix:CPIX xmlns:cpix=\"urn:dashif:org:cpix\"><cpix:ContentKeyList>"
      "<cpix:ContentKey kid=\"10111213-1415-1617-1819-1a1b1c1d1e1f\"><cpix:Data><pskc:Secret "
      "xmlns:pskc=\"p\"><pskc:PlainValue>MDEyMzQ1Njc4OWFiY2RlZg==</pskc:PlainValue></pskc:Secret></cpix:Data>"
      "</cpix:ContentKey><cpix:ContentKey kid=\"20111213-1415-1617-1819-1a1b1c1d1e1f\"><cpix:Data><pskc:Secret "
      "xmlns:pskc=\"p\"><pskc:PlainValue>MDEyMzQ1Njc4OWFiY2RlZg==</pskc:PlainValue></pskc:Secret></cpix:Data>"
      "</cpix:ContentKey></cpix:ContentKeyList><cpix:DRMSystemList/></cpix:CPIX>";
  for (const std::string& body : {two_keys, std::string("not xml")}) {
    PallyCon();
    drm_.DropApplicationKeys("dash");
    requests_.sent.clear();
    drm_.RegisterStream("dash", "s1", 256);
    RecordingObserver observer;
    drm_.AddKeyObserver("dash/s1", &observer);
    Answer(0, 200, body);
    EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 failed"});
    EXPECT_TRUE(drm_.GetStreamKeys("dash/s1")[0].failed);
    EXPECT_EQ(requests_.sent.size(), 1u);
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("gives no key for 'dash/s1': response processing failed: body_len=524"), std::string::npos)
      << text;
  EXPECT_NE(text.find("gives no key for 'dash/s1': response processing failed: body_len=7"), std::string::npos)
      << text;
  // Neither the body nor the key it carried is logged.
  EXPECT_EQ(text.find("MDEyMzQ1Njc4OWFiY2RlZg"), std::string::npos);
}

TEST_F(DrmKeyServerTest, RepliesForRemovedSettingsOrUnknownIdsChangeNothing) {
  PallyCon();
  drm_.RegisterStream("dash", "s1", 256);
  Sent unknown = requests_.sent[0];
  unknown.id += 100;
  test::AnswerKeyRequest(drm_, unknown, 200, Reply());
  EXPECT_NE(log_.Text().find("was not expected"), std::string::npos);
  EXPECT_EQ(drm_.GetPendingRequestCount(), 1u);
  // The application's protection went away: the failure is final.
  RecordingObserver observer;
  drm_.AddKeyObserver("dash/s1", &observer);
  Configure("drm {\napp = other\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n");
  Answer(0, 500, "");
  EXPECT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 failed"});
}

TEST_F(DrmKeyServerTest, EzDrmUrlsAreEncodedAndLoggedWithoutCredentials) {
  struct Case {
    std::string keyserver;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8/gen", "http://127.0.0.1:8/gen?k=c%201&u=u&p=p%26x%3D1&c=ZGFzaC9zMQ%3D%3D"},
      {"http://127.0.0.1:8/gen?a=1", "http://127.0.0.1:8/gen?a=1&k=c%201&u=u&p=p%26x%3D1&c=ZGFzaC9zMQ%3D%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyserver);
    Configure("drm {\napp = dash\ntype = ezdrm\nkeyserver = " + c.keyserver +
              "\nuser = u\npassword = p&x=1\ncontent_id = c 1\n}\n");
    requests_.sent.clear();
    drm_.RegisterStream("dash", "s1", 256);
    ASSERT_EQ(requests_.sent.size(), 1u);
    EXPECT_EQ(requests_.sent[0].method, kUrlRequestGet);
    EXPECT_EQ(requests_.sent[0].url, c.expected);
    // The processor's own log lines show the masked form.
    EXPECT_NE(requests_.sent[0].log_url.find("&u=***&p=***&c="), std::string::npos) << requests_.sent[0].log_url;
    Answer(0, 403, "denied");
    EXPECT_EQ(requests_.sent.size(), 1u);
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("u=***&p=***&c="), std::string::npos) << text;
  EXPECT_EQ(text.find("p%26x"), std::string::npos) << text;
  EXPECT_NE(text.find("status 403 body_len=6"), std::string::npos) << text;
  EXPECT_EQ(text.find("denied"), std::string::npos);
}

TEST_F(DrmKeyServerTest, SigmaDrmAndVcasCpixRequests) {
  Configure(
      "drm {\napp = dash\ntype = sigma_drm\nkeyserver = http://127.0.0.1:8\nsigma_drm_token = TOK\n"
      "sigma_drm_merchant_id = M\nsigma_drm_app_id = A/1\n}\n"
      "drm {\napp = vc\ntype = vcas_cpix\nkeyserver = http://127.0.0.1:8/\nvcas_encoder_token = AUTH\n"
      "key_id = 0123abcd-4567-89ab-cdef-0123456789ab\n}\n");
  drm_.RegisterStream("dash", "s1", 4);
  drm_.RegisterStream("vc", "s/2", 256);
  ASSERT_EQ(requests_.sent.size(), 2u);
  EXPECT_EQ(requests_.sent[0].url, "http://127.0.0.1:8/assets/ingest/M/A%2F1");
  EXPECT_EQ(requests_.sent[0].access_token, "TOK");
  EXPECT_NE(requests_.sent[0].body.find("contentId=\"dash/s1\""), std::string::npos);
  EXPECT_EQ(requests_.sent[1].url, "http://127.0.0.1:8/cpix/v1.1");
  EXPECT_EQ(requests_.sent[1].authorization, "AUTH");
  EXPECT_NE(requests_.sent[1].body.find("contentId=\"vc_s_2\""), std::string::npos);
  EXPECT_NE(requests_.sent[1].body.find("kid=\"0123abcd-4567-89ab-cdef-0123456789ab\""), std::string::npos);
  EXPECT_EQ(requests_.sent[1].body.find("keyPeriod_"), std::string::npos);
  // A failed SigmaDRM attempt is not resent at once: the packagers ask
  // again at their pace.
  Answer(0, 502, "");
  EXPECT_EQ(requests_.sent.size(), 2u);
  EXPECT_NE(log_.Text().find("url='http://127.0.0.1:8/assets/ingest/M/A%2F1' gives no key for 'dash/s1': status 502"),
            std::string::npos)
      << log_.Text();
}

TEST_F(DrmKeyServerTest, RefusedRequestsAreLoggedAndNotRemembered) {
  PallyCon();
  requests_.refuse = true;
  drm_.RegisterStream("dash", "s1", 256);
  EXPECT_EQ(drm_.GetPendingRequestCount(), 0u);
  // Nothing is in flight: a transmux thread is not left waiting.
  RecordingObserver observer;
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s1", &observer));
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s2", &observer));
  EXPECT_EQ(drm_.GetKeyObserverCount("dash/s1") + drm_.GetKeyObserverCount("dash/s2"), 0u);
  EXPECT_TRUE(drm_.GetStreamKeys("dash/s2").at(0).failed);
  EXPECT_NE(log_.Text().find("[drm] PallyCon key server url='http://127.0.0.1:8/cpix/***' gives no key for "
                             "'dash/s1': the request was not sent"),
            std::string::npos)
      << log_.Text();
  EXPECT_TRUE(Init(true).failed);
}

TEST_F(DrmKeyServerTest, KindsWithoutCpixAndClearStreams) {
  struct Case {
    std::string conf;
    uint32_t protocols;
    const char* line;
  };
  const Case cases[] = {
      {"drm {\napp = dash\ntype = widevine\nkeyserver = http://127.0.0.1:8\nwidevine_signer = s\n"
       "widevine_aes_signing_key = 000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f\n"
       "widevine_aes_signing_iv = 000102030405060708090a0b0c0d0e0f\n}\n",
       1, "[drm] app='dash' stream='s1' proto=1 is not protected with key server type=3"},
      {"drm {\napp = dash\ntype = pallycon\npallycon_kms_token = t\n}\n", 1,
       "[drm] app='dash' stream='s1' proto=1 is not protected with key server type=5"},
      {"drm {\napp = other\ntype = pallycon\npallycon_kms_token = t\n}\n", 256,
       "[drm] app='dash' stream='s1' is not protected with external key server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Configure(c.conf);
    drm_.RegisterStream("dash", "s1", c.protocols);
    EXPECT_TRUE(requests_.sent.empty());
    EXPECT_TRUE(drm_.GetStreamKeys("dash/s1").empty());
    EXPECT_NE(log_.Text().find(c.line), std::string::npos) << log_.Text();
  }
  // A VOD thread asking for a Widevine stream sets it up and waits for the
  // reply.
  Configure(cases[0].conf);
  RecordingObserver observer;
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
  EXPECT_NE(log_.Text().find("[drm] app='dash' stream='s1' is protected with Widevine"), std::string::npos);
  EXPECT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(drm_.GetKeyObserverCount("dash/s1"), 1u);
}

// With one list per application, set-up and the packagers agree on its
// name.
TEST_F(DrmKeyServerTest, SharedApplicationListIsFoundByTheTracks) {
  PallyCon("stream_name_to_content_id = false\n");
  drm_.RegisterStream("dash", "s1", 256);
  drm_.RegisterStream("dash", "s2", 256);
  ASSERT_EQ(requests_.sent.size(), 1u);
  EXPECT_NE(requests_.sent[0].body.find("id=\"dash\""), std::string::npos);
  // A VOD thread waiting for s2 is told under its own stream's name.
  RecordingObserver waiting;
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s2", &waiting));
  EXPECT_EQ(requests_.sent.size(), 1u);
  Answer(0, 200, Reply());
  EXPECT_EQ(waiting.calls, std::vector<std::string>{"dash/s2 ok"});
  EXPECT_EQ(drm_.GetStreamKeys("dash").size(), 1u);
  EXPECT_FALSE(Segment(true, 0, "s2").failed);
  EXPECT_FALSE(Init(false, 0, "s1").failed);
  RecordingObserver observer;
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s2", &observer));
}

TEST_F(DrmKeyServerTest, RequestMissingKeys) {
  RecordingObserver observer;
  // Not protected through a key server: go on at once.
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s1", &observer));
  PallyCon();
  EXPECT_TRUE(drm_.RequestMissingKeys("dash", "s1", &observer));
  EXPECT_EQ(requests_.sent.size(), 1u);
  EXPECT_EQ(drm_.GetKeyObserverCount("dash/s1"), 1u);
  EXPECT_NE(log_.Text().find("[drm] request missing keys for 'dash/s1'"), std::string::npos);
  Answer(0, 200, Reply());
  EXPECT_EQ(observer.calls.size(), 1u);
  EXPECT_FALSE(drm_.RequestMissingKeys("dash", "s1", &observer));
  EXPECT_EQ(drm_.GetKeyObserverCount("dash/s1"), 0u);
  EXPECT_EQ(observer.calls.size(), 1u);
}

TEST_F(DrmKeyServerTest, ObserversAreToldOnce) {
  RecordingObserver first;
  RecordingObserver second;
  drm_.AddKeyObserver("a/b", &first);
  drm_.AddKeyObserver("a/b", &second);
  drm_.AddKeyObserver("a/b", nullptr);
  drm_.NotifyKeyObservers("a/b", false);
  drm_.NotifyKeyObservers("a/b", true);
  EXPECT_EQ(first.calls, std::vector<std::string>{"a/b ok"});
  EXPECT_EQ(second.calls, std::vector<std::string>{"a/b ok"});
  const std::string text = log_.Text();
  EXPECT_NE(text.find("got null observer for 'a/b'"), std::string::npos);
  EXPECT_NE(text.find("[drm] not found key observers to notify for 'a/b'"), std::string::npos);
}

TEST_F(DrmKeyServerTest, MarkKeysFailedCoversThePeriods) {
  struct Case {
    uint32_t first;
    uint32_t count;
    std::vector<bool> failed;  // periods 3 to 8
  };
  const Case cases[] = {
      {5, 2, {false, false, true, true, false, false}},
      {0, 0, {true, true, true, true, true, true}},
      {7, 0, {false, false, false, false, true, true}},
  };
  PallyCon();
  for (const Case& c : cases) {
    DrmKeyList keys;
    for (uint32_t cpi = 3; cpi <= 8; ++cpi) {
      auto key = std::make_shared<DrmKeyDesc>();
      key->cpi = cpi;
      keys.push_back(key);
    }
    drm_.InstallStreamKeys("dash/s1", keys);
    RecordingObserver observer;
    drm_.AddKeyObserver("dash/s1", &observer);
    drm_.MarkKeysFailed("dash/s1", c.first, c.count);
    const std::vector<DrmKeyDesc> after = drm_.GetStreamKeys("dash/s1");
    std::vector<bool> failed;
    for (const DrmKeyDesc& key : after) failed.push_back(key.failed);
    EXPECT_EQ(failed, c.failed) << c.first << "/" << c.count;
    EXPECT_EQ(observer.calls, std::vector<std::string>{"dash/s1 failed"});
  }
}

TEST_F(DrmKeyServerTest, CleanupKeepsLiveStreamsAndDropsIdleOnes) {
  PallyCon();
  drm_.RegisterStream("dash", "live", 256);
  drm_.RegisterStream("dash", "gone", 256);
  drm_.UnregisterStream("dash", "gone");
  const int64_t created = drm_.GetStreamKeys("dash/gone").at(0).last_used_at;
  drm_.CleanupKeys(created + 1800);
  EXPECT_EQ(drm_.GetStreamKeys("dash/gone").size(), 1u);
  drm_.CleanupKeys(created + 1801 + 5);
  EXPECT_TRUE(drm_.GetStreamKeys("dash/gone").empty());
  EXPECT_EQ(drm_.GetStreamKeys("dash/live").size(), 1u);
  EXPECT_NE(log_.Text().find("[drm] remove unused key for 'dash/gone'"), std::string::npos);
  // Lists whose settings went away stay, with a message.
  Configure("drm {\napp = other\ntype = pallycon\npallycon_kms_token = t\n}\n");
  drm_.InstallStreamKeys("orphan/s", {std::make_shared<DrmKeyDesc>()});
  drm_.CleanupKeys(created + 100000);
  EXPECT_EQ(drm_.GetStreamKeys("orphan/s").size(), 1u);
  EXPECT_NE(log_.Text().find("DRM settings not found for 'orphan/s'"), std::string::npos);
}

TEST_F(DrmKeyServerTest, RequestIdsSkipZero) {
  drm_.SetLastRequestIdForTesting(std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(drm_.NextRequestIdForTesting(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(drm_.NextRequestIdForTesting(), 1u);
  EXPECT_EQ(drm_.NextRequestIdForTesting(), 2u);
}

TEST_F(DrmKeyServerTest, RotatingKeysGiveTheSchemeOnly) {
  PallyCon("key_rotation_interval = 60\n");
  drm_.RegisterStream("dash", "s1", 256);
  Answer(0, 200, Reply());
  const CencInitResult init = Init(true);
  ASSERT_TRUE(init.params);
  EXPECT_FALSE(init.failed);
  EXPECT_EQ(init.params->scheme, kCencSchemeCenc);
  EXPECT_TRUE(init.params->pssh.empty());
  EXPECT_TRUE(init.params->key_id.empty());
  EXPECT_TRUE(init.params->constant_iv.empty());
  const CencSegmentResult segment = Segment(true);
  EXPECT_FALSE(segment.params.constant_key);
  EXPECT_EQ(segment.params.pssh, "WV-PSSHPR-PSSH");
}

TEST_F(DrmKeyServerTest, EncryptCencChunkRefusesWhatItCannotMake) {
  PallyCon();
  const uint8_t bytes[8] = {};
  EXPECT_EQ(drm_.encryptCencChunk("dash", "s1", bytes, sizeof(bytes), 4, nullptr, 0, false, 1), nullptr);
  EXPECT_NE(log_.Text().find("encryptCencChunk: unexpected segment type: 4"), std::string::npos);
  // No key yet: nothing, never the clear bytes.
  drm_.EnsureStreamProtection("dash", "s1");
  EXPECT_EQ(drm_.encryptCencChunk("dash", "s1", bytes, sizeof(bytes), 2, nullptr, 0, false, 1), nullptr);
  EXPECT_EQ(drm_.encryptCencChunk("dash", "s1", bytes, sizeof(bytes), 0, nullptr, 0, false, 1), nullptr);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("EncryptCencChunk failed to encrypt segment for [dash/s1] cenc_required=1"), std::string::npos);
  EXPECT_NE(text.find("encryptCencChunk: failed to add cenc init segment for [dash/s1], response cenc_required: 1"),
            std::string::npos);
}

TEST(DrmUrlTest, MaskingAndEncoding) {
  EXPECT_EQ(MaskDrmUrl("http://h/gen?k=1&u=me&p=secret&c=x", false), "http://h/gen?k=***&u=***&p=***&c=x");
  // Through the masking of every log line too.
  EXPECT_EQ(MaskDrmUrl("http://h/cpix?token=t1&sign=s2", false), "http://h/cpix?token=***&sign=***");
  EXPECT_EQ(MaskDrmUrl("http://user:pw@h/cpix/T", true), "http://***@h/cpix/***");
  EXPECT_EQ(MaskDrmUrl("http://h:1/cpix/TOKEN", true), "http://h:1/cpix/***");
  EXPECT_EQ(MaskDrmUrl("http://h:1", true), "http://h:1");
  EXPECT_EQ(PercentEncodeDrm("a/b c~_.-%\xff"), "a/b%20c~_.-%25%FF");
  EXPECT_EQ(PercentEncodeDrm("a/b", false), "a%2Fb");
}

}  // namespace
