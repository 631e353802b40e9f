// The SRT binding over a stand-in library built at test time: which exports
// are required, what the socket functions ask of the library and in which
// order, the selector's event merging; and the real libsrt loading.
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "srt/lib/srt_library.h"
#include "srt/lib/srt_selector.h"
#include "srt/lib/srt_socket.h"
#include "srt_stub_library.h"
#include "support/main_log.h"

#if defined(__SANITIZE_ADDRESS__)
// libsrt keeps allocations of its own start-up that it never frees.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

using test::SrtStubLibrary;

struct LoadCase {
  const char* define;  // the export left out, or null
  bool loads;
  bool groups;
  bool newer_than_143;
  const char* log_line;  // must appear in the log, or null
};

TEST(SrtLibrary, MissingExportsFollowTheirRule) {
  const LoadCase cases[] = {
      {nullptr, true, true, true, "SRT bonding is supported"},
      {"NO_GETVERSION", true, true, false, "symbol='srt_getversion'"},
      {"NO_EPOLL_SET", true, true, true, "symbol='srt_epoll_set'"},
      {"NO_GROUP_DATA", true, false, true, "SRT bonding is not supported (requires SRT 1.5)"},
      {"NO_BSTATS", false, false, false, "GetProcAddress failed to get srt_bstats"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.define != nullptr ? c.define : "complete");
    test::MainLog log(kLogVerbose);
    SrtStubLibrary stub(c.define != nullptr ? std::vector<std::string>{c.define} : std::vector<std::string>{});
    ASSERT_TRUE(stub.built());
    EXPECT_EQ(stub.Load(), c.loads);
    EXPECT_EQ(IsSrtLibraryLoaded(), c.loads);
    EXPECT_EQ(SrtHasGroupSupport(), c.groups);
    EXPECT_EQ(SrtIsNewerThan143(), c.newer_than_143);
    if (c.loads) {
      EXPECT_NE(SrtApi().srt_bstats, nullptr);
      EXPECT_EQ(SrtApi().srt_epoll_set == nullptr, std::string(c.define ? c.define : "") == "NO_EPOLL_SET");
    } else {
      // Nothing half-resolved stays behind.
      EXPECT_EQ(SrtApi().srt_startup, nullptr);
      EXPECT_FALSE(LibSrt::Instance().IsLoaded());
    }
    EXPECT_NE(log.Text().find(c.log_line), std::string::npos) << log.Text();
    ResetSrtLibraryForTesting();
  }
}

TEST(SrtLibrary, VersionDecidesWhetherReuseIsSwitchedOffBeforeBind) {
  SrtStubLibrary stub;
  ASSERT_TRUE(stub.built());
  ASSERT_TRUE(stub.Load());
  auto set_version = stub.Get<void(unsigned)>("stub_set_version");
  ASSERT_NE(set_version, nullptr);
  const struct {
    unsigned version;
    bool reuse_off;
  } cases[] = {{0x010403, true}, {0x010404, false}, {0x010200, true}};
  for (const auto& c : cases) {
    set_version(c.version);
    stub.Clear();
    EXPECT_TRUE(SrtBind(100, "127.0.0.1", 9000, true));
    const std::string calls = stub.Calls();
    EXPECT_EQ(calls.find("opt 15=0;") != std::string::npos, c.reuse_off) << std::hex << c.version << " " << calls;
    EXPECT_NE(calls.find("bind s=100 len=16"), std::string::npos) << calls;
  }
}

TEST(SrtLibrary, AnEmptyInstallDirectoryNamesTheFileAndTheLoaderError) {
  test::MainLog log;
  test::TempDir empty;
  ResetSrtLibraryForTesting();
  setenv("TARVEX_SRT_PATH", empty.path().c_str(), 1);
  EXPECT_EQ(GetSrtInstallDirectory(), empty.path() + "/lib");
  EXPECT_FALSE(LoadSrtLibraries());
  unsetenv("TARVEX_SRT_PATH");
  EXPECT_FALSE(IsSrtLibraryLoaded());
  const std::string text = log.Text();
  // At error level, not only debug: an operator must see why SRT is off.
  EXPECT_NE(text.find("LoadSrtLibraries exception what()='failed to load lib='" + empty.path() +
                      "/lib/libsrt.so.1.5' e="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
}

TEST(SrtLibrary, TheSystemLibraryLoads) {
  unsetenv("TARVEX_SRT_PATH");
  EXPECT_EQ(GetSrtInstallDirectory(), "");
  ASSERT_TRUE(LoadSrtLibraries());
  EXPECT_TRUE(IsSrtLibraryLoaded());
  // Debian 12 has 1.5.1.
  EXPECT_TRUE(SrtIsNewerThan143());
  ASSERT_EQ(SrtApi().srt_startup(), 0);
  EXPECT_EQ(SrtApi().srt_cleanup(), 0);
  UnloadSrtLibraries();
  // Unloading keeps the flag: the threads that used it have ended.
  EXPECT_TRUE(IsSrtLibraryLoaded());
}

class SrtSocketFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.built());
    ASSERT_TRUE(stub_.Load());
    stub_.Clear();
  }
  void TearDown() override { ResetSrtLibraryForTesting(); }

  SrtStubLibrary stub_;
};

TEST_F(SrtSocketFunctions, OptionsGoInTableOrderWithTheirTexts) {
  const struct {
    SrtSettings settings;
    const char* calls;
  } cases[] = {
      // Every option, given in name order; applied in table order.
      {{{"fc", "25600"},
        {"filter", "fec,cols:10"},
        {"latency", "200"},
        {"maxbw", "-1"},
        {"passphrase", "0123456789abcdef"},
        {"pbkeylen", "32"},
        {"rcvbuf", "1000000"},
        {"retransmitalgo", "1"},
        {"sndbuf", "2000000"},
        {"streamid", "live/a"}},
       "opt 23=200;opt 16=-1;opt 27=32;opt 26='0123456789abcdef';opt 60='fec,cols:10';opt 46='live/a';"
       "opt 61=1;opt 4=25600;opt 5=2000000;opt 6=1000000;"},
      // The key length defaults to 16 and comes before the passphrase.
      {{{"passphrase", "secret-secret"}}, "opt 27=16;opt 26='secret-secret';"},
      // A key length alone is not applied.
      {{{"pbkeylen", "24"}}, ""},
      // Only the text "1" selects the other algorithm.
      {{{"retransmitalgo", "0"}}, "opt 61=0;"},
      {{{"retransmitalgo", "yes"}}, "opt 61=0;"},
      {{{"retransmitalgo", "2"}}, "opt 61=0;"},
      // Numbers read as a stream reads them.
      {{{"latency", "  120ms"}}, "opt 23=120;"},
      {{{"latency", "abc"}}, "opt 23=0;"},
      {{{"unknown", "1"}}, ""},
  };
  for (const auto& c : cases) {
    stub_.Clear();
    EXPECT_TRUE(SrtApplySocketOptions(100, c.settings));
    EXPECT_EQ(stub_.Calls(), c.calls);
  }
}

TEST_F(SrtSocketFunctions, ARefusedOptionStopsAndThePassphraseStaysOutOfTheLog) {
  test::MainLog log;
  stub_.Get<void(int)>("stub_fail_option")(SRTO_PASSPHRASE);
  const SrtSettings settings = {{"latency", "200"}, {"passphrase", "do-not-log-me"}, {"rcvbuf", "100"}};
  EXPECT_FALSE(SrtApplySocketOptions(100, settings));
  EXPECT_EQ(stub_.Calls(), "opt 23=200;opt 27=16;opt 26='do-not-log-me';");
  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to set passphrase, s=100"), std::string::npos) << text;
  EXPECT_EQ(text.find("do-not-log-me"), std::string::npos) << text;

  // A socket whose options fail is closed by the function that made it.
  stub_.Clear();
  EXPECT_EQ(SrtCreateSocket(settings, true), -1);
  EXPECT_NE(stub_.Calls().find("close s="), std::string::npos) << stub_.Calls();
}

TEST_F(SrtSocketFunctions, ListenBacklogAndAddressFamilies) {
  OS::SrtBasedSelector selector;
  const std::string v6only = "opt " + std::to_string(SRTO_IPV6ONLY) + "=1;";
  const struct {
    const char* ip;
    bool single;
    bool ok;
    const char* expected;
    int family;
  } cases[] = {
      {"127.0.0.1", true, true, "backlog=1;", AF_INET},
      {"0.0.0.0", false, true, "backlog=2147483647;", AF_INET},
      // An IPv6 address is bound as written, IPv6 only (also with
      // enable_ipv6 off, its default): it never takes IPv4 peers.
      {"::1", true, true, "bind s=", AF_INET6},
      {"[::1]", true, true, "bind s=", AF_INET6},
      // No single address: refused, no socket made, never the wildcard.
      {"not-an-address", true, false, nullptr, 0},
      {"localhost", true, false, nullptr, 0},
      {"127.0.0.1 127.0.0.2", true, false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    test::MainLog log;
    stub_.Clear();
    const int s = SrtListen(&selector, c.ip, 9000, {}, false, c.single);
    EXPECT_EQ(s != -1, c.ok) << c.ip;
    const std::string calls = stub_.Calls();
    if (c.ok) {
      EXPECT_NE(calls.find("socket af=" + std::to_string(c.family) + ";"), std::string::npos) << calls;
      EXPECT_NE(calls.find("epoll_add s=" + std::to_string(s) + " ev=9;"), std::string::npos) << calls;
      EXPECT_NE(calls.find(c.expected), std::string::npos) << calls;
      EXPECT_EQ(calls.find(v6only) != std::string::npos, c.family == AF_INET6) << calls;
    } else {
      EXPECT_EQ(calls.find("socket af="), std::string::npos) << calls;
      EXPECT_NE(log.Text().find(std::string("failed to get ip address from ") + c.ip), std::string::npos);
    }
  }
}

TEST_F(SrtSocketFunctions, GroupSocketsByType) {
  const struct {
    SrtSettings settings;
    int result;  // -2: a group socket
    const char* call;
  } cases[] = {
      {{}, -1, nullptr},
      {{{"srt-group-type", "broadcast"}}, -2, "create_group type=1;"},
      {{{"srt-group-type", "backup"}}, -2, "create_group type=2;"},
      {{{"srt-group-type", "Broadcast"}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    stub_.Clear();
    const int s = SrtCreateGroupSocket(c.settings);
    if (c.result == -2) {
      EXPECT_GT(s, 0);
      EXPECT_NE(stub_.Calls().find(c.call), std::string::npos) << stub_.Calls();
    } else {
      EXPECT_EQ(s, c.result);
      EXPECT_EQ(stub_.Calls().find("create_group"), std::string::npos);
    }
  }
}

TEST_F(SrtSocketFunctions, BondingSettingAndStateNames) {
  const struct {
    const char* value;
    bool enabled;
  } bonding[] = {{"true", true}, {" true\r\n", true}, {"\ttrue ", true}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const auto& c : bonding) EXPECT_EQ(SrtIsBondingEnabled({{"srt-bonding-enabled", c.value}}), c.enabled);
  EXPECT_FALSE(SrtIsBondingEnabled({}));

  const struct {
    int state;
    const char* name;
  } states[] = {{0, "unknown"},     {1, "init"},   {2, "opened"},  {3, "listening"}, {4, "connecting"},
                {5, "connected"},   {6, "broken"}, {7, "closing"}, {8, "closed"},    {9, "nonexist"},
                {10, "unknown"},    {-1, "unknown"}};
  for (const auto& c : states) EXPECT_STREQ(SrtSocketStateName(c.state), c.name) << c.state;
}

class RecordingHandler : public OS::ISelectorEventHandler {
 public:
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
    calls.emplace_back(fd, events);
    EXPECT_GT(now, 1600000000);
  }
  std::vector<std::pair<int, uint32_t>> calls;
};

TEST_F(SrtSocketFunctions, SelectorMergesReadAndWriteInSocketOrder) {
  OS::SrtBasedSelector selector;
  // The empty-set flag is asked for when the library has srt_epoll_set.
  EXPECT_NE(stub_.Calls().find("epoll_set flags=1;"), std::string::npos) << stub_.Calls();
  const int readable[] = {9, 3};
  const int writable[] = {7, 3};
  stub_.Get<void(const int*, int, const int*, int)>("stub_set_ready")(readable, 2, writable, 2);
  RecordingHandler handler;
  // Without a socket of its own the selector does not ask the library
  // (whose empty wait wakes every 10 ms): it sleeps out the time-out.
  const auto before = std::chrono::steady_clock::now();
  selector.Wait(&handler, 60);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));
  EXPECT_TRUE(handler.calls.empty());
  for (const int s : {3, 7, 9}) ASSERT_TRUE(selector.Add(s, 1));
  selector.Wait(&handler, 10);
  const std::vector<std::pair<int, uint32_t>> expected = {{3, 5u}, {7, 4u}, {9, 1u}};
  EXPECT_EQ(handler.calls, expected);
  // Removing some keeps the library's wait; removing all goes back to sleeping.
  selector.Remove(9);
  handler.calls.clear();
  selector.Wait(&handler, 10);
  EXPECT_EQ(handler.calls, expected);
  for (const int s : {3, 7}) selector.Remove(s);
  handler.calls.clear();
  selector.Wait(&handler, 10);
  EXPECT_TRUE(handler.calls.empty());
  for (const int s : {3, 7, 9}) ASSERT_TRUE(selector.Add(s, 1));

  // A time-out is silent and calls nothing; a null handler returns at once.
  test::MainLog log;
  stub_.Get<void(const int*, int, const int*, int)>("stub_set_ready")(readable, 0, writable, 0);
  handler.calls.clear();
  selector.Wait(&handler, 10);
  selector.Wait(nullptr, 10);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_EQ(log.Text().find("srt_epoll_wait failed"), std::string::npos);

  EXPECT_THROW(OS::SrtBasedSelector(0, false), std::runtime_error);
}

TEST(SrtSelectorWithoutEpollSet, IsMadeWithoutTheEmptySetFlag) {
  SrtStubLibrary stub({"NO_EPOLL_SET"});
  ASSERT_TRUE(stub.built());
  ASSERT_TRUE(stub.Load());
  stub.Clear();
  OS::SrtBasedSelector selector;
  EXPECT_EQ(selector.NativeHandle(), 7);
  EXPECT_EQ(stub.Calls().find("epoll_set"), std::string::npos);
  ResetSrtLibraryForTesting();
}

}  // namespace
