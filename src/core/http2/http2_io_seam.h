#pragma once
// Where an Http2Connection reads and writes instead of its TLS socket: the
// fuzz target and the unit tests drive a connection without a network.
#include <cstddef>
#include <cstdint>

class Http2IoSeam {
 public:
  enum Result { kData = 0, kWouldBlock = 1, kClosed = 2, kError = 3 };
  virtual ~Http2IoSeam() = default;
  // kData with got > 0, or one of the other results.
  virtual Result Read(uint8_t* out, size_t room, size_t& got) = 0;
  virtual Result Write(const uint8_t* bytes, size_t length, size_t& sent) = 0;
  // Bytes the transport already holds for the next Read without waiting
  // for the socket to become readable (what SSL_pending reports for TLS).
  virtual size_t Pending() const { return 0; }
};
