// The live stream registry over fake streams: registration, replacement and
// refusal, what the notifier and the HTTP live outputs hear, the stream
// maps, names from outside, credentials and the "adobe" challenges.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "formats/scte35.h"
#include "live_test_fakes.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using test::AsFake;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : log_(kLogVerbose) {
    test::InstallMemoryChunkRings();
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    registry_.SetNotificationsManager(&notifier_);
    registry_.SetMpegtsLiveManager(&mpegts_);
    registry_.SetIcecastLiveManager(&icecast_);
  }

  LiveStreamInfoPtr Register(const std::string& stream, uint32_t protocol, bool not_removable = false,
                             const std::string& publisher = "127.0.0.1", const std::string& source = "") {
    return registry_.registerStream("live", stream, protocol, not_removable, false, "", publisher, source);
  }

  test::MainLog log_;
  test::FakeStreamFactory factory_;
  test::RecordingNotifier notifier_;
  BaseHTTPLiveManager mpegts_{kHttpLiveKindMpegts};
  test::FakeIcecastOutput icecast_;
  LiveStreamManager registry_;
};

TEST_F(RegistryTest, RegistrationTakesTheAppSettingsAndLogsTheSource) {
  LiveStreamSettings live;
  live.chunk_duration = 4;
  live.chunk_count = 7;
  live.protocols = LiveProtocolFlags::kHls | LiveProtocolFlags::kDash;
  live.interleaving.enabled = true;
  registry_.SetRtmpSettings("h1", {}, LiveStreamSettings(), {{"live", live}}, AbrSettings());

  LiveStreamInfoPtr s1 = Register("s1", kLiveProtocolRtmp);
  ASSERT_TRUE(s1);
  const LiveStreamInfoParams& params = AsFake(s1).params;
  EXPECT_EQ(params.app, "live");
  EXPECT_EQ(params.stream, "s1");
  EXPECT_EQ(params.chunk_duration, 4u);
  EXPECT_EQ(params.chunk_count, 7u);
  EXPECT_EQ(params.protocols, LiveProtocolFlags::kHls | LiveProtocolFlags::kDash);
  EXPECT_TRUE(AsFake(s1).interleaving.enabled);

  ASSERT_TRUE(registry_.registerStream("live", "pulled", kLiveProtocolRtsp, false, true, "a=1", "",
                                       "rtsp://cam/x"));
  ASSERT_TRUE(registry_.registerStream("live", "quiet", kLiveProtocolMpegts, true, false, "", "", ""));
  EXPECT_TRUE(AsFake(registry_.FindStream("live/pulled")).IsPulled());
  EXPECT_EQ(AsFake(registry_.FindStream("live/pulled")).params.publish_query, "a=1");

  const std::string text = log_.Text();
  EXPECT_NE(text.find("LiveStreamManager::registerStream name='live/s1' proto=0 publisher='127.0.0.1'\n"),
            std::string::npos);
  EXPECT_NE(text.find("LiveStreamManager::registerStream name='live/pulled' proto=1 source_url=rtsp://cam/x\n"),
            std::string::npos);
  EXPECT_NE(text.find("LiveStreamManager::registerStream name='live/quiet' proto=3\n"), std::string::npos);
  EXPECT_EQ(notifier_.events, (std::vector<std::string>{"publish live/s1 0 '127.0.0.1' 1",
                                                        "publish live/pulled 1 '' 0", "publish live/quiet 3 '' 0"}));
}

TEST_F(RegistryTest, NotRemovableHolderRefusesTheName) {
  LiveStreamInfoPtr ingest = Register("x", kLiveProtocolMpegts, true, "");
  ASSERT_TRUE(ingest);
  notifier_.events.clear();

  EXPECT_FALSE(Register("x", kLiveProtocolRtmp));
  EXPECT_NE(log_.Text().find("stream already registered and not removable[live/x]. failed to register"),
            std::string::npos);
  EXPECT_FALSE(AsFake(ingest).stopped);
  EXPECT_EQ(registry_.FindStream("live/x"), ingest);
  EXPECT_TRUE(notifier_.events.empty());
  EXPECT_TRUE(registry_.CheckStreamMaps());
}

TEST_F(RegistryTest, RtmpOverRtmpReplacesTheOlderStream) {
  LiveStreamInfoPtr first = Register("x", kLiveProtocolRtmp);
  ASSERT_TRUE(first);
  // Both HTTP live outputs hold a chunk of the name and have a waiting worker.
  test::RecordingHttpObserver worker;
  mpegts_.AddObserver("live/x", &worker);
  icecast_.AddObserver("live/x", &worker);
  mpegts_.AddChunk("live", "x", 1, 1, 0, reinterpret_cast<const uint8_t*>("ts"), 2, 3);
  icecast_.AddChunk("live", "x", 1, 1, 0, reinterpret_cast<const uint8_t*>("aa"), 2, 4);
  notifier_.events.clear();

  AsFake(first).description.publisher_ip = "10.0.0.1";
  AsFake(first).description.protocol = kLiveProtocolRtmp;
  LiveStreamInfoPtr second = Register("x", kLiveProtocolRtmp, false, "10.0.0.2");
  ASSERT_TRUE(second);
  // One line names the stream and both publishers; no fault is logged.
  EXPECT_NE(log_.Text().find("I: stream 'live/x' taken over: the RTMP publisher from 10.0.0.2 replaces the RTMP "
                             "publisher from 10.0.0.1, which is cut off"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(log_.Text().find(" E: "), std::string::npos) << log_.Text();
  EXPECT_TRUE(AsFake(first).stopped);
  EXPECT_FALSE(AsFake(second).stopped);
  EXPECT_EQ(notifier_.events,
            (std::vector<std::string>{"unpublish live/x 0", "publish live/x 0 '10.0.0.2' 1"}));
  EXPECT_FALSE(mpegts_.HasStream("live", "x"));
  EXPECT_FALSE(icecast_.HasStream("live", "x"));
  EXPECT_EQ(icecast_.forgotten, std::vector<std::string>{"live/x"});
  EXPECT_EQ(worker.Events(), (std::vector<std::string>{"chunk 5 live/x", "chunk 6 live/x", "unregistered 5 live/x",
                                                       "unregistered 6 live/x"}));
  EXPECT_EQ(registry_.FindStream("live/x"), second);
  EXPECT_EQ(registry_.FindStreamByDashId(AsFake(second).dash_id), second);
  EXPECT_FALSE(registry_.FindStreamByDashId(AsFake(first).dash_id));
  EXPECT_TRUE(registry_.CheckStreamMaps());

  // The replaced stream's source goes away later: nothing happens.
  notifier_.events.clear();
  registry_.unregisterStream(first);
  EXPECT_EQ(registry_.FindStream("live/x"), second);
  EXPECT_FALSE(AsFake(second).stopped);
  EXPECT_TRUE(notifier_.events.empty());
  EXPECT_EQ(log_.Text().find("unregisterStream"), std::string::npos);
  EXPECT_TRUE(registry_.CheckStreamMaps());

  registry_.unregisterStream(second);
  registry_.unregisterStream(second);
  EXPECT_TRUE(AsFake(second).stopped);
  EXPECT_EQ(registry_.GetStreamCount(), 0u);
  EXPECT_EQ(notifier_.events, std::vector<std::string>{"unpublish live/x 0"});
  EXPECT_NE(log_.Text().find("LiveStreamManager::unregisterStream name='live/x'\n"), std::string::npos);
  EXPECT_TRUE(registry_.CheckStreamMaps());
}

TEST_F(RegistryTest, NotifierOffOrMissingHearsNothing) {
  notifier_.enabled = false;
  LiveStreamInfoPtr a = Register("a", kLiveProtocolRtmp);
  registry_.unregisterStream(a);
  EXPECT_TRUE(notifier_.events.empty());

  registry_.SetNotificationsManager(nullptr);
  LiveStreamInfoPtr b = Register("b", kLiveProtocolRtmp);
  ASSERT_TRUE(b);
  registry_.unregisterStream(b);
}

TEST_F(RegistryTest, SharedDashIdsKeepEachOthersEntries) {
  factory_.fixed_id = 77;
  LiveStreamInfoPtr a = Register("a", kLiveProtocolRtmp);
  LiveStreamInfoPtr b = Register("b", kLiveProtocolRtmp);
  EXPECT_EQ(registry_.FindStreamByDashId(77), b);
  registry_.unregisterStream(a);
  EXPECT_EQ(registry_.FindStreamByDashId(77), b);
  EXPECT_TRUE(registry_.CheckStreamMaps());
}

TEST_F(RegistryTest, UnsafeNamesAreRefused) {
  struct Case {
    std::string app;
    std::string stream;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"live", "s1", true},       {"live", "a/b/c", true},   {"", "s1", false},        {"live", "", false},
      {"live", "..", false},      {"live", "../x", false},   {"..", "x", false},       {"live", "a//b", false},
      {"live", "a/", false},      {"live", "a\\b", false},   {"live", std::string("a\0b", 3), false},
      {"live", "a\nb", false},    {"live", "a\x7f", false},  {"live", "/x", false},
  };
  for (const Case& c : cases) {
    LiveStreamInfoPtr info = registry_.registerStream(c.app, c.stream, kLiveProtocolRtmp, false, false, "", "", "");
    EXPECT_EQ(static_cast<bool>(info), c.accepted) << c.app << "/" << c.stream;
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("LiveStreamManager::registerStream invalid stream name='live/a?b'. failed to register"),
            std::string::npos);
  EXPECT_NE(text.find("invalid stream name='live/../x'"), std::string::npos);
  EXPECT_EQ(registry_.GetStreamCount(), 2u);
}

TEST_F(RegistryTest, WithoutAFactoryNothingRegisters) {
  LiveStreamManager bare;
  EXPECT_FALSE(bare.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "", "", ""));
  EXPECT_NE(log_.Text().find("no stream factory. failed to register [live/s1]"), std::string::npos);
  EXPECT_EQ(bare.GetStreamCount(), 0u);
}

TEST_F(RegistryTest, SpliceAndIcecastMetadataReachTheStream) {
  LiveStreamInfoPtr s1 = Register("s1", kLiveProtocolRtmp);
  SpliceRequest request;
  request.out = false;
  request.duration.Set(30, 0);
  EXPECT_EQ(registry_.AddSpliceCommand("live/s1", request), 1);
  EXPECT_EQ(registry_.AddSpliceCommand("live/s2", request), 0);
  ASSERT_EQ(AsFake(s1).splices.size(), 1u);
  EXPECT_FALSE(AsFake(s1).splices[0].out);
  EXPECT_EQ(AsFake(s1).splices[0].duration.TotalMs(), 30000u);

  EXPECT_EQ(registry_.SetIcecastMetadata("live/s1", "Song", "http://x"), 1);
  EXPECT_EQ(registry_.SetIcecastMetadata("live/nope", "Song", "http://x"), 0);
  EXPECT_EQ(AsFake(s1).title, "Song");
  EXPECT_EQ(AsFake(s1).url, "http://x");
}

TEST_F(RegistryTest, PublishCredentials) {
  struct Case {
    LiveStreamSettings global;
    LiveAppSettingsMap apps;
    const char* app;
    bool found;
    const char* login;
    const char* password;
  };
  auto with = [](const char* login, const char* password) {
    LiveStreamSettings settings;
    settings.login = login;
    settings.password = password;
    return settings;
  };
  const std::vector<Case> cases = {
      {with("g", "gp"), {{"live", with("a", "ap")}}, "live", true, "a", "ap"},
      {with("g", "gp"), {{"live", with("a", "")}}, "live", true, "g", "gp"},
      {with("g", ""), {{"live", with("a", "")}}, "live", false, "", ""},
      {with("", "gp"), {}, "live", false, "", ""},
      {with("g", "gp"), {{"live", with("a", "ap")}}, "other", true, "g", "gp"},
      {with("", ""), {{"live", with("", "ap")}}, "live", false, "", ""},
  };
  for (const Case& c : cases) {
    registry_.SetRtmpSettings("h", {}, c.global, c.apps, AbrSettings());
    std::string login;
    std::string password;
    EXPECT_EQ(registry_.GetPublishCredentials(c.app, login, password), c.found) << c.app;
    EXPECT_EQ(login, c.login);
    EXPECT_EQ(password, c.password);
  }
}

// A publish has somewhere to go when the application's outputs (its own, or
// the section's for an application not listed) name a protocol or
// thumbnails, or another section's rules take streams of it; before any
// RtmpSettings nothing is judged.
TEST_F(RegistryTest, PublishesNeedAnOutput) {
  EXPECT_TRUE(registry_.HasOutputs("typo"));
  LiveStreamSettings hls;
  hls.protocols = LiveProtocolFlags::kHls;
  struct Case {
    uint32_t global;
    std::map<std::string, std::set<std::string>> consumers;
    const char* app;
    bool outputs;
  };
  const std::vector<Case> cases = {
      {LiveProtocolFlags::kHls, {}, "typo", true},   // the section's outputs hold for any application
      {0, {}, "live", true},                          // its own
      {0, {}, "dark", false},                         // listed with none
      {0, {}, "typo", false},                         // not listed, and the section has none
      {0, {{"DvrSettings", {"dark"}}}, "dark", true},
      {0, {{"DvrSettings", {"dark"}}}, "typo", false},
      {0, {{"HlsPublishSettings", {""}}}, "typo", true},  // a rule for any application
      {0, {{"DvrSettings", {"li*"}}}, "typo", true},       // a wildcard may match it
      {0, {{"DvrSettings", {}}}, "dark", false},           // an owner with no rules left names none
      {0, {}, "stills", true},                             // its MP4 thumbnails
      {0, {}, "jpegs", true},                              // its JPEG thumbnails
  };
  for (const Case& c : cases) {
    LiveStreamSettings global;
    global.protocols = c.global;
    LiveStreamSettings none;
    LiveStreamSettings stills;
    stills.mp4_thumbnail_interval = 10;
    LiveStreamSettings jpegs;
    jpegs.jpg_thumbnail_interval = 10;
    registry_.SetRtmpSettings("h", {}, global, {{"live", hls}, {"dark", none}, {"stills", stills}, {"jpegs", jpegs}},
                              AbrSettings());
    for (const char* owner : {"DvrSettings", "HlsPublishSettings"}) registry_.SetAppConsumers(owner, {});
    for (const auto& [owner, apps] : c.consumers) registry_.SetAppConsumers(owner, apps);
    EXPECT_EQ(registry_.HasOutputs(c.app), c.outputs) << c.app << " global=" << c.global;
  }
}

TEST_F(RegistryTest, InterfacesAreHandedOutOncePerHash) {
  RtmpInterfaceList interfaces;
  std::string hash = "none";
  EXPECT_FALSE(registry_.GetInterfacesIfChanged("", interfaces, hash));
  EXPECT_EQ(hash, "none");

  registry_.SetRtmpSettings("h2", {{"*", 1935, false}, {"127.0.0.1", 1936, true}}, LiveStreamSettings(), {},
                            AbrSettings());
  ASSERT_TRUE(registry_.GetInterfacesIfChanged("", interfaces, hash));
  EXPECT_EQ(hash, "h2");
  EXPECT_EQ(interfaces, (RtmpInterfaceList{{"*", 1935, false}, {"127.0.0.1", 1936, true}}));
  EXPECT_FALSE(registry_.GetInterfacesIfChanged("h2", interfaces, hash));
}

TEST_F(RegistryTest, RandomIds) {
  uint32_t a = 0xdeadbeef;
  uint32_t b = 0xdeadbeef;
  ASSERT_TRUE(registry_.GenerateRandomId(a));
  ASSERT_TRUE(registry_.GenerateRandomId(b));
  EXPECT_NE(a, b);
}

bool IsLowerHex16(const std::string& text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(RegistryTest, AdobeChallengesAreUsedOnceAndExpire) {
  std::string salt;
  std::string challenge;
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge, 1000));
  EXPECT_TRUE(IsLowerHex16(salt));
  EXPECT_TRUE(IsLowerHex16(challenge));
  EXPECT_NE(salt, challenge);
  EXPECT_EQ(registry_.TakeAdobeAuthSalt(challenge), salt);
  EXPECT_EQ(registry_.TakeAdobeAuthSalt(challenge), "");
  EXPECT_EQ(registry_.TakeAdobeAuthSalt("unknown"), "");

  std::string old_salt;
  std::string old_challenge;
  std::string kept_salt;
  std::string kept_challenge;
  std::string future_salt;
  std::string future_challenge;
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(old_salt, old_challenge, 1000));
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(kept_salt, kept_challenge, 1001));
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(future_salt, future_challenge, 1062));
  registry_.ExpireAdobeAuthChallenges(1061);
  EXPECT_EQ(registry_.GetAdobeAuthChallengeCount(), 1u);
  EXPECT_EQ(registry_.TakeAdobeAuthSalt(old_challenge), "");     // 61 s old
  EXPECT_EQ(registry_.TakeAdobeAuthSalt(future_challenge), "");  // from the future
  EXPECT_EQ(registry_.TakeAdobeAuthSalt(kept_challenge), kept_salt);  // 60 s old
}

TEST_F(RegistryTest, AdobeChallengesAreCapped) {
  std::string salt;
  std::string challenge;
  for (size_t i = 0; i < LiveStreamManager::kMaxAdobeAuthChallenges; ++i) {
    ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge, 5000));
  }
  EXPECT_FALSE(registry_.CreateAdobeAuthChallenge(salt, challenge, 5000));
  EXPECT_NE(log_.Text().find("too many pending challenges=10000"), std::string::npos);
  registry_.ExpireAdobeAuthChallenges(5061);
  EXPECT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge, 5061));
}

// The digests of the published scheme, computed by the openssl tool.
std::string OpensslMd5Base64(const std::string& text) {
  test::TempDir dir;
  const std::string input = dir.path() + "/in";
  test::WriteFile(input, text);
  const test::RunResult result = test::Run("/bin/sh", {"-c", "openssl md5 -binary < '" + input + "' | base64"});
  EXPECT_EQ(result.exit_code, 0);
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(RegistryTest, AdobeResponseOfTheOpensslTool) {
  std::string salt;
  std::string challenge;
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge));
  const std::string client_challenge = "cl1Ent";
  const std::string first = OpensslMd5Base64("pub" + salt + "se\"cr\\et");
  const std::string response = OpensslMd5Base64(first + challenge + client_challenge);
  ASSERT_EQ(response.size(), 24u);

  std::string wrong = response;
  wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(registry_.CheckAdobeAuthResponse(client_challenge, challenge, "pub", "se\"cr\\et", wrong));
  // The failed try used the challenge up.
  EXPECT_FALSE(registry_.CheckAdobeAuthResponse(client_challenge, challenge, "pub", "se\"cr\\et", response));

  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge));
  const std::string first2 = OpensslMd5Base64("pub" + salt + "se\"cr\\et");
  const std::string response2 = OpensslMd5Base64(first2 + challenge + client_challenge);
  EXPECT_FALSE(registry_.CheckAdobeAuthResponse(client_challenge, challenge, "pub", "se\"cr\\et", response2 + "x"));
  ASSERT_TRUE(registry_.CreateAdobeAuthChallenge(salt, challenge));
  const std::string response3 =
      OpensslMd5Base64(OpensslMd5Base64("pub" + salt + "se\"cr\\et") + challenge + client_challenge);
  EXPECT_TRUE(registry_.CheckAdobeAuthResponse(client_challenge, challenge, "pub", "se\"cr\\et", response3));
  EXPECT_FALSE(registry_.CheckAdobeAuthResponse(client_challenge, challenge, "pub", "se\"cr\\et", response3));
}

}  // namespace
