// Advertising in the running server: the rules document read from a file
// or over HTTP at start and by advertising_sync_interval, remote contents
// downloaded into the media cache by "advd" and kept across a restart,
// failures retried, and the threads absent without advertising_url.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "program_fixture.h"

namespace {

using namespace std::chrono_literals;

std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

class AdvertisingProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    media_ = dir_.File("media");
    std::filesystem::create_directories(media_);
    ASSERT_NO_FATAL_FAILURE(Make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                                  "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                  "-c:a", "aac"},
                                 "mp4", "ad.mp4"));
    ASSERT_NO_FATAL_FAILURE(Make({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac"}, "aac", "ad.aac"));
    std::filesystem::copy_file(media_ + "/ad.mp4", dir_.File("local.mp4"));
    origin_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/ad_origin_stub.py",
                                                     media_, dir_.File("origin.log"), dir_.File("origin.port")});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(dir_.File("origin.port")); }, 10s));
    origin_port_ = std::stoi(test::ReadFile(dir_.File("origin.port")));
    rules_ = dir_.File("rules.json");
  }
  void TearDown() override { Stop(); }

  // The same media in every case: encoded once, each case gets a copy.
  void Make(const std::vector<std::string>& arguments, const std::string& extension, const std::string& name) {
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture(args, extension, media_ + "/" + name, &error)) << error;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_port_) + path;
  }
  // Contents ad1 (MP4), ad2 (AAC), local (a file), extra ones, rule r1.
  std::string Document(const std::vector<std::pair<std::string, std::string>>& extra, bool with_ad1 = true) const {
    std::string contents = with_ad1 ? "{\"id\": \"ad1\", \"uri\": \"" + Url("/ad.mp4") + "\"}," : "";
    contents += "{\"id\": \"ad2\", \"uri\": \"" + Url("/ad.aac") + "\"},";
    contents += "{\"id\": \"local\", \"uri\": \"file://" + dir_.File("local.mp4") + "\"}";
    for (const auto& [id, uri] : extra) contents += ",{\"id\": \"" + id + "\", \"uri\": \"" + uri + "\"}";
    return "{\"contents\": [" + contents +
           "], \"rules\": [{\"id\": \"r1\", \"protocols\": [\"hls\", \"rtmp\"], \"time_offset\": \"0\", "
           "\"contents\": [{\"id\": [\"ad1\", \"ad2\"]}]}]}";
  }
  void Start(const std::string& advertising_url, const std::string& extra = std::string()) {
    std::string conf = "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                       "\nlogging = verbose\nmax_cache_size = 64\nmax_disk_cache_size = 256\n"
                       "advertising_sync_interval = 1\n" + extra;
    if (!advertising_url.empty()) conf += "advertising_url = " + advertising_url + "\n";
    test::WriteFile(conf_ + "/tarvex.conf", conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    server_.reset();
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return test::WaitFor([&] { return Logged(text); }, timeout);
  }
  size_t Requests(const std::string& path) const {
    return test::CountOccurrences("\n" + test::ReadFile(dir_.File("origin.log")), "\n" + path + "|");
  }

  std::string media_, rules_;
  std::unique_ptr<test::ChildProcess> origin_;
  int origin_port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(AdvertisingProgramTest, ContentsAreDownloadedCachedAndFollowTheDocument) {
  test::WriteFile(rules_, Document({{"missing", Url("/missing.mp4")}, {"junk", Url("/junk.mp4")}}));
  test::WriteFile(media_ + "/junk.mp4", std::string(30000, '\x33'));
  Start("file://" + rules_);
  for (const std::string& line :
       {std::string("added advertising content id='ad1'"), std::string("added advertising rule id='r1'"),
        "loaded cached content id='local' uri='file://" + dir_.File("local.mp4") + "'",
        "loaded cached content id='ad1' uri='" + Url("/ad.mp4") + "'",
        "loaded cached content id='ad2' uri='" + Url("/ad.aac") + "'",
        "failed to download " + Url("/missing.mp4") + ", code=404",
        "failed to download content, uri=" + Url("/missing.mp4"),
        std::string("BaseMP4LoaderException caught while processing advertizer content, id=junk"),
        "failed to load content, id=junk, uri=" + Url("/junk.mp4")}) {
    EXPECT_TRUE(WaitLogged(line)) << line << "\n" << MainLog();
  }
  const std::set<std::string> threads = ThreadNames(server_->pid());
  EXPECT_EQ(threads.count("advd"), 1u);
  EXPECT_EQ(threads.count("advh"), 1u);
  EXPECT_EQ(threads.count("adtmux1"), 1u);
  EXPECT_EQ(threads.count("adtmux2"), 0u);
  // The cache holds ad.mp4 whole in its "ads" directory.
  const uint64_t size = std::filesystem::file_size(media_ + "/ad.mp4");
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_ + "/ads")) {
    if (entry.is_regular_file() && entry.file_size() == size) found = true;
  }
  EXPECT_TRUE(found);
  // Failures are fetched again in later steps, two seconds apart at least.
  EXPECT_TRUE(test::WaitFor([&] { return Requests("/missing.mp4") >= 2 && Requests("/junk.mp4") >= 2; }, 15s));
  EXPECT_EQ(Requests("/ad.mp4"), 1u);
  EXPECT_EQ(Requests("/ad.aac"), 1u);
  EXPECT_EQ(Requests("/local.mp4"), 0u);
  EXPECT_NE(test::ReadFile(dir_.File("origin.log")).find("/ad.mp4|Tarvex"), std::string::npos);

  // A document that is not JSON leaves everything in force; one without
  // ad1 removes it.
  test::WriteFile(rules_, "not json at all");
  EXPECT_TRUE(WaitLogged("failed to parse advertising API response='not json at all'", 10s));
  test::WriteFile(rules_, Document({}, false));
  EXPECT_TRUE(WaitLogged("removed advertising content id='ad1'", 10s)) << MainLog();
  EXPECT_EQ(Requests("/ad.mp4"), 1u);

  // A restart on the same cache loads ad1 from it without a new GET.
  test::WriteFile(rules_, Document({}));
  Stop();
  std::filesystem::rename(log_ + "/tarvex.log", log_ + "/first.log");
  Start("file://" + rules_);
  EXPECT_TRUE(WaitLogged("loaded cached content id='ad1' uri='" + Url("/ad.mp4") + "'")) << MainLog();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Requests("/ad.mp4"), 1u);
}

TEST_F(AdvertisingProgramTest, RulesOverHttpAndNoThreadsWithoutAUrl) {
  Start("");
  // The advertising rows come before the worker-pipe logger's.
  ASSERT_TRUE(test::WaitFor([&] { return ThreadNames(server_->pid()).count("pipelogger") == 1; }, 10s));
  const std::set<std::string> threads = ThreadNames(server_->pid());
  EXPECT_EQ(threads.count("advd"), 0u);
  EXPECT_EQ(threads.count("advh"), 0u);
  EXPECT_EQ(threads.count("adtmux1"), 0u);
  Stop();

  test::WriteFile(media_ + "/rules.json", Document({}));
  Start(Url("/rules.json"), "advertising_transmuxers_count = 2\n");
  // Each thread names itself once it runs: on a busy machine the
  // transmuxers may do so after the handler.
  test::WaitFor(
      [&] {
        const std::set<std::string> names = ThreadNames(server_->pid());
        return names.count("advh") == 1 && names.count("adtmux1") == 1 && names.count("adtmux2") == 1;
      },
      10s);
  const std::set<std::string> counted = ThreadNames(server_->pid());
  EXPECT_EQ(counted.count("advh"), 1u);
  EXPECT_EQ(counted.count("adtmux1"), 1u);
  EXPECT_EQ(counted.count("adtmux2"), 1u);
  for (const std::string& line :
       {std::string("added advertising rule id='r1'"), "loaded cached content id='ad1' uri='" + Url("/ad.mp4") + "'",
        "loaded cached content id='ad2' uri='" + Url("/ad.aac") + "'"}) {
    EXPECT_TRUE(WaitLogged(line)) << line << "\n" << MainLog();
  }
  // Read again every second.
  EXPECT_TRUE(test::WaitFor([&] { return Requests("/rules.json") >= 3; }, 15s));
}

}  // namespace
