#pragma once
// The "ndimgmt" thread: keeps exactly one reader thread per NDI source that
// the scenario lists or the stream overrides name. Every 250 ms it wakes;
// at most once a second it replaces readers whose thread ended, and at most
// every 2 s it compares the lists by hash and, after a change, makes the
// NDI reader registry match them. A reader that failed to start empties the
// change markers, so the lists come again at the next update.
#include <chrono>
#include <string>
#include <vector>

#include "core/server/base_transcoder_thread.h"
#include "transcoder/settings/scenario_model.h"
#include "transcoder/settings/transcoder_manager.h"
#include "workers/reader_registries.h"

// Sources of one app named by the inputs of elements, first one wins.
void CollectScenarioSources(WantedReaderSources& out, const std::vector<ScenarioElementInfo>& elements,
                            const std::string& app);
// Sources of one app named by override entries with an over_stream.
void CollectOverrideSources(WantedReaderSources& out, const std::vector<StreamOverrideSetting>& entries,
                            const std::string& app);

// The real reader: NDIReader running tarvex_ndi.
NDIReaderRegistry::ReaderMaker DefaultNdiReaderMaker(Server* server);

class NDIAndDanteStreamManagerThread : public BaseTranscoderThread {
 public:
  // manager: null is the process's; ndi_maker: null makes NDIReaders;
  // registry: null is the process's.
  explicit NDIAndDanteStreamManagerThread(Server* server, TranscoderManager* manager = nullptr,
                                          NDIReaderRegistry::ReaderMaker ndi_maker = nullptr,
                                          NDIReaderRegistry* registry = nullptr);

  int Run() override;

  // The body's steps; tests drive them on their own thread.
  void RestartCheck();
  void UpdateSources();
  // Stops and joins every reader.
  void Finish();

 private:
  TranscoderManager* manager_;
  NDIReaderRegistry::ReaderMaker ndi_maker_;
  NDIReaderRegistry* registry_;
  std::string ndi_video_hash_;
  std::string ndi_audio_hash_;
  std::string ndi_override_hash_;
  WantedReaderSources ndi_video_;
  WantedReaderSources ndi_audio_;
  WantedReaderSources ndi_overrides_;
};
