#include "mpegts/mpeg2ts_udp_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/logger.h"
#include "core/net/socket_utils.h"

namespace {
// Datagrams per sendmmsg call.
constexpr unsigned kBatch = 64;
}  // namespace

bool IsMulticastIpv4(const std::string& ip) {
  in_addr address{};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
  const uint32_t host = ntohl(address.s_addr);
  return (host >> 28) == 0xE;
}

Mpeg2tsUDPSender::Mpeg2tsUDPSender(const Mpeg2tsOutputSettings& settings, OS::ISelector* selector,
                                   const StreamMap& streams, Mpeg2tsUDPSenderManager* manager)
    : Mpeg2tsBaseSender(settings, streams, manager), selector_(selector) {}

Mpeg2tsUDPSender::~Mpeg2tsUDPSender() {
  if (socket_ != -1) {
    if (selector_ != nullptr) selector_->Remove(socket_);
    close(socket_);
  }
}

bool Mpeg2tsUDPSender::Open() {
  state_ = kMpeg2tsSenderFailed;
  if (IsIdle()) return false;
  socket_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_ < 0) {
    LogError("socket creation failed (errno=%d)", errno);
    socket_ = -1;
    return false;
  }
  LogDebug("socket s %d", socket_);
  if (!settings_.local_ip.empty() || settings_.local_port != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings_.local_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!settings_.local_ip.empty()) inet_pton(AF_INET, settings_.local_ip.c_str(), &local.sin_addr);
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      LogError("bind UDP socket to s=%d (errno=%d)", socket_, errno);
    }
  }
  destination_ = {};
  destination_.sin_family = AF_INET;
  destination_.sin_port = htons(uint16_t(settings_.port));
  inet_pton(AF_INET, settings_.ip.c_str(), &destination_.sin_addr);

  const int ttl = settings_.ttl;
  if (setsockopt(socket_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
    LogError("set ttl failed.s=%d, ttl=%d, (errno=%d)", socket_, ttl, errno);
  }
  if (IsMulticastIpv4(settings_.ip)) {
    const unsigned char multicast_ttl = settings_.ttl;
    if (setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof(multicast_ttl)) != 0) {
      LogError("set ttl failed.s=%d, ttl=%d, (errno=%d)", socket_, ttl, errno);
    }
  }
  if (!SetNonBlocking(socket_)) {
    LogError("set non blocking failed.s=%d, (errno=%d)", socket_, errno);
    return false;
  }
  if (!SetUdpSendBufferSize(socket_)) return false;
  if (selector_ != nullptr && !selector_->Add(socket_, OS::kEventConnClosed)) return false;
  state_ = kMpeg2tsSenderRunning;
  return true;
}

bool Mpeg2tsUDPSender::EnableWriteEvents() {
  if (writeEventsEnabled_) return true;
  writeEventsEnabled_ = true;
  return selector_ == nullptr || selector_->Modify(socket_, OS::kEventOut | OS::kEventConnClosed);
}

bool Mpeg2tsUDPSender::DisableWriteEvents() {
  if (!writeEventsEnabled_) return true;
  writeEventsEnabled_ = false;
  return selector_ == nullptr || selector_->Modify(socket_, OS::kEventConnClosed);
}

bool Mpeg2tsUDPSender::SendPending() {
  const uint32_t size = output_.Size();
  uint32_t position = 0;
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  while (size - position >= kDatagramSize) {
    const unsigned count = std::min<unsigned>(kBatch, (size - position) / kDatagramSize);
    for (unsigned i = 0; i < count; ++i) {
      vectors[i].iov_base = output_.Data() + position + i * kDatagramSize;
      vectors[i].iov_len = kDatagramSize;
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &destination_;
      messages[i].msg_hdr.msg_namelen = sizeof(destination_);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(socket_, messages, count, 0);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        output_.Consume(position);
        sentBytes_ += position;
        state_ = kMpeg2tsSenderWaiting;
        return EnableWriteEvents();
      }
      if (errno == EINTR) continue;
      LogError("failed to send s=%d '%s:%d' ws_err=%d", socket_, settings_.ip.c_str(), settings_.port, errno);
      return false;
    }
    for (int i = 0; i < sent; ++i) {
      if (messages[i].msg_len != kDatagramSize) {
        // A datagram socket sends all or nothing; a short count still
        // leaves the rest for the next writable event.
        output_.Consume(position + messages[i].msg_len);
        state_ = kMpeg2tsSenderWaiting;
        return EnableWriteEvents();
      }
      position += kDatagramSize;
    }
    if (unsigned(sent) < count) {
      output_.Consume(position);
      sentBytes_ += position;
      state_ = kMpeg2tsSenderWaiting;
      return EnableWriteEvents();
    }
  }
  output_.Consume(position);
  sentBytes_ += position;
  return true;
}

void Mpeg2tsUDPSender::OnSocketEvent(uint32_t events) {
  if (events == OS::kEventOut) {
    Process();
  } else {
    state_ = kMpeg2tsSenderFailed;
  }
}
