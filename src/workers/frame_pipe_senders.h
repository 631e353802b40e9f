#pragma once
// The two frame pipe writers behind scenario outputs that leave the server
// as raw frames: NDIWriter publishes the output as an NDI source through
// tarvex_ndi (beside the server) in a sender mode; DanteWriter sends its
// audio to a Dante network through tarvex_dante (in the transcoder library
// directory) as sender, with ports of its own. Each class numbers its
// writers from 1, so their pipe names differ by kind only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "workers/base_frame_pipe_writer.h"

class NDIWriter final : public BaseFramePipeWriter {
 public:
  // The next id of the class's process-wide counter.
  static std::shared_ptr<NDIWriter> Create(const std::string& name);
  // program: the worker to run; empty is tarvex_ndi beside the server.
  NDIWriter(int32_t id, std::string name, std::string program = std::string());
  ~NDIWriter() override;

  // The worker's argument vector for the current mode and settings.
  std::vector<std::string> Arguments() const;

 protected:
  bool Start() override;

 private:
  const std::string program_;
};

class DanteWriter final : public BaseFramePipeWriter {
 public:
  static std::shared_ptr<DanteWriter> Create(const std::string& name);
  DanteWriter(int32_t id, std::string name);
  // Gives the ports back.
  ~DanteWriter() override;

  // The output's parameters: the companion gets those present at the start.
  void SetParameters(const ParameterMap& params) override;
  // Video never starts the companion: until it runs, frames are dropped
  // and reported written.
  bool WriteVideoFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) override;

  const std::vector<uint16_t>& ports() const { return ports_; }

 protected:
  bool Start() override;

 private:
  std::map<std::string, std::string> params_;
  std::vector<uint16_t> ports_;
};
