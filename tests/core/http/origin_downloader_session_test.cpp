// DownloaderSession against the scripted python3 origin: the exact request
// it sends, what becomes of the item for each kind of answer (whole,
// slow, redirected, refused, cut short, malformed), and a hand-off whose
// socket wakes up with nothing to read.
#include "core/http/downloader_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"
#include "core/http_common/http_helpers.h"
#include "platform/selector.h"

namespace {

using namespace std::chrono_literals;

class WallClock final : public ITimeService {
 public:
  int64_t Now() override { return time(nullptr); }
};

// Drives the sessions of one table the way a worker does.
class Loop : public OS::ISelectorEventHandler {
 public:
  Loop() : selector_(CreateSelectBasedSelector()) {}
  ~Loop() override {
    while (!table_.empty()) delete table_.begin()->second;
  }
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
    const auto entry = table_.find(fd);
    if (entry == table_.end()) return;
    ISession* session = entry->second;
    session->ProcessEvent(fd, events, now);
    if (session->IsFinished()) delete session;
  }
  // Until the table is empty (every downloader finished) or the time is up.
  bool RunUntilIdle(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!table_.empty() && std::chrono::steady_clock::now() < deadline) selector_->Wait(this, 10);
    return table_.empty();
  }
  SessionTable table_;
  std::unique_ptr<OS::SelectBasedSelector> selector_;
};

class DownloaderSessionTest : public requestortest::StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    std::istringstream settings("user_agent = EdgeTest/1\n");
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
    cache_ = std::make_unique<DataCache>(64 * 1048576, &clock_);
    cache_->SetCachePath(dir_.File("cache") + "/");
  }

  struct Outcome {
    CacheItemState state = CacheItemState::Reserved;
    std::string data;
    std::string request0;
    std::string request1;
    int connections = 0;
    int port = 0;
  };

  // An own fetch of /x/seg1.ts from a stub that plays script; the item's
  // final state and bytes.
  Outcome Fetch(const std::string& script, const std::string& path = "/x/seg1.ts") {
    requestortest::HttpStub stub(StubDir("stub" + std::to_string(++stubs_)), script);
    EXPECT_GT(stub.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(stub.port());
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->GetOrReserve(host + path + std::to_string(stubs_), &item, false), 2);
    item->AddReference();  // the test's own look at the item afterwards
    auto* session = new DownloaderSession(time(nullptr), item, &loop_.table_, loop_.selector_.get(), "edge:80",
                                          "/edge/x/seg1.ts", "10.1.1.1", cache_.get(), 1, 1, 0, nullptr, 0);
    session->BuildOriginRequest(host, path);
    if (!session->ConnectOrigin(false)) delete session;
    EXPECT_TRUE(loop_.RunUntilIdle());
    Outcome out;
    out.state = item->GetState();
    if (out.state == CacheItemState::Ready) out.data.assign(reinterpret_cast<const char*>(item->Data()), item->GetSize());
    item->Release();
    out.request0 = stub.Requests(0);
    out.request1 = stub.Requests(1);
    out.connections = stub.Connections();
    out.port = stub.port();
    return out;
  }

  WallClock clock_;
  std::unique_ptr<DataCache> cache_;
  Loop loop_;
  int stubs_ = 0;
};

std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.0 " + status + "\r\n" + headers + "\r\n" + body;
}

TEST_F(DownloaderSessionTest, SendsExactlyTheOriginRequestAndStoresTheBody) {
  const std::string body = "0123456789";
  const Outcome out = Fetch("[[{\"read\":1},{\"send\":" +
                            requestortest::Json(Answer("200 OK", "Content-Length: 10\r\nContent-Type: video/mp2t\r\n",
                                                       body)) +
                            "},{\"close\":1}]]");
  EXPECT_EQ(out.request0, "GET /x/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(out.port) +
                              "\r\nUser-Agent: EdgeTest/1\r\nX-Forwarded-For: 10.1.1.1\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(out.state, CacheItemState::Ready);
  EXPECT_EQ(out.data, body);
}

// Each answer of the origin, and what the item ends as.
TEST_F(DownloaderSessionTest, AnswerKindsEndTheItemReadyOrCanceled) {
  const std::string big(300000, 'b');
  const std::string header_40k = "X-Pad: " + std::string(40000, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string script;
    CacheItemState state;
    std::string data;
  } cases[] = {
      {"slow body after the header",
       "[[{\"read\":1},{\"send\":" + requestortest::Json(Answer("200 OK", "Content-Length: 300000\r\n", "")) +
           "},{\"sleep\":0.3},{\"send\":\"b\",\"repeat\":300000},{\"close\":1}]]",
       CacheItemState::Ready, big},
      {"relative redirect keeps the host",
       "[[{\"read\":1},{\"send\":" + requestortest::Json(Answer("302 Found", "Location: /y/seg1.ts\r\n", "")) +
           "},{\"close\":1}],[{\"read\":1},{\"send\":" +
           requestortest::Json(Answer("200 OK", "Content-Length: 3\r\n", "abc")) + "},{\"close\":1}]]",
       CacheItemState::Ready, "abc"},
      {"ftp location", "[[{\"read\":1},{\"send\":" +
                           requestortest::Json(Answer("302 Found", "Location: ftp://127.0.0.1/x\r\n", "")) +
                           "},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
      {"chunked without length",
       "[[{\"read\":1},{\"send\":" +
           requestortest::Json(Answer("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n")) +
           "},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
      {"header over 32768 bytes",
       "[[{\"read\":1},{\"send\":" + requestortest::Json(Answer("200 OK", header_40k + "Content-Length: 3\r\n", "abc")) +
           "},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
      {"origin closes one byte early",
       "[[{\"read\":1},{\"send\":" + requestortest::Json(Answer("200 OK", "Content-Length: 100\r\n", "")) +
           "},{\"sleep\":0.1},{\"send\":\"c\",\"repeat\":99},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
      {"not found", "[[{\"read\":1},{\"send\":" +
                        requestortest::Json(Answer("404 Not Found", "Content-Length: 2\r\n", "no")) +
                        "},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
      {"fourth redirect",
       "[[{\"read\":1},{\"send\":" + requestortest::Json(Answer("302 Found", "Location: /again\r\n", "")) +
           "},{\"close\":1}]]",
       CacheItemState::Canceled, ""},
  };
  for (const Case& c : cases) {
    const Outcome out = Fetch(c.script);
    EXPECT_EQ(static_cast<int>(out.state), static_cast<int>(c.state)) << c.name;
    EXPECT_EQ(out.data.size(), c.data.size()) << c.name;
    EXPECT_TRUE(out.data == c.data) << c.name;
    if (std::string(c.name) == "relative redirect keeps the host") {
      EXPECT_EQ(out.request1.rfind("GET /y/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:", 0), 0u) << out.request1;
    }
    if (std::string(c.name) == "fourth redirect") {
      EXPECT_EQ(out.connections, 4) << c.name;
    }
  }
}

// A plain socket that wakes up with nothing to read must not end the
// download the viewers wait for.
TEST_F(DownloaderSessionTest, HandOffWaitsThroughAWouldBlock) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  CacheItem* item = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("origin/handoff.ts", &item, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(item, 10, 1, CacheItemKind::Vod));
  item->SetBeingDownloaded();
  std::memcpy(item->Data(), "0123", 4);
  item->SetSize(4);
  item->AddReference();
  ASSERT_TRUE(loop_.selector_->Add(pair[0], OS::kEventIn));
  auto* session = new DownloaderSession(time(nullptr), item, pair[0], nullptr, nullptr, nullptr, 4, 6, &loop_.table_,
                                        loop_.selector_.get());
  session->ProcessEvent(pair[0], OS::kEventIn, time(nullptr));
  EXPECT_FALSE(session->IsFinished());
  EXPECT_EQ(item->GetState(), CacheItemState::BeingDownloaded);
  ASSERT_EQ(write(pair[1], "456789", 6), 6);
  EXPECT_TRUE(loop_.RunUntilIdle());
  EXPECT_EQ(item->GetState(), CacheItemState::Ready);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->Data()), item->GetSize()), "0123456789");
  item->Release();
  close(pair[1]);
}

}  // namespace
