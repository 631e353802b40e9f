#pragma once
// One connection to the management API: reads one request at a time into a
// small fixed buffer (the API takes short control requests only, so a
// request of 4096 bytes or more is refused with 413 rather than buffered),
// hands it to the router and writes the reply; kept alive when the request
// asks so.
// Runs on the "manage" thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/socket_buffer.h"
#include "core/http_common/http_request.h"
#include "core/net/base_session.h"

class IManagementOwners;
class ManagementLogEntry;
class PeerSocket;
class SslContextCache;

class HttpManagementClient : public BaseSession {
 public:
  enum State : int { kWaiting = 1, kReading = 2, kSending = 3, kFinished = 4, kClosing = 5 };
  static constexpr uint32_t kRequestLimit = 4096;
  static constexpr uint32_t kReplyStep = 16384;
  static constexpr uint32_t kReplyLimit = 16777216;
  // Input dropped after a refusal before the connection is cut anyway.
  static constexpr uint64_t kDrainLimit = 64ull << 20;

  // Takes the accepted socket and watches it for reading and the peer's
  // close; throws FatalSessionErrorException when the selector refuses it.
  HttpManagementClient(OS::ISelector* selector, int listen_socket, int socket, IManagementOwners& owners, int64_t now);
  ~HttpManagementClient() override;

  // Server-side TLS on the connection; the handshake runs in the first read.
  bool InitTls(SslContextCache* cache);
  void OnEvent(uint32_t events, int64_t now);

  int GetState() const { return state_; }
  int64_t GetLastActivityTime() const { return last_activity_; }
  int GetListenSocket() const { return listen_socket_; }
  // -1 once the connection was handed over.
  int GetSocket() const;

  // The router's replies: a 200 JSON reply (closes the connection itself
  // when it cannot be queued), or a status page that always ends the
  // connection (false when it cannot be queued: the caller closes).
  void SendOk(const std::string& body);
  bool SendStatus(uint16_t code, const std::string& body);

  // The router: authorisation, route choice, the owner's call, the reply.
  void ProcessRequest();
  // True when the caller may go on; otherwise the 403 reply is queued.
  bool CheckAuth(const std::string& url);

 private:
  void Receive();
  void Send();
  void Close();
  // The Content-Length the request head announces (0 when none).
  uint64_t AnnouncedLength() const;
  // A refusal of the request's framing or size (400, 413): the status page,
  // then the rest of the input read and dropped until the peer closes.
  void Refuse(uint16_t code);
  // Reads what is there and drops it; false once the peer closed, on an
  // error or past the drain bound.
  bool DrainInput();
  // A status page, or the connection closed when it cannot be queued.
  void Reply(uint16_t code, const std::string& body);
  void AppendCommonHeaders(std::string& head, size_t body_length) const;
  bool QueueReply(const std::string& head, const std::string& body);

  void RouteGet(std::string_view row, std::string_view parameter, const std::string& url);
  void RoutePost(std::string_view row, std::string_view parameter, const std::string& url);
  void DvrStatus(std::string_view parameter, const std::string& url);
  void IcecastStreamInfo(const std::string& stream);
  void Splice(bool out, const std::string& stream, const std::string& url);
  void IcecastMetadata(const std::string& stream);
  void DeleteSessions();
  void AddRepublishRule();
  // A refusal the client can act on: {"status": status, "message": message}
  // answered with code, and the same words at warning in tarvex.log.
  void RefuseRequest(uint16_t code, const char* status, const std::string& message);
  void HandOverCleanup(const std::string& stream, const std::string& url);
  void HandOverExport(const std::string& stream, const std::string& url);

  int listen_socket_;
  std::shared_ptr<PeerSocket> socket_;
  IManagementOwners& owners_;
  int state_ = kWaiting;
  SocketBuffer request_buffer_;
  SocketBuffer reply_buffer_;
  HttpRequest request_;
  bool keep_alive_ = false;
  bool drain_input_ = false;
  uint64_t drained_ = 0;
  int64_t last_activity_;
  std::shared_ptr<ManagementLogEntry> log_entry_;
};

