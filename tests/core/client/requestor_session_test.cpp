// RequestorSession against a scripted python3 HTTP peer on 127.0.0.1: the
// exact request bytes, every way a response can end, redirects, kept
// connections, failures and verified TLS. Every case checks that exactly one
// result came, on the loop's thread, and that no second one followed when
// the session was destroyed.
#include "core/client/requestor_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"

namespace {

using requestortest::Call;
using requestortest::Harness;
using requestortest::HttpStub;
using requestortest::Json;
using requestortest::Recorder;
using requestortest::Reply;
using requestortest::ReplyAndClose;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class RequestorSessionTest : public requestortest::StubTest {
 protected:
  std::string Url(const HttpStub& stub, const std::string& path, const char* host = "127.0.0.1",
                  const char* scheme = "http") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(stub.port()) + path;
  }

  // Runs one request to its end in a fresh loop; the one result, checked
  // to be alone and on this thread.
  Call RunOne(const UrlRequest& request, int sweep_interval = 5) {
    Recorder recorder;
    Harness harness(sweep_interval);
    harness.Start(request, &recorder);
    EXPECT_TRUE(harness.RunUntilIdle(std::chrono::seconds(30))) << Log();
    EXPECT_TRUE(harness.Table().empty());
    EXPECT_EQ(recorder.calls.size(), 1u) << request.url << "\n" << Log();
    if (recorder.calls.empty()) return Call();
    EXPECT_EQ(recorder.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(recorder.calls[0].url, request.url);
    return recorder.calls[0];
  }
};

TEST_F(RequestorSessionTest, RequestTextIsExact) {
  struct Case {
    const char* name;
    int32_t method;
    const char* path;
    uint64_t from, to;
    const char* body;
    const char* content_type;
    const char* authorization;
    const char* token;
    bool keep;
    const char* user_agent;  // loaded before the case when set
    const char* expected;    // "P" stands for the port
  };
  const Case cases[] = {
      {"range", kUrlRequestGet, "/a?x=1", 100, 200, "", "", "", "", false, nullptr,
       "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\nRange: bytes=100-199\r\n\r\n"},
      {"open range", kUrlRequestGet, "/a", 100, 0, "", "", "", "", false, nullptr,
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\nRange: bytes=100-\r\n\r\n"},
      {"post", kUrlRequestPost, "/p", 0, 0, "{}", "application/json", "Bearer t", "tok", true, nullptr,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\nAuthorization: Bearer t\r\n"
       "x-access-token: tok\r\nContent-Length: 2\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
       "\r\n{}"},
      {"post without body", kUrlRequestPost, "/p", 0, 0, "", "", "", "", false, nullptr,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\nContent-Length: 0\r\n\r\n"},
      {"head", kUrlRequestHead, "/h", 0, 0, "", "", "", "", false, nullptr,
       "HEAD /h HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\n\r\n"},
      {"unknown method goes as GET", 7, "/g", 0, 0, "", "", "", "", false, nullptr,
       "GET /g HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: Tarvex/4.0.1-4\r\n\r\n"},
      {"configured agent", kUrlRequestGet, "/u", 0, 0, "", "", "", "", false, "X",
       "GET /u HTTP/1.1\r\nHost: 127.0.0.1:P\r\nUser-Agent: X\r\n\r\n"},
  };
  std::string connections = "[";
  for (size_t i = 0; i < std::size(cases); ++i) connections += std::string(i ? "," : "") + Reply(kOk);
  HttpStub stub(StubDir("stub"), connections + "]");
  ASSERT_NE(stub.port(), 0);
  const std::string port = std::to_string(stub.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.user_agent != nullptr) LoadConfig(std::string("user_agent = ") + c.user_agent + "\n");
    UrlRequest request(c.method, Url(stub, c.path));
    request.range_from = c.from;
    request.range_to = c.to;
    request.body = c.body;
    request.content_type = c.content_type;
    request.authorization = c.authorization;
    request.access_token = c.token;
    request.keep_alive = c.keep;
    request.request_id = 1000 + i;
    const Call call = RunOne(request);
    EXPECT_TRUE(call.processed);
    EXPECT_EQ(call.request_id, 1000 + i);
    std::string expected = c.expected;
    expected.replace(expected.find("P\r\n"), 1, port);
    EXPECT_EQ(stub.Requests(static_cast<int>(i)), expected);
  }
}

TEST_F(RequestorSessionTest, S3SignedRequestsCarryTheirLinesInOrder) {
  HttpStub stub(StubDir("stub"), "[" + Reply(kOk) + "," + Reply(kOk) + "," + Reply(kOk) + "]");
  ASSERT_NE(stub.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(stub.port());
  struct Case {
    const char* version;
    const char* secret;
    std::vector<std::string> lines;  // in this order, right after User-Agent
  };
  const Case cases[] = {
      {"v4", "sec", {"x-amz-date: ", "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                     "Authorization: AWS4-HMAC-SHA256 Credential=KEY/", "x-access-token: tok"}},
      {"V4", "sec", {"Date: ", "Authorization: AWS KEY:", "x-access-token: tok"}},
      // No secret: no signing; the request's own authorization goes out.
      {"v4", "", {"Authorization: Bearer own", "x-access-token: tok"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    UrlRequest request(kUrlRequestGet, "http://" + host + "/bucket/o.mp4");
    request.storage_credentials = {"KEY", cases[i].secret, "eu-west-1", cases[i].version};
    request.authorization = "Bearer own";
    request.access_token = "tok";
    EXPECT_TRUE(RunOne(request).processed);
    const std::string text = stub.Requests(static_cast<int>(i));
    size_t at = text.find("User-Agent: ");
    ASSERT_NE(at, std::string::npos) << text;
    at = text.find("\r\n", at) + 2;
    for (const std::string& line : cases[i].lines) {
      EXPECT_EQ(text.compare(at, line.size(), line), 0) << line << "\n" << text;
      at = text.find("\r\n", at) + 2;
    }
    EXPECT_EQ(text.compare(at, 2, "\r\n"), 0) << text;
  }
}

TEST_F(RequestorSessionTest, OutcomeFollowsTheStatus) {
  HttpStub stub(StubDir("stub"),
                "[" + Reply(kOk) + "," + Reply("HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc") + "," +
                    Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nnf") + "]");
  ASSERT_NE(stub.port(), 0);
  UrlRequest ok(kUrlRequestGet, Url(stub, "/a"));
  ok.request_id = 7;
  Call call = RunOne(ok);
  EXPECT_TRUE(call.processed);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, "ok");
  EXPECT_EQ(call.request_id, 7u);
  EXPECT_EQ(call.connection, nullptr);

  UrlRequest partial(kUrlRequestGet, Url(stub, "/b"));
  partial.range_from = 5;
  partial.range_to = 8;
  call = RunOne(partial);
  EXPECT_TRUE(call.processed);
  EXPECT_EQ(call.status, 206);
  EXPECT_EQ(call.body, "abc");
  EXPECT_EQ(call.range_from, 5u);
  EXPECT_EQ(call.range_to, 8u);

  UrlRequest missing(kUrlRequestGet, Url(stub, "/c"));
  missing.request_id = 9;
  call = RunOne(missing);
  EXPECT_FALSE(call.processed);
  EXPECT_TRUE(call.has_response);
  EXPECT_EQ(call.status, 404);
  EXPECT_EQ(call.request_id, 9u);
  EXPECT_TRUE(Logged("url='" + missing.url + "' request failed status=404")) << Log();
}

TEST_F(RequestorSessionTest, EveryWayABodyEnds) {
  struct Case {
    const char* name;
    std::string connection;  // the stub's steps
    int32_t method;
    size_t own_buffer;       // 0: the session's buffer
    bool processed;
    uint16_t status;         // 0: no response expected
    const char* body;
    const char* logged;
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_body(200, 'b');
  const Case cases[] = {
      {"content length", Reply("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"), kUrlRequestGet, 0, true,
       200, "hello world", nullptr},
      {"content length over several reads",
       R"([{"read":1},{"send":"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"},{"sleep":0.1},{"send":"hello"},)"
       R"({"sleep":0.1},{"send":" world"}])",
       kUrlRequestGet, 0, true, 200, "hello world", nullptr},
      {"three chunks", R"([{"read":1},{"send":)" + Json(chunked_head) +
           R"(},{"sleep":0.1},{"send":"5\r\nhello\r\n"},{"sleep":0.1},{"send":"1\r\n \r\n"},{"sleep":0.1},)"
           R"({"send":"5\r\nworld\r\n0\r\n\r\n"}])",
       kUrlRequestGet, 0, true, 200, "hello world", nullptr},
      {"chunks with the head", Reply(chunked_head + "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"),
       kUrlRequestGet, 0, true, 200, "hello world", nullptr},
      {"ended by close", ReplyAndClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"), kUrlRequestGet,
       0, true, 200, "until the end", nullptr},
      {"ended by close without saying so", ReplyAndClose("HTTP/1.1 200 OK\r\n\r\nuntil the end"), kUrlRequestGet, 0,
       false, 0, "", "request failed"},
      {"chunks cut by the close", ReplyAndClose("HTTP/1.1 200 OK\r\nConnection: close\r\n" + chunked_head.substr(17) +
                                                "5\r\nhello\r\n"),
       kUrlRequestGet, 0, false, 0, "", "request failed"},
      {"head", Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), kUrlRequestHead, 0, true, 200, "", nullptr},
      {"no content", Reply("HTTP/1.1 204 No Content\r\n\r\n"), kUrlRequestGet, 0, false, 204, "",
       "request failed status=204"},
      {"head over 32 KiB",
       R"([{"read":1},{"send":"HTTP/1.1 200 OK\r\nX-Pad: "},{"send":"a","repeat":40000},{"send":"\r\n\r\n"}])",
       kUrlRequestGet, 0, false, 0, "", "exceeds 32768 bytes"},
      {"chunked body beyond the area", Reply(chunked_head + "40\r\n" + std::string(64, 'c') + "\r\n40\r\n" +
                                             std::string(64, 'c') + "\r\n0\r\n\r\n"),
       kUrlRequestGet, 100, false, 0, "", "chunked data size=128 exceeds buffer capacity=100"},
      {"chunked body beyond the area, later reads",
       R"([{"read":1},{"send":)" + Json(chunked_head) + R"(},{"sleep":0.1},{"send":)" +
           Json("40\r\n" + std::string(64, 'c') + "\r\n") + R"(},{"sleep":0.1},{"send":)" +
           Json("40\r\n" + std::string(64, 'c') + "\r\n0\r\n\r\n") + "}]",
       kUrlRequestGet, 100, false, 0, "", "exceeds buffer capacity=100"},
      {"body fits its area exactly", ReplyAndClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + long_body),
       kUrlRequestGet, 200, true, 200, long_body.c_str(), nullptr},
      {"body beyond its area", ReplyAndClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + long_body + "+"),
       kUrlRequestGet, 200, false, 0, "", "exceeds buffer capacity=200"},
      {"length beyond the area",
       Reply("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + long_body + std::string(100, 'b')),
       kUrlRequestGet, 200, false, 0, "", "exceeds buffer capacity=200"},
  };
  std::string connections = "[";
  for (size_t i = 0; i < std::size(cases); ++i) connections += std::string(i ? "," : "") + cases[i].connection;
  HttpStub stub(StubDir("stub"), connections + "]");
  ASSERT_NE(stub.port(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> area(c.own_buffer + 1, 0);
    UrlRequest request(c.method, Url(stub, "/" + std::to_string(i)));
    if (c.own_buffer != 0) {
      request.buffer = area.data();
      request.buffer_size = c.own_buffer;
    }
    const Call call = RunOne(request);
    EXPECT_EQ(call.processed, c.processed);
    EXPECT_EQ(call.status, c.status);
    EXPECT_EQ(call.body, c.body);
    // The body is handed over where it was read: in the caller's area.
    if (c.processed && c.own_buffer != 0) {
      EXPECT_EQ(call.body_pointer, reinterpret_cast<const char*>(area.data()));
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
  }
}

TEST_F(RequestorSessionTest, RedirectsAreFollowedOnce) {
  MakeCertificates();
  const std::string third_dir = StubDir("third");
  HttpStub third(third_dir, "[" + Reply(kOk) + "]");
  HttpStub tls(StubDir("tls"), "[" + Reply(kOk) + "]", dir_.File("srv.crt"), dir_.File("srv.key"));
  ASSERT_NE(third.port(), 0);
  ASSERT_NE(tls.port(), 0);
  HttpStub second(StubDir("second"),
                  "[" + Reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond") + "," +
                      Reply("HTTP/1.1 302 Found\r\nLocation: " + Url(third, "/t") + "\r\nContent-Length: 0\r\n\r\n") +
                      "]");
  ASSERT_NE(second.port(), 0);
  auto redirect = [](const std::string& location) {
    return Reply("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  };
  HttpStub first(StubDir("first"),
                 "[" + redirect(Url(second, "/s")) + "," + redirect(Url(second, "/again")) + "," +
                     redirect("") + "," + redirect("b?y=2") + "," + Reply(kOk) + "," +
                     redirect(Url(tls, "/x", "localhost", "https")) + "," + redirect("ftp://127.0.0.1/f") + "," +
                     redirect("/same") + "," + Reply(kOk) + "]");
  ASSERT_NE(first.port(), 0);

  // To another port: followed, the result names the requested URL, and the
  // credentials stay behind.
  UrlRequest moved(kUrlRequestGet, Url(first, "/a"));
  moved.authorization = "Bearer secret";
  moved.access_token = "token";
  Call call = RunOne(moved);
  EXPECT_TRUE(call.processed);
  EXPECT_EQ(call.body, "second");
  EXPECT_EQ(second.Requests(0).find("GET /s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second.port())), 0u);
  EXPECT_EQ(second.Requests(0).find("Authorization"), std::string::npos) << second.Requests(0);
  EXPECT_EQ(second.Requests(0).find("x-access-token"), std::string::npos) << second.Requests(0);

  // A second redirect fails.
  call = RunOne(UrlRequest(kUrlRequestGet, Url(first, "/b")));
  EXPECT_FALSE(call.processed);
  EXPECT_EQ(call.status, 302);
  EXPECT_TRUE(Logged("request failed status=302 (too many redirections)")) << Log();
  EXPECT_EQ(third.Connections(), 0);

  call = RunOne(UrlRequest(kUrlRequestGet, Url(first, "/c")));
  EXPECT_FALSE(call.processed);
  EXPECT_TRUE(Logged("url='" + Url(first, "/c") + "' request failed status=302 (empty location)")) << Log();

  // A relative Location is read against the current URL.
  call = RunOne(UrlRequest(kUrlRequestGet, Url(first, "/dir/a")));
  EXPECT_TRUE(call.processed);
  EXPECT_EQ(first.Requests(4).find("GET /dir/b?y=2 HTTP/1.1\r\n"), 0u) << first.Requests(4);

  // "https://" in the Location means TLS, whatever the request was.
  call = RunOne(UrlRequest(kUrlRequestGet, Url(first, "/d")));
  EXPECT_TRUE(call.processed) << Log();
  EXPECT_EQ(tls.Sni(), "localhost\n");

  call = RunOne(UrlRequest(kUrlRequestGet, Url(first, "/e")));
  EXPECT_FALSE(call.processed);
  EXPECT_TRUE(Logged("(unsupported location 'ftp://127.0.0.1/f')")) << Log();

  // The same server keeps the credentials.
  UrlRequest same(kUrlRequestGet, Url(first, "/f"));
  same.authorization = "Bearer secret";
  same.access_token = "token";
  EXPECT_TRUE(RunOne(same).processed);
  EXPECT_NE(first.Requests(8).find("Authorization: Bearer secret\r\nx-access-token: token\r\n"), std::string::npos)
      << first.Requests(8);
}

TEST_F(RequestorSessionTest, KeptConnectionCarriesTheNextRequest) {
  HttpStub stub(StubDir("stub"),
                R"([[{"read":1},{"send":"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"},)"
                R"({"read":1},{"send":"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"},{"close":1}],)" +
                    Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree") + "]");
  ASSERT_NE(stub.port(), 0);
  UrlRequest first(kUrlRequestGet, Url(stub, "/1"));
  first.keep_alive = true;
  Call call = RunOne(first);
  EXPECT_EQ(call.body, "one");
  ASSERT_NE(call.connection, nullptr);
  ASSERT_GE(call.connection->GetDescriptor(), 0);

  UrlRequest second(kUrlRequestGet, Url(stub, "/2"));
  second.keep_alive = true;
  second.connection = call.connection;
  call = RunOne(second);
  second.connection.reset();
  EXPECT_EQ(call.body, "two");
  ASSERT_NE(call.connection, nullptr);
  EXPECT_EQ(stub.Connections(), 1);
  EXPECT_NE(stub.Requests(0).find("GET /2 HTTP/1.1"), std::string::npos) << stub.Requests(0);

  // The stub closed the connection after its second answer; once that has
  // reached the kept socket, the next request makes a new connection.
  pollfd closed{call.connection->GetDescriptor(), POLLRDHUP, 0};
  ASSERT_TRUE(test::WaitFor([&] { return poll(&closed, 1, 0) == 1 && (closed.revents & POLLRDHUP) != 0; }));
  UrlRequest third(kUrlRequestGet, Url(stub, "/3"));
  third.keep_alive = true;
  third.connection = call.connection;
  call = RunOne(third);
  third.connection.reset();
  EXPECT_TRUE(call.processed);
  EXPECT_EQ(call.body, "three");
  EXPECT_EQ(stub.Connections(), 2);
  EXPECT_EQ(stub.Requests(1).find("GET /3 HTTP/1.1"), 0u);
}

TEST_F(RequestorSessionTest, FailuresGiveOneFailedResult) {
  LoadConfig("client_inactivity_timeout = 1\n");
  HttpStub silent(StubDir("silent"), R"([[{"read":1},{"sleep":60}]])");
  ASSERT_NE(silent.port(), 0);
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/x";
  const std::string unknown = "http://no-such-host.invalid/x";
  for (const std::string& url : {closed_port, unknown, Url(silent, "/x")}) {
    SCOPED_TRACE(url);
    const Call call = RunOne(UrlRequest(kUrlRequestGet, url), 1);
    EXPECT_FALSE(call.processed);
    EXPECT_FALSE(call.has_response);
  }
  EXPECT_TRUE(Logged("closing inactive session=")) << Log();
  EXPECT_TRUE(Logged("~RequestorSession url='" + Url(silent, "/x") + "' request failed")) << Log();
  EXPECT_TRUE(Logged("ConnectToPeer exception url='" + unknown + "' request failed")) << Log();
}

TEST_F(RequestorSessionTest, SessionThatCannotStartReportsOnce) {
  UrlRequest request(kUrlRequestGet, "http://127.0.0.1:9/x");
  request.range_from = 1;
  request.range_to = UINT64_MAX;  // no such buffer
  Recorder recorder;
  Harness harness;
  EXPECT_EQ(harness.Start(request, &recorder), nullptr);
  EXPECT_TRUE(harness.RunUntilIdle());
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_FALSE(recorder.calls[0].processed);
  EXPECT_TRUE(harness.Table().empty());
  EXPECT_TRUE(Logged("failed to allocate 18446744073709551615 bytes for url='http://127.0.0.1:9/x'")) << Log();
  EXPECT_TRUE(Logged("failed to create requestor session for url='http://127.0.0.1:9/x'")) << Log();
}

TEST_F(RequestorSessionTest, TlsPeersAreVerified) {
  MakeCertificates();
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("self"), "localhost", "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "other.test", "DNS:other.test", dir_.File("ca")));
  HttpStub good(StubDir("good"), "[" + Reply(kOk) + "]", dir_.File("srv.crt"), dir_.File("srv.key"));
  HttpStub self(StubDir("self"), "[" + Reply(kOk) + "]", dir_.File("self.crt"), dir_.File("self.key"));
  HttpStub other(StubDir("other"), "[" + Reply(kOk) + "]", dir_.File("other.crt"), dir_.File("other.key"));
  ASSERT_NE(good.port(), 0);
  ASSERT_NE(self.port(), 0);
  ASSERT_NE(other.port(), 0);

  Call call = RunOne(UrlRequest(kUrlRequestGet, Url(good, "/", "localhost", "HTTPS")));
  EXPECT_TRUE(call.processed) << Log();
  EXPECT_EQ(call.body, "ok");
  call = RunOne(UrlRequest(kUrlRequestGet, Url(good, "/", "127.0.0.1", "https")));
  EXPECT_TRUE(call.processed) << Log();
  EXPECT_EQ(good.Sni(), "localhost\n-\n");

  for (HttpStub* refused : {&self, &other}) {
    call = RunOne(UrlRequest(kUrlRequestGet, Url(*refused, "/", "localhost", "https")));
    EXPECT_FALSE(call.processed);
    EXPECT_EQ(refused->Requests(0), "");
  }
  EXPECT_TRUE(Logged("certificate verification failed for peer s=")) << Log();
  EXPECT_TRUE(Logged("(18: self-signed certificate)")) << Log();
  EXPECT_TRUE(Logged("(62: hostname mismatch)")) << Log();
}

TEST_F(RequestorSessionTest, VerboseRequestLogHidesCredentials) {
  HttpStub stub(StubDir("stub"), "[" + Reply(kOk) + "," + Reply(kOk) + "]");
  ASSERT_NE(stub.port(), 0);
  UrlRequest bearer(kUrlRequestPost, Url(stub, "/p"));
  bearer.authorization = "Bearer SECRET-AUTH";
  bearer.access_token = "SECRET-TOKEN";
  bearer.body = "{\"a\":1}";
  EXPECT_TRUE(RunOne(bearer).processed);
  UrlRequest signed_request(kUrlRequestGet, Url(stub, "/s3/o"));
  signed_request.storage_credentials = {"KEYID", "SECRET-KEY", "eu-west-1", "v4"};
  signed_request.log_body = false;
  EXPECT_TRUE(RunOne(signed_request).processed);

  EXPECT_NE(stub.Requests(0).find("Authorization: Bearer SECRET-AUTH"), std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("request:\nPOST /p HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: ***\r\nx-access-token: ***\r\nContent-Length: 7\r\n\r\n{\"a\":1}"),
            std::string::npos)
      << log;
  for (const char* secret : {"SECRET", "Credential=", "Signature=", "KEYID"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

}  // namespace
