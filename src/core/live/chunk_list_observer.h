#pragma once
// Told after a new HLS chunk of a stream it follows was stored (the HLS push
// publisher); called on the stream's feeding thread.
#include <string>

class IChunkListObserver {
 public:
  virtual void OnChunkAdded(const std::string& stream_name) = 0;

 protected:
  ~IChunkListObserver() = default;
};
