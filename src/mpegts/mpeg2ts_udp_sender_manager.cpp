#include "mpegts/mpeg2ts_udp_sender_manager.h"

Mpeg2tsUDPSenderManager& Mpeg2tsUDPSenderManager::Instance() {
  static Mpeg2tsUDPSenderManager instance;
  return instance;
}

std::shared_ptr<Mpeg2TsRestreamBuffer> Mpeg2tsUDPSenderManager::GetRestreamBuffer(const std::string&) const {
  return nullptr;
}

void Mpeg2tsUDPSenderManager::AddRestreamBuffers(const std::set<std::string>&) {}

void Mpeg2tsUDPSenderManager::RemoveRestreamBuffers(const std::set<std::string>&) {}
