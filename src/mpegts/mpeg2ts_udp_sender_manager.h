#pragma once
// The holder of the MPEG-TS outputs as the ingest side sees it: the raw
// restream buffer registered under an input's name. Until the outputs
// exist nothing is ever registered, so every look-up answers none.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

// The raw packets of one input kept for restream outputs.
class Mpeg2TsRestreamBuffer {
 public:
  virtual ~Mpeg2TsRestreamBuffer() = default;
  // One 188-byte packet; false when it was not kept.
  virtual bool AddPacket(const uint8_t* packet) = 0;
};

class Mpeg2tsUDPSenderManager {
 public:
  static Mpeg2tsUDPSenderManager& Instance();
  // A look-up only: no buffer is created for the name.
  std::shared_ptr<Mpeg2TsRestreamBuffer> GetRestreamBuffer(const std::string& name) const;
  // The camera manager announces the camera ids that came and went; no
  // buffer is kept until the outputs exist.
  void AddRestreamBuffers(const std::set<std::string>& ids);
  void RemoveRestreamBuffers(const std::set<std::string>& ids);
};
