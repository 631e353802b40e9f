#pragma once
// A small TLS (or plain) echo server made of the networking building blocks the
// server uses: a listening socket and a selector on one thread, one
// BaseSession per connection around a PeerSocket started on the cache's
// default context. It echoes what it reads and closes the connection after
// echoing a line "bye". Used by the TLS tests and the handshake benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/base/socket_buffer.h"
#include "core/net/socket_utils.h"
#include "core/net/ssl_context_cache.h"
#include "platform/selector.h"

namespace nettest {

class EchoSession : public BaseSession {
 public:
  EchoSession(OS::ISelector* selector, int fd) : BaseSession(selector), socket_(fd, "client"), buffer_(16384, 1 << 20) {}

  // False when the session cannot start (the caller deletes it).
  bool Start(SslContextCache* cache) {
    if (cache != nullptr && !socket_.InitServerTls(cache)) return false;
    AddSocketPending(socket_, OS::kEventConnClosed | OS::kEventIn, true);
    return true;
  }

  // False once the session is over.
  bool OnEvent(uint32_t events) {
    if (events & OS::kEventConnClosed) return false;
    const bool read = socket_.IsTls() ? socket_.IsReadPending() : (events & OS::kEventIn) != 0;
    return read ? Read() : Write();
  }

  PeerSocket& Socket() { return socket_; }

 private:
  bool Read() {
    for (int i = 0; i < 64; ++i) {
      if (!buffer_.Reserve(static_cast<uint64_t>(buffer_.Size()) + 16384)) return false;
      const int result = RecvIntoBuffer(socket_, buffer_);
      if (result == kRecvRetry) return true;
      if (result != kRecvData) return false;
      if (!Write()) return false;
      if (buffer_.Size() != 0) return true;  // waiting to write the rest
    }
    return true;
  }

  bool Write() {
    if (!SendBuffer(socket_, buffer_)) return false;
    if (buffer_.Position() < buffer_.Size()) {
      // The helper re-armed the selector for a TLS retry; a plain partial
      // send waits for room.
      if (!socket_.IsTls()) WaitWritable(socket_, false);
      return true;
    }
    const std::string sent(reinterpret_cast<const char*>(buffer_.Data()), buffer_.Size());
    buffer_.Clear();
    if (sent.size() >= 4 && sent.compare(sent.size() - 4, 4, "bye\n") == 0) {
      socket_.Shutdown();
      return false;
    }
    WaitReadable(socket_, true);
    return true;
  }

  PeerSocket socket_;
  SocketBuffer buffer_;
};

class EchoServer : public OS::ISelectorEventHandler {
 public:
  // cache null: plain connections.
  explicit EchoServer(SslContextCache* cache) : cache_(cache), selector_(CreateSelectBasedSelector()) {
    // As in the server: TLS writes go through write(2), so a peer that left
    // must not end the process.
    signal(SIGPIPE, SIG_IGN);
    listen_fd_ = CreateListenSocket(selector_.get(), 0, "127.0.0.1", "echo", false);
    if (listen_fd_ >= 0) {
      sockaddr_in address{};
      socklen_t length = sizeof(address);
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) selector_->Wait(this, 20);
      sessions_.clear();
    });
  }
  ~EchoServer() override {
    stop_.store(true);
    thread_.join();
    if (listen_fd_ >= 0) CloseSocket(listen_fd_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t Port() const { return port_; }
  size_t SessionCount() const { return session_count_.load(); }

  void OnSocketEvent(int fd, uint32_t events, int64_t) override {
    if (fd == listen_fd_) {
      Accept();
      return;
    }
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) return;
    bool alive = false;
    try {
      alive = it->second->OnEvent(events);
    } catch (const FatalSessionErrorException&) {
    }
    if (!alive) Finish(it);
  }

 private:
  using Sessions = std::map<int, std::unique_ptr<EchoSession>>;

  void Accept() {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int fd = AcceptSocket(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) return;
    auto session = std::make_unique<EchoSession>(selector_.get(), fd);
    bool started = false;
    try {
      started = session->Start(cache_);
    } catch (const FatalSessionErrorException&) {
    }
    if (!started) return;  // the session's socket closes with it
    sessions_[fd] = std::move(session);
    session_count_.store(sessions_.size());
  }

  void Finish(Sessions::iterator it) {
    it->second->RemoveSocket(it->second->Socket());
    sessions_.erase(it);
    session_count_.store(sessions_.size());
  }

  SslContextCache* cache_;
  std::unique_ptr<OS::SelectBasedSelector> selector_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Sessions sessions_;
  std::atomic<size_t> session_count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nettest
