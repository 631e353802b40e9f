// Downloads of remote advertisement contents against a scripted origin
// (a python stub on 127.0.0.1): what is fetched, how redirects, limits and
// damaged answers end, what the media cache holds afterwards, and how the
// start steps pace new attempts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "ad_media.h"
#include "ads/advertising_download.h"
#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http_common/http_helpers.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class StepClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1000000;
};

class AdvertisingDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeAdMedia(dir_, "ad.mp4");
    test::MakeAdMedia(dir_, "ad.aac");
    std::string junk(50000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = char((i * 7919u + 13u) >> 3);
    test::WriteFile(dir_.File("junk.mp4"), junk);
    origin_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/ad_origin_stub.py",
                                                     dir_.path(), dir_.File("origin.log"), dir_.File("port")});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(dir_.File("port")); }));
    port_ = std::stoi(test::ReadFile(dir_.File("port")));
    cache_.SetCachePath(dir_.File("cache"));
    cache_.SetDiskLimit(256ull << 20);
    DataCache::SetInstance(&cache_);
    Configure("max_advertising_download_sessions = 20\nclient_inactivity_timeout = 30\n");
    thread_.CreateSelector();
  }
  void TearDown() override {
    thread_.DeleteAllSessions();
    AdvertisingRulesManager::Instance().ClearContents();
    DataCache::SetInstance(nullptr);
  }

  static void Configure(const std::string& text) {
    std::istringstream settings(text);
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The rules document naming these contents (id = uri).
  void Offer(const std::vector<std::pair<std::string, std::string>>& contents) {
    std::string document = "{\"contents\": [";
    for (size_t i = 0; i < contents.size(); ++i) {
      document += std::string(i ? "," : "") + "{\"id\": \"" + contents[i].first + "\", \"uri\": \"" +
                  contents[i].second + "\"}";
    }
    ASSERT_TRUE(AdvertisingRulesManager::Instance().ProcessApiResponse(document + "]}"));
  }
  // Runs the selector until no session is left (bounded).
  void Drain() {
    for (int i = 0; i < 300 && thread_.GetSessionCount() > 0; ++i) thread_.GetSelector()->Wait(&thread_, 50);
    EXPECT_EQ(thread_.GetSessionCount(), 0u);
  }
  // Requests the origin saw for path.
  size_t Requests(const std::string& path) const {
    return test::CountOccurrences("\n" + test::ReadFile(dir_.File("origin.log")), "\n" + path + "|");
  }
  static AdvertisingContentPtr Content(const std::string& id) {
    return AdvertisingRulesManager::Instance().GetContent(id);
  }

  test::MainLog log_;
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> origin_;
  int port_ = 0;
  StepClock clock_;
  DataCache cache_{256ull << 20, &clock_};
  AdvertisingDownloadThread thread_{nullptr, &clock_, &cache_};
};

TEST_F(AdvertisingDownloadTest, AnswersOfTheOrigin) {
  struct Case {
    const char* id;
    std::string path;
    bool loads;
    std::string error;  // a line the failure logs, besides its own
  };
  const std::string ad_size = std::to_string(test::ReadFile(dir_.File("ad.mp4")).size());
  const Case cases[] = {
      {"mp4", "/ad.mp4", true, ""},
      {"aac", "/ad.aac", true, ""},
      {"redirected", "/r/3/ad.mp4", true, ""},
      {"partial", "/partial.mp4", true, ""},
      {"missing", "/missing.mp4", false, "failed to download " + Url("/missing.mp4") + ", code=404"},
      {"not-modified", "/not-modified.mp4", false, "failed to download " + Url("/not-modified.mp4") + ", code=304"},
      {"too-many", "/r/4/ad.mp4", false, "max redirect count reached, uri=" + Url("/r/4/ad.mp4")},
      {"empty-location", "/empty-location.mp4", false, "empty redirect location, uri=" + Url("/empty-location.mp4")},
      {"big-header", "/big-header.mp4", false, "origin header buffer is too small resp size=32768, buf size=32768"},
      {"no-length", "/no-length.mp4", false, ""},
      {"zero-length", "/zero-length.mp4", false, ""},
      {"extra", "/extra.mp4", false, ""},
      {"junk", "/junk.mp4", false, "BaseMP4LoaderException caught while processing advertizer content, id=junk"},
  };
  std::vector<std::pair<std::string, std::string>> offered;
  for (const Case& c : cases) offered.emplace_back(c.id, Url(c.path));
  Offer(offered);
  thread_.StartDownloads(clock_.Now());
  EXPECT_EQ(thread_.GetSessionCount(), std::size(cases));
  for (const Case& c : cases) EXPECT_EQ(Content(c.id)->GetLoadState(), AdvertisingContent::kDownloading) << c.id;
  Drain();

  const std::string text = log_.Text();
  for (const Case& c : cases) {
    AdvertisingContentPtr content = Content(c.id);
    EXPECT_EQ(content->IsLoaded(), c.loads) << c.id;
    EXPECT_EQ(content->GetLoadState(), c.loads ? 2 : 0) << c.id;
    if (!c.error.empty()) {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.error;
    }
    if (c.loads) {
      EXPECT_NE(text.find("loaded cached content id='" + std::string(c.id) + "' uri='" + Url(c.path) + "'"),
                std::string::npos);
    } else if (std::string(c.id) == "junk") {
      EXPECT_NE(text.find("failed to load content, id=junk, uri=" + Url(c.path)), std::string::npos);
    } else {
      EXPECT_NE(text.find("failed to download content, uri=" + Url(c.path)), std::string::npos) << c.id;
      // A failed download leaves no item to be served.
      EXPECT_EQ(cache_.Find(c.id), nullptr) << c.id;
    }
  }
  // One GET per content with our User-Agent; the redirects' targets once
  // each.
  const std::string origin = "\n" + test::ReadFile(dir_.File("origin.log"));
  EXPECT_EQ(test::CountOccurrences(origin, "\n/ad.mp4|" + GetUserAgent() + "\n"), 2u);  // mp4, redirected
  EXPECT_EQ(Requests("/r/3/ad.mp4"), 2u);  // from redirected and from too-many
  EXPECT_EQ(Requests("/r/1/ad.mp4"), 2u);  // from r/3 and from r/4
  EXPECT_EQ(Requests("/ad.aac"), 1u);

  // The item of a downloaded content is its file, byte for byte, in the
  // cache's "ads" directory.
  CacheItem* item = cache_.Find("mp4");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetState(), CacheItemState::Ready);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->Data()), item->GetSize()),
            test::ReadFile(dir_.File("ad.mp4")));
  EXPECT_NE(item->GetFilePath().find("/ads/"), std::string::npos) << item->GetFilePath();
  item->Release();
  EXPECT_TRUE(Content("redirected")->CreateReader(3));
}

TEST_F(AdvertisingDownloadTest, FailedContentsComeBackInALaterStep) {
  Offer({{"a", Url("/missing.mp4")}, {"b", "ftp://127.0.0.1/x.mp4"}, {"c", "nothing"},
         {"d", "http://[::1/x.mp4"}, {"e", Url("/ad.mp4")}});
  // A start that fails at once does not hold the step: the other contents
  // are still started, and the step ends.
  thread_.StartDownloads(clock_.Now());
  EXPECT_EQ(thread_.GetSessionCount(), 2u);
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(Content(id)->GetLoadState(), 0) << id;
  Drain();
  EXPECT_TRUE(Content("e")->IsLoaded());
  EXPECT_EQ(Requests("/missing.mp4"), 1u);
  EXPECT_NE(log_.Text().find("failed to download content, uri=ftp://127.0.0.1/x.mp4"), std::string::npos);

  // The next step tries only what failed.
  thread_.StartDownloads(clock_.Now());
  EXPECT_EQ(thread_.GetSessionCount(), 1u);
  Drain();
  EXPECT_EQ(Requests("/missing.mp4"), 2u);
  EXPECT_EQ(Requests("/ad.mp4"), 1u);
}

TEST_F(AdvertisingDownloadTest, SessionLimitAndIdleSessions) {
  Configure("max_advertising_download_sessions = 2\n");
  std::vector<std::pair<std::string, std::string>> offered;
  for (int i = 0; i < 5; ++i) offered.emplace_back("c" + std::to_string(i), Url("/ad.mp4?n=" + std::to_string(i)));
  Offer(offered);
  thread_.StartDownloads(clock_.Now());
  EXPECT_EQ(thread_.GetSessionCount(), 2u);
  // Idle sessions go at the sweep, and their contents wait for a later
  // step.
  thread_.SweepInactive(clock_.Now() + 29, 30);
  EXPECT_EQ(thread_.GetSessionCount(), 2u);
  thread_.SweepInactive(clock_.Now() + 30, 30);
  EXPECT_EQ(thread_.GetSessionCount(), 0u);
  EXPECT_EQ(Content("c0")->GetLoadState(), 0);
  // Later steps take the rest of the snapshot, then a new one.
  for (int step = 0; step < 6; ++step) {
    thread_.StartDownloads(clock_.Now());
    EXPECT_LE(thread_.GetSessionCount(), 2u);
    Drain();
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Content("c" + std::to_string(i))->IsLoaded()) << i;
}

// A TLS origin (the scripted origin over TLS) with a certificate made by
// openssl for the names given.
class TlsOrigin {
 public:
  TlsOrigin(const test::TempDir& dir, const std::string& name, const std::string& alt_names)
      : key_(dir.File(name + ".key")), cert_(dir.File(name + ".crt")) {
    const test::RunResult made = test::Run(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                             "-addext", "subjectAltName=" + alt_names, "-keyout", key_, "-out", cert_},
        std::chrono::seconds(60));
    EXPECT_EQ(made.exit_code, 0);
    const std::string port_file = dir.File(name + ".port");
    server_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/ad_origin_stub.py", dir.path(),
                                 dir.File(name + ".log"), port_file, cert_, key_});
    EXPECT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }));
    port_ = std::stoi(test::ReadFile(port_file));
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& Cert() const { return cert_; }

 private:
  std::string key_, cert_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(AdvertisingDownloadTest, TlsOriginsAreVerified) {
  TlsOrigin trusted(dir_, "trusted", "IP:127.0.0.1");
  TlsOrigin unknown(dir_, "unknown", "IP:127.0.0.1");
  TlsOrigin misnamed(dir_, "misnamed", "DNS:elsewhere.test");
  // The system store of this process: the trusted and the misnamed
  // certificates only.
  test::WriteFile(dir_.File("bundle.pem"), test::ReadFile(trusted.Cert()) + test::ReadFile(misnamed.Cert()));
  ASSERT_EQ(setenv("SSL_CERT_FILE", dir_.File("bundle.pem").c_str(), 1), 0);
  Offer({{"trusted", trusted.Url("/ad.mp4")}, {"unknown", unknown.Url("/ad.mp4")},
         {"misnamed", misnamed.Url("/ad.mp4")}});
  thread_.StartDownloads(clock_.Now());
  Drain();
  EXPECT_TRUE(Content("trusted")->IsLoaded());
  for (const char* id : {"unknown", "misnamed"}) {
    EXPECT_EQ(Content(id)->GetLoadState(), 0) << id;
    EXPECT_EQ(cache_.Find(id), nullptr) << id;
    EXPECT_NE(log_.Text().find("failed to download content, uri=" + Content(id)->GetUri()), std::string::npos) << id;
  }
}

}  // namespace
