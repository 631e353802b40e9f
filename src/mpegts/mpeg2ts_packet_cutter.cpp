#include "mpegts/mpeg2ts_packet_cutter.h"

#include <algorithm>
#include <cstring>

#include "core/base/logger.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace {

// A fixed RTP header (version 2, no padding, extension or CSRCs) in front
// of a transport packet.
constexpr uint32_t kRtpHeaderSize = 12;

bool HasRtpHeader(const uint8_t* p) { return p[0] == 0x80 && p[kRtpHeaderSize] == 0x47; }

}  // namespace

void Mpeg2tsPacketCutter::FeedData(const uint8_t* data, uint32_t length) {
  bytes_ += length;
  while (length > 0) {
    if (held_ == 0 && length >= kTsPacketSize) {
      // Whole packets straight from the caller's buffer (the usual case: a
      // datagram of 7 aligned packets); only a broken framing goes through
      // the packet buffer to find the sync byte again.
      if (HasRtpHeader(data)) {
        data += kRtpHeaderSize;
        length -= kRtpHeaderSize;
        continue;
      }
      if (stream_.ProcessPacket(data) || data[0] == 0x47) {
        data += kTsPacketSize;
        length -= kTsPacketSize;
        continue;
      }
      std::memcpy(packet_.data(), data, kTsPacketSize);
      held_ = kTsPacketSize;
      data += kTsPacketSize;
      length -= kTsPacketSize;
      Resync();
      continue;
    }
    const uint32_t n = std::min<uint32_t>(kTsPacketSize - held_, length);
    std::memcpy(packet_.data() + held_, data, n);
    held_ += n;
    data += n;
    length -= n;
    if (held_ < kTsPacketSize) break;
    if (HasRtpHeader(packet_.data())) {
      std::memmove(packet_.data(), packet_.data() + kRtpHeaderSize, kTsPacketSize - kRtpHeaderSize);
      held_ = kTsPacketSize - kRtpHeaderSize;
      continue;
    }
    if (stream_.ProcessPacket(packet_.data())) {
      held_ = 0;
    } else if (packet_[0] == 0x47) {
      // Refused for its content, not its framing: searching its payload for
      // another 0x47 would only lose the alignment.
      held_ = 0;
    } else {
      Resync();
    }
  }
}

void Mpeg2tsPacketCutter::Resync() {
  LogDebug("camera stream reset s=%d", socket_);
  const auto* begin = packet_.data();
  const auto* found = std::find(begin + 1, begin + held_, uint8_t{0x47});
  if (found == begin + held_) {
    held_ = 0;
    return;
  }
  const uint32_t position = static_cast<uint32_t>(found - begin);
  std::memmove(packet_.data(), found, held_ - position);
  held_ -= position;
}
