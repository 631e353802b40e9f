// The byte forms of the worker pipe messages, seen on a real socket, and
// every message read back through the synchronous reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "core/base/socket_buffer.h"
#include "support/main_log.h"
#include "workers/named_pipe_reader.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/pipe_test_support.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(PipeNames, EveryKindAndChannel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {VideoFramePipeName(7), "\\\\.\\pipe\\tarvex.video.frame.7"},
      {VideoPktPipeName(7), "\\\\.\\pipe\\tarvex.video.pkt.7"},
      {VideoLogPipeName(7), "\\\\.\\pipe\\tarvex.video.log.7"},
      {AudioFramePipeName(12), "\\\\.\\pipe\\tarvex.audio.frame.12"},
      {AudioPktPipeName(12), "\\\\.\\pipe\\tarvex.audio.pkt.12"},
      {AudioLogPipeName(12), "\\\\.\\pipe\\tarvex.audio.log.12"},
      {NdiFramePipeName(1), "\\\\.\\pipe\\tarvex.ndi.frame.1"},
      {NdiLogPipeName(1), "\\\\.\\pipe\\tarvex.ndi.log.1"},
      {NdiSenderFramePipeName(2), "\\\\.\\pipe\\tarvex.ndi.sender.frame.2"},
      {NdiSenderLogPipeName(2), "\\\\.\\pipe\\tarvex.ndi.sender.log.2"},
      {NdiListPipeName(3), "\\\\.\\pipe\\tarvex.ndi.list.3"},
      {DanteFramePipeName(4), "\\\\.\\pipe\\tarvex.dante.frame.4"},
      {DanteLogPipeName(4), "\\\\.\\pipe\\tarvex.dante.log.4"},
      {DanteSenderFramePipeName(5), "\\\\.\\pipe\\tarvex.dante.sender.frame.5"},
      {DanteSenderLogPipeName(2147483647), "\\\\.\\pipe\\tarvex.dante.sender.log.2147483647"},
  };
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

TEST(PipeMessageBytes, SmallMessagesOnTheSocket) {
  test::PipePair pair("tarvex.video.frame.11");
  NamedPipeWriter& writer = pair.writer();
  struct Case {
    std::function<bool()> write;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {[&] { return writer.WriteReady(); }, "010000000000000000"},
      {[&] { return writer.WriteLogLevel(4); }, "02000000000000000504"},
      {[&] { return writer.WriteEncoderParams({}); }, "0900000000000000060000000000000000"},
      {[&] { return writer.WriteParameterSets({}, {}, {}); }, "0d0000000000000002000000000000000000000000"},
      {[&] { return writer.WriteNdiSourceList({}); }, "05000000000000001400000000"},
      {[&] { return writer.WriteTimeBase(AVRational{1, 90000}); }, "09000000000000000101000000905f0100"},
      {[&] { return writer.WriteForwardCea708(true); }, "02000000000000000701"},
      {[&] { return writer.WriteAudioFormat(1); }, "02000000000000000a01"},
      {[&] { return writer.WriteSampleRate(48000); }, "05000000000000000c80bb0000"},
      {[&] { return writer.WriteChannelCount(2); }, "05000000000000000d02000000"},
      {[&] { return writer.WriteCaptureVersion(1); }, "05000000000000001001000000"},
      {[&] { return writer.WriteSeiTimecode(0x0102030405060708ull); }, "0900000000000000150807060504030201"},
      {[&] { return writer.WriteNoFrame(); }, "01000000000000000f"},
      {[&] { return writer.WriteLogLine("ab\n"); }, "04000000000000001161620a"},
      {[&] { return writer.WriteDecoderConfig(reinterpret_cast<const uint8_t*>("\x01\x64"), 2); },
       "0300000000000000030164"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.write());
    EXPECT_EQ(Hex(pair.ReadExactly(c.hex.size() / 2)), c.hex);
  }
}

TEST(PipeMessageBytes, EncoderParamsLengthAndTheEntryTheServerKeeps) {
  test::PipePair pair("tarvex.audio.frame.12");
  std::map<std::string, std::string> params = {{"preset", "fast"}, {"tarvex-keep-stdout", "1"}};
  ASSERT_TRUE(pair.writer().WriteEncoderParams(params));
  const std::string bytes = pair.ReadExactly(8 + 35);
  ASSERT_EQ(bytes.size(), 43u);
  EXPECT_EQ(test::LengthField(bytes), 35u);
  EXPECT_EQ(Hex(bytes.substr(8, 9)), "060100000000000000");
  EXPECT_EQ(bytes.substr(17 + 8, 6), "preset");
  EXPECT_EQ(bytes.substr(17 + 8 + 6 + 8, 4), "fast");
}

struct FrameCase {
  const char* label;
  int format;
  std::vector<int> linesizes;
  uint64_t payload;
};

TEST(PipeMessageBytes, VideoFramePayloadSizes) {
  ASSERT_TRUE(test::LoadFfmpeg());
  const std::vector<FrameCase> cases = {
      {"nv12", 23, {1920, 1920}, 3110457},
      {"yuv420p", 0, {1920, 960, 960}, 45 + 12 + 2073600 + 518400 + 518400 + 4},
      {"bgra", 28, {7680}, 45 + 4 + 7680ull * 1080 + 4},
      {"uyvy422", 15, {3840}, 45 + 4 + 3840ull * 1080 + 4},
  };
  test::PipePair pair("tarvex.ndi.sender.frame.13");
  for (const FrameCase& c : cases) {
    auto frame = test::MakeVideoFrame(c.format, 1920, 1080, c.linesizes);
    bool written = false;
    std::thread writer([&] { written = pair.writer().WriteVideoFrame(frame, true, AV_NOPTS_VALUE); });
    const std::string bytes = pair.ReadExactly(8 + 1 + c.payload);
    writer.join();
    ASSERT_TRUE(written) << c.label;
    ASSERT_EQ(bytes.size(), 9 + c.payload) << c.label;
    EXPECT_EQ(test::LengthField(bytes), c.payload + 1) << c.label;
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 8) << c.label;
    // pts 1234, time base 1/90000, duration 1001/30000, 1920x1080, format,
    // interlaced, top field first, key frame.
    EXPECT_EQ(Hex(bytes.substr(9, 45)), "d204000000000000" "01000000905f0100" "e903000030750000" "80070000" "38040000" +
                                            Hex(std::string(1, static_cast<char>(c.format))) + "000000" +
                                            "01000000" "01000000" "01")
        << c.label;
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - 4)), "00000000") << c.label;
  }
}

TEST(PipeMessageBytes, PlanarAudioFramePayload) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::PipePair pair("tarvex.audio.frame.14");
  auto frame = test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2);
  ASSERT_TRUE(pair.writer().WriteAudioFrame(frame, 77));
  const std::string bytes = pair.ReadExactly(9 + 40 + 8192);
  ASSERT_EQ(bytes.size(), 9u + 40 + 8192);
  EXPECT_EQ(test::LengthField(bytes), 40u + 8192 + 1);
  EXPECT_EQ(Hex(bytes.substr(8, 41)), "0b" "4d00000000000000" "0100000080bb0000" "00040000" "80bb0000" "08000000"
                                      "0300000000000000" "00100000");
}

// Frames the writer cannot carry are refused with a line and nothing sent.
TEST(PipeMessageBytes, WriterRefusesFramesItCannotCarry) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  test::PipePair pair("tarvex.video.frame.15");
  struct Case {
    const char* label;
    AVFrameWrapperPtr frame;
    bool video;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"rgb24", test::MakeVideoFrame(2, 32, 16, {96}), true, "unsupported frame format=2"},
      {"negative line", test::MakeVideoFrame(0, 32, 16, {32, 16, 16}), true, "unsupported frame line size=-32"},
      {"short line", test::MakeVideoFrame(28, 32, 16, {100}), true, "unsupported frame line size=100"},
      {"nine planar channels", test::MakeAudioFrame(8, 0x1ff, 9, 16, 64, 8), false, "planar channel count=9"},
      {"count differs from layout", test::MakeAudioFrame(8, AV_CH_LAYOUT_STEREO, 1, 16, 64, 1), false,
       "differs from layout"},
  };
  for (const Case& c : cases) {
    if (std::string(c.label) == "negative line") {
      c.frame->frame->data[0] += 32 * 15;
      c.frame->frame->linesize[0] = -32;
    }
    const bool written = c.video ? pair.writer().WriteVideoFrame(c.frame, false, 0)
                                 : pair.writer().WriteAudioFrame(c.frame, 0);
    EXPECT_FALSE(written) << c.label;
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.label << "\n" << log.Text();
    EXPECT_TRUE(pair.writer().IsOpen()) << c.label;
  }
  EXPECT_FALSE(pair.writer().WriteVideoFrame(nullptr, false, 0));
  ASSERT_TRUE(pair.writer().WriteReady());
  EXPECT_EQ(Hex(pair.ReadExactly(9)), "010000000000000000");
}

// A write that fails leaves the stream mid-message: the writer closes.
TEST(PipeMessageBytes, AFailedWriteClosesTheWriter) {
  Platform::PipeListener listener(Platform::PipePath("tarvex.video.frame.20"));
  ASSERT_TRUE(listener.Create());
  NamedPipeWriter writer("tarvex.video.frame.20");
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(listener.Connect(1000));
  listener.Close();
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) failed = !writer.WriteLogLevel(2);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_FALSE(writer.WriteReady());
}

// Everything written comes back equal through the synchronous reader.
TEST(PipeRoundTrip, EveryMessageThroughTheSynchronousReader) {
  ASSERT_TRUE(test::LoadFfmpeg());
  NamedPipeReader reader("tarvex.video.frame.16");
  ASSERT_TRUE(reader.Create());
  NamedPipeWriter writer("tarvex.video.frame.16");
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(reader.Open());

  auto nv12 = test::MakeVideoFrame(23, 320, 240, {384, 352}, 900);
  uint8_t caption[6] = {0xfc, 0x94, 0x2c, 0xfc, 0x80, 0x80};
  AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(nv12->frame, AV_FRAME_DATA_A53_CC, sizeof(caption));
  std::memcpy(side->data, caption, sizeof(caption));
  auto yuv = test::MakeVideoFrame(0, 321, 241, {321, 161, 161}, 901);
  auto audio = test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2);
  auto packed = test::MakeAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_5POINT1, 6, 100, 1200, 1);
  std::map<std::string, std::string> params = {{"b", "2M"}, {"preset", "fast"}, {"empty", ""}};
  NalUnitList vps = {NalUnitBuffer(reinterpret_cast<const uint8_t*>("\x40\x01"), 2)};

  bool all_written = false;
  std::thread writing([&] {
    all_written = writer.WriteLogLevel(3) && writer.WriteEncoderParams(params) && writer.WriteForwardCea708(true) &&
                  writer.WriteVideoFrame(nv12, true, AV_NOPTS_VALUE) && writer.WriteVideoFrame(yuv, false, 5555) &&
                  writer.WriteAudioFrame(audio, AV_NOPTS_VALUE) && writer.WriteAudioFrame(packed, 77) &&
                  writer.WriteParameterSets(vps, {}, vps) && writer.WriteSeiTimecode(99);
    writer.Close();
  });

  uint64_t length = 0;
  uint8_t type = 0;
  uint8_t level = 0;
  ASSERT_TRUE(reader.ReadHeader(length, type) && reader.ReadU8(level));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(level, 3);

  std::map<std::string, std::string> got_params;
  ASSERT_TRUE(reader.ReadHeader(length, type) && reader.ReadEncoderParams(got_params));
  EXPECT_EQ(type, 6);
  EXPECT_EQ(got_params, params);

  uint8_t flag = 0;
  ASSERT_TRUE(reader.ReadHeader(length, type) && reader.ReadU8(flag));
  EXPECT_EQ(flag, 1);

  for (const auto& [sent, storage_used] : {std::pair{nv12, true}, std::pair{yuv, false}}) {
    ASSERT_TRUE(reader.ReadHeader(length, type));
    EXPECT_EQ(type, 8);
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    SocketBuffer storage(kPipeBodyStep, 64u << 20);
    AVRational time_base{}, duration{};
    uint8_t key = 0;
    ASSERT_TRUE(reader.ReadVideoFrame(frame, time_base, duration, key, storage_used ? &storage : nullptr));
    const AVFrame* original = sent->frame;
    EXPECT_EQ(frame->width, original->width);
    EXPECT_EQ(frame->height, original->height);
    EXPECT_EQ(frame->format, original->format);
    EXPECT_EQ(frame->interlaced_frame, 1);
    EXPECT_EQ(time_base.den, 90000);
    EXPECT_EQ(duration.num, 1001);
    EXPECT_EQ(frame->pts, storage_used ? 900 : 5555);
    EXPECT_EQ(key, storage_used ? 1 : 0);
    const int planes = frame->format == 0 ? 3 : 2;
    for (int p = 0; p < planes; ++p) {
      const size_t size = static_cast<size_t>(frame->linesize[p]) * frame->height / (p > 0 ? 2 : 1);
      EXPECT_EQ(frame->linesize[p], original->linesize[p]);
      EXPECT_EQ(std::memcmp(frame->data[p], original->data[p], size), 0) << p;
    }
    const AVFrameSideData* captions = AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
    if (storage_used) {
      ASSERT_NE(captions, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(captions->data), captions->size),
                std::string(reinterpret_cast<char*>(caption), sizeof(caption)));
      // The planes live in the storage the caller gave.
      EXPECT_EQ(frame->data[0], storage.Data());
      frame->data[0] = frame->data[1] = nullptr;
    } else {
      EXPECT_EQ(captions, nullptr);
    }
    AvUtilApi().av_frame_free(&frame);
  }

  for (const auto& [sent, pts] : {std::pair{audio, int64_t{4321}}, std::pair{packed, int64_t{77}}}) {
    ASSERT_TRUE(reader.ReadHeader(length, type));
    EXPECT_EQ(type, 11);
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    AVRational time_base{};
    ASSERT_TRUE(reader.ReadAudioFrameToBuffer(frame, time_base));
    EXPECT_EQ(frame->pts, pts);
    EXPECT_EQ(frame->nb_samples, sent->frame->nb_samples);
    EXPECT_EQ(frame->format, sent->frame->format);
    EXPECT_EQ(frame->ch_layout.nb_channels, sent->frame->ch_layout.nb_channels);
    EXPECT_EQ(frame->key_frame, 1);
    const int planes = frame->format == AV_SAMPLE_FMT_FLTP ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
      EXPECT_EQ(std::memcmp(frame->data[p], sent->frame->data[p], sent->frame->linesize[0]), 0) << p;
    }
    AvUtilApi().av_frame_free(&frame);
  }

  ASSERT_TRUE(reader.ReadHeader(length, type));
  EXPECT_EQ(type, 2);
  EXPECT_EQ(length, 1u + 12 + 2 * (4 + 2));
  std::string lists(length - 1, '\0');
  ASSERT_TRUE(reader.ReadBytes(lists.data(), lists.size()));
  EXPECT_EQ(Hex(lists), "01000000" "02000000" "4001" "00000000" "01000000" "02000000" "4001");

  uint64_t time_point = 0;
  ASSERT_TRUE(reader.ReadHeader(length, type) && reader.ReadValue64(time_point));
  EXPECT_EQ(type, 21);
  EXPECT_EQ(time_point, 99u);

  writing.join();
  EXPECT_TRUE(all_written);
  // The writer closed: the next read fails and stays failed.
  EXPECT_FALSE(reader.ReadHeader(length, type));
  EXPECT_FALSE(reader.Good());
}

// Bytes of one VideoFrame payload with the given fields and plane bytes.
std::string VideoPayload(int32_t width, int32_t height, int32_t format, std::vector<int32_t> linesizes,
                         uint64_t plane_bytes, int32_t caption_size) {
  std::string out(45, '\0');
  auto put = [&](size_t at, uint64_t value, int width_bytes) {
    for (int i = 0; i < width_bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(24, static_cast<uint32_t>(width), 4);
  put(28, static_cast<uint32_t>(height), 4);
  put(32, static_cast<uint32_t>(format), 4);
  for (int32_t line : linesizes) {
    std::string field(4, '\0');
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>(static_cast<uint32_t>(line) >> (8 * i));
    out += field;
  }
  out += std::string(plane_bytes, '\x11');
  std::string caption(4, '\0');
  for (int i = 0; i < 4; ++i) caption[i] = static_cast<char>(static_cast<uint32_t>(caption_size) >> (8 * i));
  out += caption;
  return out;
}

// Frames off the wire that would index or allocate past what they carry.
TEST(PipeRoundTrip, SynchronousReaderRefusesInconsistentFrames) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  struct Case {
    const char* label;
    std::string payload;
    bool ok;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"good bgra 2x2", VideoPayload(2, 2, 28, {8}, 16, 0), true, ""},
      {"zero width", VideoPayload(0, 2, 28, {8}, 16, 0), false, "unsupported frame size=0x2"},
      {"negative height", VideoPayload(2, -2, 28, {8}, 16, 0), false, "unsupported frame size=2x-2"},
      {"line below a row", VideoPayload(4, 2, 28, {8}, 16, 0), false, "unsupported frame line size=8"},
      {"negative line", VideoPayload(2, 2, 0, {-2, 1, 1}, 6, 0), false, "unsupported frame line size=-2"},
      {"unknown format", VideoPayload(2, 2, 3, {}, 0, 0), false, "unsupported frame format=3"},
      {"planes beyond the bytes", VideoPayload(16384, 16384, 28, {65536}, 16, 0), false,
       "failed to alloc plane buffer, size=1073741824"},
      {"caption beyond the bytes", VideoPayload(2, 2, 28, {8}, 16, 1000), false, ""},
      {"negative caption", VideoPayload(2, 2, 28, {8}, 16, -1), false, ""},
  };
  for (const Case& c : cases) {
    NamedPipeReader reader("tarvex.video.frame.17");
    reader.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()));
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    AVRational time_base{}, duration{};
    uint8_t key = 0;
    EXPECT_EQ(reader.ReadVideoFrameToBuffer(frame, time_base, duration, key), c.ok) << c.label;
    if (c.line[0] != '\0') {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.label << "\n" << log.Text();
    }
    AvUtilApi().av_frame_free(&frame);
  }
}

TEST(PipeRoundTrip, SynchronousReaderRefusesAudioBeyondEightPlanes) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  std::string payload(40, '\0');
  payload[24] = 8;  // FLTP
  for (int i = 0; i < 8; ++i) payload[28 + i] = static_cast<char>(i < 2 ? 0xff : 0);  // 16 channels
  payload[36] = 4;
  payload += std::string(64, '\0');
  NamedPipeReader reader("tarvex.audio.frame.18");
  reader.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  AVRational time_base{};
  EXPECT_FALSE(reader.ReadAudioFrameToBuffer(frame, time_base));
  EXPECT_NE(log.Text().find("unsupported planar channel count=16"), std::string::npos) << log.Text();
  AvUtilApi().av_frame_free(&frame);

  // A string count beyond the bytes left fails without allocating it.
  const std::string text = std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8) + "abc";
  NamedPipeReader strings("tarvex.audio.frame.19");
  strings.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string value;
  EXPECT_FALSE(strings.ReadString(value));
}

}  // namespace

namespace {

// One framed message: the length field given, then type and payload.
std::string FramedMessage(uint64_t length, uint8_t type, const std::string& payload) {
  std::string out(9, '\0');
  PutLE(reinterpret_cast<uint8_t*>(out.data()), length, 8);
  out[8] = static_cast<char>(type);
  return out + payload;
}

std::string U64Field(uint64_t value) {
  std::string out(8, '\0');
  PutLE(reinterpret_cast<uint8_t*>(out.data()), value, 8);
  return out;
}

std::string ParamsPayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = U64Field(pairs.size());
  for (const auto& pair : pairs) out += U64Field(pair.first.size()) + pair.first + U64Field(pair.second.size()) + pair.second;
  return out;
}

TEST(PipeReaderBody, ReadsStayInsideTheLengthFieldAndWhatIsLeftIsSkipped) {
  const std::string params = ParamsPayload({{"keyint", "25"}, {"keyint", "50"}, {"preset", "fast"}});
  std::string stream = FramedMessage(4, 5, std::string("\x03\xaa\xbb", 3)) +
                       FramedMessage(1 + 20000, 16, std::string(20000, '\x5a')) +
                       FramedMessage(1 + params.size() + 5, 6, params + "extra") + FramedMessage(2, 5, "\x04");
  NamedPipeReader reader("tarvex.video.frame.1");
  reader.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
  uint64_t length = 0;
  uint8_t type = 0;
  uint8_t level = 0;

  ASSERT_TRUE(reader.ReadHeader(length, type));
  reader.BeginBody(length - 1);
  ASSERT_TRUE(reader.ReadU8(level));
  EXPECT_EQ(level, 3);
  EXPECT_EQ(reader.BodyLeft(), 2u);
  ASSERT_TRUE(reader.SkipBody());

  // A body larger than the skip buffer, read not at all.
  ASSERT_TRUE(reader.ReadHeader(length, type));
  EXPECT_EQ(type, 16);
  reader.BeginBody(length - 1);
  ASSERT_TRUE(reader.SkipBody());

  // A key given twice keeps its first value; trailing bytes are skipped.
  ASSERT_TRUE(reader.ReadHeader(length, type));
  reader.BeginBody(length - 1);
  std::map<std::string, std::string> got;
  ASSERT_TRUE(reader.ReadEncoderParams(got));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"keyint", "25"}, {"preset", "fast"}}));
  ASSERT_TRUE(reader.SkipBody());

  ASSERT_TRUE(reader.ReadHeader(length, type) && reader.ReadU8(level));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(level, 4);
}

TEST(PipeReaderBody, AFieldThatRunsPastTheBodyFailsTheReader) {
  struct Case {
    const char* label;
    std::string message;
    std::function<bool(NamedPipeReader&)> read;
  };
  const std::string frame = VideoPayload(16, 16, 0, {16, 8, 8}, 16 * 16 * 3 / 2, 0);
  const std::vector<Case> cases = {
      {"log level without its byte", FramedMessage(1, 5, "\x02"),
       [](NamedPipeReader& r) {
         uint8_t level = 0;
         return r.ReadU8(level);
       }},
      {"string longer than the body", FramedMessage(1 + 8 + 8 + 3, 6, ParamsPayload({{"keyint", "25"}})),
       [](NamedPipeReader& r) {
         std::map<std::string, std::string> params;
         return r.ReadEncoderParams(params);
       }},
      {"planes longer than the body", FramedMessage(1 + frame.size() - 100, 8, frame),
       [](NamedPipeReader& r) {
         AVFrame* f = AvUtilApi().av_frame_alloc();
         AVRational time_base{}, duration{};
         uint8_t key = 0;
         const bool ok = r.ReadVideoFrameToBuffer(f, time_base, duration, key);
         AvUtilApi().av_frame_free(&f);
         return ok;
       }},
  };
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  for (const Case& entry : cases) {
    // The source holds more than the body: only the length field stops the
    // read.
    const std::string stream = entry.message + std::string(64 * 1024, '\0');
    NamedPipeReader reader("tarvex.video.frame.1");
    reader.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    uint64_t length = 0;
    uint8_t type = 0;
    ASSERT_TRUE(reader.ReadHeader(length, type)) << entry.label;
    reader.BeginBody(length - 1);
    EXPECT_FALSE(entry.read(reader)) << entry.label;
    EXPECT_FALSE(reader.Good()) << entry.label;
    EXPECT_FALSE(reader.SkipBody()) << entry.label;
  }
}

}  // namespace

namespace {

// A 4:2:0 frame whose every plane byte is value.
AVFrameWrapperPtr FilledFrame(int width, int height, uint8_t value, int64_t pts) {
  auto frame = test::MakeVideoFrame(0, width, height, {width, width / 2, width / 2}, pts);
  for (int p = 0; p < 3; ++p) {
    std::memset(frame->frame->data[p], value, static_cast<size_t>(frame->frame->linesize[p]) * height / (p > 0 ? 2 : 1));
  }
  return frame;
}

// True when every plane byte of frame is value.
bool AllBytes(const AVFrame* frame, uint8_t value) {
  for (int p = 0; p < 3; ++p) {
    const size_t size = static_cast<size_t>(frame->linesize[p]) * frame->height / (p > 0 ? 2 : 1);
    for (size_t i = 0; i < size; ++i) {
      if (frame->data[p][i] != value) return false;
    }
  }
  return true;
}

// The worker programs read frame after frame into buffers that are taken
// again once released: a frame an encoder still holds must keep its bytes
// while later frames (of its size or another) are read, and a released
// buffer serves the next frame. Over a socket (planes in one waiting read)
// and a plain file (the same reads without the socket call).
TEST(PipeRoundTrip, PooledPlaneBuffersNeverOverwriteAHeldFrame) {
  ASSERT_TRUE(test::LoadFfmpeg());
  struct Sent {
    int width, height;
    uint8_t value;
  };
  const std::vector<Sent> sent = {{1280, 720, 0x21}, {1280, 720, 0x42}, {1280, 720, 0x63}, {640, 360, 0x84},
                                  {1280, 720, 0xa5}};
  const std::string file = ::testing::TempDir() + "pooled_planes.capture";
  for (const bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "file");
    NamedPipeReader reader("tarvex.video.frame.31");
    NamedPipeWriter writer(socket ? std::string("tarvex.video.frame.31") : file);
    std::thread writing;
    bool all_written = false;
    auto write_all = [&] {
      all_written = true;
      for (size_t i = 0; i < sent.size(); ++i) {
        const Sent& s = sent[i];
        all_written = all_written && writer.WriteVideoFrame(FilledFrame(s.width, s.height, s.value, i), false,
                                                            AV_NOPTS_VALUE);
      }
      writer.Close();
    };
    if (socket) {
      ASSERT_TRUE(reader.Create());
      ASSERT_TRUE(writer.Open());
      ASSERT_TRUE(reader.Open());
      writing = std::thread(write_all);
    } else {
      ASSERT_TRUE(writer.OpenFile());
      write_all();
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      reader.Attach(MakeFdByteSource(fd));
    }
    auto next = [&](size_t index) {
      uint64_t length = 0;
      uint8_t type = 0;
      AVFrame* frame = AvUtilApi().av_frame_alloc();
      AVRational time_base{}, duration{};
      uint8_t key = 0;
      EXPECT_TRUE(reader.ReadHeader(length, type)) << index;
      reader.BeginBody(length - 1);
      EXPECT_TRUE(reader.ReadVideoFrameToBuffer(frame, time_base, duration, key)) << index;
      EXPECT_TRUE(reader.SkipBody()) << index;
      EXPECT_EQ(frame->width, sent[index].width) << index;
      EXPECT_EQ(frame->pts, static_cast<int64_t>(index));
      EXPECT_TRUE(AllBytes(frame, sent[index].value)) << index;
      return frame;
    };
    AVFrame* first = next(0);
    AVFrame* second = next(1);
    EXPECT_NE(second->data[0], first->data[0]);
    EXPECT_TRUE(AllBytes(first, sent[0].value));
    const uint8_t* released = first->data[0];
    AvUtilApi().av_frame_free(&first);
    // The only free buffer is the one just released.
    AVFrame* third = next(2);
    EXPECT_EQ(third->data[0], released);
    // Another size replaces the pool; the frames still held keep theirs.
    AVFrame* fourth = next(3);
    EXPECT_TRUE(AllBytes(second, sent[1].value));
    EXPECT_TRUE(AllBytes(third, sent[2].value));
    AvUtilApi().av_frame_free(&second);
    AvUtilApi().av_frame_free(&third);
    AVFrame* fifth = next(4);
    EXPECT_TRUE(AllBytes(fourth, sent[3].value));
    AvUtilApi().av_frame_free(&fourth);
    AvUtilApi().av_frame_free(&fifth);
    if (writing.joinable()) writing.join();
    EXPECT_TRUE(all_written);
  }
  std::remove(file.c_str());
}

// What the writer's connection holds right now.
std::string WrittenBytes(test::PipePair& pair) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(pair.fd(), chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// A worker holds what its encoder puts out for one frame and sends it with
// the frame's Ready: the bytes are those of the messages sent one by one, in
// their order, and none leaves before the Ready.
TEST(PipeMessageBytes, HeldMessagesLeaveTogetherWithTheReadyMarker) {
  ASSERT_TRUE(test::LoadFfmpeg());
  uint8_t payload[3000];
  for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  AVPacket packet{};
  packet.data = payload;
  packet.size = sizeof(payload);
  packet.pts = 3003;
  packet.dts = 3000;
  packet.flags = 1;
  const uint8_t config[4] = {1, 2, 3, 4};
  auto write_frame_output = [&](NamedPipeWriter& writer) {
    return writer.WriteTimeBase({1, 90000}) && writer.WriteDecoderConfig(config, sizeof(config)) &&
           writer.WritePacket(packet) && writer.WritePacket(packet);
  };

  test::PipePair direct("tarvex.video.pkt.32");
  ASSERT_TRUE(write_frame_output(direct.writer()) && direct.writer().WriteReady());
  const std::string expected = direct.ReadExactly(9 + 8 + 9 + 4 + 2 * (9 + 24 + sizeof(payload)) + 9);

  test::PipePair held("tarvex.video.pkt.33");
  NamedPipeWriter& writer = held.writer();
  writer.Hold();
  ASSERT_TRUE(write_frame_output(writer));
  EXPECT_EQ(WrittenBytes(held), "");
  ASSERT_TRUE(writer.WriteReady());
  EXPECT_EQ(Hex(held.ReadExactly(expected.size())), Hex(expected));
  // The Ready ended the holding: the next message leaves at once.
  ASSERT_TRUE(writer.WriteLogLevel(4));
  EXPECT_EQ(Hex(held.ReadExactly(10)), "02000000000000000504");
  // Nothing held: flushing sends nothing and succeeds.
  EXPECT_TRUE(writer.FlushHeld());
  EXPECT_EQ(WrittenBytes(held), "");
  // An encoder that failed: what it put out still leaves, without a Ready.
  writer.Hold();
  ASSERT_TRUE(writer.WriteLogLevel(1));
  ASSERT_TRUE(writer.FlushHeld());
  EXPECT_EQ(Hex(held.ReadExactly(10)), "02000000000000000501");
}

// A held send to a server that went away fails at the Ready and closes the
// writer, as a direct send would.
TEST(PipeMessageBytes, AHeldSendThatFailsClosesTheWriter) {
  ASSERT_TRUE(test::LoadFfmpeg());
  Platform::PipeListener listener(Platform::PipePath("tarvex.video.pkt.34"));
  ASSERT_TRUE(listener.Create());
  NamedPipeWriter writer("tarvex.video.pkt.34");
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(listener.Connect(1000));
  listener.Close();
  writer.Hold();
  EXPECT_TRUE(writer.WriteTimeBase({1, 1000}));
  EXPECT_FALSE(writer.WriteReady());
  EXPECT_FALSE(writer.IsOpen());
  // Closed, it holds nothing more either.
  writer.Hold();
  EXPECT_FALSE(writer.WriteTimeBase({1, 1000}));
}

}  // namespace
