#pragma once
// One TCP connection endpoint, plain or TLS, non-blocking: client
// connections the server accepted and outgoing connections. It hides the
// difference between recv/send and SSL_read/SSL_write and keeps the last
// error in a form the session code classifies (would block, not connected,
// TLS wants read or write). The status wrappers that sessions call are in
// BaseSession.
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SslContextCache;

class PeerSocket {
 public:
  // Adopts what is given: a descriptor (-1 for a connection still to be
  // made), a TLS context and object, the cache the context was borrowed
  // from (null when the connection owns it).
  explicit PeerSocket(int fd = -1, std::string label = std::string(), SSL_CTX* context = nullptr,
                      SSL* ssl = nullptr, SslContextCache* cache = nullptr, int error = 0);
  virtual ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Closes the descriptor and frees the TLS state; false when there is no
  // descriptor.
  bool Close();
  // Forgets the descriptor, context and TLS object without closing or
  // freeing them: their new owner took them.
  void Detach();
  // Takes other's connection (descriptor, TLS state, flags, label) into
  // this socket, which holds none; other is left without one. The TLS
  // object finds its new socket.
  void TakeOver(PeerSocket& other);
  // Frees the TLS object and gives the context back (to its cache, or frees
  // the connection's own reference).
  void FreeTls();

  // Outgoing connection.
  bool Create(bool ipv6);
  int ConnectAddress(const sockaddr* address, socklen_t length);
  // 0 connected, -1 failed or under way (IsConnectInProgress); a name is
  // resolved (IPv6 too when enable_ipv6 is on) and kept as the host whose
  // certificate a TLS connection verifies and sends as SNI.
  int Connect(const std::string& host, uint16_t port);
  // The result of a finished non-blocking connect (SO_ERROR).
  bool GetSocketError(int& error);

  // Client TLS on the connected descriptor: the server's chain is verified
  // against the system CA store, and its name against the host (or the
  // literal address) this socket connected to.
  bool InitClientTls();
  // Server TLS on an accepted descriptor, starting on the cache's default
  // context; the handshake runs inside the first read.
  bool InitServerTls(SslContextCache* cache);
  // Called from the SNI callback: switches to the context for host_name.
  bool SelectServerContext(const char* host_name);
  // Makes the TLS object find this socket again (after taking it over).
  void AttachExData();

  void SetHttp2Allowed(bool allowed) { http2_allowed_ = allowed; }
  bool IsHttp2Allowed() const { return http2_allowed_; }
  void MarkHttp2Selected() { http2_selected_ = true; }
  bool IsHttp2Selected() const { return http2_selected_; }

  // I/O: count, 0 (the peer closed; on TLS the connection ended) or -1.
  int Recv(void* buffer, size_t length);
  int Send(const void* bytes, size_t length);
  // first, then second, in one system call on a plain socket (an answer's
  // header and its body); TLS writes first only and leaves second to the
  // caller. Same result as Send, counting the bytes of both.
  int SendPair(const void* first, size_t first_length, const void* second, size_t second_length);
  // An answer's header whose body follows from a file: on a plain socket
  // it waits in the socket (MSG_MORE) and leaves with the file's first
  // bytes in one segment, so no read copies the body into memory first.
  // TLS sends it as Send does.
  int SendBeforeFile(const void* bytes, size_t length);
  // Up to 128 KiB of an open file from offset, which advances by what was
  // sent. A TLS write that must be repeated gets the same bytes again.
  int SendFileRange(int file_fd, int64_t& offset, uint64_t length);
  bool Shutdown();

  // TLS only: the records that Send writes gather in a buffer of `bytes`
  // and leave together, at FlushTlsWrites or when the next record would
  // not fit, instead of one system call per record. For a caller that
  // writes many small records per event and flushes at its end (HTTP/2).
  bool GatherTlsWrites(int bytes);
  // 1: nothing is held; 0: the socket took only part, the rest is held
  // (TlsWantsWrite); -1: the socket failed.
  int FlushTlsWrites();
  bool HoldsTlsWrites() const;

  int GetError() const { return last_error_; }
  // The last failed send met a peer that had gone (reset, closed pipe or a
  // TLS close): an ordinary departure, not a fault of the server.
  bool IsPeerGone() const { return peer_gone_; }
  bool IsTls() const { return ssl_ != nullptr; }
  bool TlsWantsRead() const;
  bool TlsWantsWrite() const;
  bool IsConnectInProgress() const;
  bool IsWouldBlock() const;
  void SetReadPending(bool pending) { read_pending_ = pending; }
  bool IsReadPending() const { return read_pending_; }

  int GetDescriptor() const { return fd_; }
  const std::string& GetLabel() const { return label_; }
  SSL_CTX* GetContext() const { return context_; }
  SSL* GetSsl() const { return ssl_; }
  SslContextCache* GetCache() const { return cache_; }
  const std::string& GetPeerHost() const { return peer_host_; }

 private:
  int ConnectTo(int family, const sockaddr* address, socklen_t length);
  // Logs a failed TLS operation: a certificate the client refused at error
  // level, anything else at debug level.
  void ReportTlsFailure(const char* operation, size_t length);

  int fd_ = -1;
  int last_error_ = 0;
  bool peer_gone_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  // The gathering buffer in front of the socket, owned by ssl_.
  BIO* gather_ = nullptr;
  SslContextCache* cache_ = nullptr;
  bool read_pending_ = false;
  std::string label_;
  // The name Connect resolved (SNI and certificate name), or the literal
  // address it connected to (certificate address only, no SNI).
  std::string peer_host_;
  std::string peer_address_;
  bool http2_selected_ = false;
  bool http2_allowed_ = true;
  bool verify_failure_reported_ = false;
};
