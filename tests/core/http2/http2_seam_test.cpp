// The connection through its in-memory seam, where the tests decide when
// the transport takes writes and what TLS would hold decrypted: the bounds
// on answers waiting for a busy output, the hand-over's bytes, and the
// stream-table paths of WINDOW_UPDATE and RST_STREAM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http2/http2_connection.h"
#include "core/http2/http2_io_seam.h"
#include "tests/core/http2/h2_seam.h"
#include "core/net/net_fixture.h"
#include "platform/selector.h"

namespace {

using h2seam::Frame;
using h2seam::kGetBlock;
using h2seam::kHello;
using h2seam::kPreface;
using h2seam::MemorySeam;
using h2seam::U32;

class Http2SeamTest : public nettest::LoggedTest {
 protected:
  void Open(const std::string& handed_over = std::string()) {
    UpgradeToHttp2Context context;
    context.socket = 77;
    if (!handed_over.empty()) {
      context.has_bytes = true;
      context.bytes = handed_over;
    }
    connection_ = std::make_unique<Http2Connection>(now_, context, Http2ConnectionLinks(), &seam_);
  }
  void Readable() { connection_->ProcessEvent(77, OS::kEventIn, now_); }
  void Writable() { connection_->ProcessEvent(77, OS::kEventOut, now_); }
  // Sends bytes as one record and lets the connection read them.
  void Deliver(const std::string& bytes) {
    seam_.records.push_back(bytes);
    Readable();
  }
  void Handshake() {
    Open();
    Deliver(kHello);
    ASSERT_EQ(connection_->GetState(), Http2Connection::kOpen);
    seam_.written.clear();
  }
  // Makes the output busy: the transport refuses, then a PING's ACK waits.
  void MakeOutputBusy() {
    seam_.blocked = true;
    Deliver(Frame(6, 0, 0, "busy!!!!"));
    ASSERT_TRUE(connection_->OutputBusy());
    ASSERT_TRUE(connection_->WriteEventsOn());
    ++now_;  // PINGs are queued at most one per second
  }
  void Drain() {
    seam_.blocked = false;
    for (int i = 0; i < 10 && connection_->WriteEventsOn() && !connection_->IsFinished(); ++i) Writable();
  }

  MemorySeam seam_;
  int64_t now_ = 1000;
  std::unique_ptr<Http2Connection> connection_;
};

TEST_F(Http2SeamTest, HandedOverPrefaceAndSettingsAreAnsweredWithoutARead) {
  Open(kHello);
  EXPECT_EQ(seam_.reads, 0);
  EXPECT_EQ(seam_.Frames(), (std::vector<std::string>{"4/0/0", "4/1/0"}));
  EXPECT_EQ(seam_.written.size(), 42u);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2SeamTest, HandedOverPartOfThePrefaceWaitsForTheRest) {
  Open(kPreface.substr(0, 10));
  EXPECT_EQ(connection_->GetState(), Http2Connection::kReadingPreface);
  Deliver(kPreface.substr(10) + Frame(4, 0, 0));
  EXPECT_EQ(seam_.Frames(), (std::vector<std::string>{"4/0/0", "4/1/0"}));
}

TEST_F(Http2SeamTest, BadHandedOverPrefaceFinishesAtOnce) {
  Open("PRI * HTTP/1.1\r\n");
  EXPECT_TRUE(connection_->IsFinished());
  EXPECT_TRUE(seam_.written.empty());
  EXPECT_TRUE(Logged("invalid h2 preface by s=77"));
}

// Later SETTINGS frames are acknowledged: at once while the output is idle,
// counted while it is busy (written with the PING ACKs), and more than
// three waiting end the connection.
TEST_F(Http2SeamTest, LaterSettingsAreAcknowledgedWithinABound) {
  Handshake();
  Deliver(Frame(4, 0, 0, std::string("\0\4\0\0\x10\0", 6)));
  EXPECT_EQ(seam_.Frames(), std::vector<std::string>{"4/1/0"});
  EXPECT_EQ(connection_->GetPeerInitialWindow(), 4096u);
  seam_.written.clear();

  MakeOutputBusy();
  Deliver(Frame(4, 0, 0) + Frame(4, 0, 0) + Frame(4, 0, 0));
  EXPECT_TRUE(seam_.written.empty());
  Drain();
  EXPECT_EQ(seam_.Frames(), (std::vector<std::string>{"6/1/0", "4/1/0", "4/1/0", "4/1/0"}));
  EXPECT_FALSE(connection_->WriteEventsOn());
  seam_.written.clear();

  MakeOutputBusy();
  Deliver(Frame(4, 0, 0) + Frame(4, 0, 0) + Frame(4, 0, 0) + Frame(4, 0, 0));
  EXPECT_TRUE(Logged("too many settings frames sent by s=77"));
  Drain();
  EXPECT_EQ(seam_.Frames(), (std::vector<std::string>{"6/1/0", "7/0/0/11"}));
  EXPECT_TRUE(connection_->IsFinished());
}

// WINDOW_UPDATE 0 on a stream resets it; with the output busy the resets
// wait, at most 100 of them.
TEST_F(Http2SeamTest, ResetsWaitingForTheOutputAreBounded) {
  for (const int count : {100, 101}) {
    SCOPED_TRACE(count);
    seam_ = MemorySeam();
    Handshake();
    MakeOutputBusy();
    std::string updates;
    for (int i = 0; i < count; ++i) updates += Frame(8, 0, 1, U32(0));
    Deliver(updates);
    Drain();
    const std::vector<std::string> frames = seam_.Frames();
    ASSERT_FALSE(frames.empty());
    if (count == 100) {
      EXPECT_EQ(frames.size(), 101u);
      EXPECT_EQ(frames.back(), "3/0/1/1");
      EXPECT_FALSE(connection_->IsFinished());
    } else {
      EXPECT_EQ(frames, (std::vector<std::string>{"6/1/0", "7/0/0/11"}));
      EXPECT_TRUE(connection_->IsFinished());
    }
  }
}

// The rest of a record that one read left inside the transport is read in
// the same event: nothing else would announce it.
TEST_F(Http2SeamTest, DecryptedRestOfARecordIsRead) {
  Handshake();
  const std::string big = Frame(0x20, 0, 0, std::string(16384, 'u'));
  seam_.records.push_back(big.substr(0, 100));
  Readable();
  seam_.records.push_back(big.substr(100) + Frame(6, 0, 0, "12345678"));
  Readable();
  EXPECT_EQ(seam_.Frames(), std::vector<std::string>{"6/1/0"});
}

// Requests in progress and replies in the stream table: their window
// updates and resets.
TEST_F(Http2SeamTest, StreamTableEntriesTakeWindowUpdatesAndResets) {
  Handshake();
  Deliver(Frame(1, 0x5, 1, kGetBlock) + Frame(1, 0x5, 3, kGetBlock));
  // No route: 404 as a headers-only answer.
  EXPECT_EQ(seam_.Frames(), (std::vector<std::string>{"1/5/1", "1/5/3"}));
  seam_.written.clear();
  connection_->Streams()[1] = std::make_unique<Http2Connection::ServerStream>(ServerStreamType::kRequest);

  // 100 resets of the closed stream 3, one of the open stream 1 (the count
  // starts again), then 100 more: still served.
  std::string resets;
  for (int i = 0; i < 100; ++i) resets += Frame(3, 0, 3, U32(8));
  Deliver(resets + Frame(3, 0, 1, U32(8)) + resets + Frame(6, 0, 0, "probe!!!"));
  EXPECT_EQ(seam_.Frames(), std::vector<std::string>{"6/1/0"});
  EXPECT_TRUE(connection_->Streams().empty());

  // A request's window delta over 2^31 - 1 with the initial window.
  connection_->Streams()[1] = std::make_unique<Http2Connection::ServerStream>(ServerStreamType::kRequest);
  seam_.written.clear();
  Deliver(Frame(8, 0, 1, U32(0x7fffffffu - 65535)));
  EXPECT_TRUE(seam_.written.empty());
  Deliver(Frame(8, 0, 1, U32(1)));
  EXPECT_EQ(seam_.Frames(), std::vector<std::string>{"7/0/0/3"});
}

TEST_F(Http2SeamTest, AReplyWindowReopenedSchedulesTheStreams) {
  class Reply : public Http2Connection::ServerStream {
   public:
    Reply() : ServerStream(ServerStreamType::kMemory) {}
    bool HasBodyLeft() const override { return true; }
  };
  Handshake();
  Deliver(Frame(1, 0x5, 1, kGetBlock));
  seam_.written.clear();
  connection_->Streams()[1] = std::make_unique<Reply>();
  Deliver(Frame(8, 0, 1, U32(1000)));
  EXPECT_TRUE(connection_->WriteEventsOn()) << "the scheduler gets a writable event";
  EXPECT_TRUE(connection_->OutputBusy());
  Deliver(Frame(8, 0, 1, U32(0x7fffffffu)));
  Drain();
  EXPECT_EQ(seam_.Frames(), std::vector<std::string>{"7/0/0/3"});
}

}  // namespace
