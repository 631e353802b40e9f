// The encoder worker program against a test playing the server: the test
// listens on the log and pkt pipes in its own pipe directory, starts
// build/tarvex_encoder as its child, connects to the frame pipe once the pkt
// pipe's Ready arrived, and sends what the encoder proxies send.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "platform/named_pipe.h"
#include "support/test_support.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/pipe_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int32_t kId = 7;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr milliseconds kWait{10000};

std::string WorkerPath() {
  const std::string server = test::TarvexBinary();
  return server.substr(0, server.rfind('/') + 1) + "tarvex_encoder";
}

struct PipeMessage {
  uint8_t type = 0;
  std::string body;  // the payload, without the type byte
};

uint64_t Field(const std::string& body, size_t offset, int width) {
  if (offset + width > body.size()) return 0;
  return GetLE(reinterpret_cast<const uint8_t*>(body.data()) + offset, width);
}

// The reading end of one accepted pipe connection, every wait bounded.
class MessageReader {
 public:
  ~MessageReader() {
    if (fd_ >= 0) close(fd_);
  }
  void Attach(int fd) { fd_ = fd; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next message; false on time-out, end of stream or a bad length.
  bool Next(PipeMessage& out, milliseconds timeout = kWait) {
    const auto deadline = steady_clock::now() + timeout;
    uint8_t header[9];
    if (!ReadExactly(header, sizeof(header), deadline)) return false;
    const uint64_t length = GetLE(header, 8);
    if (length == 0 || length > (64u << 20)) return false;
    out.type = header[8];
    out.body.resize(length - 1);
    return ReadExactly(out.body.data(), out.body.size(), deadline);
  }

  // True once the peer closed its end (messages before that are dropped).
  bool WaitClosed(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    char buffer[4096];
    while (steady_clock::now() < deadline) {
      if (!Readable(deadline)) return false;
      const ssize_t got = read(fd_, buffer, sizeof(buffer));
      if (got == 0) return true;
      if (got < 0) return true;
    }
    return false;
  }

 private:
  bool Readable(steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(left)) > 0;
  }
  bool ReadExactly(void* destination, size_t n, steady_clock::time_point deadline) {
    auto* out = static_cast<uint8_t*>(destination);
    while (n > 0) {
      if (!Readable(deadline)) return false;
      const ssize_t got = read(fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

// The server's side of one worker: log and pkt pipes, the frame pipe writer
// and the worker process.
class WorkerHarness {
 public:
  WorkerHarness(const std::vector<std::string>& args, bool video)
      : args_(args),
        log_(Platform::PipePath(video ? VideoLogPipeName(kId) : AudioLogPipeName(kId))),
        pkt_(Platform::PipePath(video ? VideoPktPipeName(kId) : AudioPktPipeName(kId))),
        frame_writer_(video ? VideoFramePipeName(kId) : AudioFramePipeName(kId)) {}

  // Starts the worker and connects as the server does: log pipe Ready, pkt
  // pipe Ready, then the frame pipe.
  bool Start() {
    if (!Launch()) return false;
    PipeMessage message;
    if (!pkt_.Connect(5000)) return false;
    pkt_reader_.Attach(pkt_.TakeConnection());
    if (!pkt_reader_.Next(message) || message.type != 0) return false;
    // The worker waits one second for this.
    return frame_writer_.Open();
  }

  // Starts the worker and takes its log pipe and the Ready on it.
  bool Launch() {
    if (!test::LoadFfmpeg()) return false;
    setenv(Platform::kPipeDirEnv, Platform::PipeDirectory().c_str(), 1);
    if (!log_.Create() || !pkt_.Create()) return false;
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>\"" + dir_.path() + "/stderr\"", WorkerPath()};
    shell.insert(shell.end(), args_.begin(), args_.end());
    child_ = std::make_unique<test::ChildProcess>("/bin/sh", shell);
    log_.SetExpectedPeer(child_->pid());
    pkt_.SetExpectedPeer(child_->pid());
    PipeMessage message;
    if (!log_.Connect(5000)) return false;
    log_reader_.Attach(log_.TakeConnection());
    return log_reader_.Next(message) && message.type == 0;
  }

  NamedPipeWriter& frames() { return frame_writer_; }
  MessageReader& pkt() { return pkt_reader_; }
  test::ChildProcess& child() { return *child_; }

  // pkt messages up to and including the next Ready.
  bool ReadUntilReady(std::vector<PipeMessage>& out) {
    for (int i = 0; i < 1000; ++i) {
      PipeMessage message;
      if (!pkt_reader_.Next(message)) return false;
      out.push_back(message);
      if (message.type == static_cast<uint8_t>(PipeMessageType::Ready)) return true;
    }
    return false;
  }

  // Reads log lines until one contains needle.
  bool WaitLog(const std::string& needle, milliseconds timeout = kWait) {
    const auto deadline = steady_clock::now() + timeout;
    while (log_text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      PipeMessage message;
      if (left.count() <= 0 || !log_reader_.Next(message, left)) return false;
      if (message.type == static_cast<uint8_t>(PipeMessageType::LogLine)) log_text_ += message.body;
    }
    return true;
  }
  const std::string& log_text() const { return log_text_; }

  // Closes the frame pipe and returns the exit code (-1: still running).
  int CloseAndWait() {
    frame_writer_.Close();
    return child_->Wait(kWait);
  }

 private:
  test::TempDir dir_;
  std::vector<std::string> args_;
  Platform::PipeListener log_;
  Platform::PipeListener pkt_;
  NamedPipeWriter frame_writer_;
  MessageReader log_reader_;
  MessageReader pkt_reader_;
  std::unique_ptr<test::ChildProcess> child_;
  std::string log_text_;
};

std::vector<std::string> VideoArgs(const std::string& encoder = "libx264", const std::string& codec = "h264") {
  return {"--id=7", "--stream=live/out", "--encoder=" + encoder, "--codec=" + codec, "--type=video"};
}

std::vector<std::string> AudioArgs(const std::string& encoder, const std::string& codec) {
  return {"--id=7", "--stream=live/out", "--encoder=" + encoder, "--codec=" + codec, "--type=audio"};
}

// A YUV420P frame whose picture moves a little with index.
AVFrameWrapperPtr MakePicture(int index) {
  AVFrameWrapperPtr frame = test::MakeVideoFrame(0, kWidth, kHeight, {kWidth, kWidth / 2, kWidth / 2});
  AVFrame* raw = frame->frame;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) raw->data[0][y * kWidth + x] = static_cast<uint8_t>(x + y + 2 * index);
  }
  for (int plane = 1; plane < 3; ++plane) {
    std::memset(raw->data[plane], 128 + plane * 10, static_cast<size_t>(kWidth / 2) * (kHeight / 2));
  }
  raw->interlaced_frame = 0;
  raw->top_field_first = 0;
  frame->frame_duration = AVRational{3600, 90000};
  return frame;
}

size_t CountType(const std::vector<PipeMessage>& messages, PipeMessageType type) {
  size_t count = 0;
  for (const PipeMessage& message : messages) count += message.type == static_cast<uint8_t>(type) ? 1 : 0;
  return count;
}

const PipeMessage* FindType(const std::vector<PipeMessage>& messages, PipeMessageType type) {
  for (const PipeMessage& message : messages) {
    if (message.type == static_cast<uint8_t>(type)) return &message;
  }
  return nullptr;
}

// avcC parameter sets and 4-byte length-prefixed packets as one Annex B
// stream.
std::string ToAnnexB(const std::string& avcc, const std::vector<std::string>& packets) {
  static const std::string kStart("\0\0\0\1", 4);
  std::string out;
  size_t offset = 5;
  for (int list = 0; list < 2 && offset < avcc.size(); ++list) {
    const int count = list == 0 ? static_cast<uint8_t>(avcc[offset]) & 0x1f : static_cast<uint8_t>(avcc[offset]);
    ++offset;
    for (int i = 0; i < count && offset + 2 <= avcc.size(); ++i) {
      const size_t size = Field(avcc, offset + 1, 1) | (Field(avcc, offset, 1) << 8);
      out += kStart + avcc.substr(offset + 2, size);
      offset += 2 + size;
    }
  }
  for (const std::string& packet : packets) {
    for (size_t at = 0; at + 4 <= packet.size();) {
      const size_t size = (Field(packet, at, 1) << 24) | (Field(packet, at + 1, 1) << 16) |
                          (Field(packet, at + 2, 1) << 8) | Field(packet, at + 3, 1);
      out += kStart + packet.substr(at + 4, size);
      at += 4 + size;
    }
  }
  return out;
}

// Log level 2, parameters, CEA-708 off: what a proxy sends before frames.
void SendVideoSetup(NamedPipeWriter& frames, const std::map<std::string, std::string>& params) {
  ASSERT_TRUE(frames.WriteLogLevel(2));
  ASSERT_TRUE(frames.WriteEncoderParams(params));
  ASSERT_TRUE(frames.WriteForwardCea708(false));
}

// ---------------------------------------------------------------------------

struct CommandLineCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(EncoderWorkerCommandLine, RefusesBadIdsAndAMissingLogPipeOnStandardError) {
  test::TempDir empty;
  setenv(Platform::kPipeDirEnv, empty.path().c_str(), 1);
  const CommandLineCase cases[] = {
      {{}, "invalid encoder id"},
      {{"--id=0"}, "invalid encoder id"},
      {{"--id=-3"}, "invalid encoder id"},
      {{"--id=abc"}, "invalid encoder id"},
      {{"--id=7x"}, "invalid encoder id"},
      {{"--id=99999999999"}, "invalid encoder id"},
      {{"--id=7", "--stream=live/out", "--type=video"}, "failed to open log pipe"},
      {{"--id=7", "--type=audio"}, "failed to open log pipe"},
  };
  for (const CommandLineCase& entry : cases) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", WorkerPath()};
    shell.insert(shell.end(), entry.args.begin(), entry.args.end());
    const test::RunResult result = test::Run("/bin/sh", shell, std::chrono::seconds(10));
    const std::string label = entry.args.empty() ? std::string("(none)") : entry.args.front();
    EXPECT_EQ(result.exit_code, 255) << label;
    EXPECT_EQ(result.output, entry.message) << label;
  }
}

struct ArgumentCase {
  std::vector<std::string> args;
  const char* started;
};

TEST(EncoderWorkerCommandLine, OptionsAreFoundAnywhereInTheirArgumentAndTheLastOneCounts) {
  const ArgumentCase cases[] = {
      // The value starts as many characters in as the option's name has.
      {{"--id=7", "--stream=live/out", "x--codec=h264", "--type=video"},
       "video encoder started id=7 stream=live/out encoder= codec==h264\n"},
      {{"--id=7", "--stream=a", "--encoder=libx264", "--stream=b"},
       "video encoder started id=7 stream=b encoder=libx264 codec=\n"},
      {{"--type=video", "--id=7", "unrelated"}, "video encoder started id=7 stream=UNKNOWN encoder= codec=\n"},
  };
  for (const ArgumentCase& entry : cases) {
    SCOPED_TRACE(entry.started);
    WorkerHarness harness(entry.args, true);
    ASSERT_TRUE(harness.Start());
    EXPECT_TRUE(harness.WaitLog(entry.started)) << harness.log_text();
    EXPECT_EQ(harness.CloseAndWait(), 0);
  }
}

TEST(EncoderWorkerCommandLine, AnyOtherTypeOpensTheAudioLogPipeThenEndsWithoutAWorker) {
  // The comparison is exact: "Video" is another type.
  WorkerHarness harness({"--id=7", "--stream=live/out", "--type=Video"}, false);
  ASSERT_TRUE(harness.Launch());
  EXPECT_EQ(harness.child().Wait(kWait), 255);
  EXPECT_FALSE(harness.WaitLog("no such line", milliseconds(2000)));
  // The started line is all: nothing is logged about the type.
  EXPECT_EQ(test::CountOccurrences(harness.log_text(), "\n"), 1u) << harness.log_text();
  EXPECT_NE(harness.log_text().find("I: out of process Video encoder started id=7 stream=live/out encoder= codec=\n"),
            std::string::npos)
      << harness.log_text();
}

TEST(EncoderWorkerVideo, EncodesFramesIntoH264WithTheHandshakeAndStopsWhenTheFramePipeCloses) {
  WorkerHarness harness(VideoArgs(), true);
  ASSERT_TRUE(harness.Start());
  EXPECT_TRUE(
      harness.WaitLog("out of process video encoder started id=7 stream=live/out encoder=libx264 codec=h264"));
  SendVideoSetup(harness.frames(), {{"keyint", "25"}, {"preset", "veryfast"}});
  // A second value for a key already given is not taken.
  ASSERT_TRUE(harness.frames().WriteEncoderParams({{"keyint", "50"}}));

  std::vector<std::vector<PipeMessage>> answers;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(i), false, int64_t{3600} * i)) << i;
    std::vector<PipeMessage> answer;
    ASSERT_TRUE(harness.ReadUntilReady(answer)) << "frame " << i;
    answers.push_back(answer);
  }

  // The first answer opens the stream; x264's lookahead holds the next
  // frames back, each answered by Ready alone.
  const PipeMessage* time_base = FindType(answers[0], PipeMessageType::TimeBase);
  ASSERT_NE(time_base, nullptr);
  EXPECT_EQ(Field(time_base->body, 0, 4), 1u);
  EXPECT_EQ(Field(time_base->body, 4, 4), 90000u);
  const PipeMessage* config = FindType(answers[0], PipeMessageType::DecoderConfig);
  ASSERT_NE(config, nullptr);
  ASSERT_GT(config->body.size(), 7u);
  EXPECT_EQ(config->body[0], 1);  // avcC version
  ASSERT_EQ(answers[1].size(), 1u);
  EXPECT_EQ(answers[1][0].type, static_cast<uint8_t>(PipeMessageType::Ready));

  std::vector<std::string> packets;
  std::set<uint64_t> key_pts;
  for (const auto& answer : answers) {
    EXPECT_EQ(CountType(answer, PipeMessageType::Ready), 1u);
    EXPECT_EQ(answer.back().type, static_cast<uint8_t>(PipeMessageType::Ready));
    for (const PipeMessage& message : answer) {
      if (message.type != static_cast<uint8_t>(PipeMessageType::Packet)) continue;
      const uint64_t size = Field(message.body, 20, 4);
      ASSERT_EQ(message.body.size(), kPacketFixedSize + size);
      if ((Field(message.body, 16, 4) & AV_PKT_FLAG_KEY) != 0) key_pts.insert(Field(message.body, 8, 8));
      packets.push_back(message.body.substr(kPacketFixedSize));
    }
  }
  ASSERT_GE(packets.size(), 30u);
  EXPECT_EQ(key_pts, (std::set<uint64_t>{0, 25 * 3600}));
  // x264's own SEI names its settings: the first keyint stayed.
  EXPECT_NE(packets[0].find("keyint=25 "), std::string::npos);
  EXPECT_EQ(packets[0].find("keyint=50"), std::string::npos);

  test::TempDir dir;
  const std::string path = dir.path() + "/out.h264";
  test::WriteFile(path, ToAnnexB(config->body, packets));
  const test::RunResult stream = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-f", "h264", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path});
  EXPECT_EQ(stream.output, "h264,320,240\n");
  const test::RunResult frames = test::Run(
      "/usr/bin/ffprobe", {"-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path});
  std::vector<size_t> keys;
  size_t count = 0;
  // One line per frame, but side data adds empty lines.
  for (size_t at = 0; at < frames.output.size();) {
    size_t end = frames.output.find('\n', at);
    if (end == std::string::npos) end = frames.output.size();
    const std::string line = frames.output.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '1') keys.push_back(count);
    ++count;
  }
  EXPECT_GE(count, 30u);
  EXPECT_EQ(keys, (std::vector<size_t>{0, 25})) << frames.output;

  EXPECT_EQ(harness.CloseAndWait(), 0);
  EXPECT_TRUE(harness.WaitLog("out of process video encoder stopped id=7 stream=live/out status=1"));
}

struct AudioCase {
  const char* encoder;
  const char* codec;
  int32_t format;
  bool rate_and_channels;
};

TEST(EncoderWorkerAudio, AnnouncesTheEncodersOutputAndSendsPackets) {
  const AudioCase cases[] = {
      {"FFmpeg", "AAC", 1, false},
      {"lame_mp3", "", 0, false},
      {"FFmpeg", "ac3", 2, true},
  };
  for (const AudioCase& entry : cases) {
    SCOPED_TRACE(std::string(entry.encoder) + "/" + entry.codec);
    WorkerHarness harness(AudioArgs(entry.encoder, entry.codec), false);
    ASSERT_TRUE(harness.Start());
    ASSERT_TRUE(harness.frames().WriteLogLevel(2));
    ASSERT_TRUE(harness.frames().WriteEncoderParams({}));
    std::vector<PipeMessage> all;
    for (int i = 0; i < 12; ++i) {
      const AVFrameWrapperPtr frame = test::MakeAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 2, 1152, 1152 * 4, 1);
      ASSERT_TRUE(harness.frames().WriteAudioFrame(frame, int64_t{1152} * i));
      ASSERT_TRUE(harness.ReadUntilReady(all)) << i;
    }
    const PipeMessage* time_base = FindType(all, PipeMessageType::TimeBase);
    ASSERT_NE(time_base, nullptr);
    EXPECT_EQ(Field(time_base->body, 4, 4), 48000u);
    const PipeMessage* format = FindType(all, PipeMessageType::AudioFormat);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(static_cast<int32_t>(Field(format->body, 0, 1)), entry.format);
    EXPECT_GE(CountType(all, PipeMessageType::Packet), 5u);
    if (entry.format == 1) {
      const PipeMessage* config = FindType(all, PipeMessageType::AudioConfig);
      ASSERT_NE(config, nullptr);
      ASSERT_GE(config->body.size(), 2u);
      EXPECT_EQ(static_cast<uint8_t>(config->body[0]) >> 3, 2);  // AudioSpecificConfig of AAC-LC
    }
    if (entry.format == 0 || entry.rate_and_channels) {
      const PipeMessage* rate = FindType(all, PipeMessageType::SampleRate);
      ASSERT_NE(rate, nullptr);
      EXPECT_EQ(Field(rate->body, 0, 4), 48000u);
    }
    if (entry.rate_and_channels) {
      const PipeMessage* channels = FindType(all, PipeMessageType::ChannelCount);
      ASSERT_NE(channels, nullptr);
      EXPECT_EQ(Field(channels->body, 0, 4), 2u);
    }
    EXPECT_EQ(harness.CloseAndWait(), 0);
    EXPECT_TRUE(harness.WaitLog("out of process audio encoder stopped id=7 stream=live/out status=1"));
  }
}

struct RefusalCase {
  bool video;
  const char* encoder;
  const char* codec;
  const char* reason;
  int status;
};

TEST(EncoderWorkerRefusals, LogTheReasonAndTheStatusThenExitNormally) {
  const RefusalCase cases[] = {
      {true, "nvenc", "h264", "nvenc is not available", 3},
      // Availability is tested before the codec, whose name is compared
      // exactly.
      {true, "quicksync", "H264", "quick sync is not available", 3},
      {true, "vaapi", "h264", "unsupported encoder: vaapi", 3},
      // Made, but it cannot open at the first frame.
      {true, "FFmpeg", "no_such_encoder", nullptr, 4},
      {false, "libfdk_aac", "", "libfdk_aac encoder is unavailable for live/out", 3},
      // CEA-708 forwarding means nothing to an audio encoder.
      {false, "FFmpeg", "AAC", nullptr, 5},
  };
  for (const RefusalCase& entry : cases) {
    SCOPED_TRACE(std::string(entry.encoder) + "/" + entry.codec);
    WorkerHarness harness(entry.video ? VideoArgs(entry.encoder, entry.codec) : AudioArgs(entry.encoder, entry.codec),
                          entry.video);
    ASSERT_TRUE(harness.Start());
    if (entry.status == 5) {
      ASSERT_TRUE(harness.frames().WriteForwardCea708(true));
    } else if (entry.video) {
      ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(0), false, 0));
    } else {
      ASSERT_TRUE(harness.frames().WriteAudioFrame(
          test::MakeAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 1), 0));
    }
    if (entry.reason != nullptr) {
      EXPECT_TRUE(harness.WaitLog(entry.reason));
    }
    EXPECT_TRUE(harness.WaitLog("failed to process frame pipe msg, id=7 stream=live/out status=" +
                                std::to_string(entry.status)));
    EXPECT_EQ(harness.child().Wait(kWait), 0);
    EXPECT_TRUE(harness.WaitLog("stopped id=7 stream=live/out status=" + std::to_string(entry.status)));
    // Nothing but the first Ready was written.
    PipeMessage message;
    EXPECT_FALSE(harness.pkt().Next(message, milliseconds(200)));
  }
}

TEST(EncoderWorkerRefusals, AServerThatStoppedReadingPacketsEndsTheLoopWithoutAnErrorLine) {
  WorkerHarness harness(VideoArgs(), true);
  ASSERT_TRUE(harness.Start());
  harness.pkt().Close();
  SendVideoSetup(harness.frames(), {{"preset", "ultrafast"}});
  ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(0), false, 0));
  EXPECT_EQ(harness.child().Wait(kWait), 0);
  EXPECT_TRUE(harness.WaitLog("out of process video encoder stopped id=7 stream=live/out status=2"));
  EXPECT_EQ(harness.log_text().find("failed to process frame pipe msg"), std::string::npos) << harness.log_text();
}

// A framed message whose length field says length, the type and payload
// bytes following.
std::string Framed(uint64_t length, const std::string& body) {
  std::string out(8, '\0');
  PutLE(reinterpret_cast<uint8_t*>(out.data()), length, 8);
  return out + body;
}

TEST(EncoderWorkerFraming, ConsumesEachMessageByItsLengthField) {
  WorkerHarness harness(VideoArgs(), true);
  ASSERT_TRUE(harness.Start());
  SendVideoSetup(harness.frames(), {{"preset", "ultrafast"}});
  // Two bytes more than a log level: skipped, and the frame after it still
  // encodes.
  const std::string longer = Framed(4, std::string("\x05\x02\xAA\xBB", 4));
  ASSERT_TRUE(harness.frames().WriteRawMessage(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
  std::vector<PipeMessage> answer;
  ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(0), true, 0));
  ASSERT_TRUE(harness.ReadUntilReady(answer));
  EXPECT_NE(FindType(answer, PipeMessageType::DecoderConfig), nullptr);
  ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(1), false, 3600));
  answer.clear();
  ASSERT_TRUE(harness.ReadUntilReady(answer));

  // A log level without its byte: the body ends before the field does.
  const std::string shorter = Framed(1, std::string("\x05", 1));
  ASSERT_TRUE(harness.frames().WriteRawMessage(reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size()));
  EXPECT_EQ(harness.child().Wait(kWait), 0);
  EXPECT_TRUE(harness.WaitLog("out of process video encoder stopped id=7 stream=live/out status=1"));
}

TEST(EncoderWorkerFraming, AFrameLongerThanItsLengthFieldEndsTheWorker) {
  WorkerHarness harness(VideoArgs(), true);
  ASSERT_TRUE(harness.Start());
  // A whole frame message, its length field cut to half the payload: the
  // planes would run past the body, so nothing is allocated for them.
  const AVFrameWrapperPtr picture = MakePicture(0);
  test::PipePair pair("tarvex.video.frame.9007");
  ASSERT_TRUE(pair.writer().WriteVideoFrame(picture, false, 0));
  const uint64_t plane_bytes = kWidth * kHeight * 3 / 2;
  std::string bytes = pair.ReadExactly(8 + 1 + kVideoFrameFixedSize + 12 + plane_bytes + 4);
  ASSERT_EQ(bytes.size(), 8 + 1 + kVideoFrameFixedSize + 12 + plane_bytes + 4);
  PutLE(reinterpret_cast<uint8_t*>(bytes.data()), 1 + kVideoFrameFixedSize + 12 + plane_bytes / 2, 8);
  ASSERT_TRUE(harness.frames().WriteRawMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(harness.child().Wait(kWait), 0);
  EXPECT_TRUE(harness.WaitLog("failed to alloc plane buffer"));
  EXPECT_TRUE(harness.WaitLog("stopped id=7 stream=live/out status=1"));
}

struct SignalCase {
  bool send_message_after;  // else the frame pipe is closed
  const char* stopped;
};

TEST(EncoderWorkerSignals, SigintStopsAfterTheMessageInProgressAndIsLoggedFromTheLoop) {
  const SignalCase cases[] = {
      {true, "out of process video encoder stopped id=7 stream=live/out status=0"},
      {false, "out of process video encoder stopped id=7 stream=live/out status=1"},
  };
  for (const SignalCase& entry : cases) {
    SCOPED_TRACE(entry.stopped);
    WorkerHarness harness(VideoArgs(), true);
    ASSERT_TRUE(harness.Start());
    // One frame answered: the worker is in its loop, waiting in a read.
    std::vector<PipeMessage> answer;
    ASSERT_TRUE(harness.frames().WriteEncoderParams({{"preset", "ultrafast"}}));
    ASSERT_TRUE(harness.frames().WriteVideoFrame(MakePicture(0), false, 0));
    ASSERT_TRUE(harness.ReadUntilReady(answer));
    // Ready leaves before the worker is back in its read: a signal in
    // between would end the loop at once, which is right but not this case.
    std::this_thread::sleep_for(milliseconds(200));
    harness.child().Signal(SIGINT);
    // The worker keeps waiting in its read.
    EXPECT_EQ(harness.child().Wait(milliseconds(300)), -1);
    if (entry.send_message_after) {
      ASSERT_TRUE(harness.frames().WriteLogLevel(2));
      EXPECT_EQ(harness.child().Wait(kWait), 0);
    } else {
      EXPECT_EQ(harness.CloseAndWait(), 0);
    }
    EXPECT_TRUE(harness.WaitLog("signal handler: (signal=2)"));
    EXPECT_TRUE(harness.WaitLog(entry.stopped)) << harness.log_text();
  }
}

}  // namespace
