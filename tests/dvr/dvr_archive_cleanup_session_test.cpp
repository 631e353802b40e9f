// The archive cleanup session of the "manage_dvr" threads: which query asks
// for which deletion (or is refused before any), the numbers it accepts,
// the one reply it writes and when its access-log entry is finished; and
// the thread serving a queued cleanup request end to end.
#include "dvr/dvr_archive_cleanup_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/base/access_log_entry.h"
#include "core/net/peer_socket.h"
#include "core/server/server.h"
#include "support/test_support.h"

namespace {

constexpr uint64_t kMax = ~0ull;

// A connected pair: the session's end (non-blocking, owned by a
// PeerSocket) and the client's end.
struct Pair {
  Pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket = std::make_shared<PeerSocket>(fds[0], "manage");
    client = fds[1];
  }
  ~Pair() { close(client); }
  // What the session wrote, up to its shutdown.
  std::string Read() const {
    std::string data;
    char buffer[4096];
    for (int i = 0; i < 100; ++i) {
      const ssize_t count = recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (count <= 0) break;
      data.append(buffer, static_cast<size_t>(count));
    }
    return data;
  }
  std::shared_ptr<PeerSocket> socket;
  int client = -1;
};

struct Deletion {
  std::string key;
  uint64_t depth, older, newer;
  bool operator==(const Deletion&) const = default;
};

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(DvrCleanupNumber, SignsDigitsAndRange) {
  const std::tuple<std::string, bool, uint64_t> cases[] = {
      {"0", true, 0},
      {"1700000000", true, 1700000000},
      {"+7", true, 7},
      {"-1", true, kMax},
      {"18446744073709551615", true, kMax},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"1x", false, 0},
      {" 1", false, 0},
      {"1.5", false, 0},
      {"--1", false, 0},
  };
  for (const auto& [text, ok, value] : cases) {
    uint64_t parsed = 12345;
    EXPECT_EQ(ParseCleanupNumber(text, &parsed), ok) << text;
    if (ok) {
      EXPECT_EQ(parsed, value) << text;
    }
  }
}

TEST(DvrArchiveCleanup, QueriesAndReplies) {
  struct Case {
    std::string query;
    int result;  // what the deletion answers
    std::optional<Deletion> deletion;
    std::string body;
  };
  const std::string failed = R"({"status":"Failed","message":)";
  const Case cases[] = {
      {"", 2, Deletion{"live/t", 0, 0, 0}, R"({"status":"Ok"})"},
      {"?target_depth=5", 1, Deletion{"live/t", 5, 0, 0}, R"({"status":"Busy"})"},
      {"?older_than=100", 0, Deletion{"live/t", 0, 100, 0}, R"({"status":"Not found"})"},
      {"?to=100&from=200", 2, Deletion{"live/t", 0, 200, 100}, R"({"status":"Ok"})"},
      {"?from=100&to=200", 2, Deletion{"live/t", 0, 200, 100}, R"({"status":"Ok"})"},
      {"?older_than=&to=9", 2, Deletion{"live/t", 0, 9, 0}, R"({"status":"Ok"})"},
      {"?older_than=-1", 2, Deletion{"live/t", 0, kMax, 0}, R"({"status":"Ok"})"},
      {"?target_depth=5&to=10", 2, std::nullopt,
       failed + R"("only one of 'target_depth' or 'older_than' is allowed"})"},
      {"?target_depth=5&older_than=10", 2, std::nullopt,
       failed + R"("only one of 'target_depth' or 'older_than' is allowed"})"},
      {"?target_depth=5&from=10", 2, std::nullopt, failed + R"("both 'from' and 'to' arguments are required"})"},
      {"?older_than=1x", 2, std::nullopt, failed + R"("Invalid argument value"})"},
      {"?to=5&from=x", 2, std::nullopt, failed + R"("Invalid argument value"})"},
      {"?target_depth=99999999999999999999", 2, std::nullopt, failed + R"("Invalid argument value"})"},
      {"?result=3", 3, Deletion{"live/t", 0, 0, 0}, R"({"status":"Not found"})"},
  };
  for (const Case& c : cases) {
    OS::SelectBasedSelector selector;
    Pair pair;
    auto entry = std::make_shared<AccessLogEntry>(true);
    std::optional<Deletion> asked;
    const std::string url = "/manage/dvr/cleanup_archive/live/t" + c.query;
    DvrArchiveCleanup session(selector, pair.socket, "live/t", url, entry,
                              [&](const std::string& key, uint64_t depth, uint64_t older, uint64_t newer) {
                                asked = Deletion{key, depth, older, newer};
                                return c.result;
                              });
    session.ParseRequest();
    EXPECT_EQ(asked, c.deletion) << c.query;
    const std::string reply = pair.Read();
    EXPECT_EQ(Body(reply), c.body) << c.query;
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << reply;
    for (const std::string& header :
         std::initializer_list<std::string>{"\r\nCache-Control: no-cache\r\n", "\r\nAccess-Control-Allow-Origin: *\r\n",
                                            "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n",
                                            "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"}) {
      EXPECT_NE(reply.find(header), std::string::npos) << header << reply;
    }
    EXPECT_EQ(entry->GetStatus(), 200);
    EXPECT_EQ(entry->BytesSent(), reply.size());
    // Everything went out at once; the writable event ends the session.
    EXPECT_FALSE(entry->IsComplete());
    EXPECT_FALSE(session.IsFinished());
    session.OnSocketEvent(pair.socket->GetDescriptor(), OS::kEventOut, 0);
    EXPECT_TRUE(session.IsFinished());
    EXPECT_GT(entry->GetFinishTime(), 0u);
  }
}

TEST(DvrArchiveCleanup, PeerGoneOrStrayEvents) {
  OS::SelectBasedSelector selector;
  Pair pair;
  auto entry = std::make_shared<AccessLogEntry>(true);
  DvrArchiveCleanup session(selector, pair.socket, "live/t", "/x", entry,
                            [](const std::string&, uint64_t, uint64_t, uint64_t) { return 2; });
  session.ParseRequest();
  // An event of another descriptor changes nothing.
  session.OnSocketEvent(pair.socket->GetDescriptor() + 100, OS::kEventOut, 0);
  EXPECT_FALSE(session.IsFinished());
  // The peer went before the writable event: finished, the entry not.
  session.OnSocketEvent(pair.socket->GetDescriptor(), OS::kEventConnClosed, 0);
  EXPECT_TRUE(session.IsFinished());
  EXPECT_EQ(entry->GetFinishTime(), 0u);
  // A session without a connection cannot be made.
  EXPECT_THROW(DvrArchiveCleanup(selector, nullptr, "live/t", "/x", nullptr), FatalSessionErrorException);
}

TEST(DvrArchiveCleanup, ThreadServesAQueuedRequest) {
  Server server;
  DvrManagementQueue queue;
  DvrManagementThread thread(&server, "manage_dvr1", &queue, MakeDvrManagementSession);
  Pair pair;
  auto request = std::make_shared<DvrManagementRequest>();
  request->type = DvrManagementRequest::kCleanupArchive;
  request->socket = pair.socket;
  request->stream = "live/never-recorded";
  request->target = "/manage/dvr/cleanup_archive/live/never-recorded?older_than=5";
  ASSERT_TRUE(queue.Push(request));
  // An export request has no session here: dropped.
  auto export_request = std::make_shared<DvrManagementRequest>(*request);
  export_request->type = DvrManagementRequest::kExportMp4;
  ASSERT_TRUE(queue.Push(export_request));
  request.reset();
  export_request.reset();
  pair.socket.reset();

  std::string reply;
  for (int i = 0; i < 50 && reply.find("\r\n\r\n{") == std::string::npos; ++i) {
    thread.Step(5);
    reply += pair.Read();
  }
  EXPECT_EQ(Body(reply), R"({"status":"Not found"})") << reply;
  for (int i = 0; i < 10 && thread.HasSession(); ++i) thread.Step(5);
  EXPECT_FALSE(thread.HasSession());
  thread.Step(5);  // takes the export request and drops it
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(thread.HasSession());
}

}  // namespace
