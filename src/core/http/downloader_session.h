#pragma once
// DownloaderSession: fetches one origin object into a cache item with no
// viewer attached. The viewers observe the item's key and follow it as it
// grows; the downloader never talks to them. It lives on one HTTP worker,
// under its origin descriptor in the worker's session table (so it counts
// toward the table's limit and the inactivity sweep ends a stalled one).
//
// Two ways in: a client session that already read the origin's header hands
// over the connection and the rest of the body (hand-off), or the HTTP/2
// connection has it fetch the whole object (own fetch: request, redirects,
// header, body).
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "core/http_common/session.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"

class CacheItem;
class DataCache;
class IUrlMapper;
class SslContextCache;

class DownloaderSession final : public ISession, public BaseSession {
 public:
  enum State : uint32_t {
    kStateOriginConnecting = 0,
    kStateOriginRequest = 1,
    kStateOriginRespHeader = 2,
    kStateOriginRespBody = 4,
    kStateFinished = 5,
  };
  static constexpr int32_t kHeaderBufferSize = 32768;
  static constexpr int32_t kMaxRedirects = 3;

  // Hand-off: takes over descriptor and TLS objects (already registered
  // for reading) and the item (one reference); offset bytes of the object
  // are in the item, remaining are still to come.
  DownloaderSession(int64_t now, CacheItem* item, int fd, SSL_CTX* context, SSL* ssl, SslContextCache* cache,
                    uint64_t offset, uint64_t remaining, SessionTable* sessions, OS::ISelector* selector);
  // Own fetch: item is Reserved with the caller's reference handed over.
  // url_mapper (null with fewer than two origins) moves the route to its
  // next origin when the connect fails.
  DownloaderSession(int64_t now, CacheItem* item, SessionTable* sessions, OS::ISelector* selector,
                    std::string client_authority, std::string client_path, std::string client_address,
                    DataCache* cache, int protocol, int item_kind, int32_t live_expiry, IUrlMapper* url_mapper,
                    uint64_t route_reference);
  // Leaves the table and the selector, closes the connection; an item not
  // filled completely is canceled (reason 0), a full one made ready.
  ~DownloaderSession() override;

  void BuildOriginRequest(const std::string& host, const std::string& path);
  // Answers whose header and body together exceed limit are refused
  // (playlists, which are later read whole; 0 = no limit).
  void SetMaxObjectSize(uint64_t limit) { max_object_size_ = limit; }
  // False: nothing registered; the caller deletes the session.
  bool ConnectOrigin(bool tls);

  bool IsFinished() const override { return state_ == kStateFinished; }
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { state_ = kStateFinished; }
  int64_t GetLastActivityTime() const override { return last_activity_; }

  uint32_t GetState() const { return state_; }
  const std::string& GetRequest() const { return request_; }
  int GetDescriptor() const { return socket_.GetDescriptor(); }

 private:
  void OnWritable();
  void OnReadable();
  void OnConnectFailed();
  void OnSockOut();
  void OnOriginResp();
  void OnOriginBody();
  void FollowRedirect(const std::string& location);
  // The descriptor out of the table and the selector, the socket closed.
  void CloseSocket();
  // Ready when full, else canceled; the reference dropped.
  void ReleaseItem();

  int64_t last_activity_;
  CacheItem* item_;
  uint32_t state_;
  PeerSocket socket_;
  uint64_t body_offset_ = 0;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  SessionTable* sessions_;
  DataCache* cache_ = nullptr;
  int protocol_ = 0;
  int item_kind_ = 0;
  int32_t live_expiry_ = 0;
  uint64_t max_object_size_ = 0;
  // Why an unfinished item is canceled: 0 the origin has no such object,
  // 1 any other failure.
  uint32_t cancel_reason_ = 1;
  IUrlMapper* url_mapper_ = nullptr;
  std::string client_authority_;
  std::string client_path_;
  std::string client_address_;
  uint64_t route_reference_ = 0;
  std::string origin_host_;
  std::string origin_path_;
  std::string request_;
  std::unique_ptr<char[]> header_;
  int32_t header_held_ = 0;
  int32_t request_sent_ = 0;
  int32_t redirects_ = 0;
};
