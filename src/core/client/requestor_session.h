#pragma once
// One outgoing HTTP/1.1 request (a UrlRequest) carried out on a worker's
// selector beside its other sessions: connect (or reuse a kept connection),
// send, read one response (with a length, chunked, or ended by the
// connection closing), follow one redirect, and report exactly once to the
// requestor on the worker's thread. The worker creates it, delivers its
// socket events, deletes it once finished, and deletes it when it has been
// idle for client_inactivity_timeout seconds; a session deleted before it
// reported reports a failure then.
#include <cstdint>
#include <memory>
#include <string>

#include "core/http_common/http_response.h"
#include "core/net/base_session.h"
#include "core/http_common/session.h"
#include "core/client/url_request.h"

class PeerSocket;

class RequestorSession final : public ISession, public BaseSession {
 public:
  enum State : int {
    kStateCreated = 0,
    kStateConnecting = 1,
    kStateReused = 2,        // on a kept connection, request not yet sent
    kStateSending = 3,
    kStateReadingHead = 4,
    kStateReadingBody = 5,   // known length, or until the connection closes
    kStateReadingChunked = 6,
  };

  // The head area leads the response buffer; the body area follows it
  // unless the request brings its own.
  static constexpr uint64_t kHeadAreaSize = 32768;
  static constexpr uint64_t kDefaultBodyCapacity = 1049600;
  static constexpr uint64_t kRangeBodySlack = 1024;
  static constexpr uint64_t kChunkScratchSize = 1048576;

  // Copies the request, enters itself in sessions under its connection's
  // descriptor and starts connecting. A failure here has been reported to
  // the requestor (once) before the exception leaves.
  RequestorSession(int64_t now, const UrlRequest& request, IUrlRequestor* requestor, SessionTable* sessions,
                   OS::ISelector* selector);
  ~RequestorSession() override;

  bool IsFinished() const override { return finished_; }
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { finished_ = true; }
  int64_t GetLastActivityTime() const override { return last_activity_; }

  int GetState() const { return state_; }

 private:
  void AllocateResponseBuffer();
  void ConnectToPeer(bool reuse);
  void StartConnect();
  void OnWritable();
  void OnReadable();
  void SendRequest();
  void BuildRequestText();
  void LogRequestText() const;
  // The URL as log lines show it: the issuer's masked form when given.
  const char* LogUrl() const;
  // Where a failure line of the request goes: error, or verbose for a
  // request whose issuer reports its failures.
  using FailureLogger = void (*)(const char*, ...);
  FailureLogger FailureLog() const;
  // Reads once into the area of the current state; false when nothing more
  // is to be done in this event.
  bool ReadOnce();
  bool OnHeadBytes(uint64_t count);
  bool OnBodyBytes(const char* bytes, uint64_t count);
  bool OnChunkedBytes(uint64_t count);
  bool TakeChunkedBytes(bool from_head);
  void EndChunkedBody();
  void OnBodyAreaFull();
  void OnConnectionClosed();
  void OnResponseComplete();
  void FollowRedirect(uint16_t status);
  void ReportProcessed();
  void ReportFailed(HttpResponseParser* response, bool with_connection);
  // The connection for the requestor when it asked to keep it and it can
  // carry another request; it leaves the table and the selector.
  std::shared_ptr<PeerSocket> TakeKeptConnection();
  // Out of the worker's table and the selector (the socket stays open).
  void LeaveSelector();
  void DropConnection();

  bool finished_ = false;
  UrlRequest request_;
  IUrlRequestor* requestor_;
  std::shared_ptr<PeerSocket> connection_;
  int state_ = kStateCreated;
  int64_t last_activity_;
  SessionTable* sessions_;
  int redirects_ = 0;
  std::string current_url_;
  // What went wrong, for the issuer (OnRequestFailureReason).
  std::string failure_reason_ = "no answer in time";
  std::string host_part_;
  std::string path_;
  bool tls_;
  bool in_selector_ = false;
  bool read_filled_room_ = false;
  std::string request_text_;
  uint64_t bytes_sent_ = 0;
  // Head area (kHeadAreaSize) and, without a request buffer, the body area.
  std::unique_ptr<char[]> buffer_;
  uint64_t head_received_ = 0;
  uint64_t head_length_ = 0;
  char* body_area_ = nullptr;
  uint64_t body_held_ = 0;
  uint64_t body_capacity_ = 0;
  HttpResponseParser parser_;
  std::unique_ptr<char[]> chunk_scratch_;
};
