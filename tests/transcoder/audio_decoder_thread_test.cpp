#include "transcoder/audio_decoder_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "formats/mpeg2ts_descriptor.h"
#include "rtmp/amf0/amf0.h"
#include "support/main_log.h"
#include "transcoder/audio_decoder_fixture.h"
#include "transcoder/settings/scenario_model.h"

namespace {

using test::CountingAudioFactory;
using test::KeepingWriter;

void SetConfig(const char* key, const char* value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class AudioDecoderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
  void TearDown() override { StopThread(); }

  void StartThread(RtmpStreamBufferPtr source, ParameterMap params, DecoderContextPtr context = nullptr,
                   AudioDecoderThread::SteadyClock clock = nullptr) {
    thread = std::make_unique<AudioDecoderThread>(nullptr, nullptr, std::move(source),
                                                  std::vector<FrameWriterPtr>{output}, 1, std::move(params),
                                                  std::move(context), false, factory);
    if (clock) thread->SetSteadyClock(std::move(clock));
    ASSERT_TRUE(thread->Start());
  }
  void StopThread() {
    if (thread == nullptr) return;
    thread->RequestStop();
    thread->Join();
    thread.reset();
  }
  bool WaitFinished() {
    return test::WaitFor([this] { return thread->IsFinished(); }, std::chrono::seconds(10));
  }
  bool WaitFrames(size_t count) {
    return test::WaitFor([&] { return output->Count() >= count; }, std::chrono::seconds(10));
  }

  test::TempDir dir;
  test::MainLog log;
  std::shared_ptr<KeepingWriter> output = std::make_shared<KeepingWriter>();
  std::shared_ptr<CountingAudioFactory> factory = std::make_shared<CountingAudioFactory>();
  std::unique_ptr<AudioDecoderThread> thread;
};

test::FlvAudio AacAudio(const test::TempDir& dir) {
  return test::MakeFlvAudio(dir, "-f lavfi -i sine=f=440:r=48000 -ac 2 -t 2 -c:a aac", "aac.flv");
}

// Every codec of a live ring reaches FFmpeg's decoder of its id and comes
// out as frames.
TEST_F(AudioDecoderThreadTest, EveryRingCodecDecodes) {
  struct Case {
    const char* name;
    AVCodecID codec;
    int32_t sample_rate;
  };
  const Case cases[] = {
      {"aac", AV_CODEC_ID_AAC, 48000},        {"mp3", AV_CODEC_ID_MP3, 44100},
      {"speex", AV_CODEC_ID_SPEEX, 16000},    {"mulaw", AV_CODEC_ID_PCM_MULAW, 8000},
      {"alaw", AV_CODEC_ID_PCM_ALAW, 8000},   {"ac3", AV_CODEC_ID_AC3, 48000},
      {"eac3", AV_CODEC_ID_EAC3, 48000},      {"opus", AV_CODEC_ID_OPUS, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto ring = test::MakeRing("cam");
    const std::string sine = "-f lavfi -i sine=f=440:r=" + std::to_string(c.sample_rate) + " -t 2 ";
    if (name == "aac") {
      test::WriteAacTags(*ring, AacAudio(dir), 0, 1000);
    } else if (name == "mp3" || name == "speex") {
      const bool mp3 = name == "mp3";
      const test::FlvAudio audio =
          test::MakeFlvAudio(dir, sine + (mp3 ? "-c:a libmp3lame" : "-c:a libspeex"), name + ".flv");
      ASSERT_FALSE(audio.tags.empty());
      mp3 ? ring->SetAudioMp3(44100) : ring->SetAudioSpeex();
      test::WriteOneByteTags(*ring, audio, 0, 1000);
    } else if (name == "mulaw" || name == "alaw") {
      const bool mulaw = name == "mulaw";
      const std::vector<uint8_t> bytes =
          test::MakeFixtureWithFfmpeg(dir, sine + "-ac 1 -f " + (mulaw ? "mulaw" : "alaw"), name + ".raw");
      ASSERT_GE(bytes.size(), 1600u);
      mulaw ? ring->SetAudioMulaw(8000, 1) : ring->SetAudioAlaw(8000, 1);
      for (size_t offset = 0, n = 0; offset + 160 <= bytes.size(); offset += 160, ++n) {
        ring->AddG711Frame(bytes.data() + offset, 160, n * 20);
      }
    } else if (name == "ac3" || name == "eac3") {
      test::MakeFixtureWithFfmpeg(dir, sine + "-ac 2 -c:a " + name + " -f " + name, name + "." + name);
      const test::FilePackets read = test::ReadFilePackets(dir.File(name + "." + name), 40);
      ASSERT_FALSE(read.packets.empty());
      name == "ac3" ? ring->SetAudioAc3(48000, 4) : ring->SetAudioEac3(48000, 4);
      for (size_t n = 0; n < read.packets.size(); ++n) {
        const std::vector<uint8_t>& packet = read.packets[n];
        name == "ac3" ? ring->AddAc3Frame(packet.data(), static_cast<uint32_t>(packet.size()), n * 32, 0)
                      : ring->AddEac3Frame(packet.data(), static_cast<uint32_t>(packet.size()), n * 32, 0);
      }
    } else {
      test::MakeFixtureWithFfmpeg(dir, sine + "-ac 2 -c:a libopus -f ogg", "a.ogg");
      const test::FilePackets read = test::ReadFilePackets(dir.File("a.ogg"), 60);
      ASSERT_FALSE(read.extradata.empty());
      ring->SetOpusHeader(read.extradata.data(), static_cast<uint32_t>(read.extradata.size()));
      for (size_t n = 0; n < read.packets.size(); ++n) {
        ring->AddOpusFrame(read.packets[n].data(), static_cast<uint32_t>(read.packets[n].size()), n * 20);
      }
    }
    output = std::make_shared<KeepingWriter>();
    factory = std::make_shared<CountingAudioFactory>();
    StartThread(ring, {});
    EXPECT_TRUE(WaitFrames(10));
    StopThread();
    const auto made = factory->Made();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->codec(), c.codec);
    const auto frames = output->Frames();
    ASSERT_FALSE(frames.empty()) << log.Text();
    EXPECT_EQ(frames[0]->frame->sample_rate, c.sample_rate);
    EXPECT_EQ(frames[0]->time_base.num, 1);
    EXPECT_EQ(frames[0]->time_base.den, 1000);
    if (c.codec == AV_CODEC_ID_AAC) {
      for (const AVFrameWrapperPtr& frame : frames) {
        EXPECT_EQ(frame->frame->nb_samples, 1024);
        EXPECT_EQ(GetFrameChannels(frame->frame), 2);
      }
      for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i]->frame->pts, frames[i - 1]->frame->pts);
    }
  }
}

TEST_F(AudioDecoderThreadTest, AacDecoderIsRemadeOnlyForANewHeader) {
  const test::FlvAudio audio = AacAudio(dir);
  auto ring = test::MakeRing("cam");
  test::WriteAacTags(*ring, audio, 0, 30);
  StartThread(ring, {});
  ASSERT_TRUE(WaitFrames(20));
  // The same configuration again is no new header item.
  test::WriteAacTags(*ring, audio, 0, 60);
  ASSERT_TRUE(WaitFrames(40));
  EXPECT_EQ(factory->Count(), 1u);
  const std::vector<uint8_t> first_config(audio.tags[0].body.begin() + 2, audio.tags[0].body.end());
  EXPECT_EQ(factory->Made()[0]->Config(), first_config);

  // A mono 44.1 kHz AAC-LC configuration.
  const uint8_t header[] = {0xAF, 0x00, 0x12, 0x08};
  ring->SetAacSequenceHeader(header, header + 2, 2, 2, 4, 1);
  test::WriteAacTags(*ring, audio, 60, 62);
  // The factory counts the decoder before the thread hands it its configuration.
  const std::vector<uint8_t> mono({0x12, 0x08});
  ASSERT_TRUE(test::WaitFor([&] { return factory->Count() >= 2 && factory->Made()[1]->Config() == mono; },
                            std::chrono::seconds(10)))
      << factory->Count();
  EXPECT_EQ(factory->Count(), 2u);
}

TEST_F(AudioDecoderThreadTest, MalformedFlvAudioEndsTheThread) {
  struct Case {
    std::vector<uint8_t> header;
    const char* message;
  };
  const Case cases[] = {
      {{0x2F}, "wrong sound format 86017 86018 [live/cam]"},
      {{0xAF}, "wrong message size 1, [live/cam]"},
  };
  const test::FlvAudio audio = AacAudio(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto ring = test::MakeRing("cam");
    test::WriteAacTags(*ring, audio, 0, 10);
    const uint8_t mp3_bytes[] = {0xFF, 0xFB, 0x90, 0x00};
    if (c.header.size() == 1 && c.header[0] == 0x2F) {
      ring->AddAudioFrame(c.header.data(), 1, mp3_bytes, sizeof(mp3_bytes), 500);
    } else {
      ring->AddAudioFrame(c.header.data(), 1, nullptr, 0, 500);
    }
    StartThread(ring, {});
    ASSERT_TRUE(WaitFinished());
    StopThread();
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }
}

// An onMetaData block that names a stream title.
std::vector<uint8_t> StreamTitleMetadata() {
  std::vector<uint8_t> bytes(512);
  uint8_t* cursor = bytes.data();
  EXPECT_TRUE(rtmp_write_stream_title(cursor, bytes.data() + bytes.size(), "Morning show", ""));
  bytes.resize(static_cast<size_t>(cursor - bytes.data()));
  return bytes;
}

TEST_F(AudioDecoderThreadTest, SideItemsRideOnTheNextFrame) {
  struct Case {
    const char* name;
    ParameterMap params;
    bool scte35_config;
    int buffer_items;      // kind 0 items expected on the frames
    int descriptor_items;  // kind 1
  };
  const Case cases[] = {
      {"no flags", {}, false, 0, 1},
      {"metadata", {{"forward_metadata", "true"}}, false, 2, 1},
      {"scte35 by configuration", {{"forward_scte35", "false"}}, true, 1, 1},
      {"scte35 by parameter", {{"forward_scte35", "true"}}, false, 1, 1},
  };
  const test::FlvAudio audio = AacAudio(dir);
  const std::vector<uint8_t> title = StreamTitleMetadata();
  const uint8_t splice[] = {0xFC, 0x30, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const uint8_t icy[] = "StreamTitle='Morning show';";
  const uint8_t descriptor_bytes[] = {0x05, 0x04, 'O', 'p', 'u', 's'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig("scte35_forwarding_enabled", c.scte35_config ? "true" : "false");
    auto ring = test::MakeRing("cam");
    test::WriteAacTags(*ring, audio, 0, 10);
    ring->SetMpeg2tsDescriptor(std::make_shared<Mpeg2tsDescriptor>(descriptor_bytes, sizeof(descriptor_bytes)));
    ring->setMetadata(title.data(), static_cast<uint32_t>(title.size()), false);
    ring->AddSpliceInfo(splice, sizeof(splice));
    ring->AddIcyMetadata(icy, sizeof(icy) - 1);
    test::WriteAacTags(*ring, audio, 10, 40);
    output = std::make_shared<KeepingWriter>();
    StartThread(ring, c.params);
    ASSERT_TRUE(WaitFrames(25));
    StopThread();
    int buffer_items = 0, descriptor_items = 0;
    for (const AVFrameWrapperPtr& frame : output->Frames()) {
      for (const BaseForwardItemPtr& item : frame->forward_items) {
        (item->kind == kForwardItemBuffer ? buffer_items : descriptor_items) += 1;
      }
    }
    EXPECT_EQ(buffer_items, c.buffer_items);
    EXPECT_EQ(descriptor_items, c.descriptor_items);
  }
  SetConfig("scte35_forwarding_enabled", "false");
}

TEST_F(AudioDecoderThreadTest, AdoptedSourceKeepsOrRemakesTheDecoder) {
  const test::FlvAudio mp3 =
      test::MakeFlvAudio(dir, "-f lavfi -i sine=f=440:r=44100 -t 2 -c:a libmp3lame", "mp3.flv");
  const test::FlvAudio aac = AacAudio(dir);
  struct Case {
    const char* name;
    bool aac;
    uint32_t second_timescale;
    size_t decoders;
  };
  const Case cases[] = {
      {"mp3, same timescale", false, 1000, 1},
      {"mp3, other timescale", false, 90000, 2},
      {"aac", true, 1000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = test::MakeRing("cam");
    auto second = test::MakeRing("cam2");
    second->SetAudioTimescale(c.second_timescale);
    for (auto* ring : {first.get(), second.get()}) {
      if (c.aac) {
        test::WriteAacTags(*ring, aac, 0, 60);
      } else {
        ring->SetAudioMp3(44100);
        test::WriteOneByteTags(*ring, mp3, 0, 60);
      }
    }
    output = std::make_shared<KeepingWriter>();
    factory = std::make_shared<CountingAudioFactory>();
    StartThread(first, {});
    ASSERT_TRUE(WaitFrames(10));
    EXPECT_TRUE(thread->IsNewSource(second));
    thread->SetSource(second, false);
    EXPECT_FALSE(thread->IsNewSource(second));
    const size_t before = output->Count();
    // Frames of the first source already taken may still come out first on
    // a busy machine: a remade decoder is waited for, not assumed.
    ASSERT_TRUE(test::WaitFor([&] { return output->Count() >= before + 20 && factory->Count() >= c.decoders; },
                              std::chrono::seconds(10)));
    StopThread();
    EXPECT_EQ(factory->Count(), c.decoders);
  }
}

class FakeAudioReader : public AudioFramePipeReader {
 public:
  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back({sync, writers.size()});
  }
  std::vector<std::pair<SourceSwitchSyncPtr, size_t>> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<SourceSwitchSyncPtr, size_t>> calls_;
};

// An NDI source's reader; only its audio face is used here.
class FakeNdiReader : public VideoFramePipeReader {
 public:
  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override {
    audio.AddAudioDecoder(sync, writers);
  }
  void AddVideoDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
  FakeAudioReader audio;
};

struct ReaderCase {
  const char* app;
  const char* message;
};
const ReaderCase kReaderCases[] = {
    {kDanteInputAppId, "failed to get audio dante reader for d1"},
    {kNdiInputAppId, "failed to get audio ndi reader for d1"},
};

TEST_F(AudioDecoderThreadTest, ReaderSourceWithoutReaderEndsTheThread) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.app);
    LiveRingSettings settings;
    StartThread(std::make_shared<RtmpStreamBuffer>(c.app, "d1", "", false, 2, settings), {},
                std::make_shared<DecoderContext>());
    ASSERT_TRUE(WaitFinished());
    StopThread();
    EXPECT_NE(log.Text().find(c.message), std::string::npos);
  }
}

TEST_F(AudioDecoderThreadTest, ReaderIsAttachedAndDetached) {
  const test::FlvAudio audio = AacAudio(dir);
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.app);
    const bool dante = std::string(c.app) == kDanteInputAppId;
    LiveRingSettings settings;
    auto source = std::make_shared<RtmpStreamBuffer>(c.app, "d1", "", false, 2, settings);
    auto dante_reader = std::make_shared<FakeAudioReader>();
    auto ndi_reader = std::make_shared<FakeNdiReader>();
    FakeAudioReader& reader = dante ? *dante_reader : ndi_reader->audio;
    if (dante) {
      DanteReaderRegistry::Instance().Set("d1", dante_reader);
    } else {
      NDIReaderRegistry::Instance().Set("d1", ndi_reader);
    }
    auto context = std::make_shared<DecoderContext>();
    output = std::make_shared<KeepingWriter>();
    factory = std::make_shared<CountingAudioFactory>();
    StartThread(source, {}, context);
    ASSERT_TRUE(test::WaitFor([&] { return reader.Calls().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(reader.Calls()[0].first, context);
    EXPECT_EQ(reader.Calls()[0].second, 1u);
    EXPECT_EQ(factory->Count(), 0u);

    // Back to a live stream: the reader gets an empty list, the ring is decoded.
    auto ring = test::MakeRing("cam");
    test::WriteAacTags(*ring, audio, 0, 60);
    thread->SetSource(ring, false);
    ASSERT_TRUE(WaitFrames(10));
    const auto calls = reader.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, context);
    EXPECT_EQ(calls[1].second, 0u);
    StopThread();
    DanteReaderRegistry::Instance().Remove("d1");
    NDIReaderRegistry::Instance().Remove("d1");
  }
}

TEST_F(AudioDecoderThreadTest, MissingEac3DecoderWaitsForAnotherCodec) {
  factory = std::make_shared<CountingAudioFactory>(false);
  const std::string sine = "-f lavfi -i sine=f=440:r=48000 -t 2 -ac 2 ";
  test::MakeFixtureWithFfmpeg(dir, sine + "-c:a eac3 -f eac3", "a.eac3");
  test::MakeFixtureWithFfmpeg(dir, sine + "-c:a ac3 -f ac3", "a.ac3");
  const test::FilePackets eac3 = test::ReadFilePackets(dir.File("a.eac3"), 30);
  const test::FilePackets ac3 = test::ReadFilePackets(dir.File("a.ac3"), 30);
  auto ring = test::MakeRing("cam");
  ring->SetAudioEac3(48000, 4);
  for (size_t n = 0; n < eac3.packets.size(); ++n) {
    ring->AddEac3Frame(eac3.packets[n].data(), static_cast<uint32_t>(eac3.packets[n].size()), n * 32, 0);
  }
  StartThread(ring, {});
  // Several source checks and idle rounds pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(factory->Count(), 0u);
  EXPECT_EQ(output->Count(), 0u);
  ring->SetAudioAc3(48000, 4);
  for (size_t n = 0; n < ac3.packets.size(); ++n) {
    ring->AddAc3Frame(ac3.packets[n].data(), static_cast<uint32_t>(ac3.packets[n].size()), 1000 + n * 32, 0);
  }
  ASSERT_TRUE(WaitFrames(5));
  StopThread();
  ASSERT_EQ(factory->Count(), 1u);
  EXPECT_EQ(factory->Made()[0]->codec(), AV_CODEC_ID_AC3);
  const std::string text = log.Text();
  const std::string message = "failed to find eac3 decoder for [live/cam]";
  const size_t first = text.find(message);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(message, first + 1), std::string::npos);
}

// A steady clock the test moves by hand.
class ManualClock {
 public:
  AudioDecoderThread::SteadyTime Now() const {
    return AudioDecoderThread::SteadyTime(std::chrono::milliseconds(ms_.load()));
  }
  void Advance(int64_t ms) { ms_.fetch_add(ms); }
  AudioDecoderThread::SteadyClock Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ms_{1000000};
};

// Sum of the frames' durations and the largest jump between frames.
struct FileRun {
  double duration_ms = 0;
  int64_t largest_jump_ms = 0;
  int64_t first_pts_ms = 0;
  int64_t last_pts_ms = 0;
};

FileRun Measure(const std::vector<AVFrameWrapperPtr>& frames) {
  FileRun run;
  int64_t previous_end = -1;
  for (const AVFrameWrapperPtr& wrapper : frames) {
    const AVFrame* frame = wrapper->frame;
    const int64_t start =
        AvUtilApi().av_rescale_q(frame->pts, wrapper->time_base, AVRational{1, 1000});
    const double length = static_cast<double>(frame->nb_samples) * 1000.0 / frame->sample_rate;
    if (previous_end >= 0) run.largest_jump_ms = std::max(run.largest_jump_ms, start - previous_end);
    if (previous_end < 0) run.first_pts_ms = start;
    previous_end = start + static_cast<int64_t>(length);
    run.duration_ms += length;
    run.last_pts_ms = start;
  }
  return run;
}

TEST_F(AudioDecoderThreadTest, FileIsLoopedAtWallClockPace) {
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=f=440:r=48000 -t 2 -ac 2 -c:a aac", "a.m4a");
  ManualClock clock;
  StartThread(nullptr, {{"file_name", dir.File("a.m4a")}}, nullptr, clock.Function());
  // The file's clock starts when the thread has opened it: a thread that
  // opened it only after the steps below would start that much later.
  ASSERT_TRUE(test::WaitFor([&] { return output->Count() > 0; }, std::chrono::seconds(10)));
  // 5 s of wall clock in 50 ms steps, each given time to be read.
  for (int step = 0; step < 100; ++step) {
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // A loaded machine may leave the thread behind the clock for a moment.
  test::WaitFor([&] { return Measure(output->Frames()).duration_ms >= 4960; }, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopThread();
  const FileRun run = Measure(output->Frames());
  // The reader may run 40 ms ahead and a packet more is decoded per check.
  EXPECT_NEAR(run.duration_ms, 5000.0, 40.0 + 24.0);
  EXPECT_LE(run.largest_jump_ms, 2);
}

TEST_F(AudioDecoderThreadTest, FileStallJumpsForwardWithoutBurst) {
  SetConfig("transcoder_max_decode_interval", "1");
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=f=440:r=48000 -t 2 -ac 2 -c:a aac", "a.m4a");
  ManualClock clock;
  StartThread(nullptr, {{"file_name", dir.File("a.m4a")}}, nullptr, clock.Function());
  // Opened first (see above): opened after the steps, the file would start
  // at the last step's time and stay 1 s short of what is awaited.
  ASSERT_TRUE(test::WaitFor([&] { return output->Count() > 0; }, std::chrono::seconds(10)));
  for (int step = 0; step < 20; ++step) {
    clock.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(test::WaitFor([&] { return Measure(output->Frames()).last_pts_ms >= 950; }, std::chrono::seconds(5)));
  // The thread has decoded all the clock allows once its output stops
  // growing (a loaded machine can leave it behind for a while).
  size_t settled = output->Count();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const size_t now = output->Count();
        const bool still = now == settled;
        settled = now;
        return still;
      },
      std::chrono::seconds(5)));
  const size_t before = output->Count();
  const FileRun first = Measure(output->Frames());
  clock.Advance(3000);
  ASSERT_TRUE(test::WaitFor([&] { return output->Count() > before; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto frames = output->Frames();
  StopThread();
  EXPECT_NE(log.Text().find("decode interval gap detected, decode_interval=3000 for [" + dir.File("a.m4a") + "]"),
            std::string::npos)
      << log.Text();
  ASSERT_GT(frames.size(), before);
  const std::vector<AVFrameWrapperPtr> after(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end());
  const FileRun second = Measure(after);
  EXPECT_NEAR(static_cast<double>(second.first_pts_ms - first.last_pts_ms), 3000.0, 150.0);
  // No burst: what came after the stall covers about the lead, not 3 s.
  EXPECT_LT(second.duration_ms, 200);
}

TEST_F(AudioDecoderThreadTest, UnsupportedFileCodecEndsTheThread) {
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i sine=f=440:r=48000 -t 1 -c:a flac", "a.flac");
  StartThread(nullptr, {{"file_name", dir.File("a.flac")}});
  ASSERT_TRUE(WaitFinished());
  EXPECT_NE(log.Text().find("unsupported audio format: 86028 [" + dir.File("a.flac") + "]"), std::string::npos);
}

}  // namespace
