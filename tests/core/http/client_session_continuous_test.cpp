// Continuous live responses of the HTTP/1.x session on a real worker,
// read by curl. MPEG-TS: the newest chunk first, each new chunk as the
// stream makes it, and the end of the response when the stream goes or a
// named chunk has left the cache. Icecast: the oldest chunk first, ICY
// metadata blocks every interval across chunk boundaries, malformed framed
// chunks. The streams live in in-memory rings; the test puts the chunk
// bytes into the cache as the packager does. Chunks as large as a live
// stream's go out from the item's shared pages or the worker's copy of them
// (sendfile) instead of from memory: several listeners read those.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// Large enough for the cache's shared memory, which sockets send from.
constexpr size_t kSharedChunkSize = 188 * 1000;
static_assert(kSharedChunkSize >= kSharedMemoryMinSize);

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
  void AddChunk(uint64_t sequence, bool in_cache = true, size_t size = kChunkSize) {
    if (in_cache) {
      const std::string key = "/tv/s1/c" + std::to_string(sequence);
      CacheItem* item = nullptr;
      ASSERT_EQ(cache_.GetOrReserve(key, &item, false), 2);
      ASSERT_TRUE(cache_.AllocateItemData(item, size, 1, CacheItemKind::Live));
      item->SetContentType("video/MP2T");
      item->SetBeingDownloaded();
      for (size_t at = 0; at < size; at += 188) {
        item->Data()[at] = 0x47;
        std::memset(item->Data() + at + 1, static_cast<int>(sequence), 187);
      }
      item->SetSize(size);
      item->SetReady();
      item->Release();
    }
    GetMpegtsHttpLiveManager().AddChunk("tv", "s1", sequence, 1, 1000, nullptr, 0, 3);
  }
  static std::string Expected(std::initializer_list<int> sequences, size_t size = kChunkSize) {
    std::string bytes;
    for (int sequence : sequences) {
      for (size_t at = 0; at < size; at += 188) {
        bytes.push_back(0x47);
        bytes.append(187, static_cast<char>(sequence));
      }
    }
    return bytes;
  }
  // At least `count` listeners wait for the next chunk.
  bool Parked(SessionHarness& harness, size_t count = 1) {
    return harness.WaitForClients(ClientSession::kStateWaitLiveStream, count);
  }
  size_t ReceivedBytes(const test::TempDir& dir) {
    struct stat info {};
    return stat(dir.File("body").c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  size_t ReceivedBytes() { return ReceivedBytes(dir_); }
  // curl on its own thread: the test feeds the stream meanwhile.
  struct Reader {
    std::thread thread;
    sessiontest::CurlResult result;
    std::chrono::steady_clock::duration took{};
  };
  // dir: where curl writes; the fixture's own unless given.
  void StartReader(Reader& reader, SessionHarness& harness, std::vector<std::string> extra = {},
                   const test::TempDir* dir = nullptr) {
    extra.push_back(harness.Url("/tv/s1/mpeg.2ts"));
    const test::TempDir& into = dir != nullptr ? *dir : dir_;
    reader.thread = std::thread([&reader, &into, extra] {
      const auto start = std::chrono::steady_clock::now();
      reader.result = Curl(into, extra);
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

// A parked listener writes a new chunk as it is told of it, with no writable
// event between: the bytes still count as activity, so a listener that is
// served chunk after chunk is never taken for an idle one.
TEST_F(ContinuousMpegtsTest, ChunksWrittenAtOnceKeepTheListenerActive) {
  SessionHarness harness(Shared());
  AddChunk(1);
  Reader reader;
  StartReader(reader, harness, {"-N"});
  ASSERT_TRUE(Parked(harness));
  const auto activity = [&] {
    int64_t latest = -1;
    harness.RunOnWorker([&] {
      for (const auto& [fd, session] : harness.Worker().GetSessions()) {
        if (dynamic_cast<ClientSession*>(session) != nullptr) latest = session->GetLastActivityTime();
      }
    });
    return latest;
  };
  const int64_t parked_at = activity();
  ASSERT_GE(parked_at, 0);
  for (int sequence = 2; sequence <= 3; ++sequence) {
    // The worker's clock counts whole seconds.
    std::this_thread::sleep_for(1100ms);
    AddChunk(static_cast<uint64_t>(sequence));
    ASSERT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= static_cast<size_t>(sequence) * kChunkSize; }, 20s));
    ASSERT_TRUE(Parked(harness));
  }
  EXPECT_GE(activity(), parked_at + 2);
  GetMpegtsHttpLiveManager().UnregisterStream("tv/s1");
  reader.thread.join();
  EXPECT_TRUE(reader.result.body == Expected({1, 2, 3})) << reader.result.body.size();
}

// Listeners of a live stream's large chunks: the first answers of an item
// come from memory, later ones from its shared pages and then from the
// worker's copy. Each listener gets every chunk whole and in order whatever
// its chunks were sent from, the first one behind the header included.
TEST_F(ContinuousMpegtsTest, ListenersOfLargeChunksGetTheSameBytesFromTheItemsPages) {
  SessionHarness harness(Shared());
  constexpr size_t kListeners = 6;
  AddChunk(1, true, kSharedChunkSize);
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  std::vector<Reader> readers(kListeners);
  for (size_t i = 0; i < kListeners; ++i) {
    dirs.push_back(std::make_unique<test::TempDir>());
    StartReader(readers[i], harness, {"-N"}, dirs.back().get());
  }
  ASSERT_TRUE(Parked(harness, kListeners));
  for (uint64_t sequence = 2; sequence <= 3; ++sequence) {
    AddChunk(sequence, true, kSharedChunkSize);
    for (const auto& dir : dirs) {
      ASSERT_TRUE(test::WaitFor([&] { return ReceivedBytes(*dir) >= sequence * kSharedChunkSize; }, 20s));
    }
    ASSERT_TRUE(Parked(harness, kListeners));
  }
  // The sockets took the items' pages, not only copies out of memory.
  CacheItem* item = cache_.Find("/tv/s1/c2");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->WasSentFromFile());
  item->Release();
  GetMpegtsHttpLiveManager().UnregisterStream("tv/s1");
  const std::string expected = Expected({1, 2, 3}, kSharedChunkSize);
  for (Reader& reader : readers) {
    reader.thread.join();
    EXPECT_EQ(reader.result.exit_code, 0);
    EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
    EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size();
  }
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

namespace {

// The Icecast output as the session sees it: chunks in memory, and a
// description whose metadata interval the test picks.
class IcecastStub final : public BaseHTTPLiveManager, public IIcecastLiveOutput {
 public:
  IcecastStub() : BaseHTTPLiveManager(kHttpLiveKindIcecast) {}
  void UnregisterStream(const std::string& key) override { BaseHTTPLiveManager::UnregisterStream(key); }
  void SetStreamInfo(const std::string&, const std::string&, const IcecastStreamInfo&, const std::string&) override {}
  int GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const override {
    if (key != "radio/s2") return 0;
    info.name = "test radio";
    info.metadata_interval = 8192;
    return 1;
  }
};

struct IcyEntry {
  uint64_t position;
  std::string text;  // 16 x L bytes; empty: a stop mark (L = 0)
};

class ContinuousIcecastTest : public ContinuousMpegtsTest {
 protected:
  ContinuousIcecastTest() {
    mapper_.Add("/radio/", {RouteKind::LiveIcecast, "cameras://", "/radio/"});
    SetIcecastHttpLiveManager(&icecast_);
    LiveStreamManager::GetInstance().SetIcecastLiveManager(&icecast_);
  }
  ~ContinuousIcecastTest() override {
    icecast_.UnregisterStream("radio/s2");
    LiveStreamManager::GetInstance().SetIcecastLiveManager(nullptr);
    SetIcecastHttpLiveManager(nullptr);
  }
  // The audio byte at a stream position: the reader can tell where every
  // byte came from.
  static char AudioAt(uint64_t position) { return static_cast<char>((position * 7 + position / 251) & 0xFF); }
  // A framed chunk of `audio` bytes from stream position `start`.
  void AddFramed(uint64_t sequence, uint64_t start, uint32_t audio, const std::vector<IcyEntry>& entries) {
    std::string bytes;
    for (uint64_t at = 0; at < audio; ++at) bytes.push_back(AudioAt(start + at));
    AddFramedAudio(sequence, start, bytes, entries);
  }
  // The same with the audio bytes given.
  void AddFramedAudio(uint64_t sequence, uint64_t start, const std::string& audio,
                      const std::vector<IcyEntry>& entries = {}) {
    std::string item(12, '\0');
    for (int i = 0; i < 8; ++i) item[i] = static_cast<char>((start >> (8 * i)) & 0xFF);
    const auto index = static_cast<uint32_t>(12 + audio.size());
    for (int i = 0; i < 4; ++i) item[8 + i] = static_cast<char>((index >> (8 * i)) & 0xFF);
    item += audio;
    for (const IcyEntry& entry : entries) {
      for (int i = 0; i < 8; ++i) item.push_back(static_cast<char>((entry.position >> (8 * i)) & 0xFF));
      item.push_back(static_cast<char>(entry.text.size() / 16));
      item += entry.text;
    }
    StoreRaw("/radio/s2/c" + std::to_string(sequence), item);
    icecast_.AddChunk("radio", "s2", sequence, 6, 6000, nullptr, 0, 4);
  }
  void StoreRaw(const std::string& key, const std::string& bytes) {
    CacheItem* item = nullptr;
    ASSERT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    ASSERT_TRUE(cache_.AllocateItemData(item, bytes.size(), 1, CacheItemKind::Live));
    item->SetContentType("audio/aacp");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
    item->Release();
  }
  static std::string Block(char letter) { return std::string(1, '\1') + std::string(16, letter); }
  void Listen(Reader& reader, SessionHarness& harness, bool metadata, size_t total) {
    std::vector<std::string> args = {"-N"};
    if (metadata) args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
    args.push_back(harness.Url("/radio/s2/icecast.audio"));
    reader.thread = std::thread([this, &reader, args] { reader.result = Curl(dir_, args); });
    ASSERT_TRUE(Parked(harness));
    // Five chunks across the 8192-byte interval: an entry exactly at a
    // metadata point (A), a stop mark that hides the entry after it (C),
    // an entry that applies twice but is sent once (D).
    AddFramed(3, 10000, 5000, {{10000, std::string(16, 'B')}});
    AddFramed(4, 15000, 5000, {{15000, ""}, {15500, std::string(16, 'C')}});
    AddFramed(5, 20000, 20000, {{20000, std::string(16, 'D')}});
    EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= total; }, 20s)) << ReceivedBytes();
    icecast_.UnregisterStream("radio/s2");
    reader.thread.join();
  }
  std::string Audio(uint64_t from, uint64_t to) {
    std::string bytes;
    for (uint64_t at = from; at < to; ++at) bytes.push_back(AudioAt(at));
    return bytes;
  }

  IcecastStub icecast_;
};

TEST_F(ContinuousIcecastTest, MetadataEveryIntervalAcrossChunksOldestChunkFirst) {
  SessionHarness harness(Shared());
  AddFramed(1, 0, 5000, {});
  AddFramed(2, 5000, 5000, {{8192, std::string(16, 'A')}});
  Reader reader;
  const std::string expected = Audio(0, 8192) + Block('A') + Audio(8192, 16384) + std::string(1, '\0') +
                               Audio(16384, 24576) + Block('D') + Audio(24576, 32768) + std::string(1, '\0') +
                               Audio(32768, 40000);
  Listen(reader, harness, true, expected.size());
  EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
  EXPECT_NE(reader.result.headers.find("icy-metaint: 8192"), std::string::npos) << reader.result.headers;
  EXPECT_NE(reader.result.headers.find("icy-name: test radio"), std::string::npos) << reader.result.headers;
  EXPECT_EQ(reader.result.headers.find("Content-Length"), std::string::npos) << reader.result.headers;
  ASSERT_EQ(reader.result.body.size(), expected.size());
  for (size_t at = 0; at < expected.size(); ++at) {
    ASSERT_EQ(reader.result.body[at], expected[at]) << "first difference at byte " << at;
  }
}

TEST_F(ContinuousIcecastTest, WithoutTheRequestHeaderTheAudioIsPure) {
  SessionHarness harness(Shared());
  AddFramed(1, 0, 5000, {});
  AddFramed(2, 5000, 5000, {{8192, std::string(16, 'A')}});
  Reader reader;
  Listen(reader, harness, false, 40000);
  EXPECT_EQ(reader.result.headers.find("icy-metaint"), std::string::npos) << reader.result.headers;
  EXPECT_TRUE(reader.result.body == Audio(0, 40000)) << reader.result.body.size();
}

// The chunk the stream is filling goes out as it grows, and the metadata
// interval counts the bytes sent whatever the pieces: a block falls every
// 8192 bytes across a stored chunk, the chunk being filled (its entries
// held beside it) and the next chunk being filled, and is sent once per
// entry.
TEST_F(ContinuousIcecastTest, TheChunkBeingFilledGoesOutAsItGrowsWithItsMetadata) {
  SessionHarness harness(Shared());
  AddFramed(1, 0, 5000, {});
  using Entries = std::vector<std::pair<uint64_t, std::string>>;
  auto append = [this](uint64_t chunk_start, uint64_t from, uint64_t to, const Entries& entries) {
    const std::string audio = Audio(from, to);
    icecast_.AppendOpenChunk("radio", "s2", reinterpret_cast<const uint8_t*>(audio.data()),
                             static_cast<uint32_t>(audio.size()), static_cast<uint32_t>(from - chunk_start),
                             chunk_start, 4, &entries);
  };
  append(5000, 5000, 6000, {{7000, Block('E')}});
  Reader reader;
  reader.thread = std::thread([this, &reader, &harness] {
    reader.result = Curl(dir_, {"-N", "-H", "Icy-MetaData: 1", harness.Url("/radio/s2/icecast.audio")});
  });
  // The stored chunk and what the open one holds, then each piece as it
  // comes (pieces wider apart than the wake interval).
  ASSERT_TRUE(test::WaitFor([&] { return ReceivedBytes() == 6000; }, 10s)) << ReceivedBytes();
  ASSERT_TRUE(Parked(harness));
  std::this_thread::sleep_for(BaseHTTPLiveManager::kOpenChunkWake + 50ms);
  append(5000, 6000, 9000, {{7000, Block('E')}});
  ASSERT_TRUE(test::WaitFor([&] { return ReceivedBytes() == 9000 + 17; }, 10s)) << ReceivedBytes();
  std::this_thread::sleep_for(BaseHTTPLiveManager::kOpenChunkWake + 50ms);
  append(5000, 9000, 12000, {{7000, Block('E')}});
  ASSERT_TRUE(test::WaitFor([&] { return ReceivedBytes() == 12000 + 17; }, 10s)) << ReceivedBytes();
  // Stored whole; the next chunk, with an entry that applies from before
  // the next interval and one after the end of what is sent.
  AddFramed(2, 5000, 7000, {{7000, std::string(16, 'E')}});
  append(12000, 12000, 17000, {{12000, Block('F')}, {30000, Block('G')}});
  const std::string expected = Audio(0, 8192) + Block('E') + Audio(8192, 16384) + Block('F') + Audio(16384, 17000);
  EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= expected.size(); }, 10s)) << ReceivedBytes();
  icecast_.UnregisterStream("radio/s2");
  reader.thread.join();
  EXPECT_NE(reader.result.headers.find("icy-metaint: 8192"), std::string::npos) << reader.result.headers;
  ASSERT_EQ(reader.result.body.size(), expected.size());
  for (size_t at = 0; at < expected.size(); ++at) {
    ASSERT_EQ(reader.result.body[at], expected[at]) << "first difference at byte " << at;
  }
}

// The first burst reaches back over the chunks that fit in it; one the
// cache let go leaves it to the newer ones instead of failing the answer.
TEST_F(ContinuousIcecastTest, AnOlderChunkGoneFromTheCacheLeavesTheBurstToTheNewer) {
  SessionHarness harness(Shared());
  icecast_.AddChunk("radio", "s2", 1, 6, 6000, nullptr, 0, 4);
  AddFramed(2, 5000, 5000, {});
  Reader reader;
  reader.thread = std::thread([this, &reader, &harness] {
    reader.result = Curl(dir_, {"-N", harness.Url("/radio/s2/icecast.audio")});
  });
  EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= 5000; }, 10s)) << ReceivedBytes();
  ASSERT_TRUE(Parked(harness));
  icecast_.UnregisterStream("radio/s2");
  reader.thread.join();
  EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
  EXPECT_TRUE(reader.result.body == Audio(5000, 10000)) << reader.result.body.size();
}

// count ADTS frames (AAC-LC, 44.1 kHz, stereo) of frame bytes each.
std::string AdtsFrames(uint32_t count, uint32_t frame) {
  std::string bytes;
  for (uint32_t i = 0; i < count; ++i) {
    const char head[7] = {'\xFF', '\xF1', '\x50', static_cast<char>(0x80 | (frame >> 11)),
                          static_cast<char>((frame >> 3) & 0xFF), static_cast<char>(((frame & 7) << 5) | 0x1F),
                          '\xFC'};
    bytes.append(head, sizeof head);
    bytes.append(frame - sizeof head, static_cast<char>(i));
  }
  return bytes;
}

// The first burst (64 KiB) ends 36 bytes into the older chunk, inside its
// last frame: no frame of that chunk begins within the burst, so the
// burst starts with the newer chunk (the listener was answered 500 for an
// empty first piece).
TEST_F(ContinuousIcecastTest, ABurstEndingInsideAnOlderChunksLastFrameStartsWithTheNewer) {
  SessionHarness harness(Shared());
  const std::string older = AdtsFrames(10, 500);
  const std::string newer = AdtsFrames(131, 500);
  AddFramedAudio(1, 0, older);
  AddFramedAudio(2, older.size(), newer);
  Reader reader;
  reader.thread = std::thread([this, &reader, &harness] {
    reader.result = Curl(dir_, {"-N", harness.Url("/radio/s2/icecast.audio")});
  });
  EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= newer.size(); }, 10s)) << ReceivedBytes();
  // Not asserted: the reader must be joined either way.
  EXPECT_TRUE(Parked(harness));
  icecast_.UnregisterStream("radio/s2");
  reader.thread.join();
  EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
  EXPECT_TRUE(reader.result.body == newer) << reader.result.body.size();
}

TEST_F(ContinuousIcecastTest, MalformedFirstChunkAnswers500) {
  SessionHarness harness(Shared());
  struct Case {
    const char* name;
    std::string item;
  };
  const Case cases[] = {
      {"head only", std::string(12, '\0')},
      {"index offset below the head", std::string("\0\0\0\0\0\0\0\0\x05\0\0\0abcdef", 18)},
      {"index offset past the end", std::string("\0\0\0\0\0\0\0\0\xFF\0\0\0abcdef", 18)},
  };
  uint64_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRaw("/radio/s2/c" + std::to_string(sequence), c.item);
    icecast_.AddChunk("radio", "s2", sequence, 6, 6000, nullptr, 0, 4);
    ++sequence;
    sessiontest::CurlResult answer = Curl(dir_, {harness.Url("/radio/s2/icecast.audio")});
    EXPECT_NE(answer.headers.find("HTTP/1.1 500"), std::string::npos) << answer.headers;
    icecast_.UnregisterStream("radio/s2");
  }
}

}  // namespace
