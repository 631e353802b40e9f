// Replies through the in-memory seam: HEADERS decoded with a real HPACK
// decoder, DATA cut to the buffer and to both send windows, ranges, the
// scheduler's order, and the client's SETTINGS that change the encoder's
// table and the initial window while replies are under way.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hpack/hpack_decoder.h"
#include "core/http2/http2_connection.h"
#include "core/net/net_fixture.h"
#include "platform/selector.h"
#include "tests/core/http2/h2_seam.h"

namespace {

using h2seam::Frame;
using h2seam::kHello;
using h2seam::MemorySeam;
using h2seam::U32;

struct ParsedFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::vector<ParsedFrame> ParseFrames(const std::string& bytes) {
  std::vector<ParsedFrame> out;
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
    if (bytes.size() - at - 9 < length) break;
    ParsedFrame frame;
    frame.type = h[3];
    frame.flags = h[4];
    frame.stream = (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
    frame.payload = bytes.substr(at + 9, length);
    out.push_back(frame);
    at += 9 + length;
  }
  return out;
}

std::string Body(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

std::string Setting(uint16_t id, uint32_t value) {
  std::string out;
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id);
  return out + U32(value);
}

// What a client sees of the connection's output: the header blocks decoded
// in order with one decoder, the bodies joined per stream.
struct ClientView {
  explicit ClientView(uint32_t table_size = 4096) { decoder.SetMaxCapacity(table_size); }
  bool Take(const std::string& bytes) {
    for (const ParsedFrame& frame : ParseFrames(bytes)) {
      frames.push_back(frame);
      if (frame.type == 1) {
        std::map<std::string, std::string> fields;
        const auto* cursor = reinterpret_cast<const uint8_t*>(frame.payload.data());
        const uint8_t* end = cursor + frame.payload.size();
        while (cursor < end) {
          uint8_t out[8192];
          uint32_t name = 0;
          uint32_t value = 0;
          if (decoder.Decode(&cursor, end, out, out + sizeof(out), &name, &value) != 0) return false;
          fields[std::string(reinterpret_cast<char*>(out), name)] =
              std::string(reinterpret_cast<char*>(out) + name, value);
        }
        headers[frame.stream] = fields;
        if ((frame.flags & 1) != 0) ended[frame.stream] = true;
      } else if (frame.type == 0) {
        bodies[frame.stream] += frame.payload;
        ++data_frames[frame.stream];
        if ((frame.flags & 1) != 0) ended[frame.stream] = true;
      }
    }
    return true;
  }
  HpackDecoder decoder;
  std::vector<ParsedFrame> frames;
  std::map<uint32_t, std::map<std::string, std::string>> headers;
  std::map<uint32_t, std::string> bodies;
  std::map<uint32_t, int> data_frames;
  std::map<uint32_t, bool> ended;
};

class Http2RepliesTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoadConfig("chunk_cache_control = max-age=7\nplaylist_cache_control = no-cache\n");
  }
  void Handshake(const std::string& settings = std::string()) {
    UpgradeToHttp2Context context;
    context.socket = 77;
    connection_ = std::make_unique<Http2Connection>(now_, context, Http2ConnectionLinks(), &seam_);
    seam_.records.push_back(h2seam::kPreface + Frame(4, 0, 0, settings));
    Readable();
    ASSERT_EQ(connection_->GetState(), Http2Connection::kOpen);
    seam_.written.clear();
  }
  void Readable() { connection_->ProcessEvent(77, OS::kEventIn, now_); }
  void Writable() { connection_->ProcessEvent(77, OS::kEventOut, now_); }
  void Deliver(const std::string& bytes) {
    seam_.records.push_back(bytes);
    Readable();
  }
  // Writable events while the connection asks for them, at most n.
  int Drain(int n = 200) {
    int events = 0;
    for (; events < n && connection_->WriteEventsOn() && !connection_->IsFinished(); ++events) Writable();
    return events;
  }
  Http2Connection::RequestServerReply Request(uint32_t stream, uint32_t method = Http2Connection::kMethodGet,
                                              const std::string& range = std::string()) {
    Http2Connection::StreamRequest request;
    request.range = range;
    return Http2Connection::RequestServerReply(stream, AccessLogEntry(false), "", request, method);
  }
  // Everything written so far, as the client decodes it.
  ClientView& View() {
    EXPECT_TRUE(view_->Take(seam_.written));
    seam_.written.clear();
    return *view_;
  }

  MemorySeam seam_;
  int64_t now_ = 1000;
  std::unique_ptr<Http2Connection> connection_;
  std::unique_ptr<ClientView> view_ = std::make_unique<ClientView>();
};

TEST_F(Http2RepliesTest, SmallMemoryReplyGoesOutAtOnceWithItsFields) {
  Handshake();
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), "#EXTM3U\n", true, "application/vnd.apple.mpegurl", 0));
  ClientView& view = View();
  ASSERT_EQ(view.frames.size(), 2u);
  EXPECT_EQ(view.frames[0].flags, 0x4);
  EXPECT_EQ(view.frames[1].flags, 0x1);
  auto& fields = view.headers[1];
  EXPECT_EQ(fields[":status"], "200");
  EXPECT_EQ(fields["content-type"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(fields["content-length"], "8");
  EXPECT_EQ(fields["accept-ranges"], "bytes");
  EXPECT_EQ(fields["cache-control"], "no-cache");
  EXPECT_FALSE(fields["date"].empty());
  EXPECT_FALSE(fields["server"].empty());
  EXPECT_EQ(view.bodies[1], "#EXTM3U\n");
  EXPECT_TRUE(connection_->Streams().empty());
  EXPECT_FALSE(connection_->WriteEventsOn());

  // A chunk gets the chunk value; an empty body is a 500 without body.
  ASSERT_TRUE(connection_->SendMemoryReply(Request(3), "x", false, "video/mp2t", 0));
  ASSERT_TRUE(connection_->SendMemoryReply(Request(5), "", false, "video/mp2t", 0));
  ClientView& later = View();
  EXPECT_EQ(later.headers[3]["cache-control"], "max-age=7");
  EXPECT_EQ(later.headers[5][":status"], "500");
  EXPECT_TRUE(later.ended[5]);
  EXPECT_EQ(later.bodies.count(5), 0u);
}

TEST_F(Http2RepliesTest, RangesAsHttp1) {
  struct Case {
    const char* range;
    std::string status;
    uint64_t first, length;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=100-", "206", 100, 900, "bytes 100-999/1000"},
      {"bytes=-500", "206", 500, 500, "bytes 500-999/1000"},
      {"bytes=0-0", "206", 0, 1, "bytes 0-0/1000"},
      {"bytes=10-5000", "206", 10, 990, "bytes 10-999/1000"},
      {"bytes=1000-", "416", 0, 0, "bytes */1000"},
      {"bytes=5-2", "416", 0, 0, "bytes */1000"},
      {"items=1-2", "416", 0, 0, "bytes */1000"},
  };
  const std::string body = Body(1000);
  uint32_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    seam_ = MemorySeam();
    view_ = std::make_unique<ClientView>();
    Handshake();
    ASSERT_TRUE(connection_->SendMemoryReply(Request(stream, Http2Connection::kMethodGet, c.range), body, false,
                                             "video/mp4", 0));
    ClientView& view = View();
    auto& fields = view.headers[stream];
    EXPECT_EQ(fields[":status"], c.status);
    if (c.status == "206") {
      EXPECT_EQ(fields["content-range"], c.content_range);
      EXPECT_EQ(fields["content-length"], std::to_string(c.length));
      EXPECT_EQ(view.bodies[stream], body.substr(c.first, c.length));
    } else {
      EXPECT_TRUE(view.ended[stream]);
      // RFC 9110 15.5.17: the refusal names the length to ask within.
      EXPECT_EQ(fields["content-range"], c.content_range);
      EXPECT_EQ(view.bodies.count(stream), 0u);
    }
    EXPECT_TRUE(connection_->Streams().empty());
    stream += 2;
  }
}

TEST_F(Http2RepliesTest, HeadGetsLengthAndNoData) {
  Handshake();
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1, Http2Connection::kMethodHead), Body(1 << 20), false,
                                           "image/jpeg", 0));
  ClientView& view = View();
  ASSERT_EQ(view.frames.size(), 1u);
  EXPECT_EQ(view.frames[0].flags, 0x5);
  EXPECT_EQ(view.headers[1]["content-length"], "1048576");
  EXPECT_TRUE(connection_->Streams().empty());
}

// A 1 MiB body: one DATA frame per writable event, as the windows allow;
// the connection window of 65535 runs dry and a connection WINDOW_UPDATE
// resumes it, a stream window is refilled per stream.
TEST_F(Http2RepliesTest, LargeBodyFollowsBothWindows) {
  Handshake(Setting(4, 0x7fffffff));
  const std::string body = Body(1 << 20);
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), body, false, "image/jpeg", 0));
  EXPECT_TRUE(connection_->WriteEventsOn());
  Drain();
  EXPECT_EQ(View().bodies[1].size(), 65535u);
  EXPECT_EQ(connection_->GetSendWindow(), 0u);
  EXPECT_FALSE(connection_->WriteEventsOn()) << "blocked on the connection window";
  for (int round = 0; round < 40 && !view_->ended[1]; ++round) {
    Deliver(Frame(8, 0, 0, U32(65535)));
    Drain();
    View();
  }
  EXPECT_EQ(view_->bodies[1], body);
  EXPECT_TRUE(view_->ended[1]);
  for (const ParsedFrame& frame : view_->frames) EXPECT_LE(frame.payload.size(), 16384u);
  EXPECT_TRUE(connection_->Streams().empty());
}

TEST_F(Http2RepliesTest, StreamWindowOf1024WaitsForItsUpdate) {
  Handshake(Setting(4, 1024));
  const std::string body = Body(5000);
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), body, false, "image/jpeg", 0));
  Drain();
  EXPECT_EQ(View().bodies[1], body.substr(0, 1024));
  EXPECT_FALSE(connection_->WriteEventsOn());
  Deliver(Frame(8, 0, 1, U32(2000)));
  Drain();
  EXPECT_EQ(View().bodies[1], body.substr(0, 3024));
  Deliver(Frame(8, 0, 1, U32(5000)));
  Drain();
  EXPECT_EQ(View().bodies[1], body);
  EXPECT_TRUE(view_->ended[1]);
}

// Lowered mid-reply, the window goes negative and nothing is sent until
// updates lift it; raised, the reply goes on without an update.
TEST_F(Http2RepliesTest, InitialWindowChangedMidReply) {
  Handshake(Setting(4, 4000));
  const std::string body = Body(12000);
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), body, false, "image/jpeg", 0));
  Drain();
  EXPECT_EQ(View().bodies[1].size(), 4000u);
  Deliver(Frame(4, 0, 0, Setting(4, 1000)));  // window 0 - 3000
  Deliver(Frame(8, 0, 1, U32(2000)));         // -1000: still closed
  Drain();
  EXPECT_EQ(View().bodies[1].size(), 4000u);
  Deliver(Frame(4, 0, 0, Setting(4, 3500)));  // +2500 -> 1500
  Drain();
  EXPECT_EQ(View().bodies[1].size(), 5500u);
  Deliver(Frame(4, 0, 0, Setting(4, 20000)));  // +16500
  Drain();
  EXPECT_EQ(View().bodies[1], body);
  EXPECT_TRUE(view_->ended[1]);
}

// Replies made while another body holds the output wait for the scheduler:
// headers-only answers first, then playlists, then bodies in stream order.
TEST_F(Http2RepliesTest, SchedulerOrder) {
  Handshake(Setting(4, 0x7fffffff));
  seam_.blocked = true;
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), Body(40000), false, "video/mp2t", 0));
  ASSERT_TRUE(connection_->SendMemoryReply(Request(3), Body(30000), false, "video/mp2t", 0));
  ASSERT_TRUE(connection_->SendMemoryReply(Request(5), "#EXTM3U\n", true, "application/vnd.apple.mpegurl", 0));
  AccessLogEntry entry(false);
  ASSERT_TRUE(connection_->SendHeaderReply(7, entry, "", 302, "https://example.test/x"));
  ASSERT_TRUE(connection_->SendOptionsReply(9, entry, ""));
  seam_.blocked = false;
  Drain();
  ClientView& view = View();
  std::vector<uint32_t> header_order;
  for (const ParsedFrame& frame : view.frames) {
    if (frame.type == 1) header_order.push_back(frame.stream);
  }
  EXPECT_EQ(header_order, (std::vector<uint32_t>{1, 7, 9, 5, 3}));
  EXPECT_EQ(view.headers[7]["location"], "https://example.test/x");
  EXPECT_EQ(view.headers[7]["cache-control"], "no-cache");
  EXPECT_EQ(view.headers[9]["allow"], "OPTIONS, GET, HEAD");
  EXPECT_EQ(view.headers[9]["access-control-allow-methods"], "OPTIONS, GET, HEAD");
  EXPECT_EQ(view.bodies[5], "#EXTM3U\n");
  EXPECT_EQ(view.bodies[1].size() + view.bodies[3].size() + view.bodies[5].size(), 65535u) << "the connection window";
  Deliver(Frame(8, 0, 0, U32(10000)));
  Drain();
  View();
  EXPECT_TRUE(view_->ended[1]);
  EXPECT_TRUE(view_->ended[3]);
  EXPECT_EQ(view_->bodies[1].size(), 40000u);
  EXPECT_EQ(view_->bodies[3].size(), 30000u);
  EXPECT_TRUE(connection_->Streams().empty());
}

// A client whose header table holds nothing: the first block starts with
// the size update and no block refers to an entry it cannot have.
TEST_F(Http2RepliesTest, ClientHeaderTableSizeZero) {
  Handshake(Setting(1, 0));
  EXPECT_EQ(connection_->GetEncoder().max_capacity(), 0u);
  view_->decoder.SetMaxCapacity(0);
  for (uint32_t stream = 1; stream <= 5; stream += 2) {
    ASSERT_TRUE(connection_->SendMemoryReply(Request(stream), "abc", false, "text/plain", 0));
  }
  const std::vector<ParsedFrame> frames = ParseFrames(seam_.written);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(static_cast<uint8_t>(frames[0].payload[0]), 0x20) << "size update to 0";
  ClientView& view = View();
  for (uint32_t stream = 1; stream <= 5; stream += 2) {
    EXPECT_EQ(view.headers[stream][":status"], "200");
    EXPECT_EQ(view.headers[stream]["content-type"], "text/plain");
    EXPECT_EQ(view.bodies[stream], "abc");
  }
  EXPECT_EQ(view.decoder.entry_count(), 0u);
}

// The client resets a reply that still has body to send: nothing more of it.
TEST_F(Http2RepliesTest, ResetReplyIsDropped) {
  Handshake(Setting(4, 1000));
  ASSERT_TRUE(connection_->SendMemoryReply(Request(1), Body(5000), false, "image/jpeg", 0));
  Drain();
  ASSERT_EQ(connection_->Streams().size(), 1u);
  Deliver(Frame(1, 0x5, 1, h2seam::kGetBlock));  // opens stream ids up to 1
  seam_.written.clear();
  Deliver(Frame(3, 0, 1, U32(8)) + Frame(8, 0, 1, U32(4000)));
  Drain();
  EXPECT_TRUE(connection_->Streams().empty());
  EXPECT_TRUE(seam_.written.empty());
}

}  // namespace
