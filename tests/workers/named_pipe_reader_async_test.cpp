// The asynchronous reading end over a real socket: the length limits of the
// body buffer, a writer that dies mid-message, and one message per read.
#include "workers/named_pipe_reader_async.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "core/base/socket_buffer.h"
#include "support/main_log.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace {

class RecordingReader final : public BaseNamedPipeReaderAsync {
 public:
  RecordingReader(const std::string& name, bool read_on) : BaseNamedPipeReaderAsync(name), read_on_(read_on) {}
  std::vector<std::string> bodies;
  std::vector<boost::system::error_code> errors;
  using BaseNamedPipeReaderAsync::ReadMessage;

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override {
    bodies.emplace_back(reinterpret_cast<const char*>(body->Data()), body->Size());
    if (read_on_) ReadMessage();
  }
  void OnError(const boost::system::error_code& error) override { errors.push_back(error); }
  bool read_on_;
};

// Runs handlers until predicate holds, at most timeout.
bool RunUntil(boost::asio::io_context& context, const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate() && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stops; new reads need it running again.
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

std::string Framed(uint64_t length, size_t body_bytes, uint8_t type) {
  std::string out(8, '\0');
  PutLE(reinterpret_cast<uint8_t*>(out.data()), length, 8);
  if (body_bytes > 0) {
    out += static_cast<char>(type);
    out += std::string(body_bytes - 1, '\x42');
  }
  return out;
}

class AsyncReaderTest : public ::testing::Test {
 protected:
  void Connect(bool read_on, int id) {
    reader = std::make_shared<RecordingReader>(VideoPktPipeName(id), read_on);
    ASSERT_TRUE(reader->Create());
    writer = std::make_unique<NamedPipeWriter>(VideoPktPipeName(id));
    ASSERT_TRUE(writer->Open());
    ASSERT_TRUE(reader->Connect(1000));
    ASSERT_TRUE(StartPipeReader(context, reader));
  }
  void TearDown() override {
    if (reader) reader->Close();
    context.run_for(std::chrono::milliseconds(50));
  }

  test::MainLog log;
  boost::asio::io_context context;
  std::shared_ptr<RecordingReader> reader;
  std::unique_ptr<NamedPipeWriter> writer;
};

TEST_F(AsyncReaderTest, TheLargestBodyIsAcceptedAndOneByteMoreStopsReading) {
  Connect(true, 31);
  const std::string largest = Framed(kPipeBodyMax, kPipeBodyMax, 8);
  bool sent = false;
  std::thread sending([&] {
    sent = writer->WriteRawMessage(reinterpret_cast<const uint8_t*>(largest.data()), largest.size()) &&
           writer->WriteRawMessage(reinterpret_cast<const uint8_t*>(Framed(kPipeBodyMax + 1, 0, 0).data()), 8);
  });
  ASSERT_TRUE(RunUntil(context, [&] { return !reader->errors.empty(); }));
  sending.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(reader->bodies.size(), 1u);
  EXPECT_EQ(reader->bodies[0].size(), kPipeBodyMax);
  EXPECT_EQ(reader->bodies[0][0], 8);
  EXPECT_EQ(reader->bodies[0].back(), '\x42');
  EXPECT_NE(log.Text().find("failed to allocate buffer=16777217 for [" + reader->name() + "] stream"),
            std::string::npos)
      << log.Text();
  // Nothing further is read: the stream is left alone.
  writer->WriteReady();
  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reader->bodies.size(), 1u);
}

TEST_F(AsyncReaderTest, AWriterThatDiesAfterTheLengthGivesAnErrorNotAMessage) {
  Connect(true, 32);
  const std::string head = Framed(100, 0, 0) + "\x11partial";
  ASSERT_TRUE(writer->WriteRawMessage(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  writer->Close();
  ASSERT_TRUE(RunUntil(context, [&] { return !reader->errors.empty(); }));
  EXPECT_TRUE(reader->bodies.empty());
}

TEST_F(AsyncReaderTest, BackToBackMessagesArriveOneReadAtATime) {
  Connect(false, 33);
  ASSERT_TRUE(writer->WriteLogLevel(2));
  ASSERT_TRUE(writer->WriteReady());
  ASSERT_TRUE(RunUntil(context, [&] { return reader->bodies.size() == 1; }));
  context.restart();
  context.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(reader->bodies.size(), 1u);
  EXPECT_EQ(reader->bodies[0], std::string("\x05\x02", 2));
  reader->ReadMessage();
  ASSERT_TRUE(RunUntil(context, [&] { return reader->bodies.size() == 2; }));
  EXPECT_EQ(reader->bodies[1], std::string(1, '\0'));
  EXPECT_TRUE(reader->errors.empty());
  // A length field of 0 is an empty body.
  const std::string empty = Framed(0, 0, 0);
  ASSERT_TRUE(writer->WriteRawMessage(reinterpret_cast<const uint8_t*>(empty.data()), empty.size()));
  reader->ReadMessage();
  ASSERT_TRUE(RunUntil(context, [&] { return reader->bodies.size() == 3; }));
  EXPECT_TRUE(reader->bodies[2].empty());
}

TEST_F(AsyncReaderTest, CloseEndsAPendingRead) {
  Connect(true, 34);
  context.run_for(std::chrono::milliseconds(50));
  reader->Close();
  ASSERT_TRUE(RunUntil(context, [&] { return !reader->errors.empty(); }));
  EXPECT_TRUE(reader->bodies.empty());
  EXPECT_FALSE(writer->WriteReady() && writer->WriteReady() && writer->WriteReady());
}

}  // namespace
