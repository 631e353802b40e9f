#include "live/hls_publisher_thread.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_file_reader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "live/live_stream_info.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

const char kList[] =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
    "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
    "#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n";

// What the target gets of a list some of whose chunks never reached it.
TEST(HlsPushListTest, ChunksThatNeverReachedTheTargetLeaveTheList) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::string expected;
  };
  const Case cases[] = {
      {"the oldest: the sequence counts on, the next has a key of its own", {"c40.ts"},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
       "#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"the two oldest: a discontinuity counted, the later key only", {"c40.ts", "c41.ts"},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc42.ts\n"
       "#EXTINF:2.000,\nc43.ts\n"},
      {"one between present ones: a gap", {"c42.ts"},
       "#EXTM3U\n#EXT-X-VERSION:8\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
       "#EXTINF:2.000,\n#EXT-X-GAP\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"every one: nothing to send", {"c40.ts", "c41.ts", "c42.ts", "c43.ts"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ListForTarget(kList, c.missing), c.expected) << c.what;
  // A key or map of a chunk taken off stays for the next; an existing
  // discontinuity sequence counts on; the end of the list stays.
  EXPECT_EQ(ListForTarget("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\na.m4s\n#EXTINF:2,\nb.m4s\n", {"a.m4s"}),
            "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\nb.m4s\n");
  EXPECT_EQ(ListForTarget("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                              "#EXT-X-DISCONTINUITY\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n",
                              {"a.ts"}),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n");
}

// Chunks that left the window before a target that was away took them:
// the first one pushed after the hole is marked, and the mark counts on in
// the discontinuity sequence once it left the list.
TEST(HlsPushListTest, AHoleLeftByTheWindowIsMarked) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::set<std::string> after_hole;
    uint64_t holes_gone;
    std::string expected;
  };
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n";
  const Case cases[] = {
      {"before a chunk between others", {}, {"c42.ts"}, 0,
       head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"a chunk with a discontinuity of its own gets no second one", {}, {"c41.ts"}, 0, kList},
      {"the first of the list, one mark gone before",
       {},
       {"c40.ts"},
       1,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
       "#EXTINF:2.000,\nc40.ts\n#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\n"
       "c41.ts\n#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"a gone mark and a missing oldest chunk count together",
       {"c40.ts", "c41.ts"},
       {"c43.ts"},
       2,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc42.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nc43.ts\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListForTarget(kList, c.missing, c.after_hole, c.holes_gone), c.expected) << c.what;
  }
}

TEST(HlsPushListTest, RelativeKeyUris) {
  const struct {
    const char* list;
    const char* relative;
  } cases[] = {
      {"#EXTM3U\n#EXTINF:2,\na.ts\n", ""},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=1\"\n#EXTINF:2,\na.ts\n", ""},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key1\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n", ""},
      {"#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\na.ts\n", ""},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n#EXTINF:2,\na.ts\n", "hls.key"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"/live/s/hls.key\"\n", "/live/s/hls.key"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"//cdn.example/k\"\n", "//cdn.example/k"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"1http://x/k\"\n", "1http://x/k"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"\"\n", "\"\""},
      // The first relative one, after an absolute one.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"http://a/k\"\n#EXTINF:2,\na.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.key\"\n#EXTINF:2,\nb.ts\n",
       "k2.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeKeyUri(c.list), c.relative) << c.list;
}

// A WebDAV target on 127.0.0.1: takes PUT and DELETE into a map of files,
// or answers every request with the status set in answer.
class FakeTarget {
 public:
  FakeTarget() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTarget() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Requests as "METHOD name" since the last call.
  std::vector<std::string> TakeRequests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(requests_, {});
  }
  std::map<std::string, std::string> Files() {
    std::lock_guard<std::mutex> guard(mutex_);
    return files_;
  }
  std::atomic<int> answer{0};  // 0: take the request

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval timeout{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string text;
      char buffer[65536];
      size_t wanted = std::string::npos;
      while (text.size() < (64u << 20) && (wanted == std::string::npos || text.size() < wanted)) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          std::smatch length;
          const std::string head = text.substr(0, end);
          wanted = end + 4 +
                   (std::regex_search(head, length, std::regex("Content-Length: *([0-9]+)", std::regex::icase))
                        ? std::stoul(length[1])
                        : 0);
        }
      }
      const size_t space = text.find(' ');
      const size_t name_at = text.find("/push/");
      const size_t name_end = text.find(' ', name_at);
      const size_t body_at = text.find("\r\n\r\n");
      int status = answer;
      if (space != std::string::npos && name_at != std::string::npos && name_end != std::string::npos &&
          body_at != std::string::npos) {
        const std::string method = text.substr(0, space);
        const std::string name = text.substr(name_at + 6, name_end - name_at - 6);
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(method + " " + name);
        if (status == 0 && method == "PUT") {
          files_[name] = text.substr(body_at + 4);
          status = 201;
        } else if (status == 0 && method == "DELETE") {
          status = files_.erase(name) != 0 ? 204 : 404;
        }
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status == 0 ? 400 : status) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      EXPECT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> files_;
  std::thread thread_;
};

// The publisher thread's passes over a real packaged stream (2-s chunks, a
// window of 3) and a target that fails and comes back.
class HlsPushPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(256 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
    registry_.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    const std::string text = R"({"hash":"h","duration":2,"chunk_count":3,"protocols":["HLS"]})";
    JsonObjectPtr root = ParseJsonText(text);
    ASSERT_NE(root.get(), nullptr);
    ASSERT_TRUE(ApplyRtmpSettings(registry_, root.get(), "", text));
    stream_ = registry_.registerStream("live", "ts", kLiveProtocolRtmp, false, false, "", "", "");
    ASSERT_NE(stream_, nullptr);
    manager_.OnStreamAdded(std::make_shared<RtmpStreamBuffer>("live", "ts", "", false, 1, LiveRingSettings()));
    HlsPublishRouteConfig rule{"p1", "", "live", "ts", "http://127.0.0.1:" + std::to_string(target_.port()) + "/push/"};
    rule.delete_on_stop = true;
    manager_.ApplySettings("h1", {{rule.IdentityText(), rule}});
    thread_ = std::make_unique<HlsPublisherThread>(nullptr, nullptr, &manager_, &registry_, cache_.get());
  }
  void TearDown() override {
    thread_.reset();
    if (stream_) registry_.unregisterStream(stream_);
    DataCache::SetInstance(nullptr);
  }
  // Feeds the media up to (not including) the given time.
  void FeedUntil(uint32_t ms) {
    std::vector<test::FlvTag> tags;
    for (; fed_ < media_.tags.size() && media_.tags[fed_].timestamp < ms; ++fed_) tags.push_back(media_.tags[fed_]);
    test::FeedFlv(*AsLiveStreamInfo(stream_), tags);
  }
  // The chunk names of the stream's own window.
  std::vector<std::string> Window() {
    std::string list;
    uint64_t cursor = 0;
    EXPECT_EQ(registry_.GetHlsPushChunkList("live", "ts", list, cursor, false), 0);
    return Names(list);
  }
  static std::vector<std::string> Names(const std::string& list) {
    std::vector<std::string> names;
    const std::regex chunk(R"(\n([^#\n][^\n]*\.ts)\n)");
    for (std::sregex_iterator it(list.begin(), list.end(), chunk), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  }
  static std::vector<std::string> Puts(const std::vector<std::string>& names) {
    std::vector<std::string> puts;
    for (const std::string& name : names) puts.push_back("PUT " + name);
    return puts;
  }
  // A pass late enough for any retry that is due.
  void Pass() { thread_->RunPass(now_ms_ += 60000); }

  test::MainLog log_{kLogVerbose};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
  test::TempDir dir_;
  test::FlvMedia media_ = test::MakeFlv(
      dir_,
      "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 21 -c:v libx264 "
      "-g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2");
  size_t fed_ = 0;
  LiveStreamManager registry_;
  LiveStreamInfoPtr stream_;
  HlsPublishManager manager_;
  FakeTarget target_;
  std::unique_ptr<HlsPublisherThread> thread_;
  int64_t now_ms_ = 0;
};

TEST_F(HlsPushPassTest, WindowIsCaughtUpInOrderAndAHoleIsMarked) {
  FeedUntil(6500);
  std::vector<std::string> window = Window();
  ASSERT_EQ(window.size(), 3u);
  Pass();
  std::vector<std::string> expected = Puts(window);
  expected.insert(expected.end(), {"PUT chunks.m3u8", "PUT playlist.m3u8"});
  EXPECT_EQ(target_.TakeRequests(), expected);
  const std::vector<std::string> first = window;

  // The target fails while two chunks are made; its answer is in the line.
  target_.answer = 503;
  FeedUntil(10500);
  window = Window();
  ASSERT_EQ(window.size(), 3u);
  ASSERT_EQ(window.front(), first.back());
  Pass();
  EXPECT_EQ(target_.TakeRequests(), (std::vector<std::string>{"PUT " + window[1]}));
  EXPECT_NE(log_.Text().find("failed: PUT of '" + window[1] + "' answered 503 Service Unavailable (retrying"),
            std::string::npos)
      << log_.Text();

  // Back: both, oldest first, then the list; what left the list goes.
  target_.answer = 0;
  Pass();
  expected = {"PUT " + window[1], "PUT " + window[2], "PUT chunks.m3u8", "DELETE " + first[0], "DELETE " + first[1]};
  EXPECT_EQ(target_.TakeRequests(), expected);
  EXPECT_EQ(target_.Files()["chunks.m3u8"].find("#EXT-X-DISCONTINUITY"), std::string::npos);
  EXPECT_NE(log_.Text().find("connected again"), std::string::npos);

  // It fails while four are made: the oldest of them leaves the window
  // before the target is back; the others go, the list marks the hole.
  const std::vector<std::string> before = window;
  target_.answer = 503;
  FeedUntil(18500);
  Pass();
  target_.TakeRequests();
  target_.answer = 0;
  window = Window();
  ASSERT_EQ(window.size(), 3u);
  Pass();
  expected = Puts(window);
  expected.insert(expected.end(), {"PUT chunks.m3u8", "DELETE " + before[0], "DELETE " + before[1],
                                   "DELETE " + before[2]});
  EXPECT_EQ(target_.TakeRequests(), expected);
  std::string list = target_.Files()["chunks.m3u8"];
  EXPECT_TRUE(std::regex_search(list, std::regex("\n#EXT-X-DISCONTINUITY\n#EXTINF:[0-9.]+,\n" + window[0] + "\n")))
      << list;
  EXPECT_EQ(list.find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << list;
  EXPECT_NE(log_.Text().find("1 chunk(s) left the list before the target took them; its list marks the hole before '" +
                             window[0] + "'"),
            std::string::npos)
      << log_.Text();

  // The marked chunk leaves: the discontinuity sequence counts it.
  FeedUntil(20500);
  Pass();
  list = target_.Files()["chunks.m3u8"];
  EXPECT_NE(list.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << list;
  const std::string last = list;

  // The rule goes: the last list says the end, then (delete_on_stop) every
  // file pushed leaves the target.
  target_.TakeRequests();
  manager_.ApplySettings("h2", {});
  Pass();
  const std::vector<std::string> requests = target_.TakeRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "PUT chunks.m3u8");
  EXPECT_EQ(requests.size(), 1 + Window().size() + 2);
  EXPECT_TRUE(target_.Files().empty());
  EXPECT_NE(log_.Text().find("hls push to 'http://127.0.0.1:" + std::to_string(target_.port()) +
                             "/push/' for [live/ts] stopped"),
            std::string::npos);
}

// A stopped push whose target refuses the deletes, or is gone: the end of
// the list is tried once and the files left there are named in a line.
TEST_F(HlsPushPassTest, StopWithATargetThatFails) {
  FeedUntil(4500);
  Pass();
  ASSERT_EQ(target_.Files().count("chunks.m3u8"), 1u);
  target_.TakeRequests();
  target_.answer = 403;
  manager_.ApplySettings("h2", {});
  Pass();
  const std::vector<std::string> requests = target_.TakeRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "PUT chunks.m3u8");
  EXPECT_NE(log_.Text().find("the last list (EXT-X-ENDLIST) was not sent: PUT of 'chunks.m3u8' answered 403 Forbidden"),
            std::string::npos)
      << log_.Text();
  EXPECT_NE(log_.Text().find("files stay at the target (DELETE of '"), std::string::npos) << log_.Text();
  EXPECT_EQ(thread_->GetJobCount(), 0u);
}

}  // namespace
