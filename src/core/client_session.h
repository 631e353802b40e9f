#pragma once
// ClientSession: the HTTP/1.x session of one accepted client connection
// (plain or TLS), created and driven by its WorkerThread. It reads and
// parses a request, answers it, and then closes the connection or, when
// the client asked for a persistent one, resets itself for the next
// request. Everything runs on the worker's thread; nothing is locked.
//
// The state variable is the session's own vocabulary: every handler sets
// and tests it by these names. The event dispatch here serves the states
// of request reading, answering and closing; the handlers that wait for
// origins, cache items, live streams or advertisements add their rows.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/access_log_entry.h"
#include "core/http_request.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/session.h"
#include "core/worker_thread.h"

class ClientSession final : public ISession, public BaseSession {
 public:
  enum State : uint32_t {
    kStateReadRequest = 0,
    kStateSendResponse = 1,
    kStateOriginConnect = 2,
    kStateOriginRequest = 3,
    kStateOriginRespHeader = 4,
    kStateOriginRespPlaylist = 5,
    kStateOriginRespBody = 6,
    kStateWaitCacheItem = 7,
    kStateSendCacheItem = 8,
    kStateWaitMasterPlaylist = 9,
    kStateWaitMediaPlaylist = 10,
    kStateWaitSubtitlePlaylist = 11,
    kStateWaitChunkItem = 12,
    kStateSendChunkItem = 13,
    kStateWaitLiveStream = 14,
    kStateWaitFileFragment = 15,
    kStateWaitVodItems = 16,
    kStateWaitVodSource = 17,
    kStateWaitOriginPlaylist = 18,
    kStateWaitAdContent = 19,
    kStateWaitAdChunk = 20,
    kStateWaitPartItem = 21,
    kStateWaitAdPlaylist = 22,
    kStateWaitAdTransmux = 23,
    kStateWaitAdRules = 24,
    kStateWaitBlockingReload = 25,
    kStateWaitWhipSession = 26,
    kStateWaitAuth = 27,
    kStateShutdown = 28,
    kStateFinished = 29,
  };

  // Request methods the session serves (request_method_).
  enum RequestMethod : uint32_t { kMethodNone = 0, kMethodGet = 1, kMethodHead = 2, kMethodWhipPost = 3 };

  static constexpr int32_t kRequestBufferSize = 16384;

  // Adopts the accepted socket (its descriptor is registered by the
  // worker). tls: it came in on the HTTPS port; the handshake runs inside
  // the first read. Throws FatalSessionErrorException when TLS cannot be
  // started; the socket is then left to the caller to close.
  ClientSession(int64_t now, int socket, bool tls, WorkerThread* worker);
  // Closes both connections, releases whatever the request holds and
  // writes its complete access-log line.
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool IsFinished() const override { return state_ == kStateFinished; }
  // May throw UpgradeToHttp2Context (the first read of a TLS connection
  // that chose "h2").
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { state_ = kStateFinished; }
  int64_t GetLastActivityTime() const override { return last_event_time_; }
  int64_t GetLastStreamCheckTime() const override { return last_stream_check_time_; }

  uint32_t GetState() const { return state_; }
  int GetClientSocket() const { return client_socket_.GetDescriptor(); }

 private:
  // Event handlers by direction.
  void OnReadable(int fd);
  void OnWritable(int fd);
  void OnConnectionClosed(int fd);

  // Request intake.
  void ReadRequest(int fd);
  // Parses the bytes held and answers a complete request; false when the
  // request is still incomplete.
  bool ParseBufferedRequest();
  void ProcessRequest();
  std::string GetClientIp() const;
  [[noreturn]] void HandOverToHttp2(const char* bytes, int count);
  void LogRequest() const;

  // Answers.
  void SendOptionsResponse();
  bool SendCrossdomainPolicy(std::string_view target);
  bool SendMpegtsStubPlaylist(std::string_view target);
  void SendErrorResponse(uint16_t status, const std::string& location = std::string());
  // The header block of a 200 canned answer (policy files, stub playlist).
  void RenderCannedHeader(uint64_t content_length, std::string_view content_type);
  // The prepared answer (header block and a body from memory or a file)
  // goes out; called right after preparing it and on every writable
  // event until it is complete.
  void send_resp_to_client();
  void StartResponse();
  void OnBodyComplete();
  void OnResponseComplete();
  void CloseAfterResponse();
  // Shows a prepared answer in the verbose log.
  void LogResponse() const;

  // Keep-alive reset and teardown.
  void ResetForNextRequest();
  void ReleaseBodySources();
  void CloseOrigin();
  void CloseClient();
  // Out of the selector and the worker's table, then closed.
  void CloseConnection(PeerSocket& socket);
  // Erases the worker's entry for fd when it is this session's.
  void LeaveWorkerTable(int fd);
  // Requests that arrived behind the one just answered (pipelined) are
  // served here, one after the other, without waiting for another event.
  void ServeBufferedRequests();

  SessionTable* worker_sessions_;
  WorkerSharedObjects shared_;
  WorkerThread* worker_;
  uint32_t session_type_ = 0;
  uint32_t state_ = kStateReadRequest;
  PeerSocket client_socket_;
  std::unique_ptr<char[]> request_buffer_;
  int32_t request_size_ = 0;
  int32_t request_buffer_size_ = kRequestBufferSize;
  // Bytes of request_buffer_ that the current request occupies once it is
  // complete; the rest (pipelined) is kept for the next one.
  int32_t request_length_ = 0;
  HttpRequest request_;
  uint32_t session_id_ = 0;
  bool session_registered_ = false;
  bool untracked_ = false;
  // The answer's header block, rendered into reserved storage.
  std::string response_header_;
  uint32_t response_header_sent_ = 0;
  std::string response_body_;
  const char* body_ = nullptr;
  uint64_t body_offset_ = 0;
  uint64_t body_size_ = 0;
  uint64_t body_sent_ = 0;
  // Some byte of the current answer went out: a later error can no longer
  // be answered, only end the connection.
  bool answer_started_ = false;
  PeerSocket origin_socket_;
  bool keep_alive_ = false;
  int32_t file_fd_ = -1;
  uint64_t file_offset_ = 0;
  uint64_t file_remaining_ = 0;
  AccessLogEntry access_log_entry_;
  int64_t last_event_time_;
  int64_t last_stream_check_time_;
  std::string client_ip_;
  // The connection's peer address, read once.
  std::string peer_ip_;
  int32_t route_kind_ = 0;
  uint32_t request_method_ = kMethodNone;
  std::string user_agent_;
  int64_t condition_id_ = -1;
  bool first_read_ = true;
  bool websocket_upgrade_ = false;
  // ServeBufferedRequests is running further up the stack.
  bool serving_buffered_ = false;
};
