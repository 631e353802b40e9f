#pragma once
// Cuts the bytes an MPEG-TS input receives into 188-byte packets for its
// transport stream, dropping a fixed 12-byte RTP header in front of a
// packet and finding the sync byte again after junk.
#include <array>
#include <cstdint>

class Mpeg2tsTransportStream;

class Mpeg2tsPacketCutter {
 public:
  // socket: shown in the log lines only.
  Mpeg2tsPacketCutter(Mpeg2tsTransportStream& stream, int socket) : stream_(stream), socket_(socket) {}

  void FeedData(const uint8_t* data, uint32_t length);
  void Resync();
  uint32_t GetHeldBytes() const { return held_; }
  // Bytes received since the last TakeBytes.
  uint64_t TakeBytes() {
    uint64_t value = bytes_;
    bytes_ = 0;
    return value;
  }
  void SetSocket(int socket) { socket_ = socket; }
  // Bytes that reached the listener without passing the cutter.
  void AddBytes(uint64_t n) { bytes_ += n; }

 private:
  Mpeg2tsTransportStream& stream_;
  int socket_;
  std::array<uint8_t, 188> packet_{};
  uint32_t held_ = 0;
  uint64_t bytes_ = 0;
};
