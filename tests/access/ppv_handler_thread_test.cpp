// One pay-per-view exchange against a real HTTP service (ppv_stub.py on
// 127.0.0.1): the posted report, the deny list of the answer, and each way
// the exchange fails.
#include "access/ppv_handler_thread.h"

#include <gtest/gtest.h>

#include <string>

#include "access/ppv_api_manager.h"
#include "programs/tarvex/ppv_stub.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class PPVHandlerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.Start()); }

  void Configure(const std::string& url, bool json) {
    PpvApiSettings settings;
    settings.ppv_url = url;
    settings.token = "tok";
    settings.json_output = json;
    manager_.ApplySettings(url + (json ? "j" : "x"), settings);
  }

  test::TempDir dir_;
  test::ServiceStub stub_{dir_.File("stub")};
  PPVApiManager manager_;
};

TEST_F(PPVHandlerSyncTest, ReportIsPostedAndTheAnswerInstallsTheDenyList) {
  test::MainLog log(kLogVerbose);
  Configure(stub_.Url("/api/ppv?k=1"), true);
  stub_.Answer(200, "{\"DenyList\":{\"ID\":[\"v1\"]}}");
  ASSERT_TRUE(PPVHandlerThread::SyncOnce(manager_, "u1"));
  EXPECT_TRUE(manager_.IsClientDenied("v1"));
  const auto requests = stub_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/ppv?k=1");
  EXPECT_EQ(requests[0].body.rfind("{\"ID\":\"u1\",\"Signature\":\"", 0), 0u) << requests[0].body;
  EXPECT_NE(requests[0].body.find("\"PayPerViewInfo\":{}}"), std::string::npos) << requests[0].body;
  EXPECT_NE(log.Text().find("Content-Type: application/json"), std::string::npos);

  Configure(stub_.Url("/api/ppv"), false);
  stub_.Answer(200, "<ApiSyncResponse><DenyList><ID>v2</ID></DenyList></ApiSyncResponse>");
  ASSERT_TRUE(PPVHandlerThread::SyncOnce(manager_, "u1"));
  EXPECT_FALSE(manager_.IsClientDenied("v1"));
  EXPECT_TRUE(manager_.IsClientDenied("v2"));
  EXPECT_EQ(stub_.Requests().back().body.rfind("<ApiSyncRequest><ID>u1</ID><Signature>", 0), 0u);
  EXPECT_NE(log.Text().find("Content-Type: application/xml"), std::string::npos);
}

TEST_F(PPVHandlerSyncTest, FailedExchangesAreLogged) {
  test::MainLog log;
  const int closed_port = test::FreeTcpPort();
  struct Case {
    std::string url;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"127.0.0.1/ppv", 200, "PPV Api sync failed handler's domain invalid"},
      {"http://127.0.0.1:" + std::to_string(stub_.Port()), 200, "PPV Api sync failed handler's domain invalid"},
      {"http:///ppv", 200, "PPV Api sync failed handler's domain invalid"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/ppv", 200,
       "PPV Api sync failed cannot open socket to api handler"},
      {stub_.Url("/ppv"), 500, "PPV Api sync failed (3)"},
  };
  for (const Case& c : cases) {
    const size_t before = log.Text().size();
    Configure(c.url, true);
    stub_.Answer(c.status, "{\"DenyList\":{\"ID\":[\"v1\"]}}");
    EXPECT_FALSE(PPVHandlerThread::SyncOnce(manager_, "u1")) << c.url;
    EXPECT_FALSE(manager_.IsClientDenied("v1")) << c.url;
    EXPECT_NE(log.Text().substr(before).find(c.logged), std::string::npos) << c.url << "\n" << log.Text();
  }
}

TEST_F(PPVHandlerSyncTest, OversizedAnswerFails) {
  test::MainLog log;
  Configure(stub_.Url("/ppv"), true);
  stub_.Answer(200, "{\"DenyList\":{\"ID\":[\"v1\"]},\"pad\":\"" + std::string(PPVHandlerThread::kReplyLimit, 'x') +
                        "\"}");
  EXPECT_FALSE(PPVHandlerThread::SyncOnce(manager_, "u1"));
  EXPECT_FALSE(manager_.IsClientDenied("v1"));
  EXPECT_NE(log.Text().find("PPV Api sync failed ("), std::string::npos);
}

}  // namespace
