// Worker log lines into the server's main log, with the "pipelogger" thread
// running the shared context, and a worker program's OpenLogPipe.
#include "workers/log_pipe.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/server/pipe_logger_thread.h"
#include "core/server/server.h"
#include "platform/named_pipe.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/worker_process.h"

namespace {

using namespace std::chrono_literals;

// The relayed lines of the main log, each after its " <- ".
std::vector<std::string> Relayed(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = text.find(" <- ", at)) != std::string::npos) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
    at += 4;
  }
  return lines;
}

class LogRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_.Start()); }
  void TearDown() override {
    server_.Stop();
    thread_.Join();
  }
  test::MainLog log_;
  Server server_;
  PipeLoggerThread thread_{&server_};
};

TEST_F(LogRelayTest, ReadyThenOneLineAddsExactlyThatLine) {
  auto reader = std::make_shared<LogPipeReader>(VideoLogPipeName(61));
  ASSERT_TRUE(reader->Create());
  NamedPipeWriter writer(VideoLogPipeName(61));
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(reader->Connect(1000));
  ASSERT_TRUE(StartLogPipeReader(reader));

  const std::string worker_line = "[2026-01-02 03:04:05 P77-T78] I: worker says hi";
  ASSERT_TRUE(writer.WriteReady());
  ASSERT_TRUE(writer.WriteLogLine(worker_line + "\n"));
  // Neither an empty LogLine nor another type adds anything, and reading
  // goes on behind them.
  ASSERT_TRUE(writer.WriteLogLine(""));
  const std::string other = std::string("\x02\0\0\0\0\0\0\0\x12x", 10);
  ASSERT_TRUE(writer.WriteRawMessage(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
  ASSERT_TRUE(writer.WriteLogLine("[2026-01-02 03:04:06 P77-T78] E: last\n"));
  ASSERT_TRUE(test::WaitFor([&] { return log_.Text().find("E: last") != std::string::npos; }, 10s)) << log_.Text();

  const std::string text = log_.Text();
  const std::vector<std::string> relayed = Relayed(text);
  ASSERT_EQ(relayed.size(), 2u) << text;
  // One time stamp a line: the server's; the worker's process and thread stay.
  EXPECT_EQ(relayed[0], "P77-T78 I: worker says hi");
  const std::regex prefix("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d P" + std::to_string(getpid()) +
                          "-T\\d+\\] <- P77-T78 I: worker says hi\n");
  EXPECT_TRUE(std::regex_search(text, prefix)) << text;
  reader->Close();
}

TEST_F(LogRelayTest, AWorkerProgramSendsItsLinesOverItsLogPipe) {
  const std::string name = AudioLogPipeName(62);
  auto reader = std::make_shared<LogPipeReader>(name);
  ASSERT_TRUE(reader->Create());
  std::string error;
  WorkerProcessOptions options;
  options.null_output = true;
  auto child = StartWorkerProcess({test::ToolPath("worker_log_child"), name}, options, &error);
  ASSERT_TRUE(child) << error;
  reader->SetExpectedPeer(static_cast<pid_t>(child->id()));
  ASSERT_TRUE(reader->Connect(5000));
  ASSERT_TRUE(StartLogPipeReader(reader));
  ASSERT_TRUE(test::WaitFor([&] { return log_.Text().find("second line") != std::string::npos; }, 10s))
      << log_.Text();
  ASSERT_TRUE(child->WaitFor(20000));
  EXPECT_EQ(child->status(), 0);

  const std::string text = log_.Text();
  const std::vector<std::string> relayed = Relayed(text);
  ASSERT_EQ(relayed.size(), 2u) << text;
  const std::string worker_prefix = "P" + std::to_string(child->id()) + "-T\\d+ ";
  EXPECT_TRUE(std::regex_match(relayed[0], std::regex(worker_prefix + "I: hello worker"))) << relayed[0];
  EXPECT_TRUE(std::regex_match(relayed[1], std::regex(worker_prefix + "E: second line"))) << relayed[1];
  EXPECT_EQ(text.find("before the pipe"), std::string::npos);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  reader->Close();
}

TEST_F(LogRelayTest, AWorkerThatCrashesSendsItsCrashLinesAsLogLines) {
  const std::string name = VideoLogPipeName(63);
  auto reader = std::make_shared<LogPipeReader>(name);
  ASSERT_TRUE(reader->Create());
  std::string error;
  WorkerProcessOptions options;
  options.null_output = true;
  auto child = StartWorkerProcess({test::ToolPath("worker_log_child"), name, "crash"}, options, &error);
  ASSERT_TRUE(child) << error;
  reader->SetExpectedPeer(static_cast<pid_t>(child->id()));
  ASSERT_TRUE(reader->Connect(5000));
  ASSERT_TRUE(StartLogPipeReader(reader));
  ASSERT_TRUE(test::WaitFor([&] { return log_.Text().find("backtrace:") != std::string::npos; }, 10s))
      << log_.Text();
  ASSERT_TRUE(child->WaitFor(20000));
  EXPECT_NE(child->status(), 0);
  // The backtrace itself follows in one more message; every message went
  // through the reader as a whole line of the worker's.
  ASSERT_TRUE(test::WaitFor([&] { return Relayed(log_.Text()).size() >= 6; }, 10s)) << log_.Text();
  const std::vector<std::string> relayed = Relayed(log_.Text());
  const std::string worker_prefix = "P" + std::to_string(child->id()) + "-T\\d+ ";
  EXPECT_TRUE(std::regex_match(relayed[2], std::regex(worker_prefix + "E: Unhandled exception at 0x[0-9a-f]+ \\(code=0xb\\)")))
      << relayed[2];
  EXPECT_TRUE(std::regex_match(relayed[3], std::regex(worker_prefix + "E: Load Addr: .*"))) << relayed[3];
  EXPECT_TRUE(std::regex_match(relayed[4], std::regex(worker_prefix + "E: backtrace:"))) << relayed[4];
  EXPECT_NE(log_.Text().find("worker_log_child"), std::string::npos) << log_.Text();
  reader->Close();
}

TEST(LogPipeReaderBodies, OnlyNonEmptyLogLinesAreRelayed) {
  test::MainLog log;
  struct Case {
    std::string body;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), false},       {std::string(1, '\x11'), false}, {std::string("\x12line\n"), false},
      {std::string("\x08line\n"), false},  {std::string(), false},          {std::string("\x11one\n"), true},
  };
  for (const Case& c : cases) {
    const size_t before = Relayed(log.Text()).size();
    LogPipeReader::RelogBody(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(Relayed(log.Text()).size(), before + (c.relayed ? 1 : 0)) << c.body;
  }
}

}  // namespace
