// The crossdomain.xml policy: generated text, and a policy file re-read at
// most once every 10 seconds of the (injected) clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

std::atomic<int64_t> g_now{1000000};
int64_t FakeNow() { return g_now.load(); }

class CrossdomainTest : public MainLogTest {
 protected:
  void SetUp() override {
    MainLogTest::SetUp();
    config_.SetCrossdomainClock(FakeNow);
  }
  int Load(const std::string& text) {
    std::istringstream in(text);
    return LoadConfigFile(in, config_);
  }
  // Replaces the policy file at once, with a distinct modification time.
  void Replace(const std::string& path, const std::string& text, int64_t mtime) {
    const std::string next = path + ".next";
    test::WriteFile(next, text);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    std::filesystem::rename(next, path);
  }
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  Config config_;
};

TEST_F(CrossdomainTest, GeneratedDefaultPolicy) {
  ASSERT_EQ(Load(""), 0);
  const std::string policy = config_.LoadCrossdomainXml();
  EXPECT_EQ(policy.size(), 101u);
  test::WriteFile(dir_.File("policy.xml"), policy);
  test::RunResult md5 = test::Run("/usr/bin/md5sum", {dir_.File("policy.xml")});
  EXPECT_EQ(md5.output.substr(0, 32), "2375eb72f16c40d1367fb26d42aeec3d");

  Config other;
  std::istringstream in("crossdomain_xml_allow_access_from_domain = a\"b\n");
  ASSERT_EQ(LoadConfigFile(in, other), 0);
  EXPECT_NE(other.LoadCrossdomainXml().find("<allow-access-from domain=\"a\"b\" />\n"), std::string::npos);
}

TEST_F(CrossdomainTest, ReplacedFileIsServedAfterTenSeconds) {
  const std::string path = dir_.File("crossdomain.xml");
  Replace(path, "one\r\n", 100);
  g_now = 1000000;
  ASSERT_EQ(Load("crossdomain_xml = " + path + "\n"), 0);
  EXPECT_EQ(config_.LoadCrossdomainXml(), "one\n");
  Replace(path, "two\n", 200);
  g_now = 1000009;
  EXPECT_EQ(config_.LoadCrossdomainXml(), "one\n");
  g_now = 1000010;
  EXPECT_EQ(config_.LoadCrossdomainXml(), "two\n");
  // A clock that went backwards checks again at once.
  Replace(path, "three\n", 300);
  g_now = 999000;
  EXPECT_EQ(config_.LoadCrossdomainXml(), "three\n");
}

TEST_F(CrossdomainTest, DeletedFileKeepsLastTextAndLogsOncePerCheck) {
  const std::string path = dir_.File("crossdomain.xml");
  Replace(path, "kept\n", 100);
  g_now = 2000000;
  ASSERT_EQ(Load("crossdomain_xml = " + path + "\n"), 0);
  std::filesystem::remove(path);
  const std::string message = "E: failed to get last write time for '" + path + "'\n";
  for (int second = 0; second < 30; ++second) {
    g_now = 2000000 + second;
    EXPECT_EQ(config_.LoadCrossdomainXml(), "kept\n");
  }
  // Checks at +10 and +20 only.
  EXPECT_EQ(Count(message), 2u);
}

TEST_F(CrossdomainTest, ReadersAlwaysGetOneWholeText) {
  const std::string path = dir_.File("crossdomain.xml");
  const std::string a(4000, 'a'), b(6000, 'b');
  Replace(path, a + "\n", 100);
  g_now = 3000000;
  ASSERT_EQ(Load("crossdomain_xml = " + path + "\n"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string text = config_.LoadCrossdomainXml();
        if (text != a + "\n" && text != b + "\n") ++bad;
      }
    });
  }
  for (int round = 1; round <= 200; ++round) {
    Replace(path, (round % 2 ? b : a) + "\n", 100 + round);
    g_now += 10;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
