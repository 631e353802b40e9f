// Passthrough tracks of the encoder thread: a source ring copied into the
// output stream without decoding, with the source's codec set-up, the
// reader's start and overrun behaviour and the refusals of items it cannot
// carry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "formats/scte35.h"
#include "formats/media_fixtures.h"
#include "support/flv_reader.h"
#include "support/main_log.h"
#include "transcoder/encoder_thread.h"
#include "transcoder/encoder_thread_fixture.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

// H.264 and AAC of one short FLV made by ffmpeg, as FLV tag bodies.
struct SourceMedia {
  std::vector<test::FlvTag> tags;
};

const SourceMedia& Media() {
  static const SourceMedia media = [] {
    SourceMedia made;
    test::TempDir dir;
    const std::vector<uint8_t> bytes = test::MakeFixtureWithFfmpeg(
        dir,
        "-f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i sine=f=440:r=44100 -t 4 -c:v libx264 -preset ultrafast "
        "-g 25 -bf 2 -c:a aac -b:a 64k -f flv",
        "src.flv");
    test::FlvReader reader;
    EXPECT_TRUE(reader.OpenBuffer(std::string(bytes.begin(), bytes.end())));
    EXPECT_TRUE(reader.ReadAll(made.tags)) << reader.error();
    return made;
  }();
  return media;
}

// Writes the tags from..to (video and audio) into ring the way the RTMP
// ingest does. Headers are written once, before the first frame.
void Publish(RtmpStreamBuffer& ring, size_t from, size_t to, bool headers = true) {
  const std::vector<test::FlvTag>& tags = Media().tags;
  for (size_t i = 0; i < tags.size(); ++i) {
    const test::FlvTag& tag = tags[i];
    if (tag.type == test::kFlvTagVideo) {
      test::FlvVideoTag video;
      if (!test::ParseFlvVideoTag(tag.body, video) || video.codec_id != 7) continue;
      if (video.packet_type == 0) {
        if (headers) ring.SetAvcSequenceHeader(video.data, video.size, video.data, video.size);
      } else if (video.packet_type == 1 && i >= from && i < to) {
        ring.AddAvcFrame(video.data, static_cast<uint32_t>(video.size), tag.timestamp,
                         static_cast<uint32_t>(std::max(video.composition_time, 0)), video.frame_type == 1 ? 1 : 2);
      }
    } else if (tag.type == test::kFlvTagAudio) {
      test::FlvAudioTag audio;
      if (!test::ParseFlvAudioTag(tag.body, audio) || audio.sound_format != 10) continue;
      if (audio.packet_type == 0) {
        if (headers) ring.SetAacSequenceHeader(tag.body.data(), audio.data, static_cast<uint32_t>(audio.size), 2, 4, 1);
      } else if (i >= from && i < to) {
        ring.AddAudioFrame(tag.body.data(), 2, audio.data, static_cast<uint32_t>(audio.size), tag.timestamp);
      }
    }
  }
}

std::vector<RtmpBufferItemPtr> Items(const RtmpStreamBufferPtr& ring) {
  std::vector<RtmpBufferItemPtr> items;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  for (int i = 0; i < 100000 && ring->NextChecked(position, item) == kRingItem; ++i) items.push_back(item);
  return items;
}

bool IsVideoFrame(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::AvcInterFrame ||
         type == RtmpBufferItemType::HevcKeyFrame || type == RtmpBufferItemType::HevcInterFrame;
}

class PassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadCodecs());
    source = test::MakeRing("cam", 4096);
    source->SetAudioTimescale(1000);
  }
  void TearDown() override {
    if (thread) thread->ReleaseEncoders();
  }
  void Make(bool video, bool audio) {
    thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "cam_copy", output.stream_info, nullptr);
    EncoderTrackConfig track;
    track.passthrough_source = source;
    track.output.sync_stream = kSyncNone;
    if (video) {
      thread->SetVideoOutput(track);
      ASSERT_TRUE(thread->ApplyVideoOutput());
    }
    if (audio) {
      thread->SetAudioOutput(track);
      ASSERT_TRUE(thread->ApplyAudioOutput());
    }
  }
  bool Drain() {
    for (int i = 0; i < 1000; ++i) {
      bool idle = true;
      if (!thread->EncodeStep(idle)) return false;
      if (idle) return true;
    }
    return true;
  }

  test::MainLog log;
  test::SteppedTime time;
  test::EncoderOutput output{"live", "cam_copy"};
  RtmpStreamBufferPtr source;
  std::shared_ptr<EncoderThread> thread;
};

}  // namespace

// Every video and audio frame reaches the output with the same payload at
// the same time, the output is set up from the source's headers, and the
// output ring written out as FLV decodes as the source does.
TEST_F(PassthroughTest, CopiesVideoAndAudioUnchanged) {
  Make(true, true);
  // In steps shorter than the reader's start offset, as a live source comes.
  for (size_t from = 0; from < Media().tags.size(); from += 20) {
    Publish(*source, from, from + 20);
    ASSERT_TRUE(Drain()) << log.Text();
  }
  EXPECT_EQ(output.stream_info->GetVideoType(), LiveCodec::kAvc);
  EXPECT_EQ(output.stream_info->GetAudioType(), LiveCodec::kAac);

  std::vector<RtmpBufferItemPtr> in;
  std::vector<RtmpBufferItemPtr> out;
  for (const RtmpBufferItemPtr& item : Items(source)) {
    if (IsVideoFrame(item->GetType()) || item->GetType() == RtmpBufferItemType::AudioFrame) in.push_back(item);
  }
  for (const RtmpBufferItemPtr& item : Items(output.stream_info->GetRing())) {
    if (IsVideoFrame(item->GetType()) || item->GetType() == RtmpBufferItemType::AudioFrame) out.push_back(item);
  }
  ASSERT_GT(in.size(), 100u);
  // Interleaving may differ; per kind the sequence is the same.
  for (RtmpBufferItemType kind : {RtmpBufferItemType::AudioFrame, RtmpBufferItemType::AvcKeyFrame}) {
    std::vector<RtmpBufferItemPtr> a;
    std::vector<RtmpBufferItemPtr> b;
    const bool audio = kind == RtmpBufferItemType::AudioFrame;
    for (const auto& item : in) if ((item->GetType() == RtmpBufferItemType::AudioFrame) == audio) a.push_back(item);
    for (const auto& item : out) if ((item->GetType() == RtmpBufferItemType::AudioFrame) == audio) b.push_back(item);
    ASSERT_EQ(a.size(), b.size()) << (audio ? "audio" : "video");
    for (size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(a[i]->GetType(), b[i]->GetType());
      EXPECT_EQ(a[i]->GetTimestampMs(), b[i]->GetTimestampMs());
      EXPECT_EQ(a[i]->GetCompositionOffset(), b[i]->GetCompositionOffset());
      ASSERT_EQ(a[i]->GetPayloadSize(), b[i]->GetPayloadSize());
      EXPECT_EQ(0, std::memcmp(a[i]->GetPayload(), b[i]->GetPayload(), a[i]->GetPayloadSize()));
    }
  }
  RtmpBufferItemPtr metadata;
  RtmpBufferItemPtr source_audio;
  RtmpBufferItemPtr source_video;
  RtmpBufferItemPtr out_audio;
  RtmpBufferItemPtr out_video;
  source->GetSequenceHeaders(metadata, source_audio, source_video);
  output.stream_info->GetRing()->GetSequenceHeaders(metadata, out_audio, out_video);
  ASSERT_TRUE(out_video && out_audio);
  EXPECT_EQ(std::vector<uint8_t>(source_video->GetPayload(), source_video->GetPayload() + source_video->GetPayloadSize()),
            std::vector<uint8_t>(out_video->GetPayload(), out_video->GetPayload() + out_video->GetPayloadSize()));
  EXPECT_EQ(std::vector<uint8_t>(source_audio->GetPayload(), source_audio->GetPayload() + source_audio->GetPayloadSize()),
            std::vector<uint8_t>(out_audio->GetPayload(), out_audio->GetPayload() + out_audio->GetPayloadSize()));

  test::TempDir dir;
  test::RingDump dump(output.stream_info->GetRing());
  ASSERT_TRUE(dump.Drain());
  ASSERT_TRUE(dump.WriteFlv(dir.File("out.flv")));
  const test::RunResult probe = test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                            "-of csv=p=0 " + test::Quote(dir.File("out.flv")));
  EXPECT_EQ(probe.exit_code, 0);
  EXPECT_NE(probe.output.find("h264,160,120"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac,44100"), std::string::npos) << probe.output;
}

// Joined mid-stream, the reader starts 75 items back from the newest and
// passes inter frames before the first key frame; after an overrun it
// skips inter frames up to the next key frame.
TEST_F(PassthroughTest, MidStreamJoinAndOverrun) {
  Publish(*source, SIZE_MAX, SIZE_MAX);
  RtmpBufferItemPtr item;
  // 100 video items of which only the first is a key frame.
  const std::vector<uint8_t> payload(64, 0x11);
  for (uint32_t i = 0; i < 100; ++i) source->AddAvcFrame(payload.data(), 64, i * 40, 0, i == 0 ? 1 : 2);
  Make(true, false);
  ASSERT_TRUE(Drain());
  std::vector<RtmpBufferItemPtr> out;
  for (const RtmpBufferItemPtr& i : Items(output.stream_info->GetRing())) {
    if (IsVideoFrame(i->GetType())) out.push_back(i);
  }
  const uint64_t written = source->GetWriteCounter();
  ASSERT_FALSE(out.empty());
  // Items from write count - 75 on: the header items sit before them.
  EXPECT_EQ(out.size(), 75u) << written;
  EXPECT_EQ(out.front()->GetType(), RtmpBufferItemType::AvcInterFrame);

  // A small ring overtaken between two steps.
  source = test::MakeRing("cam", 64);
  source->SetAudioTimescale(1000);
  Publish(*source, SIZE_MAX, SIZE_MAX);
  test::EncoderOutput second("live", "cam_copy2");
  thread->ReleaseEncoders();
  thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "cam_copy2", second.stream_info, nullptr);
  EncoderTrackConfig track;
  track.passthrough_source = source;
  thread->SetVideoOutput(track);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  source->AddAvcFrame(payload.data(), 64, 0, 0, 1);
  source->AddAvcFrame(payload.data(), 64, 40, 0, 2);
  ASSERT_TRUE(Drain());
  uint32_t t = 80;
  for (int i = 0; i < 200; ++i, t += 40) source->AddAvcFrame(payload.data(), 64, t, 0, 2);
  source->AddAvcFrame(payload.data(), 64, t, 0, 1);
  source->AddAvcFrame(payload.data(), 64, t + 40, 0, 2);
  ASSERT_TRUE(Drain());
  EXPECT_NE(log.Text().find("failed to read video in appropriate rate [live/cam]"), std::string::npos);
  std::vector<uint32_t> times;
  for (const RtmpBufferItemPtr& i : Items(second.stream_info->GetRing())) {
    if (IsVideoFrame(i->GetType())) times.push_back(i->GetTimestampMs());
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{0, 40, t, t + 40}));
}

// A source that switches from H.264 to H.265 sets the output up as H.265
// before the next packet.
TEST_F(PassthroughTest, NewSequenceHeaderSetsTheOutputUpAgain) {
  if (GetFfmpegEncoderCodecId("libx265") != AV_CODEC_ID_HEVC) GTEST_SKIP() << "FFmpeg has no libx265";
  test::TempDir dir;
  const std::vector<uint8_t> bytes = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=64x64:r=25 -frames:v 1 -c:v libx265 -x265-params log-level=error -f hevc", "a.hevc");
  auto sets = std::make_unique<HevcParameterSets>();
  std::vector<uint8_t> picture;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : bytes.size();
    while (end > starts[n] && bytes[end - 1] == 0) --end;
    const uint8_t* unit = bytes.data() + starts[n];
    const auto size = static_cast<uint32_t>(end - starts[n]);
    const int type = (unit[0] >> 1) & 0x3f;
    if (type == 32) sets->vps.emplace_back(unit, size);
    if (type == 33) sets->sps.emplace_back(unit, size);
    if (type == 34) sets->pps.emplace_back(unit, size);
    if (type < 32) {
      for (int shift = 24; shift >= 0; shift -= 8) picture.push_back(static_cast<uint8_t>(size >> shift));
      picture.insert(picture.end(), unit, unit + size);
    }
  }
  ASSERT_FALSE(picture.empty());
  Make(true, false);
  Publish(*source, 0, 40);
  ASSERT_TRUE(Drain()) << log.Text();
  Publish(*source, 40, 60, false);
  ASSERT_TRUE(Drain()) << log.Text();
  EXPECT_EQ(output.stream_info->GetVideoType(), LiveCodec::kAvc);
  const uint8_t record[] = {1};
  source->SetHevcSequenceHeader(std::move(sets), record, sizeof(record), nullptr, 0);
  source->AddHevcFrame(picture.data(), static_cast<uint32_t>(picture.size()), 5000, 0, 1);
  ASSERT_TRUE(Drain()) << log.Text();
  EXPECT_EQ(output.stream_info->GetVideoType(), LiveCodec::kHevc);
  size_t hevc = 0;
  for (const RtmpBufferItemPtr& i : Items(output.stream_info->GetRing())) {
    hevc += i->GetType() == RtmpBufferItemType::HevcKeyFrame;
  }
  EXPECT_EQ(hevc, 1u);
}

// An AC-3 item's first byte travels as the extra byte, the rest as the
// frame; a source without an AAC header leaves the audio track idle.
TEST_F(PassthroughTest, AudioKinds) {
  test::TempDir dir;
  const std::vector<uint8_t> ac3 = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i sine=f=440:r=48000 -frames:a 1 -c:a ac3 -ac 1 -f ac3", "a.ac3");
  ASSERT_GT(ac3.size(), 8u);
  source->SetAudioAc3(48000, 2);
  Make(false, true);
  source->AddAc3Frame(ac3.data(), static_cast<uint32_t>(ac3.size()), 0, 0x5a);
  ASSERT_TRUE(Drain()) << log.Text();
  EXPECT_EQ(output.stream_info->GetAudioType(), LiveCodec::kAc3);
  RtmpBufferItemPtr in;
  RtmpBufferItemPtr out;
  for (const RtmpBufferItemPtr& i : Items(source)) if (i->GetType() == RtmpBufferItemType::Ac3Frame) in = i;
  for (const RtmpBufferItemPtr& i : Items(output.stream_info->GetRing())) {
    if (i->GetType() == RtmpBufferItemType::Ac3Frame) out = i;
  }
  ASSERT_TRUE(in && out);
  EXPECT_EQ(std::vector<uint8_t>(in->GetData(), in->GetData() + in->GetSize()),
            std::vector<uint8_t>(out->GetData(), out->GetData() + out->GetSize()));
  thread->ReleaseEncoders();

  // AAC announced by frames, but no header yet.
  source = test::MakeRing("cam2", 256);
  source->SetAudioTimescale(1000);
  test::EncoderOutput idle_output("live", "idle");
  thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "idle", idle_output.stream_info, nullptr);
  EncoderTrackConfig track;
  track.passthrough_source = source;
  thread->SetAudioOutput(track);
  ASSERT_TRUE(thread->ApplyAudioOutput());
  const uint8_t tag[] = {0xaf, 0x01};
  const uint8_t frame[] = {1, 2, 3, 4};
  source->AddAudioFrame(tag, 2, frame, sizeof(frame), 0);
  bool idle = false;
  ASSERT_TRUE(thread->EncodeStep(idle));
  EXPECT_TRUE(idle);
  EXPECT_EQ(idle_output.stream_info->GetAudioType(), LiveCodec::kNone);
}

// Items the output cannot carry end the thread with a line naming the
// source.
struct RefusalCase {
  const char* name;
  std::vector<uint8_t> tag;  // audio tag header of the item
  std::vector<uint8_t> data;
  const char* line;
};

TEST_F(PassthroughTest, RefusedAudioItems) {
  const RefusalCase cases[] = {
      {"short", {0xaf}, {}, "wrong message size 1, [live/cam]"},
      {"adpcm", {0x1f, 0x01}, {1, 2, 3}, "unsupported sound format 1 [live/cam]"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    source = test::MakeRing("cam", 256);
    source->SetAudioTimescale(1000);
    const uint8_t header[] = {0xaf, 0x00};
    const uint8_t config[] = {0x12, 0x10};
    source->SetAacSequenceHeader(header, config, 2, 2, 4, 2);
    test::EncoderOutput out("live", std::string("refused_") + c.name);
    thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "x", out.stream_info, nullptr);
    EncoderTrackConfig track;
    track.passthrough_source = source;
    thread->SetAudioOutput(track);
    ASSERT_TRUE(thread->ApplyAudioOutput());
    source->AddAudioFrame(c.tag.data(), static_cast<uint32_t>(c.tag.size()), c.data.data(),
                          static_cast<uint32_t>(c.data.size()), 0);
    EXPECT_FALSE(Drain());
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    thread->ReleaseEncoders();
    thread.reset();
  }
}

// MPEG-2 video passes whole (90 kHz times); SCTE-35 sections on the audio
// track reach the output only with scte35_forwarding_enabled.
TEST_F(PassthroughTest, Mpeg2VideoAndScte35Sections) {
  test::TempDir dir;
  const std::vector<uint8_t> picture = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=176x144:r=25 -frames:v 1 -c:v mpeg2video -f mpeg2video", "a.m2v");
  ASSERT_GT(picture.size(), 16u);
  source->SetVideoTimescale(90000);
  source->SetVideoMpeg2();
  // A reader of the output that wants MPEG-2 items, as the source's does.
  output.stream_info->GetRing()->EnableMpeg2VideoItems();
  Make(true, false);
  EXPECT_TRUE(source->IsMpeg2VideoItemsEnabled());
  source->AddMpeg2VideoFrame(picture.data(), static_cast<uint32_t>(picture.size()), 3600, 0, 1);
  source->AddMpeg2VideoFrame(picture.data(), static_cast<uint32_t>(picture.size()), 7200, 0, 0);
  ASSERT_TRUE(Drain()) << log.Text();
  EXPECT_EQ(output.stream_info->GetVideoType(), LiveCodec::kMpeg2Video);
  size_t frames = 0;
  for (const RtmpBufferItemPtr& i : Items(output.stream_info->GetRing())) {
    frames += i->GetType() == RtmpBufferItemType::Mpeg2VideoKeyFrame || i->GetType() == RtmpBufferItemType::Mpeg2VideoFrame;
  }
  EXPECT_EQ(frames, 2u);
  thread->ReleaseEncoders();

  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t section_size = WriteSpliceInfoSection(section, sizeof(section), 7, true, true, 0, 0);
  ASSERT_GT(section_size, 0u);
  for (const bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding);
    SslServerSettings block;
    ASSERT_EQ(ApplyConfigParam("scte35_forwarding_enabled", forwarding ? "true" : "false", GetConfig(), block),
              ConfigParamResult::kApplied);
    source = test::MakeRing("cam", 256);
    source->SetAudioTimescale(1000);
    source->SetAudioMp3(44100);
    test::EncoderOutput out("live", forwarding ? "scte_on" : "scte_off");
    thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "x", out.stream_info, nullptr);
    EncoderTrackConfig track;
    track.passthrough_source = source;
    thread->SetAudioOutput(track);
    ASSERT_TRUE(thread->ApplyAudioOutput());
    source->AddSpliceInfo(section, section_size);
    ASSERT_TRUE(Drain()) << log.Text();
    EXPECT_EQ(out.stream_info->GetAudioType(), LiveCodec::kMp3);
    EXPECT_EQ(out.stream_info->GetRing()->HasSpliceInfo(), forwarding);
    thread->ReleaseEncoders();
    thread.reset();
  }
}
