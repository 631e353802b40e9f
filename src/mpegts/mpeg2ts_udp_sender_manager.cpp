#include "mpegts/mpeg2ts_udp_sender_manager.h"

Mpeg2tsUDPSenderManager& Mpeg2tsUDPSenderManager::Instance() {
  static Mpeg2tsUDPSenderManager instance;
  return instance;
}

std::shared_ptr<Mpeg2TsRestreamBuffer> Mpeg2tsUDPSenderManager::GetRestreamBuffer(const std::string&) const {
  return nullptr;
}
