#pragma once
// One thread per NDI source that a scenario uses ("ndireader"): it runs
// tarvex_ndi in player mode for the source, registers the source as a live
// stream under the NDI input app while frames arrive, and hands every raw
// frame, cloned and re-timed, to the decoder threads that subscribed.
// Everything of the frame pipe, the timer included, runs on the reader's
// own I/O context; decoder threads only touch the subscriptions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transcoder/worker_source_reader.h"
#include "workers/reader_registries.h"

// The worker's argument vector for a source: a name beginning
// "--ndi-file=" replays that capture file and stays one argument, whatever
// it holds; any other name travels in Base64.
std::vector<std::string> NdiPlayerArguments(const std::string& program, int32_t id, const std::string& name,
                                            const std::string& log_level);

class NDIReader final : public WorkerSourceReader, public VideoFramePipeReader {
 public:
  // program: the worker to run; empty is tarvex_ndi beside the server.
  NDIReader(Server* server, int32_t id, std::string name, std::string program = std::string());
  ~NDIReader() override;

  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;
  void AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;

 private:
  void RunWorker() override;
  void OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) override;

  const std::string program_;
  VideoDecoderContextWriters video_writers_;
};
