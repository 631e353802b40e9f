#pragma once
// The "ndimgmt" thread: keeps exactly one reader thread per NDI source that
// or Dante source the scenario lists or the stream overrides name. Every 250 ms it wakes;
// at most once a second it replaces readers whose thread ended, and at most
// every 2 s it compares the lists by hash and, after a change, makes the
// NDI and Dante reader registries match them (Dante: audio lists only). A reader that failed to start empties the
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

// The real readers: NDIReader running tarvex_ndi, DanteReader running
// tarvex_dante with the source's parameters.
NDIReaderRegistry::ReaderMaker DefaultNdiReaderMaker(Server* server);
DanteReaderRegistry::ReaderMaker DefaultDanteReaderMaker(Server* server);

class NDIAndDanteStreamManagerThread : public BaseTranscoderThread {
 public:
  // manager: null is the process's; ndi_maker: null makes NDIReaders,
  // dante_maker DanteReaders; the registries: null is the process's.
  explicit NDIAndDanteStreamManagerThread(Server* server, TranscoderManager* manager = nullptr,
                                          NDIReaderRegistry::ReaderMaker ndi_maker = nullptr,
                                          NDIReaderRegistry* registry = nullptr,
                                          DanteReaderRegistry::ReaderMaker dante_maker = nullptr,
                                          DanteReaderRegistry* dante_registry = nullptr);

  int Run() override;

  // The body's steps; tests drive them on their own thread.
  void RestartCheck();
  void UpdateSources();
  // Stops and joins every reader.
  void Finish();

 private:
  void UpdateNdiSources();
  void UpdateDanteSources();

  TranscoderManager* manager_;
  NDIReaderRegistry::ReaderMaker ndi_maker_;
  NDIReaderRegistry* registry_;
  std::string ndi_video_hash_;
  std::string ndi_audio_hash_;
  std::string ndi_override_hash_;
  WantedReaderSources ndi_video_;
  WantedReaderSources ndi_audio_;
  WantedReaderSources ndi_overrides_;
  DanteReaderRegistry::ReaderMaker dante_maker_;
  DanteReaderRegistry* dante_registry_;
  std::string dante_audio_hash_;
  std::string dante_override_hash_;
  WantedReaderSources dante_audio_;
  WantedReaderSources dante_overrides_;
};
