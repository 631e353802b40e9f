#pragma once
// A plain loopback HTTP client for the end-to-end tests that must send
// exactly the bytes they choose (malformed or trickled requests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test {

// A connected blocking socket to 127.0.0.1:port, closed with the object.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes (closed set) or nothing came for wait.
  std::string Read(std::chrono::milliseconds wait, bool* closed = nullptr) const {
    std::string data;
    if (closed != nullptr) *closed = false;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return data;
      char buffer[65536];
      const ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        if (closed != nullptr) *closed = true;
        return data;
      }
      data.append(buffer, static_cast<size_t>(count));
    }
  }
  // Reads what arrives during total (a stream that never pauses included),
  // or until the server closes (closed set).
  std::string ReadFor(std::chrono::milliseconds total, bool* closed = nullptr) const {
    std::string data;
    if (closed != nullptr) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + total;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return data;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        if (closed != nullptr) *closed = true;
        return data;
      }
      data.append(buffer, static_cast<size_t>(count));
    }
  }
  // Reads until text has arrived, the server closed (closed set) or 10 s
  // passed.
  std::string ReadUntil(const std::string& text, bool* closed = nullptr) const {
    std::string data;
    if (closed != nullptr) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      char buffer[65536];
      const ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
      if (count <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      data.append(buffer, static_cast<size_t>(count));
    }
    return data;
  }

 private:
  int fd_ = -1;
};

}  // namespace test
