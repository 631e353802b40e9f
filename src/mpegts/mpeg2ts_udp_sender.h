#pragma once
// An MPEG-TS output over UDP to a unicast or multicast IPv4 address: every
// datagram carries exactly seven transport packets.
#include <netinet/in.h>

#include "mpegts/mpeg2ts_base_sender.h"
#include "platform/selector.h"

class Mpeg2tsUDPSender : public Mpeg2tsBaseSender {
 public:
  Mpeg2tsUDPSender(const Mpeg2tsOutputSettings& settings, OS::ISelector* selector, const StreamMap& streams,
                   Mpeg2tsUDPSenderManager* manager = nullptr);
  ~Mpeg2tsUDPSender() override;

  bool Open() override;
  bool EnableWriteEvents() override;
  bool DisableWriteEvents() override;
  bool SendPending() override;
  // Exactly the writable bit runs a step; anything else fails the sender.
  void OnSocketEvent(uint32_t events);

 private:
  OS::ISelector* selector_;
  sockaddr_in destination_{};
};

// 224.0.0.0 to 239.255.255.255.
bool IsMulticastIpv4(const std::string& ip);
