#pragma once
// One thread per Dante source that an audio scenario uses ("dantereader"):
// it runs tarvex_dante from the transcoder library directory as player for
// the source, with ports of its own, registers the source as a live stream
// under the Dante input app from the first audio frame to the end of the
// run, and hands every frame, cloned and re-timed, to the audio decoder
// threads that subscribed. Dante carries audio only: other messages on the
// frame pipe are skipped. The pipe and its timer run on the reader's own
// I/O context; decoder threads only touch the subscriptions.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transcoder/worker_source_reader.h"
#include "workers/reader_registries.h"

class DanteReader final : public WorkerSourceReader, public AudioFramePipeReader {
 public:
  DanteReader(Server* server, int32_t id, std::string name, std::map<std::string, std::string> params);
  // Gives the ports back.
  ~DanteReader() override;

  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;

  std::map<std::string, std::string> GetParams() const { return params_; }

 private:
  void RunWorker() override;
  void OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) override;

  const std::map<std::string, std::string> params_;
  std::vector<uint16_t> ports_;
};
