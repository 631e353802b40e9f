// Continuous live MPEG-TS responses of the HTTP/1.x session on a real
// worker, read by curl: the newest chunk first, each new chunk as the
// stream makes it, and the end of the response when the stream goes or a
// named chunk has left the cache. The stream is the process-wide kind-5
// manager with an in-memory ring; the test puts the chunk bytes into the
// cache as the packager does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

constexpr size_t kChunkSize = 188 * 40;

class ContinuousMpegtsTest : public nettest::LoggedTest {
 protected:
  ContinuousMpegtsTest() : cache_(64 << 20, &clock_) {
    test::InstallMemoryChunkRings();
    mapper_.Add("/tv/", {RouteKind::LiveMpegts, "cameras://", "/tv/"});
  }
  ~ContinuousMpegtsTest() override { GetMpegtsHttpLiveManager().UnregisterStream("tv/s1"); }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    return shared;
  }
  // Chunk `sequence` of tv/s1: TS packets whose second byte is the
  // sequence, so the received bytes tell the chunks apart. in_cache false:
  // the ring names a chunk the cache no longer holds.
  void AddChunk(uint64_t sequence, bool in_cache = true) {
    if (in_cache) {
      const std::string key = "/tv/s1/c" + std::to_string(sequence);
      CacheItem* item = nullptr;
      ASSERT_EQ(cache_.GetOrReserve(key, &item, false), 2);
      ASSERT_TRUE(cache_.AllocateItemData(item, kChunkSize, 1, CacheItemKind::Live));
      item->SetContentType("video/MP2T");
      item->SetBeingDownloaded();
      for (size_t at = 0; at < kChunkSize; at += 188) {
        item->Data()[at] = 0x47;
        std::memset(item->Data() + at + 1, static_cast<int>(sequence), 187);
      }
      item->SetSize(kChunkSize);
      item->SetReady();
      item->Release();
    }
    GetMpegtsHttpLiveManager().AddChunk("tv", "s1", sequence, 1, 1000, nullptr, 0, 3);
  }
  static std::string Expected(std::initializer_list<int> sequences) {
    std::string bytes;
    for (int sequence : sequences) {
      for (size_t at = 0; at < kChunkSize; at += 188) {
        bytes.push_back(0x47);
        bytes.append(187, static_cast<char>(sequence));
      }
    }
    return bytes;
  }
  bool Parked(SessionHarness& harness) {
    return test::WaitFor(
        [&] {
          bool found = false;
          harness.RunOnWorker([&] {
            for (const auto& [fd, session] : harness.Worker().GetSessions()) {
              auto* client = dynamic_cast<ClientSession*>(session);
              if (client != nullptr && client->GetState() == ClientSession::kStateWaitLiveStream) found = true;
            }
          });
          return found;
        },
        20s);
  }
  size_t ReceivedBytes() {
    struct stat info {};
    return stat(dir_.File("body").c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  // curl on its own thread: the test feeds the stream meanwhile.
  struct Reader {
    std::thread thread;
    sessiontest::CurlResult result;
    std::chrono::steady_clock::duration took{};
  };
  void StartReader(Reader& reader, SessionHarness& harness, std::vector<std::string> extra = {}) {
    extra.push_back(harness.Url("/tv/s1/mpeg.2ts"));
    reader.thread = std::thread([this, &reader, extra] {
      const auto start = std::chrono::steady_clock::now();
      reader.result = Curl(dir_, extra);
      reader.took = std::chrono::steady_clock::now() - start;
    });
  }

  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
};

TEST_F(ContinuousMpegtsTest, StartsWithTheNewestChunkFollowsTheStreamAndEndsWhenItGoes) {
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness, {"-N"});
  // Chunk 2 sent, the session waits for the next one.
  ASSERT_TRUE(Parked(harness));
  AddChunk(3);
  EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= 2 * kChunkSize; }, 20s));
  // The stream stops while the listener waits: the response ends at once.
  GetMpegtsHttpLiveManager().UnregisterStream("tv/s1");
  reader.thread.join();
  EXPECT_EQ(reader.result.exit_code, 0);
  EXPECT_LT(reader.took, 15s);
  EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
  EXPECT_NE(reader.result.headers.find("Content-Type: video/MP2T"), std::string::npos) << reader.result.headers;
  EXPECT_EQ(reader.result.headers.find("Content-Length"), std::string::npos) << reader.result.headers;
  EXPECT_EQ(reader.result.headers.find("Accept-Ranges"), std::string::npos) << reader.result.headers;
  EXPECT_TRUE(reader.result.body == Expected({2, 3})) << reader.result.body.size();
}

TEST_F(ContinuousMpegtsTest, AChunkGoneFromTheCacheAnswers500OrEndsTheResponse) {
  SessionHarness harness(Shared());
  // The ring names a chunk the cache no longer holds: 500 before the
  // header...
  AddChunk(1, false);
  sessiontest::CurlResult gone = Curl(dir_, {harness.Url("/tv/s1/mpeg.2ts")});
  EXPECT_NE(gone.headers.find("HTTP/1.1 500"), std::string::npos) << gone.headers;
  // ...and ends the response after it, without a second status.
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness);
  ASSERT_TRUE(Parked(harness));
  AddChunk(3, false);
  reader.thread.join();
  EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
  EXPECT_TRUE(reader.result.body == Expected({2})) << reader.result.body.size();
  EXPECT_LT(reader.took, 15s);
}

TEST_F(ContinuousMpegtsTest, UnknownStreamAndHeadRequest) {
  SessionHarness harness(Shared());
  EXPECT_NE(Curl(dir_, {harness.Url("/tv/none/mpeg.2ts")}).headers.find("HTTP/1.1 500"), std::string::npos);
  AddChunk(7);
  // HEAD: the header alone, not an endless body.
  sessiontest::CurlResult head = Curl(dir_, {"-I", harness.Url("/tv/s1/mpeg.2ts")});
  EXPECT_EQ(head.exit_code, 0);
  EXPECT_NE(head.headers.find("HTTP/1.1 200"), std::string::npos) << head.headers;
  EXPECT_LT(head.body.size(), kChunkSize) << head.body.size();
}

}  // namespace
