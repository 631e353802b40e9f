// Advertisements in continuous Icecast responses of the HTTP/1.x session on
// a real worker, read by curl, against a fake advertising side. The chunks
// are ADTS frames of 64 kHz audio (1440 ticks each, 375 to a 6-s chunk)
// whose payload names chunk and frame, the ad's frames name themselves, so
// the body tells which audio went out in which order: the answer that
// waits for the viewer's rules and for a content still loading, a content
// that never loads (its break is skipped and no live audio is lost), a bad
// frame inside the live audio an ad displaced (the response ends), ICY
// metadata blocks that keep their interval across ad samples, two breaks
// in one chunk, ad audio that is not ADTS, and the report of a break (a
// listener's, never a HEAD's).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/live/base_reader.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/net/net_fixture.h"
#include "core/seams/advertising_audio.h"
#include "core/seams/advertising_observers.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

constexpr uint32_t kFramesPerChunk = 375;
constexpr uint32_t kFrameSize = 11;

// An ADTS frame (AAC LC, 64 kHz, stereo) with a 4-byte payload.
std::string Frame(uint8_t a, uint16_t b, uint8_t c) {
  std::string frame(kFrameSize, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xF1';
  frame[2] = static_cast<char>((1 << 6) | (2 << 2));
  frame[3] = static_cast<char>(2 << 6);
  frame[4] = static_cast<char>(kFrameSize >> 3);
  frame[5] = static_cast<char>(((kFrameSize & 7) << 5) | 0x1F);
  frame[6] = '\xFC';
  frame[7] = static_cast<char>(a);
  frame[8] = static_cast<char>(b >> 8);
  frame[9] = static_cast<char>(b & 0xFF);
  frame[10] = static_cast<char>(c);
  return frame;
}
std::string LiveFrames(uint8_t chunk, uint16_t from, uint16_t to) {
  std::string bytes;
  for (uint16_t i = from; i < to; ++i) bytes += Frame(chunk, i, 0x11);
  return bytes;
}
std::string AdFrames(uint16_t count) {
  std::string bytes;
  for (uint16_t i = 0; i < count; ++i) bytes += Frame(0xAD, i, 0x55);
  return bytes;
}

// How a content's reader delivers its audio.
enum class AdAudio { kAdts, kRawAac, kMp3 };

class FakeReader final : public BaseReader {
 public:
  FakeReader(uint16_t frames, AdAudio audio) : frames_(frames), audio_(audio) {}
  bool GetVideoDuration(uint64_t&, uint32_t&) override { return false; }
  bool GetAudioDuration(uint64_t&, uint32_t&) override { return false; }
  bool GetVideoSequenceHeader(RtmpBufferItemPtr&) override { return false; }
  // AAC LC, 64 kHz, stereo.
  bool GetAudioSequenceHeader(RtmpBufferItemPtr& item) override {
    item = MakeAacSequenceHeader(2, 2, 2);
    return true;
  }
  uint8_t GetAudioStreamType() override { return audio_ == AdAudio::kMp3 ? 4 : 15; }
  bool ReadAudioSample(bool& end, ReaderSample& sample) override {
    end = next_ == frames_;
    if (end) return true;
    frame_ = Frame(0xAD, next_++, 0x55);
    // An MP4 content's AAC comes without its header.
    if (audio_ == AdAudio::kRawAac) frame_.erase(0, 7);
    sample = ReaderSample();
    sample.data = reinterpret_cast<const uint8_t*>(frame_.data());
    sample.size = static_cast<uint32_t>(frame_.size());
    sample.duration_90k = 1440;
    return true;
  }
  bool ReadVideoSample(bool&, ReaderSample&, bool) override { return false; }

 private:
  uint16_t frames_;
  AdAudio audio_;
  uint16_t next_ = 0;
  std::string frame_;
};

class FakeContent final : public IAdvertisingInlineContent {
 public:
  FakeContent(std::string id, std::string uri, bool loaded, uint16_t frames, AdAudio audio = AdAudio::kAdts)
      : loaded_(loaded), id_(std::move(id)), uri_(std::move(uri)), frames_(frames), audio_(audio) {}
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return uri_; }
  bool IsLoaded() const override { return loaded_.load(); }
  bool IsFile() const override { return uri_.rfind("file://", 0) == 0; }
  std::unique_ptr<BaseReader> CreateReader(uint32_t) const override {
    return loaded_ ? std::make_unique<FakeReader>(frames_, audio_) : nullptr;
  }
  std::atomic<bool> loaded_;

 private:
  std::string id_;
  std::string uri_;
  uint16_t frames_;
  AdAudio audio_;
};

class FakeAnswer final : public IAdvertisingRulesAnswer {
 public:
  int GetState() const override { return state.load(); }
  std::atomic<int> state{kAnswered};
};

// One answer for every request; each break is scheduled by the first
// window that holds its second.
class FakeInsertion final : public IAdvertisingAudioInsertion {
 public:
  std::shared_ptr<IAdvertisingRulesAnswer> RequestRules(const AdvertisingRulesQuery& query) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(std::to_string(query.protocol) + " t" + std::to_string(query.stream_time));
    return answer;
  }
  void AddScheduledBreaks(std::vector<AudioAdBreak>& out, const IAdvertisingRulesAnswer&, uint64_t s0, uint64_t s1,
                          uint64_t, uint64_t, uint64_t, uint32_t session_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    windows.push_back(std::to_string(s0) + "-" + std::to_string(s1) + (session_id == 0 ? " s0" : " sid"));
    for (const AudioAdBreak& entry : breaks) {
      if (entry.time < s0 || entry.time >= s1) continue;
      // Each schedule reports its breaks on its own, as the rules do.
      out.push_back(entry);
      out.back().logger_info = std::make_shared<AdvertisingLoggerInfo>(entry.logger_info->rule_id);
    }
  }
  std::mutex mutex;
  std::shared_ptr<FakeAnswer> answer = std::make_shared<FakeAnswer>();
  std::vector<AudioAdBreak> breaks;
  std::vector<std::string> requests;
  std::vector<std::string> windows;
};

// Keeps the worker's registrations so the test can report to them.
class FakeRegistry final : public IAdvertisingObserverRegistry {
 public:
  bool AddContentObserver(const std::string& key, IAdvertisingContentObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    content[key] = observer;
    return true;
  }
  void RemoveContentObserver(const std::string& key, IAdvertisingContentObserver*) override {
    std::lock_guard<std::mutex> lock(mutex);
    content.erase(key);
  }
  bool AddRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    rules[id] = observer;
    return true;
  }
  void RemoveRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override {
    std::lock_guard<std::mutex> lock(mutex);
    rules.erase(id);
  }
  std::mutex mutex;
  std::map<std::string, IAdvertisingContentObserver*> content;
  std::map<uint32_t, IAdvertisingRulesRequestObserver*> rules;
};

class IcecastStub final : public BaseHTTPLiveManager, public IIcecastLiveOutput {
 public:
  IcecastStub() : BaseHTTPLiveManager(kHttpLiveKindIcecast) {}
  void UnregisterStream(const std::string& key) override { BaseHTTPLiveManager::UnregisterStream(key); }
  void SetStreamInfo(const std::string&, const std::string&, const IcecastStreamInfo&, const std::string&) override {}
  int GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const override {
    if (key != "radio/s2" || metaint == 0) return 0;
    info.metadata_interval = metaint;
    return 1;
  }
  uint64_t metaint = 0;
};

class IcecastAdsSessionTest : public nettest::LoggedTest {
 protected:
  IcecastAdsSessionTest() : cache_(64 << 20, &clock_) {
    std::istringstream settings("advertising_url = file:///ads/rules.json\nicecast_chunk_duration_sec = 6\n");
    LoadConfigFile(settings, GetConfig());
    sessions_.SetAdvertising(&advertising_);
    test::InstallMemoryChunkRings();
    mapper_.Add("/radio/", {RouteKind::LiveIcecast, "cameras://", "/radio/"});
    SetIcecastHttpLiveManager(&icecast_);
    LiveStreamManager::GetInstance().SetIcecastLiveManager(&icecast_);
    SetAdvertisingAudioInsertion(&insertion_);
  }
  ~IcecastAdsSessionTest() override {
    SetAdvertisingAudioInsertion(nullptr);
    icecast_.UnregisterStream("radio/s2");
    LiveStreamManager::GetInstance().SetIcecastLiveManager(nullptr);
    SetIcecastHttpLiveManager(nullptr);
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    shared.ads_observers = &registry_;
    return shared;
  }
  // Chunk `sequence` of radio/s2: its live frames, framed (12-byte head,
  // no metadata entries) when the stream has a metadata interval.
  void AddChunk(uint8_t sequence, std::string audio = std::string()) {
    if (audio.empty()) audio = LiveFrames(sequence, 0, kFramesPerChunk);
    std::string item;
    if (icecast_.metaint != 0) {
      item.assign(12, '\0');
      const uint64_t start = (sequence - 1) * audio.size();
      for (int i = 0; i < 8; ++i) item[i] = static_cast<char>((start >> (8 * i)) & 0xFF);
      const uint32_t index = 12 + static_cast<uint32_t>(audio.size());
      for (int i = 0; i < 4; ++i) item[8 + i] = static_cast<char>((index >> (8 * i)) & 0xFF);
    }
    item += audio;
    const std::string key = "/radio/s2/c" + std::to_string(sequence);
    CacheItem* cached = nullptr;
    ASSERT_EQ(cache_.GetOrReserve(key, &cached, false), 2);
    ASSERT_TRUE(cache_.AllocateItemData(cached, item.size(), 1, CacheItemKind::Live));
    cached->SetContentType("audio/aacp");
    cached->SetBeingDownloaded();
    std::memcpy(cached->Data(), item.data(), item.size());
    cached->SetSize(item.size());
    cached->SetReady();
    cached->Release();
    icecast_.AddChunk("radio", "s2", sequence, 6, 6000, nullptr, 0, 4);
  }
  std::shared_ptr<FakeContent> AddBreak(uint64_t second, const std::string& uri, bool loaded, uint16_t frames,
                                        int32_t wait = 0, AdAudio audio = AdAudio::kAdts) {
    auto content = std::make_shared<FakeContent>("ad1", uri, loaded, frames, audio);
    AudioAdBreak entry;
    entry.time = second;
    entry.content = content;
    entry.wait = wait;
    entry.logger_info = std::make_shared<AdvertisingLoggerInfo>("r1");
    insertion_.breaks.push_back(entry);
    return content;
  }
  uint32_t SessionState(SessionHarness& harness) {
    uint32_t state = UINT32_MAX;
    harness.RunOnWorker([&] {
      for (const auto& [fd, session] : harness.Worker().GetSessions()) {
        if (auto* client = dynamic_cast<ClientSession*>(session)) state = client->GetState();
      }
    });
    return state;
  }
  bool WaitForState(SessionHarness& harness, uint32_t state) {
    return test::WaitFor([&] { return SessionState(harness) == state; }, 20s);
  }
  size_t ReceivedBytes() {
    struct stat info {};
    return stat(dir_.File("body").c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  struct Reader {
    std::thread thread;
    sessiontest::CurlResult result;
  };
  void StartReader(Reader& reader, SessionHarness& harness, bool metadata = false) {
    std::vector<std::string> args = {"-N"};
    if (metadata) args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
    args.push_back(harness.Url("/radio/s2/icecast.audio"));
    reader.thread = std::thread([this, &reader, args] { reader.result = Curl(dir_, args); });
  }
  // Once size bytes arrived, the stream goes and the response ends.
  void Finish(Reader& reader, size_t size) {
    EXPECT_TRUE(test::WaitFor([&] { return ReceivedBytes() >= size; }, 20s)) << ReceivedBytes() << " of " << size;
    icecast_.UnregisterStream("radio/s2");
    reader.thread.join();
  }
  // The ICY body's audio, every interval's block checked to be empty.
  static std::string WithoutBlocks(const std::string& body, size_t interval, bool& blocks_empty) {
    std::string audio;
    blocks_empty = true;
    for (size_t at = 0; at < body.size();) {
      audio += body.substr(at, interval);
      at += interval;
      if (at >= body.size()) break;
      if (body[at] != '\0') blocks_empty = false;
      ++at;
    }
    return audio;
  }

  // A listener through a rules wait and a content wait, with metadata
  // blocks every metaint bytes when it is not 0.
  void ListenThroughBothWaits(uint64_t metaint);

  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  sessiontest::FakeAdvertising advertising_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
  IcecastStub icecast_;
  FakeInsertion insertion_;
  FakeRegistry registry_;
};

// 3 s of 64-kHz frames is 187.5: the cut sends 187; a 2-s ad (125 frames)
// then displaces live audio up to 5 s, frame 312.
const std::string kExpected = LiveFrames(1, 0, 187) + AdFrames(125) + LiveFrames(1, 312, 375) + LiveFrames(2, 0, 375);

void IcecastAdsSessionTest::ListenThroughBothWaits(uint64_t metaint) {
  {
    icecast_.metaint = metaint;
    insertion_.answer->state = IAdvertisingRulesAnswer::kPending;
    const std::shared_ptr<FakeContent> content = AddBreak(3, "http://ads.test/ad1.aac", false, 125, 10);
    SessionHarness harness(Shared());
    AddChunk(1);
    Reader reader;
    StartReader(reader, harness, metaint != 0);
    // No header before the rules.
    ASSERT_TRUE(WaitForState(harness, ClientSession::kStateWaitAdRules));
    EXPECT_EQ(ReceivedBytes(), 0u);
    {
      std::lock_guard<std::mutex> lock(registry_.mutex);
      ASSERT_EQ(registry_.rules.size(), 1u);
      insertion_.answer->state = IAdvertisingRulesAnswer::kAnswered;
      registry_.rules.begin()->second->OnAdvertisingRulesRequestCompleted(registry_.rules.begin()->first);
    }
    // The header and the audio before the break, then the wait for the
    // content.
    ASSERT_TRUE(WaitForState(harness, ClientSession::kStateWaitAdContent));
    {
      std::lock_guard<std::mutex> lock(registry_.mutex);
      ASSERT_EQ(registry_.content.count("ad1"), 1u);
      content->loaded_ = true;
      registry_.content["ad1"]->OnAdvertisingContentLoaded("ad1");
    }
    AddChunk(2);
    const size_t size = metaint == 0 ? kExpected.size() : kExpected.size() + kExpected.size() / metaint;
    Finish(reader, size);
    EXPECT_NE(reader.result.headers.find("HTTP/1.1 200"), std::string::npos) << reader.result.headers;
    std::string audio = reader.result.body;
    if (metaint != 0) {
      EXPECT_NE(reader.result.headers.find("icy-metaint: 1000"), std::string::npos) << reader.result.headers;
      bool blocks_empty = false;
      audio = WithoutBlocks(reader.result.body, metaint, blocks_empty);
      EXPECT_TRUE(blocks_empty);
    }
    EXPECT_TRUE(audio == kExpected) << audio.size() << " of " << kExpected.size();
    {
      std::lock_guard<std::mutex> lock(insertion_.mutex);
      // Icecast's protocol; the first window is the response's first chunk
      // with the viewer's rules given; the next chunk's window follows it.
      ASSERT_GE(insertion_.requests.size(), 2u);
      EXPECT_EQ(insertion_.requests[0], "128 t0");
      ASSERT_GE(insertion_.windows.size(), 2u);
      EXPECT_EQ(insertion_.windows[0], "0-6 sid");
    }
  }
}

TEST_F(IcecastAdsSessionTest, AnswerWaitsForRulesThenForTheContentAndResumesInsideTheChunk) {
  ListenThroughBothWaits(0);
}

// The metadata blocks keep their interval across live pieces cut at the
// break and the ad's samples; the ad's blocks are empty.
TEST_F(IcecastAdsSessionTest, MetadataIntervalHoldsAcrossTheAd) { ListenThroughBothWaits(1000); }


TEST_F(IcecastAdsSessionTest, ContentThatNeverLoadsIsSkippedWithoutLosingLiveAudio) {
  AddBreak(3, "http://ads.test/ad1.aac", false, 125, 1);
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness);
  // The first window needs no wait: session id 0, rules given.
  const std::string expected = LiveFrames(1, 0, 375) + LiveFrames(2, 0, 375);
  Finish(reader, expected.size());
  EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size() << " of " << expected.size();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("timer expired, skip advertising content id=ad1"); }, 5s));
  std::lock_guard<std::mutex> lock(insertion_.mutex);
  ASSERT_FALSE(insertion_.windows.empty());
  EXPECT_EQ(insertion_.windows[0], "0-6 s0");
}

TEST_F(IcecastAdsSessionTest, SecondBreakOfAKeptChunkCutsTheAudioAfterTheFirstAd) {
  AddBreak(1, "file:///ads/ad1.aac", true, 62);
  AddBreak(4, "file:///ads/ad1.aac", true, 62);
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness);
  // 1 s of live audio (62 frames) and the first ad displace frames up to
  // 124; the audio before the second break starts there, not again at the
  // chunk's start, and ends at 4 s.
  const std::string expected = LiveFrames(1, 0, 62) + AdFrames(62) + LiveFrames(1, 124, 249) + AdFrames(62) +
                               LiveFrames(1, 312, 375) + LiveFrames(2, 0, 375);
  Finish(reader, expected.size());
  EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size() << " of " << expected.size();
}

TEST_F(IcecastAdsSessionTest, AdAudioOfAnotherKindIsSkippedAndRawAacGetsItsHeaders) {
  // MP3 into an AAC stream would break the listener's decoder; an MP4
  // content's AAC samples go out as ADTS frames.
  AddBreak(1, "file:///ads/ad.mp3", true, 62, 0, AdAudio::kMp3);
  AddBreak(4, "file:///ads/ad.mp4", true, 62, 0, AdAudio::kRawAac);
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness);
  const std::string expected =
      LiveFrames(1, 0, 249) + AdFrames(62) + LiveFrames(1, 312, 375) + LiveFrames(2, 0, 375);
  Finish(reader, expected.size());
  EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size() << " of " << expected.size();
  EXPECT_TRUE(Logged("skip advertising content on error id=ad1 uri=file:///ads/ad.mp3"));
}

TEST_F(IcecastAdsSessionTest, BreakAtZeroIsReportedOnceHeardAndNeverForAHead) {
  AddBreak(0, "file:///ads/ad1.aac", true, 62);
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  // The header of the live stream, though the first audio is the ad's.
  const sessiontest::CurlResult head = Curl(dir_, {"-I", harness.Url("/radio/s2/icecast.audio")});
  EXPECT_NE(head.headers.find("HTTP/1.1 200"), std::string::npos) << head.headers;
  EXPECT_NE(head.headers.find("audio/aacp"), std::string::npos) << head.headers;
  Reader reader;
  StartReader(reader, harness);
  const std::string expected = AdFrames(62) + LiveFrames(1, 62, 375) + LiveFrames(2, 0, 375);
  Finish(reader, expected.size());
  EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size() << " of " << expected.size();
  std::vector<std::string> shown;
  harness.RunOnWorker([&] { shown = advertising_.shown; });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(" radio/s2 "), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(" ad1 r1 file:///ads/ad1.aac"), std::string::npos) << shown[0];
}

TEST_F(IcecastAdsSessionTest, BadFrameInTheDisplacedAudioEndsTheResponse) {
  AddBreak(3, "file:///ads/ad1.aac", true, 125);
  SessionHarness harness(Shared());
  // Frame 200 lies between the cut and where live audio would resume: its
  // length field says 3 bytes, less than its own header.
  std::string audio = LiveFrames(1, 0, kFramesPerChunk);
  audio[200 * kFrameSize + 4] = 0;
  audio[200 * kFrameSize + 5] = static_cast<char>((3 << 5) | 0x1F);
  AddChunk(1, audio);
  AddChunk(2);
  Reader reader;
  StartReader(reader, harness);
  reader.thread.join();
  // The audio before the break and the ad, then the end: no byte of the
  // chunk after the bad frame, nothing of the next chunk.
  const std::string expected = LiveFrames(1, 0, 187) + AdFrames(125);
  EXPECT_TRUE(reader.result.body == expected) << reader.result.body.size() << " of " << expected.size();
  EXPECT_EQ(reader.result.exit_code, 0);
}

TEST_F(IcecastAdsSessionTest, FailedRulesAnswer404BeforeTheHeader) {
  insertion_.answer->state = IAdvertisingRulesAnswer::kFailed;
  SessionHarness harness(Shared());
  AddChunk(1);
  const sessiontest::CurlResult answer = Curl(dir_, {harness.Url("/radio/s2/icecast.audio")});
  EXPECT_NE(answer.headers.find("HTTP/1.1 404"), std::string::npos) << answer.headers;
  EXPECT_TRUE(answer.body.find("Not found") != std::string::npos) << answer.body;
}

TEST_F(IcecastAdsSessionTest, MissingContentWithStopEndsTheResponseAtTheBreak) {
  AddBreak(3, "file:///ads/missing.aac", false, 0);
  insertion_.breaks.back().stop_on_error = true;
  SessionHarness harness(Shared());
  AddChunk(1);
  AddChunk(2);
  const sessiontest::CurlResult answer = Curl(dir_, {harness.Url("/radio/s2/icecast.audio")});
  EXPECT_NE(answer.headers.find("HTTP/1.1 200"), std::string::npos) << answer.headers;
  EXPECT_TRUE(answer.body == LiveFrames(1, 0, 187)) << answer.body.size();
  EXPECT_TRUE(Logged("stop on advertising content error id=ad1"));
}

}  // namespace
