// The codec setters of a live stream: codec texts, ring headers, the ADTS
// and MPEG-TS video headers they prepare, the generated onMetaData, their
// refusals, and what a change of codec resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "formats/hevc_config.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_test_media.h"
#include "rtmp/amf0/amf0.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ItemBytes(const RtmpBufferItemPtr& item) {
  if (!item) return {};
  return Bytes(item->GetData(), item->GetData() + item->GetSize());
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

Bytes Adts(LiveStreamInfo& stream, size_t frame_size) {
  SocketBuffer out(1024, 65536);
  const Bytes frame(frame_size, 0x21);
  EXPECT_TRUE(stream.AppendAudioFrame(frame.data(), static_cast<uint32_t>(frame.size()), out));
  return Bytes(out.Data(), out.Data() + out.Size());
}

Bytes Metadata(uint64_t width, uint64_t height, uint8_t video, uint8_t audio) {
  uint8_t buffer[1500];
  uint8_t* cursor = buffer;
  EXPECT_TRUE(rtmp_write_on_metadata(cursor, buffer + sizeof(buffer), width, height, video, audio));
  return Bytes(buffer, cursor);
}

TEST(LiveCodecSetup, AacConfigurations) {
  test::MainLog log;
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc44Stereo.data(), 2, 1000));
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.2");
  EXPECT_EQ(stream->GetHlsChunkList().GetAudioCodec(), "mp4a.40.2");
  EXPECT_EQ(stream->GetAacSamplingIndex(), 4);
  EXPECT_EQ(stream->GetAacChannels(), 2);
  EXPECT_EQ(stream->GetAudioType(), LiveCodec::kAac);
  EXPECT_EQ(Prefix(ItemBytes(stream->GetRing()->GetAudioSequenceHeader()), 4), (Bytes{0xAF, 0x00, 0x12, 0x10}));
  EXPECT_EQ(Prefix(Adts(*stream, 10), 4), (Bytes{0xFF, 0xF1, 0x50, 0x80}));
  // The audio-only stream announces itself with a generated onMetaData.
  EXPECT_EQ(ItemBytes(stream->GetRing()->GetMetadata()), Metadata(0, 0, 0, LiveCodec::kAac));

  // SBR (object type 5) is sent as AAC LC in ADTS.
  const Bytes he_aac = {0x2B, 0x92, 0x08};
  ASSERT_TRUE(stream->SetAudioAac(he_aac.data(), 3, 1000));
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.5");
  EXPECT_EQ(stream->GetAacObjectType(), 5);
  EXPECT_EQ(stream->GetAacProfile(), 2);
  EXPECT_EQ(Prefix(Adts(*stream, 10), 4), (Bytes{0xFF, 0xF1, 0x5C, 0x80}));
  const Bytes he_header = ItemBytes(stream->GetRing()->GetAudioSequenceHeader());

  // An explicit frequency (index 15) is refused; the setup before it stays,
  // ADTS headers included.
  const Bytes explicit_rate = {0x17, 0x80, 0x00, 0xBB, 0x80};
  EXPECT_FALSE(stream->SetAudioAac(explicit_rate.data(), 5, 1000));
  EXPECT_NE(log.Text().find("[AM] wrong samplingFrequencyIndex 15"), std::string::npos);
  EXPECT_EQ(ItemBytes(stream->GetRing()->GetAudioSequenceHeader()), he_header);
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.5");
  EXPECT_EQ(Prefix(Adts(*stream, 10), 4), (Bytes{0xFF, 0xF1, 0x5C, 0x80}));

  EXPECT_FALSE(stream->SetAudioAac(explicit_rate.data(), 1, 1000));
  EXPECT_NE(log.Text().find("[AM] wrong codec_info_size 1"), std::string::npos);

  // ADTS frame_length holds 13 bits: a larger frame is refused.
  SocketBuffer out(1024, 65536);
  const Bytes big(8185, 0);
  EXPECT_FALSE(stream->AppendAudioFrame(big.data(), static_cast<uint32_t>(big.size()), out));
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(Adts(*stream, 8184).size(), 8191u);
}

// The header's tag byte is the frames' (AF), mono or not: an FLV reader
// takes a different byte for a change of the audio parameters.
TEST(LiveCodecSetup, MonoAacHeaderCarriesTheFramesTagByte) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  const Bytes mono = {0x11, 0x88};
  ASSERT_TRUE(stream->SetAudioAac(mono.data(), 2, 1000));
  EXPECT_EQ(stream->GetAacChannels(), 1);
  EXPECT_EQ(ItemBytes(stream->GetRing()->GetAudioSequenceHeader()), (Bytes{0xAF, 0x00, 0x11, 0x88}));
  const Bytes frame(100, 1);
  ASSERT_TRUE(stream->PushAudio(frame.data(), 100, 0));
  int64_t position = -1;
  RtmpBufferItemPtr last;
  ASSERT_EQ(stream->GetRing()->GetLast(position, last), kRingItem);
  EXPECT_EQ(last->GetType(), RtmpBufferItemType::AudioFrame);
  EXPECT_EQ(last->GetData()[0], 0xAF);
}

TEST(LiveCodecSetup, LongAudioSpecificConfigKeepsRingAndMpegts) {
  test::MainLog log;
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kDash);
  Bytes config(105, 0);
  config[0] = 0x11;
  config[1] = 0x90;
  ASSERT_TRUE(stream->SetAudioAac(config.data(), static_cast<uint32_t>(config.size()), 1000));
  EXPECT_NE(log.Text().find("AudioSpecificConfig of 105 bytes does not fit an init segment"), std::string::npos);
  EXPECT_EQ(ItemBytes(stream->GetRing()->GetAudioSequenceHeader()).size(), 2u + 105u);
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.2");
  const Bytes frame(100, 1);
  EXPECT_TRUE(stream->PushAudio(frame.data(), 100, 0));
}

TEST(LiveCodecSetup, AvcRecordsAndTheMpegtsHeader) {
  test::MainLog log;
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_GE(avcc.size(), 12u);
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  EXPECT_EQ(stream->GetVideoCodecText(), "avc1.42001e");
  EXPECT_EQ(stream->GetHlsChunkList().GetVideoCodec(), "avc1.42001e");
  EXPECT_EQ(stream->GetResolutionText(), "320x240");
  EXPECT_EQ(stream->GetHlsChunkList().GetAttribute("RESOLUTION"), "320x240");
  EXPECT_TRUE(stream->HasVideo());
  EXPECT_TRUE(stream->IsVideoStarted());
  EXPECT_EQ(ItemBytes(stream->GetRing()->GetMetadata()), Metadata(320, 240, LiveCodec::kAvc, 0));

  // The header: delimiter, then each parameter set followed by a start code.
  const Mpeg2tsVideoHeaderPtr first = stream->GetMpeg2tsVideoHeader();
  ASSERT_TRUE(first);
  const size_t sps_size = (avcc[6] << 8) | avcc[7];
  const size_t pps_at = 8 + sps_size + 1;
  const size_t pps_size = (avcc[pps_at] << 8) | avcc[pps_at + 1];
  Bytes expected = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
  expected.insert(expected.end(), avcc.begin() + 8, avcc.begin() + 8 + sps_size);
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), avcc.begin() + pps_at + 2, avcc.begin() + pps_at + 2 + pps_size);
  expected.insert(expected.end(), {0, 0, 0, 1});
  EXPECT_EQ(Bytes(first->Data(), first->Data() + first->Size()), expected);

  // A key frame under the first header: no discontinuity.
  const Bytes frame = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(stream->PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 1));
  EXPECT_FALSE(stream->IsDiscontinuityPending());
  // An H.265 frame on an H.264 stream is refused and changes nothing.
  const uint64_t written = stream->GetRing()->GetWriteCounter();
  const uint32_t chunk_size = stream->GetHlsChunkBuffer().Size();
  EXPECT_FALSE(stream->PushVideoHevc(frame.data(), static_cast<uint32_t>(frame.size()), 40, 0, 1));
  EXPECT_EQ(stream->GetRing()->GetWriteCounter(), written);
  EXPECT_EQ(stream->GetHlsChunkBuffer().Size(), chunk_size);

  // The same record again keeps the header and its version.
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  EXPECT_EQ(stream->GetMpeg2tsVideoHeader(), first);
  ASSERT_TRUE(stream->PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), 40, 0, 1));
  EXPECT_FALSE(stream->IsDiscontinuityPending());

  // A new PPS: a new version, and the next key frame is a discontinuity.
  Bytes changed = avcc;
  changed.back() ^= 0x01;
  ASSERT_TRUE(stream->SetVideoAvc(changed.data(), static_cast<uint32_t>(changed.size()), 1000));
  ASSERT_TRUE(stream->GetMpeg2tsVideoHeader());
  EXPECT_EQ(stream->GetMpeg2tsVideoHeader()->Version(), first->Version() + 1);
  const Bytes inter = {0, 0, 0, 3, 0x41, 0x9A, 0x02};
  ASSERT_TRUE(stream->PushVideoAvc(inter.data(), static_cast<uint32_t>(inter.size()), 80, 0, 2));
  EXPECT_FALSE(stream->IsDiscontinuityPending());
  ASSERT_TRUE(stream->PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), 120, 0, 1));
  // The key frame forces a cut that hands the mark to the list. No cache
  // here: the chunk is refused and the mark waits for the next chunk.
  EXPECT_FALSE(stream->IsDiscontinuityPending());
  EXPECT_TRUE(stream->GetHlsChunkList().GetStore().IsDiscontinuityPending());
}

TEST(LiveCodecSetup, AvcRecordRefusals) {
  test::MainLog log;
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_GE(avcc.size(), 12u);
  struct Case {
    const char* name;
    Bytes record;
    std::string message;
  };
  Bytes version2 = avcc;
  version2[0] = 2;
  Bytes length3 = avcc;
  length3[4] = (length3[4] & 0xFC) | 2;
  Bytes cut_sps(avcc.begin(), avcc.begin() + 10);
  Bytes no_pps_count(avcc.begin(), avcc.begin() + 8 + ((avcc[6] << 8) | avcc[7]));
  const Case cases[] = {
      {"short", Bytes(avcc.begin(), avcc.begin() + 5), "[VM] wrong message size 5, [live/t0]"},
      {"version", version2, "[VM] not supported AVC configuration 2, [live/t1]"},
      {"length size 3", length3, "[VM] NALU unit size not supported 3, [live/t2]"},
      {"cut SPS", cut_sps, "[VM] wrong message size 10, [live/t3]"},
      {"no PPS count", no_pps_count,
       "[VM] wrong message size " + std::to_string(no_pps_count.size()) + ", [live/t4]"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = test::MakeTestStream("t" + std::to_string(i++), LiveProtocolFlags::kHlsMpegts);
    EXPECT_FALSE(stream->SetVideoAvc(c.record.data(), static_cast<uint32_t>(c.record.size()), 1000));
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    // Key frames still open with an access unit delimiter.
    const Mpeg2tsVideoHeaderPtr header = stream->GetMpeg2tsVideoHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ(Bytes(header->Data(), header->Data() + header->Size()),
              (Bytes{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(stream->GetVideoCodecText(), "");
    EXPECT_FALSE(stream->GetRing()->GetVideoSequenceHeader());
  }
}

TEST(LiveCodecSetup, HevcParameterSets) {
  test::MainLog log;
  test::TempDir dir;
  const Bytes mp4 = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 2 -pix_fmt yuv420p -c:v libx265 -f mp4", "h.mp4");
  const Bytes hvcc = test::FindBoxPayload(mp4, "hvcC");
  NalUnitList vps, sps, pps;
  ASSERT_TRUE(ParseHvcCParameterSets(hvcc.data(), static_cast<uint32_t>(hvcc.size()), vps, sps, pps));

  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHls);
  EXPECT_FALSE(stream->SetVideoHevc(vps, sps, NalUnitList(), 1000));
  EXPECT_NE(log.Text().find("[VM] set_video_codec_hevc function, vps/sps/pps empty for [live/t]"), std::string::npos);
  EXPECT_EQ(stream->GetVideoType(), LiveCodec::kNone);

  ASSERT_TRUE(stream->SetVideoHevc(vps, sps, pps, 1000));
  EXPECT_EQ(stream->GetVideoType(), LiveCodec::kHevc);
  EXPECT_EQ(stream->GetVideoCodecText().rfind("hvc1.", 0), 0u);
  EXPECT_EQ(stream->GetHlsChunkList().GetVideoCodec(), stream->GetVideoCodecText());
  EXPECT_EQ(stream->GetResolutionText(), "320x240");
  Bytes header = {0, 0, 0, 1};
  header.insert(header.end(), vps[0].Data(), vps[0].Data() + vps[0].Size());
  header.insert(header.end(), {0, 0, 0, 1});
  header.insert(header.end(), sps[0].Data(), sps[0].Data() + sps[0].Size());
  header.insert(header.end(), {0, 0, 0, 1});
  header.insert(header.end(), pps[0].Data(), pps[0].Data() + pps[0].Size());
  header.insert(header.end(), {0, 0, 0, 1});
  ASSERT_TRUE(stream->GetMpeg2tsVideoHeader());
  EXPECT_EQ(Bytes(stream->GetMpeg2tsVideoHeader()->Data(),
                  stream->GetMpeg2tsVideoHeader()->Data() + stream->GetMpeg2tsVideoHeader()->Size()),
            header);
  EXPECT_TRUE(stream->GetRing()->GetVideoSequenceHeader());

  // A frame of another codec is refused and changes nothing.
  const Bytes frame = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  const uint64_t written = stream->GetRing()->GetWriteCounter();
  EXPECT_FALSE(stream->PushVideoAvc(frame.data(), 7, 0, 0, 1));
  EXPECT_EQ(stream->GetRing()->GetWriteCounter(), written);
}

TEST(LiveCodecSetup, OtherCodecs) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  // VP6 waits for the source's own onMetaData.
  EXPECT_FALSE(stream->SetVideoVp6(1000));
  EXPECT_TRUE(stream->SetVideoVp8(90000));
  EXPECT_EQ(stream->GetVideoTimescale(), 90000u);
  EXPECT_EQ(stream->GetVideoType(), LiveCodec::kVp8);
  EXPECT_TRUE(stream->SetVideoVp9(1000));
  EXPECT_TRUE(stream->SetVideoMpeg2(2));
  EXPECT_EQ(stream->GetVideoCodecText(), "mpeg2video");
  EXPECT_EQ(stream->GetVideoTimescale(), 90000u);
  // An AV1 record that does not parse leaves the video code as it was.
  const Bytes bad = {0x81, 0x00};
  EXPECT_FALSE(stream->SetVideoAv1(bad.data(), 2, 1000));
  EXPECT_EQ(stream->GetVideoType(), LiveCodec::kMpeg2Video);

  stream->SetAudioAc3(48000, 0x0F, 1000);
  EXPECT_EQ(stream->GetAudioCodecText(), "ac-3");
  EXPECT_EQ(stream->GetHlsChunkList().GetAudioCodec(), "ac-3");
  stream->SetAudioEac3(48000, 0x0F, 1000);
  EXPECT_EQ(stream->GetAudioCodecText(), "ec-3");
  stream->SetAudioMulaw(8000, 1, 8000);
  EXPECT_EQ(stream->GetAudioCodecText(), "pcm_mulaw");
  EXPECT_EQ(stream->GetHlsChunkList().GetAudioCodec(), "ec-3");  // G.711 is not listed
  stream->SetAudioMp3(44100, 1000);
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.34");
  EXPECT_TRUE(stream->GetRing()->IsAudioMp3());

  const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
  stream->SetAudioOpus(head.data(), static_cast<uint32_t>(head.size()), 48000);
  EXPECT_EQ(stream->GetAudioCodecText(), "opus");
  ASSERT_TRUE(stream->GetAudioDescriptor());
  const uint8_t descriptor[4] = {0x7F, 0x02, 0x80, 0x02};
  EXPECT_TRUE(stream->GetAudioDescriptor()->Equals(descriptor, 4));
  stream->SetAudioAlaw(8000, 1, 8000);
  EXPECT_FALSE(stream->GetAudioDescriptor());
}

TEST(LiveCodecSetup, CodecChangeFlushesTheTracksQueue) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts, 6, InterleavedCompensation{true, 1000, 2500, 100});
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  // Audio alone is handled at once.
  const Bytes frame(50, 0x21);
  ASSERT_TRUE(stream->PushAudio(frame.data(), 50, 0));
  EXPECT_TRUE(stream->IsAudioStarted());
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 0u);

  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  for (uint64_t ts = 21; ts <= 107; ts += 21) ASSERT_TRUE(stream->PushAudio(frame.data(), 50, ts));
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 5u);

  // The same codec again keeps what the queue holds and the started flag.
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 5u);
  EXPECT_TRUE(stream->IsAudioStarted());

  // Another codec hands the queued frames on first, then starts over.
  stream->SetAudioMp3(48000, 1000);
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 0u);
  EXPECT_FALSE(stream->IsAudioStarted());
  EXPECT_EQ(stream->GetAudioQueue().GetKind(), kInterleavedMp3);

  // The same for video: H.264 to VP8.
  const Bytes key = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), 7, 200, 0, 1));
  EXPECT_EQ(stream->GetVideoQueue().GetSize(), 1u);
  EXPECT_TRUE(stream->IsVideoStarted());
  ASSERT_TRUE(stream->SetVideoVp8(1000));
  EXPECT_EQ(stream->GetVideoQueue().GetSize(), 0u);
  EXPECT_FALSE(stream->IsVideoStarted());
}

TEST(LiveCodecSetup, IcecastRegistration) {
  test::MainLog log;
  struct Output final : IIcecastLiveOutput {
    void UnregisterStream(const std::string&) override {}
    void SetStreamInfo(const std::string& app, const std::string& stream, const IcecastStreamInfo& info,
                       const std::string& source_name) override {
      calls += app + "/" + stream + " br=" + info.bitrate + " info=" + info.audio_info +
               " pub=" + std::to_string(info.public_flag) + " name=" + info.name +
               " metaint=" + std::to_string(info.metadata_interval) + " title=" + source_name + ";";
    }
    std::string calls;
  } output;
  LiveStreamInfoParams params;
  params.app = "radio";
  params.stream = "one";
  params.protocols = LiveProtocolFlags::kIcecast;
  params.icecast_metadata = true;
  params.icecast_output = &output;
  auto stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc44Stereo.data(), 2, 1000));
  stream->SetAudioMp3(44100, 1000);
  EXPECT_TRUE(stream->IsIcecastRegistered());
  EXPECT_EQ(output.calls, "radio/one br=56 info=bitrate=56 pub=1 name=one metaint=8192 title=;");

  // An Icecast source announces itself.
  params.stream = "two";
  auto source = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  source->SetIcecastSource(true);
  ASSERT_TRUE(source->SetAudioAac(test::kAacLc44Stereo.data(), 2, 1000));
  EXPECT_FALSE(source->IsIcecastRegistered());
}

}  // namespace
