// The encoder packet readers with the ready handshake, against a writer
// playing the encoder worker's side of the packet pipe.
#include "workers/pkt_pipe_readers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/main_log.h"
#include "support/test_support.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/pipe_test_support.h"

namespace {

std::string Bytes(const uint8_t* data, uint32_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

class RecordingVideoWriter final : public AvcPacketWriter {
 public:
  std::vector<std::string> calls;
  bool accept = true;
  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override {
    std::string call = "sets";
    for (const NalUnitList* list : {&vps, &sps, &pps}) {
      call += " " + std::to_string(list->size());
      for (const NalUnitBuffer& item : *list) call += ":" + Bytes(item.Data(), item.Size());
    }
    calls.push_back(call);
  }
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override {
    calls.push_back("config " + Bytes(bytes, length));
  }
  void SetTimeBase(AVRational time_base) override {
    calls.push_back("timebase " + std::to_string(time_base.num) + "/" + std::to_string(time_base.den));
  }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    calls.push_back("packet " + std::to_string(p->dts) + " " + std::to_string(p->pts) + " " +
                    std::to_string(p->flags) + " " + Bytes(p->data, p->size));
    return accept;
  }
};

class RecordingAudioWriter final : public AudioPacketWriter {
 public:
  std::vector<std::string> calls;
  bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override {
    calls.push_back("config " + Bytes(bytes, length));
    return true;
  }
  void SetTimeBase(AVRational time_base) override {
    calls.push_back("timebase " + std::to_string(time_base.num) + "/" + std::to_string(time_base.den));
  }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    calls.push_back("packet " + std::to_string(packet->Get()->pts) + " " +
                    Bytes(packet->Get()->data, packet->Get()->size));
    return true;
  }
  void SetAudioFormat(int32_t code) override { calls.push_back("format " + std::to_string(code)); }
  void SetSampleRate(int32_t rate) override { calls.push_back("rate " + std::to_string(rate)); }
  void SetChannelCount(int32_t channels) override { calls.push_back("channels " + std::to_string(channels)); }
};

AVPacket MakePacket(int64_t dts, int64_t pts, int flags, const char* data) {
  AVPacket packet{};
  packet.dts = dts;
  packet.pts = pts;
  packet.flags = flags;
  packet.data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  packet.size = static_cast<int>(std::strlen(data));
  return packet;
}

// A Packet message whose size field claims 1 GiB while 3 bytes follow.
std::string LyingPacket() {
  std::string out(8 + 1 + 24, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  PutLE(bytes, 1 + 24 + 3, 8);
  bytes[8] = 4;
  PutLE(bytes + 9 + 20, 1u << 30, 4);
  return out + "abc";
}

bool SendRaw(NamedPipeWriter& writer, const std::string& bytes) {
  return writer.WriteRawMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

template <typename Reader, typename Writer>
struct Connected {
  Connected(const std::string& name, std::shared_ptr<Writer> sink)
      : packets(std::move(sink)), reader(std::make_shared<Reader>(name, packets)), writer(name) {
    EXPECT_TRUE(reader->Create());
    EXPECT_TRUE(writer.Open());
    EXPECT_TRUE(reader->Connect(1000));
  }
  std::shared_ptr<Writer> packets;
  std::shared_ptr<Reader> reader;
  NamedPipeWriter writer;
};

TEST(VideoPktPipeReaderTest, ForwardsInOrderAndEndsEachWaitOnReady) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  Connected<VideoPktPipeReader, RecordingVideoWriter> pipe(VideoPktPipeName(41),
                                                           std::make_shared<RecordingVideoWriter>());
  // The worker's first Ready ends the first wait with nothing forwarded.
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
  EXPECT_TRUE(pipe.packets->calls.empty());

  NalUnitList vps = {NalUnitBuffer(reinterpret_cast<const uint8_t*>("V"), 1)};
  NalUnitList sps = {NalUnitBuffer(reinterpret_cast<const uint8_t*>("SS"), 2)};
  NalUnitList pps = {NalUnitBuffer(reinterpret_cast<const uint8_t*>("PPP"), 3)};
  ASSERT_TRUE(pipe.writer.WriteTimeBase(AVRational{1, 90000}));
  ASSERT_TRUE(pipe.writer.WriteParameterSets(vps, sps, pps));
  ASSERT_TRUE(pipe.writer.WriteDecoderConfig(reinterpret_cast<const uint8_t*>("cfg"), 3));
  ASSERT_TRUE(pipe.writer.WriteAudioConfig(reinterpret_cast<const uint8_t*>("skip"), 4));
  ASSERT_TRUE(pipe.writer.WritePacket(MakePacket(10, 20, 1, "first")));
  ASSERT_TRUE(pipe.writer.WritePacket(MakePacket(11, 21, 0, "second")));
  ASSERT_TRUE(pipe.writer.WriteReady());
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
  const std::vector<std::string> expected = {"timebase 1/90000", "sets 1:V 1:SS 1:PPP", "config cfg",
                                             "packet 10 20 1 first", "packet 11 21 0 second"};
  EXPECT_EQ(pipe.packets->calls, expected);
  // The second Ready was already waiting: this wait ends at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pipe.reader->WaitReady());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(pipe.packets->calls.size(), expected.size());
}

TEST(VideoPktPipeReaderTest, BrokenMessagesFailTheWaitAndTheReaderReadsOn) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  Connected<VideoPktPipeReader, RecordingVideoWriter> pipe(VideoPktPipeName(42),
                                                           std::make_shared<RecordingVideoWriter>());
  const std::string path = pipe.reader->name();
  // A size field far beyond the message: refused before any allocation.
  ASSERT_TRUE(SendRaw(pipe.writer, LyingPacket()));
  EXPECT_FALSE(pipe.reader->WaitReady());
  EXPECT_NE(log.Text().find(path + " failed to read pkt data"), std::string::npos) << log.Text();

  // ParameterSets cut inside its second list.
  std::string cut(8, '\0');
  cut += std::string("\x02" "\x01\x00\x00\x00" "\x01\x00\x00\x00" "V" "\x02\x00\x00\x00" "\x05\x00\x00\x00" "SS", 16);
  PutLE(reinterpret_cast<uint8_t*>(cut.data()), cut.size() - 8, 8);
  ASSERT_TRUE(SendRaw(pipe.writer, cut));
  EXPECT_FALSE(pipe.reader->WaitReady());
  EXPECT_NE(log.Text().find(path + " failed to read vps/sps/pps"), std::string::npos) << log.Text();

  // A short time base, then a writer that refuses the packet.
  ASSERT_TRUE(SendRaw(pipe.writer, std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00", 13)));
  EXPECT_FALSE(pipe.reader->WaitReady());
  EXPECT_NE(log.Text().find(path + " failed to read time base"), std::string::npos);
  pipe.packets->accept = false;
  ASSERT_TRUE(pipe.writer.WritePacket(MakePacket(1, 1, 0, "x")));
  EXPECT_FALSE(pipe.reader->WaitReady());
  EXPECT_NE(log.Text().find(path + " failed to write video pkt"), std::string::npos);
  const std::vector<std::string> expected = {"packet 1 1 0 x"};
  EXPECT_EQ(pipe.packets->calls, expected);

  // The framing held: the next message is read normally.
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
}

TEST(VideoPktPipeReaderTest, ASilentWorkerEndsTheWaitAfterTwoSeconds) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  Connected<VideoPktPipeReader, RecordingVideoWriter> pipe(VideoPktPipeName(43),
                                                           std::make_shared<RecordingVideoWriter>());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe.reader->WaitReady());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  EXPECT_EQ(test::CountOccurrences(log.Text(), pipe.reader->name() + " pipe timeout expired"), 1u) << log.Text();
  // Still usable after the time-out.
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
}

TEST(AudioPktPipeReaderTest, ForwardsTheAudioMessagesAndRefusesALyingPacket) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  Connected<AudioPktPipeReader, RecordingAudioWriter> pipe(AudioPktPipeName(44),
                                                           std::make_shared<RecordingAudioWriter>());
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
  ASSERT_TRUE(pipe.writer.WriteTimeBase(AVRational{1, 48000}));
  ASSERT_TRUE(pipe.writer.WriteAudioConfig(reinterpret_cast<const uint8_t*>("\x11\x90"), 2));
  ASSERT_TRUE(pipe.writer.WriteAudioFormat(1));
  ASSERT_TRUE(pipe.writer.WriteSampleRate(48000));
  ASSERT_TRUE(pipe.writer.WriteChannelCount(2));
  ASSERT_TRUE(pipe.writer.WriteParameterSets({}, {}, {}));
  ASSERT_TRUE(pipe.writer.WritePacket(MakePacket(0, 1024, 1, "aac")));
  ASSERT_TRUE(pipe.writer.WriteReady());
  EXPECT_TRUE(pipe.reader->WaitReady());
  const std::vector<std::string> expected = {"timebase 1/48000", "config \x11\x90", "format 1", "rate 48000",
                                             "channels 2", "packet 1024 aac"};
  EXPECT_EQ(pipe.packets->calls, expected);

  ASSERT_TRUE(SendRaw(pipe.writer, LyingPacket()));
  EXPECT_FALSE(pipe.reader->WaitReady());
  EXPECT_NE(log.Text().find(pipe.reader->name() + " failed to read pkt data"), std::string::npos) << log.Text();
  EXPECT_EQ(pipe.packets->calls.size(), expected.size());
}

}  // namespace
