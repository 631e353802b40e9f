// Publish signatures, the registry and the routing of decisions of the
// pay-per-publish manager, driven without its thread.
#include "access/pay_per_publish_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "access/pay_per_publish_signing.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "support/main_log.h"

namespace {

constexpr char kPeer[] = "127.0.0.1";

// A publisher that only records what it was told, as the real ones do.
struct Recorder : PayPerPublishAuthInterface {
  void OnPublishAuthSuccess() override { ++successes; }
  void OnPublishAuthFail() override { ++failures; }
  void OnPublishAuthRequestFailed() override { ++denials; }
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  std::atomic<int> denials{0};
};

std::string Sign(const std::string& members) { return test::EncodePublishSign(members); }

std::string Md5(const std::string& text) { return Utils::Md5Base64(text); }

TEST(PayPerPublishSign, DecodingAndCheckingTable) {
  test::MainLog log;
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "", false, manager);
  const std::string good = Md5("cam1/live/tsecret");
  struct Case {
    const char* name;
    std::string app;
    std::string stream;
    std::string publishsign;
    int code;
    std::string logged;  // empty: nothing logged
  };
  const std::string long_text(600, 'a');
  const Case cases[] = {
      {"unlisted application", "other", "t", "garbage", 0, ""},
      {"valid", "live", "t", test::MakePublishSign("cam1", "/live/t", "secret"), 3, ""},
      {"valid with ip", "live", "t", test::MakePublishSign("cam1", "/live/t", "secret", kPeer), 3, ""},
      {"no publishsign", "live", "t", "", 1, ""},
      {"badly percent-encoded", "live", "t", "%zz", 1, ""},
      {"signed for another stream", "live", "t", test::MakePublishSign("cam1", "/live/cam2", "secret"), 1,
       "invalid(signature match) publishsign=[id=cam1&sign=***], for [/live/t][127.0.0.1]"},
      {"wrong password", "live", "t", test::MakePublishSign("cam1", "/live/t", "nope"), 1,
       "invalid(signature match) publishsign=[id=cam1&sign=***], for [/live/t][127.0.0.1]"},
      {"ip of someone else", "live", "t", test::MakePublishSign("cam1", "/live/t", "secret", "10.0.0.1"), 1,
       "invalid(ip) publishsign=[id=cam1&sign=***&ip=10.0.0.1], for [/live/t][127.0.0.1]"},
      {"one member", "live", "t", Sign("id=cam1"), 1, "invalid publishsign=[id=cam1], for [/live/t][127.0.0.1]"},
      {"four members", "live", "t", Sign("id=cam1&sign=" + good + "&ip=1&x=2"), 1,
       "invalid publishsign=[id=cam1&sign=***&ip=1&x=2], for [/live/t][127.0.0.1]"},
      {"too long", "live", "t", Sign(long_text), 1, "publishsign length > 512 for [/live/t][127.0.0.1]"},
      {"no id", "live", "t", Sign("idx=cam1&sign=" + good), 1, "invalid(id) publishsign="},
      {"empty sign", "live", "t", Sign("id=cam1&sign="), 1, "invalid(sign) publishsign=[id=cam1&sign=***]"},
      {"empty ip member ignored", "live", "t", Sign("id=cam1&sign=" + good + "&ip="), 3, ""},
      {"later duplicate wins", "live", "t", Sign("id=cam9&sign=" + good + "&id=cam1"), 3, ""},
      {"stream path without stream", "live", "", Sign("id=cam1&sign=" + Md5("cam1/livesecret")), 3, ""},
      {"case of the sign matters", "live", "t", Sign("id=cam1&sign=" + std::string(good.size(), 'A')), 1,
       "invalid(signature match)"},
  };
  for (const Case& c : cases) {
    const size_t before = log.Text().size();
    std::shared_ptr<PayPerPublishAuthInfo> holder;
    EXPECT_EQ(manager.CheckPublishSign(nullptr, holder, kPeer, c.app, c.stream, c.publishsign, true, nullptr), c.code)
        << c.name;
    const std::string added = log.Text().substr(before);
    if (c.logged.empty()) {
      EXPECT_EQ(added.find("publishsign"), std::string::npos) << c.name << ": " << added;
    } else {
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << ": " << added;
    }
    // The credential never reaches the log.
    EXPECT_EQ(added.find(good), std::string::npos) << c.name;
    EXPECT_FALSE(holder) << c.name;
  }
  EXPECT_EQ(manager.GetRegisteredCount(), 0u);
  EXPECT_EQ(manager.GetPendingCount(), 0u);
}

TEST(PayPerPublishSign, IdIsHandedOutOnceRead) {
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "", false, manager);
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  std::string id;
  EXPECT_EQ(manager.CheckPublishSign(nullptr, holder, kPeer, "live", "s",
                                     test::MakePublishSign("enc7", "/live/s", "secret"), true, &id),
            3);
  EXPECT_EQ(id, "enc7");
}

TEST(PayPerPublishSettings, LaterEntryForAnAppDecidesAndJsonRoundTrips) {
  PayPerPublishManager manager;
  std::ostringstream empty;
  manager.ToJson(empty);
  EXPECT_EQ(empty.str(), R"("PayPerPublishSettings":{"hash":"","url":"","auth_group_interval":0,"apps":[]})");

  const std::string text =
      R"({"hash":"h1","url":"http://a/b","auth_group_interval":2,"apps":[{"app":"live","password":"old"},null,)"
      R"(7,{"app":"live","password":"p\/w\"","allow_by_default":true}]})";
  json_object* section = json_tokener_parse(text.c_str());
  ASSERT_NE(section, nullptr);
  std::string hash;
  PayPerPublishSettings settings;
  ASSERT_TRUE(ReadPayPerPublishSettings(section, text, hash, settings));
  json_object_put(section);
  ASSERT_EQ(settings.apps.size(), 2u);
  manager.ApplySettings(hash, settings);
  EXPECT_EQ(manager.GetHash(), "h1");
  std::ostringstream written;
  manager.ToJson(written);
  EXPECT_EQ(written.str(),
            R"("PayPerPublishSettings":{"hash":"h1","url":"http:\/\/a\/b","auth_group_interval":2,"apps":[)"
            R"({"app":"live","password":"old","allow_by_default":false},)"
            R"({"app":"live","password":"p\/w\"","allow_by_default":true}]})");
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  EXPECT_EQ(manager.CheckPublishSign(nullptr, holder, kPeer, "live", "t",
                                     test::MakePublishSign("c", "/live/t", "old"), true, nullptr),
            1);
  EXPECT_EQ(manager.CheckPublishSign(nullptr, holder, kPeer, "live", "t",
                                     test::MakePublishSign("c", "/live/t", "p/w\""), true, nullptr),
            2);

  // What was written reads back to the same settings.
  const std::string file = "{" + written.str() + "}";
  json_object* whole = json_tokener_parse(file.c_str());
  ASSERT_NE(whole, nullptr);
  PayPerPublishSettings again;
  std::string again_hash;
  ASSERT_TRUE(ReadPayPerPublishSettings(json_object_object_get(whole, "PayPerPublishSettings"), file, again_hash,
                                        again));
  json_object_put(whole);
  EXPECT_EQ(again_hash, "h1");
  EXPECT_EQ(again.url, "http://a/b");
  EXPECT_EQ(again.auth_group_interval, 2);
  ASSERT_EQ(again.apps.size(), 2u);
  EXPECT_EQ(again.apps[1].password, "p/w\"");
  EXPECT_TRUE(again.apps[1].allow_by_default);

  json_object* not_object = json_object_new_int(3);
  EXPECT_FALSE(ReadPayPerPublishSettings(not_object, "3", again_hash, again));
  json_object_put(not_object);
}

TEST(PayPerPublishRegistry, AdmittedAtOnceIsListedAndRemoved) {
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "", false, manager);
  Recorder first, second;
  std::shared_ptr<PayPerPublishAuthInfo> a, b;
  ASSERT_EQ(manager.CheckPublishSign(&first, a, kPeer, "live", "t",
                                     test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
            3);
  ASSERT_EQ(manager.CheckPublishSign(&second, b, "10.1.1.1", "live", "a/b",
                                     test::MakePublishSign("c\"2", "/live/a/b", "secret", "10.1.1.1"), false, nullptr),
            3);
  std::ostringstream status;
  manager.WriteStatusJson(status);
  EXPECT_EQ(status.str(), R"("PublishControlStatus":[{"key":0,"id":"cam1","ip":"127.0.0.1","stream":"\/live\/t"},)"
                          R"({"key":1,"id":"c\"2","ip":"10.1.1.1","stream":"\/live\/a\/b"}])");
  EXPECT_EQ(manager.GetPendingCount(), 0u);

  // A second check on the same holder replaces the first record.
  ASSERT_EQ(manager.CheckPublishSign(&first, a, kPeer, "live", "u",
                                     test::MakePublishSign("cam1", "/live/u", "secret"), false, nullptr),
            3);
  EXPECT_EQ(manager.GetRegisteredCount(), 2u);
  EXPECT_EQ(a->key, 2u);

  manager.DenyPublishers({1, 77});
  EXPECT_EQ(second.denials, 1);
  EXPECT_EQ(first.denials, 0);
  manager.RemoveAuthInfo(b);
  manager.DenyPublishers({1});
  EXPECT_EQ(second.denials, 1);
  manager.RemoveAuthInfo(a);
  std::ostringstream none;
  manager.WriteStatusJson(none);
  EXPECT_EQ(none.str(), R"("PublishControlStatus":[])");
}

TEST(PayPerPublishRegistry, DecisionsReachOnlyTheRecordStillRegistered) {
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth", true, manager);
  const std::string sign = test::MakePublishSign("cam1", "/live/t", "secret");

  // Waiting, then decided: the seq is answered once.
  Recorder waiting;
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  ASSERT_EQ(manager.CheckPublishSign(&waiting, holder, kPeer, "live", "t", sign, false, nullptr), 2);
  std::vector<PayPerPublishAuthRequest> batch;
  manager.TakeAuthRequests(batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].seq, 0u);
  EXPECT_EQ(batch[0].stream, "/live/t");
  EXPECT_TRUE(batch[0].allow_by_default);
  manager.ProcessAuthResults({{0, true}, {55, false}});
  manager.ProcessAuthResults({{0, false}});
  EXPECT_EQ(waiting.successes, 1);
  EXPECT_EQ(waiting.failures, 0);
  manager.RemoveAuthInfo(holder);

  // A publisher that went away before its decision hears nothing; a new
  // one at the very same address never gets the old decision.
  {
    auto storage = std::make_unique<Recorder>();
    Recorder* gone = storage.get();
    std::shared_ptr<PayPerPublishAuthInfo> old_holder;
    ASSERT_EQ(manager.CheckPublishSign(gone, old_holder, kPeer, "live", "t", sign, false, nullptr), 2);
    manager.RemoveAuthInfo(old_holder);
    storage->~Recorder();
    Recorder* reborn = new (storage.get()) Recorder();
    std::shared_ptr<PayPerPublishAuthInfo> new_holder;
    ASSERT_EQ(manager.CheckPublishSign(reborn, new_holder, kPeer, "live", "t", sign, false, nullptr), 2);
    batch.clear();
    manager.TakeAuthRequests(batch);
    ASSERT_EQ(batch.size(), 2u);
    manager.ProcessAuthResults({{batch[0].seq, true}});
    EXPECT_EQ(reborn->successes + reborn->failures, 0);
    manager.ProcessAuthResults({{batch[1].seq, false}});
    EXPECT_EQ(reborn->failures, 1);
    manager.RemoveAuthInfo(new_holder);
  }
  EXPECT_EQ(manager.GetRegisteredCount(), 0u);
  EXPECT_EQ(manager.GetPendingCount(), 0u);

  // Check-only registers and queues nothing.
  std::shared_ptr<PayPerPublishAuthInfo> probe;
  EXPECT_EQ(manager.CheckPublishSign(&waiting, probe, kPeer, "live", "t", sign, true, nullptr), 2);
  batch.clear();
  manager.TakeAuthRequests(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(manager.GetRegisteredCount(), 0u);
}

// A callback may end its publisher on the deciding thread (the WHIP session
// does): the record is removed from inside the delivery without a deadlock.
TEST(PayPerPublishRegistry, CallbackMayRemoveItsOwnRecord) {
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth", false, manager);
  struct SelfRemoving : PayPerPublishAuthInterface {
    PayPerPublishManager* manager = nullptr;
    std::shared_ptr<PayPerPublishAuthInfo> holder;
    void OnPublishAuthSuccess() override { manager->RemoveAuthInfo(holder); }
    void OnPublishAuthFail() override {}
    void OnPublishAuthRequestFailed() override { manager->RemoveAuthInfo(holder); }
  } publisher;
  publisher.manager = &manager;
  ASSERT_EQ(manager.CheckPublishSign(&publisher, publisher.holder, kPeer, "live", "t",
                                     test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
            2);
  std::thread([&] { test::DecideQueuedPublishers(true, manager); }).join();
  EXPECT_EQ(manager.GetRegisteredCount(), 0u);
}

TEST(PayPerPublishQueue, WaitReturnsWhatWasQueuedFromAnotherThread) {
  PayPerPublishManager manager;
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth", false, manager);
  std::vector<PayPerPublishAuthRequest> batch;
  std::thread waiter([&] { manager.WaitAuthRequests(batch); });
  Recorder publisher;
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  ASSERT_EQ(manager.CheckPublishSign(&publisher, holder, kPeer, "live", "t",
                                     test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
            2);
  waiter.join();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].id, "cam1");
  manager.RemoveAuthInfo(holder);
}

TEST(PayPerPublishSign, MaskShowsMembersButNeverTheSign) {
  EXPECT_EQ(MaskPublishSign("id=a&sign=SECRET&ip=1.2.3.4"), "id=a&sign=***&ip=1.2.3.4");
  EXPECT_EQ(MaskPublishSign("sign=x&&id=\x01"), "sign=***&&id=.");
  EXPECT_EQ(MaskPublishSign(""), "");
}

}  // namespace
