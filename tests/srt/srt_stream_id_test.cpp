// Stream-id publishers: the split of the SRT stream id, the signature and
// "srtauth" decision, the publishers' password file and the checks the
// listen callback makes before libsrt completes a caller's handshake.
#include "srt/srt_stream_id.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "core/base/log_text.h"
#include "core/live/live_stream_manager.h"
#include "srt/srt_refusal_log.h"
#include "support/main_log.h"

namespace {

TEST(SrtStreamId, SplitsApplicationStreamAndCredentials) {
  const struct {
    const char* text;
    bool ok;
    const char* application;
    const char* stream;
    const char* publishsign;
    const char* srtauth;
  } cases[] = {
      {"live/cam1?srtauth=alice", true, "live", "cam1", "", "alice"},
      // The query may sit on the application part.
      {"live?srtauth=alice/cam1", true, "live", "cam1", "", "alice"},
      {"live/event/cam1", true, "live", "event/cam1", "", ""},
      {"live/event/cam1?srtauth=bob&x=1", true, "live", "event/cam1", "", "bob"},
      // A signature wins; srtauth is then not read at all.
      {"live/c?publishsign=abc&srtauth=u:p", true, "live", "c", "abc", ""},
      {"live?publishsign=s1/c?srtauth=u", true, "live", "c", "s1", ""},
      {"live/c?srtauth=u:p", true, "live", "c", "", "u:p"},
      // The access-control key-value form is split like any text.
      {"#!::r=live/c1,m=publish", true, "#!::r=live", "c1,m=publish", "", ""},
      {"live", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"/", true, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SrtStreamId id;
    ASSERT_EQ(ParseSrtStreamId(c.text, id), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(id.application, c.application);
    EXPECT_EQ(id.stream, c.stream);
    EXPECT_EQ(id.publishsign, c.publishsign);
    EXPECT_EQ(id.srtauth, c.srtauth);
  }
}

TEST(SrtStreamId, SecretsAreMaskedForLogLines) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"live/c1?srtauth=u:p", "live/c1?srtauth=***"},
      {"live/c1?publishsign=abc&x=1", "live/c1?publishsign=***&x=1"},
      {"live?srtauth=alice:pw/cam1", "live?srtauth=***"},
      {"live/c?passphrase=0123456789&srtauth=a", "live/c?passphrase=***&srtauth=***"},
      {"live/c1", "live/c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::MaskUrlSecrets(c.text), c.masked);
}

TEST(SrtUrlAuth, SignatureAnswersAndCredentials) {
  LiveStreamSettings global;
  global.login = "u";
  global.password = "p";
  // How "live" is under pay-per-publish, and what the caller presents.
  enum Kind { kUnlisted, kWrongSign, kWaits, kAdmits };
  const struct {
    Kind kind;
    bool credentials;
    bool required;
    const char* srtauth;
    bool allowed;
    bool pending;
  } cases[] = {
      {kWrongSign, false, false, "u:p", false, false},
      {kWaits, false, false, "", true, true},
      {kAdmits, false, false, "", true, false},
      // Not configured, with a password file: a user name must be given.
      {kUnlisted, true, true, "alice", true, false},
      {kUnlisted, true, true, "", false, false},
      // Not configured, no file: the application's publish credentials.
      {kUnlisted, true, false, "u:p", true, false},
      {kUnlisted, true, false, "u:x", false, false},
      {kUnlisted, true, false, "", false, false},
      {kUnlisted, false, false, "", true, false},
      {kUnlisted, false, false, "anything", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.credentials << " " << c.required << " " << c.srtauth);
    std::string sign;
    if (c.kind == kUnlisted) {
      test::ClearPayPerPublish();
    } else {
      test::ConfigurePayPerPublish("live", "secret", c.kind == kWaits ? "http://127.0.0.1:9/auth" : "");
      sign = test::MakePublishSign("cam1", "/live/c1", c.kind == kWrongSign ? "nope" : "secret");
    }
    LiveStreamManager::GetInstance().SetRtmpSettings("h", {}, c.credentials ? global : LiveStreamSettings(), {}, {});
    bool pending = !c.pending;
    std::string user;
    EXPECT_EQ(SrtUrlAuth("live", "c1", "127.0.0.1", sign, c.srtauth, nullptr, &pending, &user, c.required), c.allowed);
    if (c.kind == kWaits || c.kind == kAdmits) {
      EXPECT_EQ(pending, c.pending);
      // The signature's id names the publisher; nothing is kept for a
      // check made before the input exists.
      EXPECT_EQ(user, "cam1");
      EXPECT_EQ(PayPerPublishManager::Instance().GetRegisteredCount(), 0u);
      EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 0u);
    }
  }
  test::ClearPayPerPublish();
}

TEST(SrtPasswordFile, StreamsUsersAndIpRules) {
  const struct {
    const char* file;
    const char* ip;
    const char* user;
    bool accepted;
    const char* line;  // logged on refusal
  } cases[] = {
      {R"({"streams":{"live/c2":{"users":{"alice":{"passphrase":"0123456789abcdef"}}}}})", "127.0.0.1", "alice",
       true, nullptr},
      // A user without options is accepted as it is.
      {R"({"streams":{"live/c2":{"users":{"alice":{}}}}})", "127.0.0.1", "alice", true, nullptr},
      {R"({"streams":{"live/c2":{"users":{"alice":{}}}}})", "127.0.0.1", "bob", false,
       "W: refused SRT handshake from unknown streamid=[(none)]: unknown user ('bob' for [live/c2] in [pw.json])"},
      // Another stream's publisher, told apart from a name nobody has.
      {R"({"streams":{"live/c2":{"users":{"alice":{}}},"live/c3":{"users":{"bob":{}}}}})", "127.0.0.1", "bob", false,
       "]: user of another stream ('bob' for [live/c2] in [pw.json])"},
      {R"({"streams":{"live/other":{"users":{}}}})", "127.0.0.1", "alice", false,
       "]: stream not in the password file ([live/c2] in [pw.json])"},
      {R"({"streams":{"live/c2":{}}})", "127.0.0.1", "alice", false,
       "cannot find 'users' section in password file [pw.json] for [live/c2] stream"},
      {R"({"streams":{"live/c2":{"users":[]}}})", "127.0.0.1", "alice", false,
       "failed to parse 'users' section from password file [pw.json] for [live/c2] stream"},
      {R"({"streams":{"live/c2":"x"}})", "127.0.0.1", "alice", false,
       "failed to parse 'live/c2' section from password file [pw.json]"},
      {R"({"publishers":{}})", "127.0.0.1", "alice", false,
       "cannot find 'streams' section in password file [pw.json] for [live/c2] stream"},
      {R"({"streams":[]})", "127.0.0.1", "alice", false, "failed to parse 'streams' section from password file"},
      {R"({"publishers":"x","streams":{}})", "127.0.0.1", "alice", false,
       "failed to parse 'publishers' section from password file [pw.json]"},
      {R"([1,2])", "127.0.0.1", "alice", false, "failed to parse password file [pw.json]"},
      {R"({"streams":)", "127.0.0.1", "alice", false, "failed to parse password file [pw.json]"},
      // A user entry that is not an object refuses rather than guesses.
      {R"({"streams":{"live/c2":{"users":{"alice":"pw"}}}})", "127.0.0.1", "alice", false, "'alice' user"},
      // Deny wins over allow.
      {R"({"publishers":{"allow":"127.0.0.0/8","deny":"127.0.0.1/32"},"streams":{"live/c2":{"users":{"alice":{}}}}})",
       "127.0.0.1", "alice", false, "]: publisher denied by ip (password file [pw.json])"},
      {R"({"publishers":{"allow":"10.0.0.0/8"},"streams":{"live/c2":{"users":{"alice":{}}}}})", "127.0.0.1", "alice",
       false, "]: publisher not allowed by ip (password file [pw.json])"},
      {R"({"publishers":{"allow":"10.0.0.0/8,127.0.0.0/24"},"streams":{"live/c2":{"users":{"alice":{}}}}})",
       "127.0.0.1", "alice", true, nullptr},
      // The stream's own rules apply after the global ones.
      {R"({"streams":{"live/c2":{"deny":"127.0.0.0/30","users":{"alice":{}}}}})", "127.0.0.1", "alice", false,
       "publisher denied by ip"},
      {R"({"streams":{"live/c2":{"allow":"::1/128","users":{"alice":{}}}}})", "::1", "alice", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::MainLog log;
    ForgetSrtRefusals();
    EXPECT_EQ(CheckSrtPasswordFile("pw.json", c.file, -1, c.ip, c.user, "live", "c2"), c.accepted);
    if (c.line != nullptr) {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
  }
}

TEST(SrtListenCallback, RefusesBeforeTheFileIsRead) {
  test::TempDir dir;
  const std::string path = dir.File("pw.json");
  test::WriteFile(path, R"({"streams":{"live/c2":{"users":{"alice":{}}}}})");
  SrtListenCallbackContext context;
  context.settings.ip = "127.0.0.1";
  context.settings.port = 9000;
  context.settings.parameters[kSrtPasswordPathParameter] = path;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* address = reinterpret_cast<const sockaddr*>(&peer);

  const struct {
    int version;
    const char* stream_id;  // null: none
    int result;
    const char* line;
  } cases[] = {
      {5, "live/c2?srtauth=alice", 0, nullptr},
      {4, "live/c2?srtauth=alice", -1,
       "W: refused SRT handshake from 127.0.0.1:0 streamid=[live/c2?srtauth=***]: old client (< 1.3.x) without "
       "streamid support into [127.0.0.1:9000] configured for streamid processing"},
      {5, nullptr, -1, "W: refused SRT handshake from 127.0.0.1:0 streamid=[(none)]: no streamid"},
      {5, "live?srtauth=alice", -1, "streamid=[live?srtauth=***]: invalid streamid (not APP/STREAM)"},
      {5, "live/c2", -1, "invalid streamid: either 'publishsign' or 'srtauth' must be specified"},
      {5, "live/c2?srtauth=alice:pw", -1,
       "W: refused SRT handshake from 127.0.0.1:0 streamid=[live/c2?srtauth=***]: url auth failed: password should "
       "be removed from 'srtauth'"},
      {5, "live/c2?srtauth=bob", -1, "unknown user ('bob' for [live/c2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream_id != nullptr ? c.stream_id : "null");
    test::MainLog log;
    ForgetSrtRefusals();
    EXPECT_EQ(SrtListenCallback(&context, -1, c.version, address, c.stream_id), c.result);
    const std::string text = log.Text();
    if (c.line != nullptr) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(":pw"), std::string::npos) << text;
  }

  // The file is read for every caller: an edit applies to the next one.
  test::WriteFile(path, R"({"publishers":{"deny":"127.0.0.1/32"},"streams":{"live/c2":{"users":{"alice":{}}}}})");
  EXPECT_EQ(SrtListenCallback(&context, -1, 5, address, "live/c2?srtauth=alice"), -1);
  test::WriteFile(path, "");
  EXPECT_EQ(SrtListenCallback(&context, -1, 5, address, "live/c2?srtauth=alice"), -1);
  std::remove(path.c_str());
  {
    test::MainLog log;
    EXPECT_EQ(SrtListenCallback(&context, -1, 5, address, "live/c2?srtauth=alice"), -1);
    EXPECT_NE(log.Text().find("failed to open [" + path + "] for streamid=[live/c2?srtauth=***],ip=[127.0.0.1]"),
              std::string::npos);
  }
  // A listener without the parameter never accepts through the callback.
  SrtListenCallbackContext plain;
  EXPECT_EQ(SrtListenCallback(&plain, -1, 5, address, "live/c2?srtauth=alice"), -1);
}

}  // namespace
