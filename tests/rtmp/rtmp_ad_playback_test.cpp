// Advertisement insertion of a play session, against a fake advertising
// side (schedule, contents, readers, the thread's observer proxy): a break
// found at its stream time plays the content inline with timestamps that
// continue the live timeline and returns to live on a key frame; contents
// that are late, failed or loaded after a wait; the key-frame setting; a
// content whose video leads its audio; pacing by the live stream; SCTE-35
// splice points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config_loader.h"
#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/seams/advertising_insertion.h"
#include "formats/scte35.h"
#include "rtmp/rtmp_sender.h"
#include "rtmp_player_reader.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

using test::Amf;
using test::Bytes;
using test::Command;
using test::Message;
using test::PlayerReader;

const uint8_t kAvcHeader[] = {0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1E, 0x01, 0x00,
                              0x04, 0x68, 0xEE, 0x3C, 0x80};
const uint8_t kAacConfig[] = {0x11, 0x90};
const uint8_t kAacTag[] = {0xAF, 0x01};
const uint8_t kAacHeaderTag[] = {0xAF, 0x00};
// FLV tag header and the AVC configuration of a 320x240 picture (as x264
// writes it), of the content.
const uint8_t kContentAvcHeader[] = {
    0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x0D, 0xFF, 0xE1, 0x00, 0x18, 0x67,
    0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10,
    0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0xA4, 0x80, 0x01, 0x00, 0x05, 0x68, 0xCB,
    0x83, 0xCB, 0x20};
// Live frames are 100 bytes, content video frames 60, content AAC 10.
constexpr size_t kLiveFrame = 100;
constexpr size_t kContentFrame = 60;
constexpr uint64_t kLiveStart = 10000;

// ---- The fake advertising side ----

struct ReaderPlan {
  int video_frames = 25;  // 40 ms each, a key frame every 25
  int audio_frames = 50;  // 20 ms each
  uint64_t video_start = 0;  // ms; reported only when both are set
  uint64_t audio_start = 0;
  bool starts = false;
  // AAC frames too short for their ADTS header.
  bool bad_audio = false;
};

class FakeReader : public BaseReader {
 public:
  FakeReader(ReaderPlan plan, uint32_t mask) : plan_(plan) {
    video_ended_ = (mask & 1) == 0 || plan.video_frames == 0;
    audio_ended_ = (mask & 2) == 0 || plan.audio_frames == 0;
    video_.assign(kContentFrame, 0x65);
    adts_ = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x3F, 0xFC};
    adts_.resize(plan.bad_audio ? 5 : 17, 0x21);
  }
  bool GetVideoDuration(uint64_t& duration, uint32_t& timescale) override {
    duration = 40ull * plan_.video_frames;
    timescale = 1000;
    return true;
  }
  bool GetAudioDuration(uint64_t& duration, uint32_t& timescale) override {
    duration = 20ull * plan_.audio_frames;
    timescale = 1000;
    return true;
  }
  bool GetVideoStartTime(uint64_t& time, uint32_t& timescale) override {
    time = plan_.video_start;
    timescale = 1000;
    return plan_.starts;
  }
  bool GetAudioStartTime(uint64_t& time, uint32_t& timescale) override {
    time = plan_.audio_start;
    timescale = 1000;
    return plan_.starts;
  }
  bool GetVideoSequenceHeader(RtmpBufferItemPtr& item) override {
    item = RtmpBufferItem::Make(kContentAvcHeader, 5, kContentAvcHeader + 5, sizeof(kContentAvcHeader) - 5, 0, 0, 0,
                                RtmpBufferItemType::AvcSequenceHeader, 0, 0);
    return true;
  }
  bool GetAudioSequenceHeader(RtmpBufferItemPtr& item) override {
    item = MakeAacSequenceHeader(2, 4, 2);
    return true;
  }
  uint8_t GetAudioStreamType() override { return 15; }
  bool ReadAudioSample(bool& end, ReaderSample& sample) override {
    end = audio_ >= plan_.audio_frames;
    if (end) return true;
    Fill(sample, 20ull * audio_++, 20, ReaderSample::kAac, adts_.data(), adts_.size(), false);
    return true;
  }
  bool ReadVideoSample(bool& end, ReaderSample& sample, bool) override {
    end = video_index_ >= plan_.video_frames;
    if (end) return true;
    const bool key = video_index_ % 25 == 0;
    Fill(sample, 40ull * video_index_++, 40, ReaderSample::kAvc, video_.data(), video_.size(), key);
    return true;
  }

 private:
  static void Fill(ReaderSample& s, uint64_t time, uint32_t duration, uint32_t kind, const uint8_t* data,
                   size_t size, bool key) {
    s = ReaderSample();
    s.time = time;
    s.timescale = 1000;
    s.time_90k = time * 90;
    s.duration = duration;
    s.duration_90k = duration * 90;
    s.kind = kind;
    s.data = data;
    s.size = static_cast<uint32_t>(size);
    s.key = key;
  }

  ReaderPlan plan_;
  int video_index_ = 0;
  int audio_ = 0;
  std::vector<uint8_t> video_;
  std::vector<uint8_t> adts_;
};

class FakeContent : public IAdvertisingInlineContent {
 public:
  FakeContent(std::string id, std::string uri, bool loaded, bool file)
      : loaded_(loaded), id_(std::move(id)), uri_(std::move(uri)), file_(file) {}
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return uri_; }
  bool IsLoaded() const override { return loaded_; }
  bool IsFile() const override { return file_; }
  std::unique_ptr<BaseReader> CreateReader(uint32_t mask) const override {
    ++readers;
    if (!loaded_ || no_reader) return nullptr;
    return std::make_unique<FakeReader>(plan, mask);
  }

  ReaderPlan plan;
  bool loaded_;
  bool no_reader = false;
  mutable int readers = 0;

 private:
  std::string id_;
  std::string uri_;
  bool file_;
};

// What the sessions' schedules did, for the test to read.
struct ScheduleLog {
  std::deque<AdvertisingDueContent> entries;
  std::vector<std::pair<uint64_t, uint64_t>> stream_windows;
  std::vector<std::pair<int, uint64_t>> splices;
  std::vector<int> removed;
  int expired_calls = 0;
  // Contents the next splice adds.
  std::vector<AdvertisingDueContent> splice_contents;
};

class FakeSchedule : public IAdvertisingSchedule {
 public:
  explicit FakeSchedule(ScheduleLog& log) : log_(log) {}
  void AddScheduledContents(uint64_t s0, uint64_t s1, uint64_t, uint64_t, uint64_t) override {
    log_.stream_windows.emplace_back(s0, s1);
  }
  void AddSpliceContents(int id, uint64_t second) override {
    log_.splices.emplace_back(id, second);
    for (AdvertisingDueContent due : log_.splice_contents) {
      due.time = second;
      due.scte35 = true;
      log_.entries.push_front(due);
    }
  }
  void RemoveSpliceEvents(int id) override { log_.removed.push_back(id); }
  void RemoveExpiredSpliceEvents(uint64_t, uint64_t) override { ++log_.expired_calls; }
  bool GetFirstTime(uint64_t& second) const override {
    if (log_.entries.empty()) return false;
    second = log_.entries.front().time;
    return true;
  }
  bool TakeFirst(const RtmpStreamBuffer&, AdvertisingDueContent& out) override {
    if (log_.entries.empty()) return false;
    out = log_.entries.front();
    log_.entries.pop_front();
    return true;
  }

 private:
  ScheduleLog& log_;
};

class FakeInsertion : public IAdvertisingInsertion {
 public:
  std::unique_ptr<IAdvertisingSchedule> CreateSchedule(uint32_t protocol, const std::string& app,
                                                       const std::string& stream, const std::string&,
                                                       uint32_t) override {
    EXPECT_EQ(protocol, 32u);
    EXPECT_EQ(app + "/" + stream, "live/t");
    return std::make_unique<FakeSchedule>(log);
  }
  ScheduleLog log;
};

class FakeProxy : public IAdvertisingObserverProxy {
 public:
  bool AddContentObserver(const std::string& key, IAdvertisingContentObserverClient*) override {
    return observed.insert(key).second;
  }
  void RemoveContentObserver(const std::string& key, IAdvertisingContentObserverClient*) override {
    EXPECT_EQ(observed.erase(key), 1u) << key;
  }
  uint64_t AddTimer(IAdvertisingContentObserverClient*, int32_t seconds) override {
    timers[++last_id] = seconds;
    return last_id;
  }
  void RemoveTimer(uint64_t id) override { timers.erase(id); }
  void AddRulesRequestObserver(uint32_t, IAdvertisingRuleRequestObserverClient*) override {}
  void RemoveRulesRequestObserver(uint32_t) override {}

  std::set<std::string> observed;
  std::map<uint64_t, int32_t> timers;
  uint64_t last_id = 100;
};

// ---- The fixture ----

class RtmpAdPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAdvertisingInsertion(&insertion_);
    Configure("advertising_url = file:///nowhere/rules.json\n");
  }
  void TearDown() override {
    sender_.reset();
    SetAdvertisingInsertion(nullptr);
    if (ring_) RtmpStreamBufferRegistry::Instance().Remove(ring_);
  }
  void Configure(const std::string& conf) {
    std::istringstream in(conf);
    ASSERT_EQ(LoadConfigFile(in), 0);
    LiveStreamSettings global;
    global.protocols = LiveProtocolFlags::kRtmp;
    LiveStreamManager::GetInstance().SetRtmpSettings("h" + std::to_string(++hash_), RtmpInterfaceList(), global, {},
                                                     AbrSettings());
  }
  std::shared_ptr<FakeContent> Break(uint64_t second, bool loaded = true, int wait = 0, bool stop = false,
                                     const std::string& uri = "file:///ads/ad1.mp4") {
    auto content = std::make_shared<FakeContent>("ad1", uri, loaded, uri.rfind("file://", 0) == 0);
    AdvertisingDueContent due;
    due.content = content;
    due.time = second;
    due.wait = wait;
    due.stop_on_error = stop;
    due.logger_info = std::make_shared<AdvertisingLoggerInfo>("r1");
    insertion_.log.entries.push_back(due);
    return content;
  }
  // A played ring with metadata and both headers; the session has started.
  void StartPlaying(bool audio = true) {
    ring_ = RtmpStreamBufferRegistry::Instance().Create("live", "t", "", false);
    const std::string meta = "meta";
    ring_->setMetadata(reinterpret_cast<const uint8_t*>(meta.data()), static_cast<uint32_t>(meta.size()), false);
    ring_->SetAvcSequenceHeader(kAvcHeader, sizeof(kAvcHeader), kAvcHeader, sizeof(kAvcHeader));
    if (audio) ring_->SetAacSequenceHeader(kAacHeaderTag, kAacConfig, sizeof(kAacConfig), 2, 3, 2);
    Connect();
    ASSERT_TRUE(camera_->camera.IsPlayRequested());
    RtmpContext context = camera_->camera.GetContext();
    camera_->camera.SetHandedOff(true);
    sender_ = std::make_unique<RTMPSender>(nullptr, std::move(context), nullptr, &proxy_);
    sender_->SetIoSeam(&seam_);
    ASSERT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kLive);
    reader_ = std::make_unique<PlayerReader>(sender_->GetItemChunkSize());
  }
  void Connect() {
    camera_->Handshake();
    camera_->Feed(Command(test::ConnectBody("live", "LNX 9,0,124,2")));
    camera_->Feed(Command(Amf().S("createStream").N(2).Null().Body()));
    camera_->Feed(Command(Amf().S("play").N(4).Null().S("t").Body(), 1));
  }
  // Everything of a played session goes, for the next case.
  void Reset() {
    sender_.reset();
    if (ring_) RtmpStreamBufferRegistry::Instance().Remove(ring_);
    ring_.reset();
    camera_ = std::make_unique<test::SeamCamera>();
    seam_.output.clear();
    messages_.clear();
    alive_ = true;
    insertion_.log = ScheduleLog();
    proxy_.observed.clear();
    proxy_.timers.clear();
  }
  // Live media from from_ms to to_ms (video every 40 ms, a key frame every
  // gop ms; audio every 20 ms), each item followed by a send step.
  void Live(uint64_t from_ms, uint64_t to_ms, uint64_t gop = 2000, const std::set<uint64_t>& keys = {}) {
    for (uint64_t t = from_ms; t < to_ms; t += 20) {
      if (t % 40 == 0) {
        const bool key = keys.empty() ? t % gop == 0 : keys.count(t) != 0;
        const Bytes frame(kLiveFrame, key ? 0x65 : 0x41);
        ring_->AddAvcFrame(frame.data(), static_cast<uint32_t>(frame.size()), t, 0, key ? 1 : 2);
        Step();
      }
      {
        const Bytes frame(20, 0x21);
        ring_->AddAudioFrame(kAacTag, 2, frame.data(), static_cast<uint32_t>(frame.size()), t);
        Step();
      }
    }
  }
  void Step() {
    if (sender_->IsClosed()) return;
    const int32_t state = sender_->GetSendState();
    if (state == RTMPSender::kIdle || state == RTMPSender::kStarting) alive_ = sender_->Process(now_) && alive_;
  }
  std::vector<Message> Received() {
    std::vector<Message> got = reader_->Read(seam_.output);
    messages_.insert(messages_.end(), got.begin(), got.end());
    return got;
  }
  static bool IsContentMetadata(const Message& m) {
    const std::string body(m.body.begin(), m.body.end());
    return m.type == 18 && body.find("onMetaData") != std::string::npos && body.find("width") != std::string::npos;
  }
  static bool IsLiveMetadata(const Message& m) {
    return m.type == 18 && std::string(m.body.begin(), m.body.end()) == "meta";
  }
  static bool IsContentVideo(const Message& m) { return m.type == 9 && m.body.size() == 5 + kContentFrame; }
  static bool IsLiveVideo(const Message& m) { return m.type == 9 && m.body.size() == 5 + kLiveFrame; }
  static bool IsContentAudio(const Message& m) { return m.type == 8 && m.body.size() == 2 + 10; }
  static bool IsLiveAudio(const Message& m) { return m.type == 8 && m.body.size() == 2 + 20; }
  static bool IsVideoHeader(const Message& m) { return m.type == 9 && m.body.size() > 2 && m.body[1] == 0; }
  static int Find(const std::vector<Message>& ms, bool (*match)(const Message&), int from = 0) {
    for (int i = from; i < static_cast<int>(ms.size()); ++i) {
      if (match(ms[static_cast<size_t>(i)])) return i;
    }
    return -1;
  }
  static Bytes Number(const std::string& name, double value) {
    Bytes out = {static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0x00);
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));
    return out;
  }
  static bool Contains(const Bytes& body, const Bytes& part) {
    return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
  }

  int hash_ = 0;
  int64_t now_ = 1700000000;
  bool alive_ = true;
  FakeInsertion insertion_;
  FakeProxy proxy_;
  std::unique_ptr<test::SeamCamera> camera_ = std::make_unique<test::SeamCamera>();
  test::MemorySeam seam_;
  std::unique_ptr<PlayerReader> reader_;
  RtmpStreamBufferPtr ring_;
  std::unique_ptr<RTMPSender> sender_;
  std::vector<Message> messages_;
};

TEST_F(RtmpAdPlaybackTest, ABreakPlaysInlineOnTheLiveTimelineAndLiveComesBackOnAKeyFrame) {
  test::MainLog log;
  Break(2);
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  Live(kLiveStart, kLiveStart + 6000);
  Received();
  ASSERT_TRUE(alive_) << log.Text();
  const std::vector<Message>& ms = messages_;

  // The content's metadata announces its own picture.
  const int meta = Find(ms, IsContentMetadata);
  ASSERT_GE(meta, 0) << log.Text();
  EXPECT_TRUE(Contains(ms[meta].body, Number("width", 320)));
  EXPECT_TRUE(Contains(ms[meta].body, Number("height", 240)));
  const std::string meta_text(ms[meta].body.begin(), ms[meta].body.end());
  EXPECT_NE(meta_text.find("avc1"), std::string::npos);
  EXPECT_NE(meta_text.find("mp4a"), std::string::npos);
  // Live before the break, from the live start on.
  uint32_t last_live = 0;
  for (int i = 0; i < meta; ++i) {
    if (IsLiveVideo(ms[i]) || IsLiveAudio(ms[i])) last_live = std::max(last_live, ms[i].timestamp);
  }
  EXPECT_GE(last_live, kLiveStart + 1900);
  EXPECT_LT(last_live, kLiveStart + 2100);

  // The content's sequence headers, then its frames: 25 pictures 40 ms
  // apart, starting at the anchor (a live audio time just past the break).
  ASSERT_TRUE(IsVideoHeader(ms[meta + 1])) << int(ms[meta + 1].type);
  EXPECT_EQ(Bytes(ms[meta + 1].body.begin(), ms[meta + 1].body.end()),
            Bytes(std::begin(kContentAvcHeader), std::end(kContentAvcHeader)));
  const uint32_t anchor = ms[meta + 1].timestamp;
  EXPECT_GE(anchor, last_live);
  EXPECT_LE(anchor, last_live + 60);
  EXPECT_EQ(ms[meta + 2].type, 8);
  EXPECT_EQ(ms[meta + 2].body[1], 0) << "audio sequence header";
  std::vector<uint32_t> content_video;
  int content_audio = 0;
  int last_content = meta;
  for (int i = meta; i < static_cast<int>(ms.size()); ++i) {
    if (IsContentVideo(ms[i])) {
      content_video.push_back(ms[i].timestamp);
      last_content = i;
    } else if (IsContentAudio(ms[i])) {
      ++content_audio;
      last_content = i;
    }
  }
  ASSERT_EQ(content_video.size(), 25u);
  EXPECT_EQ(content_audio, 50);
  for (size_t i = 0; i < content_video.size(); ++i) EXPECT_EQ(content_video[i], anchor + 40 * i);
  // No live media inside the content.
  for (int i = meta; i <= last_content; ++i) EXPECT_FALSE(IsLiveVideo(ms[i]) || IsLiveAudio(ms[i])) << i;

  // Back to live: metadata, the live video header, and a key frame: the
  // last live key frame resent at the first live inter frame's time.
  const int live_meta = Find(ms, IsLiveMetadata, last_content);
  ASSERT_GT(live_meta, last_content) << log.Text();
  const int live_header = Find(ms, IsVideoHeader, live_meta);
  ASSERT_GT(live_header, live_meta);
  EXPECT_EQ(ms[live_header].body.size(), 5 + sizeof(kAvcHeader));
  const Message& key = ms[live_header + 1];
  ASSERT_TRUE(IsLiveVideo(key));
  EXPECT_EQ(key.body[0], 0x17);
  EXPECT_EQ(key.body[5], 0x65) << "the key frame's bytes";
  EXPECT_NE(key.timestamp % 2000, 0u) << "an inter frame's time";
  EXPECT_GE(key.timestamp, anchor + 1000 - 80);
  EXPECT_NE(log.Text().find("send last key frame"), std::string::npos);
  // Inter frames wait for the next real key frame.
  const int next_video = Find(ms, IsLiveVideo, live_header + 2);
  ASSERT_GT(next_video, 0);
  EXPECT_EQ(ms[next_video].body[0], 0x17);
  EXPECT_EQ(ms[next_video].timestamp % 2000, 0u);
  // The live audio header comes again before live audio.
  const int live_audio = Find(ms, IsLiveAudio, live_meta);
  ASSERT_GT(live_audio, 0);
  bool audio_header = false;
  for (int i = live_meta; i < live_audio; ++i) audio_header = audio_header || (ms[i].type == 8 && ms[i].body[1] == 0);
  EXPECT_TRUE(audio_header);
  EXPECT_NE(log.Text().find("content end"), std::string::npos);
  EXPECT_NE(log.Text().find("play new content id='ad1'"), std::string::npos);
  EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kLive);
  // Breaks were asked for in 6-s windows of stream time from 0.
  ASSERT_FALSE(insertion_.log.stream_windows.empty());
  EXPECT_EQ(insertion_.log.stream_windows[0], (std::pair<uint64_t, uint64_t>(0, 6)));
}

TEST_F(RtmpAdPlaybackTest, ALiveKeyFrameAfterTheContentEndsTheResend) {
  // The content ends right before a live key frame: no copy is needed, and
  // the inter frames after the real key frame play.
  test::MainLog log;
  Break(2);
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  Live(kLiveStart, kLiveStart + 6000, 0, {kLiveStart, kLiveStart + 2000, kLiveStart + 3040});
  Received();
  const int meta = Find(messages_, IsContentMetadata);
  ASSERT_GE(meta, 0);
  const int live_meta = Find(messages_, IsLiveMetadata, meta);
  ASSERT_GT(live_meta, 0);
  const int header = Find(messages_, IsVideoHeader, live_meta);
  ASSERT_GT(header, 0);
  const Message& key = messages_[header + 1];
  EXPECT_EQ(key.body[0], 0x17);
  EXPECT_EQ(key.timestamp, kLiveStart + 3040) << log.Text();
  EXPECT_EQ(log.Text().find("send last key frame"), std::string::npos);
  const int next = Find(messages_, IsLiveVideo, header + 2);
  ASSERT_GT(next, 0);
  EXPECT_EQ(messages_[next].body[0], 0x27);
  EXPECT_EQ(messages_[next].timestamp, key.timestamp + 40);
}

TEST_F(RtmpAdPlaybackTest, ContentsThatAreNotReady) {
  // A remote content still loading with a wait: the session waits for it;
  // then the wait's outcome. Contents that cannot be waited for follow
  // their stop-on-error flag at once.
  struct Case {
    const char* what;
    int wait;
    bool stop;
    const char* uri;
    int outcome;  // 0 timer fires, 1 content loads, 2 no wait
    bool closed;
    const char* logged;
  };
  const Case cases[] = {
      {"wait expires, skipped", 5, false, "http://ads/ad1.mp4", 0, false, "timer expired, skip advertising content ad1"},
      {"wait expires, stop", 5, true, "http://ads/ad1.mp4", 0, true,
       "timer expired, stop on advertising content error ad1"},
      {"loaded while waited for", 5, false, "http://ads/ad1.mp4", 1, false, "ad1 content loaded"},
      {"no wait, skipped", 0, false, "http://ads/ad1.mp4", 2, false, "skip advertising content ad1"},
      {"no wait, stop", 0, true, "http://ads/ad1.mp4", 2, true, "stop on advertising content error ad1"},
      {"local file never waited for", 5, false, "file:///ads/ad1.mp4", 2, false, "skip advertising content ad1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MainLog log;
    Reset();
    std::shared_ptr<FakeContent> content = Break(1, false, c.wait, c.stop, c.uri);
    ASSERT_NO_FATAL_FAILURE(StartPlaying());
    Live(kLiveStart, kLiveStart + 1500);
    Received();
    if (c.outcome == 2) {
      EXPECT_EQ(sender_->IsClosed() || !alive_, c.closed) << log.Text();
      EXPECT_TRUE(proxy_.observed.empty());
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
      if (!c.closed) {
        Live(kLiveStart + 1500, kLiveStart + 2000);
        EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kLive);
        EXPECT_GE(Find(Received(), IsLiveVideo), 0);
      }
      continue;
    }
    // Waiting: nothing more is written, the thread holds the registration
    // and a 5-s timer.
    ASSERT_EQ(sender_->GetSendState(), RTMPSender::kAdLoading) << log.Text();
    EXPECT_EQ(proxy_.observed, std::set<std::string>{"ad1"});
    ASSERT_EQ(proxy_.timers.size(), 1u);
    EXPECT_EQ(proxy_.timers.begin()->second, 5);
    const uint64_t timer = proxy_.timers.begin()->first;
    Live(kLiveStart + 1500, kLiveStart + 2000);
    EXPECT_TRUE(Received().empty());
    // The player's ping is answered while it waits, and it stays.
    seam_.input.push_back(test::Control(4, {0, 6, 0, 0, 0, 9}));
    sender_->OnReadable();
    sender_->AdvanceIoState();
    sender_->OnWritable();
    EXPECT_FALSE(sender_->IsClosed());
    const std::vector<Message> pong = Received();
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].type, 4);
    EXPECT_EQ(pong[0].body, (Bytes{0, 7, 0, 0, 0, 9}));
    EXPECT_EQ(sender_->GetSendState(), RTMPSender::kAdLoading);
    // Reports for other contents and timers, or queued before, are not for
    // this wait: the player keeps its connection.
    sender_->OnAdContentLoaded("ad2", now_);
    sender_->OnAdTimerExpired(timer + 7, now_);
    EXPECT_FALSE(sender_->IsClosed());
    EXPECT_EQ(sender_->GetSendState(), RTMPSender::kAdLoading);
    if (c.outcome == 0) {
      proxy_.timers.erase(timer);
      sender_->OnAdTimerExpired(timer, now_);
    } else {
      content->loaded_ = true;
      sender_->OnAdContentLoaded("ad1", now_);
    }
    EXPECT_TRUE(proxy_.observed.empty());
    EXPECT_TRUE(proxy_.timers.empty());
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    EXPECT_EQ(sender_->IsClosed(), c.closed);
    if (c.closed) continue;
    Live(kLiveStart + 2000, kLiveStart + 4000);
    const std::vector<Message> after = Received();
    if (c.outcome == 1) {
      EXPECT_GE(Find(after, IsContentMetadata), 0) << log.Text();
      EXPECT_GE(Find(after, IsContentVideo), 0);
    } else {
      EXPECT_LT(Find(after, IsContentMetadata), 0);
      EXPECT_GE(Find(after, IsLiveVideo), 0);
      EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kLive);
    }
    // A late report of the ended wait changes nothing.
    sender_->OnAdTimerExpired(timer, now_);
    EXPECT_FALSE(sender_->IsClosed());
  }
}

TEST_F(RtmpAdPlaybackTest, AReaderThatCannotBeMadeOrReadEndsTheSession) {
  for (const bool no_reader : {true, false}) {
    SCOPED_TRACE(no_reader);
    test::MainLog log;
    std::shared_ptr<FakeContent> content = Break(1);
    content->no_reader = no_reader;
    content->plan.bad_audio = !no_reader;
    ASSERT_NO_FATAL_FAILURE(StartPlaying());
    Live(kLiveStart, kLiveStart + 2000);
    EXPECT_FALSE(alive_);
    EXPECT_NE(log.Text().find(no_reader ? "stop on advertising content error ad1" : "failed to read advertising content"),
              std::string::npos)
        << log.Text();
    Reset();
  }
}

TEST_F(RtmpAdPlaybackTest, TheKeyFrameSettingStartsAContentOnlyAtALiveKeyFrame) {
  for (const bool wait_key : {false, true}) {
    SCOPED_TRACE(wait_key);
    Configure(std::string("advertising_url = file:///nowhere/rules.json\n") +
              (wait_key ? "advertising_rtmp_wait_key_frame_to_insert_ad = true\n" : ""));
    Break(1);
    ASSERT_NO_FATAL_FAILURE(StartPlaying());
    // Key frames every 2 s: at the break (1 s in) the live video is inter
    // frames until 12 s.
    Live(kLiveStart, kLiveStart + 3000);
    Received();
    const int meta = Find(messages_, IsContentMetadata);
    ASSERT_GE(meta, 0);
    uint32_t last_live = 0;
    for (int i = 0; i < meta; ++i) {
      if (IsLiveVideo(messages_[i])) last_live = std::max(last_live, messages_[i].timestamp);
    }
    if (wait_key) {
      EXPECT_GE(last_live, kLiveStart + 1960);
    } else {
      EXPECT_LT(last_live, kLiveStart + 1100);
      EXPECT_GE(last_live, kLiveStart + 900);
    }
    Reset();
  }
}

TEST_F(RtmpAdPlaybackTest, AContentWhoseVideoLeadsStartsItsAudioLater) {
  std::shared_ptr<FakeContent> content = Break(1);
  content->plan.starts = true;
  content->plan.video_start = 0;
  content->plan.audio_start = 40;
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  Live(kLiveStart, kLiveStart + 3000);
  Received();
  const int video = Find(messages_, IsContentVideo);
  const int audio = Find(messages_, IsContentAudio);
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  EXPECT_EQ(messages_[audio].timestamp, messages_[video].timestamp + 40);
  // Video starts at the anchor, a live audio time.
  EXPECT_EQ(messages_[video].timestamp % 20, 0u);
}

TEST_F(RtmpAdPlaybackTest, AContentIsPacedByTheLiveStream) {
  Break(1);
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  Live(kLiveStart, kLiveStart + 1000);
  // 300 ms of live stream after the break: about as much content.
  Live(kLiveStart + 1000, kLiveStart + 1300);
  Received();
  int pictures = 0;
  for (const Message& m : messages_) pictures += IsContentVideo(m) ? 1 : 0;
  EXPECT_GE(pictures, 5);
  EXPECT_LE(pictures, 10);
  EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kContentPlaying);
  // With no more live data, no more content.
  for (int i = 0; i < 5; ++i) Step();
  Received();
  int again = 0;
  for (const Message& m : messages_) again += IsContentVideo(m) ? 1 : 0;
  EXPECT_EQ(again, pictures);
}

TEST_F(RtmpAdPlaybackTest, SplicePoints) {
  test::MainLog log;
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  Live(kLiveStart, kLiveStart + 3000);
  // An immediate cue-out of event 7 at the session's stream time.
  uint8_t section[64];
  const uint32_t size = WriteSpliceInfoSection(section, sizeof(section), 7, true, true, 0, 0);
  ASSERT_GT(size, 0u);
  ring_->AddSpliceInfo(section, size);
  Step();
  ASSERT_EQ(insertion_.log.splices.size(), 1u) << log.Text();
  EXPECT_EQ(insertion_.log.splices[0].first, 7);
  EXPECT_GE(insertion_.log.splices[0].second, 2u);
  EXPECT_NE(log.Text().find("splice_out_point, event_id=7"), std::string::npos);
  // A cancel of event 9.
  const uint8_t cancel[] = {0xFC, 0x30, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF0, 0x05,
                            0x05, 0x00, 0x00, 0x00, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ring_->AddSpliceInfo(cancel, sizeof(cancel));
  Step();
  EXPECT_EQ(insertion_.log.removed, std::vector<int>{9}) << log.Text();
  // Cut short: logged and ignored.
  ring_->AddSpliceInfo(cancel, 8);
  Step();
  EXPECT_NE(log.Text().find("[SCTE35] failed to read splice info section, client:"), std::string::npos);
  EXPECT_TRUE(alive_);

  // A splice-started content ends at the cue-in.
  auto content = std::make_shared<FakeContent>("ad1", "file:///ads/ad1.mp4", true, true);
  content->plan.video_frames = 250;
  content->plan.audio_frames = 500;
  AdvertisingDueContent due;
  due.content = content;
  due.logger_info = std::make_shared<AdvertisingLoggerInfo>("r2");
  insertion_.log.splice_contents.push_back(due);
  ring_->AddSpliceInfo(section, size);
  Live(kLiveStart + 3000, kLiveStart + 4000);
  EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kContentPlaying) << log.Text();
  const uint32_t in_size = WriteSpliceInfoSection(section, sizeof(section), 7, false, true, 0, 0);
  ring_->AddSpliceInfo(section, in_size);
  Live(kLiveStart + 4000, kLiveStart + 5000);
  EXPECT_EQ(insertion_.log.expired_calls, 1);
  EXPECT_EQ(sender_->GetAdPlayback().state, RtmpAdPlayback::kLive);
  Received();
  EXPECT_GE(Find(messages_, IsContentMetadata), 0);
  EXPECT_GE(Find(messages_, IsLiveMetadata, Find(messages_, IsContentMetadata)), 0);
}

TEST_F(RtmpAdPlaybackTest, ContentMetadataWithoutAReadablePicture) {
  test::MainLog log;
  // A reader whose video header is too short: codecs only.
  class ShortHeader : public FakeReader {
   public:
    ShortHeader() : FakeReader(ReaderPlan(), 3) {}
    bool GetVideoSequenceHeader(RtmpBufferItemPtr& item) override {
      item = RtmpBufferItem::Make(kContentAvcHeader, 5, kContentAvcHeader + 5, 4, 0, 0, 0,
                                  RtmpBufferItemType::AvcSequenceHeader, 0, 0);
      return true;
    }
  } reader;
  RtmpBufferItemPtr item;
  ASSERT_TRUE(RTMPSender::MakeContentMetadata(reader, item));
  const std::string text(reinterpret_cast<const char*>(item->GetData()), item->GetSize());
  EXPECT_EQ(text.find("width"), std::string::npos);
  EXPECT_NE(text.find("mp4a"), std::string::npos);
  EXPECT_EQ(item->GetType(), RtmpBufferItemType::Metadata);
  EXPECT_NE(log.Text().find("[VM] wrong message size 9"), std::string::npos) << log.Text();
}

TEST_F(RtmpAdPlaybackTest, StreamTime) {
  ASSERT_NO_FATAL_FAILURE(StartPlaying());
  // The first time only sets the reference; forward steps add; a step
  // back moves only the reference.
  sender_->UpdateStreamTime(90000 * 10, 90000);
  EXPECT_EQ(sender_->GetAdPlayback().streamTime, 0u);
  sender_->UpdateStreamTime(10500, 1000);
  EXPECT_EQ(sender_->GetAdPlayback().streamTime, 500u);
  sender_->UpdateStreamTime(4000, 1000);
  sender_->UpdateStreamTime(4200, 1000);
  EXPECT_EQ(sender_->GetAdPlayback().streamTime, 700u);
  // Live times near the last one map onto the stream time; far behind, or
  // before the start, is now.
  EXPECT_EQ(sender_->ToStreamTime(4100, 1000), 600u);
  EXPECT_EQ(sender_->ToStreamTime(5000, 1000), 1500u);
  EXPECT_EQ(sender_->ToStreamTime(3000, 1000), 700u);
  EXPECT_EQ(sender_->ToStreamTime(3500, 1000), 0u);
}

class RtmpWithoutAdsTest : public RtmpAdPlaybackTest {
 protected:
  void SetUp() override {
    SetAdvertisingInsertion(&insertion_);
    Configure("");
  }
};

TEST_F(RtmpWithoutAdsTest, WithoutAdvertisingUrlTheSessionPlaysLiveOnly) {
  Break(0);
  ring_ = RtmpStreamBufferRegistry::Instance().Create("live", "t", "", false);
  Connect();
  RtmpContext context = camera_->camera.GetContext();
  camera_->camera.SetHandedOff(true);
  RTMPSender sender(nullptr, std::move(context), nullptr, &proxy_);
  EXPECT_EQ(sender.GetAdPlayback().state, RtmpAdPlayback::kOff);
}

}  // namespace
