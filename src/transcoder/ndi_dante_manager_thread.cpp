#include "transcoder/ndi_dante_manager_thread.h"

#include <memory>
#include <utility>

#include "core/base/logger.h"
#include "core/server/server.h"
#include "transcoder/dante_reader.h"
#include "transcoder/ndi_reader.h"

namespace {

constexpr int kPassIntervalMs = 250;
constexpr auto kRestartInterval = std::chrono::seconds(1);
constexpr auto kUpdateInterval = std::chrono::seconds(2);

}  // namespace

void CollectScenarioSources(WantedReaderSources& out, const std::vector<ScenarioElementInfo>& elements,
                            const std::string& app) {
  out.clear();
  for (const ScenarioElementInfo& element : elements) {
    for (const ScenarioInputInfo& input : element.inputs) {
      if (input.app == app) out.emplace(input.stream, input.params);
    }
  }
}

void CollectOverrideSources(WantedReaderSources& out, const std::vector<StreamOverrideSetting>& entries,
                            const std::string& app) {
  out.clear();
  for (const StreamOverrideSetting& entry : entries) {
    if (entry.over_app == app && !entry.over_stream.empty()) out.emplace(entry.over_stream, entry.params);
  }
}

NDIReaderRegistry::ReaderMaker DefaultNdiReaderMaker(Server* server) {
  return [server](int32_t id, const std::string& source, const ReaderSourceParams&) {
    auto reader = std::make_shared<NDIReader>(server, id, source);
    RegisteredReader<VideoFramePipeReader> entry;
    entry.face = reader;
    entry.thread = reader;
    return entry;
  };
}

DanteReaderRegistry::ReaderMaker DefaultDanteReaderMaker(Server* server) {
  return [server](int32_t id, const std::string& source, const ReaderSourceParams& params) {
    auto reader = std::make_shared<DanteReader>(server, id, source, params);
    RegisteredReader<AudioFramePipeReader> entry;
    entry.face = reader;
    entry.thread = reader;
    return entry;
  };
}

NDIAndDanteStreamManagerThread::NDIAndDanteStreamManagerThread(Server* server, TranscoderManager* manager,
                                                               NDIReaderRegistry::ReaderMaker ndi_maker,
                                                               NDIReaderRegistry* registry,
                                                               DanteReaderRegistry::ReaderMaker dante_maker,
                                                               DanteReaderRegistry* dante_registry)
    : BaseTranscoderThread(server, std::string()),
      manager_(manager != nullptr ? manager : &TranscoderManager::Instance()),
      ndi_maker_(ndi_maker ? std::move(ndi_maker) : DefaultNdiReaderMaker(server)),
      registry_(registry != nullptr ? registry : &NDIReaderRegistry::Instance()),
      dante_maker_(dante_maker ? std::move(dante_maker) : DefaultDanteReaderMaker(server)),
      dante_registry_(dante_registry != nullptr ? dante_registry : &DanteReaderRegistry::Instance()) {}

int NDIAndDanteStreamManagerThread::Run() {
  SetLogThreadName("ndimgmt");
  LogDebug("NDIStreamManagerThread started");
  auto next_restart = std::chrono::steady_clock::now();
  auto next_update = next_restart;
  while (!IsExitRequested() && !IsStopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_restart) {
      next_restart = now + kRestartInterval;
      RestartCheck();
    }
    if (now >= next_update) {
      next_update = now + kUpdateInterval;
      UpdateSources();
    }
    GetServer()->WaitExitMs(kPassIntervalMs);
  }
  Finish();
  LogDebug("NDIStreamManagerThread stoped");
  return 0;
}

void NDIAndDanteStreamManagerThread::RestartCheck() {
  if (!registry_->RestartFinished(ndi_maker_)) {
    ndi_video_hash_.clear();
    ndi_audio_hash_.clear();
    ndi_override_hash_.clear();
  }
  if (!dante_registry_->RestartFinished(dante_maker_)) {
    dante_audio_hash_.clear();
    dante_override_hash_.clear();
  }
}

void NDIAndDanteStreamManagerThread::UpdateSources() {
  UpdateNdiSources();
  UpdateDanteSources();
}

void NDIAndDanteStreamManagerThread::UpdateDanteSources() {
  // Video inputs are never Dante sources.
  bool changed = false;
  std::vector<ScenarioElementInfo> elements;
  if (manager_->GetSourcesIfChanged(dante_audio_hash_, false, elements)) {
    CollectScenarioSources(dante_audio_, elements, kDanteInputAppId);
    changed = true;
  }
  std::vector<StreamOverrideSetting> entries;
  if (manager_->GetOverrideSettingsIfChanged(dante_override_hash_, entries)) {
    CollectOverrideSources(dante_overrides_, entries, kDanteInputAppId);
    changed = true;
  }
  if (!changed) return;
  WantedReaderSources wanted = dante_audio_;
  wanted.insert(dante_overrides_.begin(), dante_overrides_.end());
  if (!dante_registry_->Update(wanted, dante_maker_)) {
    dante_audio_hash_.clear();
    dante_override_hash_.clear();
  }
}

void NDIAndDanteStreamManagerThread::UpdateNdiSources() {
  bool changed = false;
  std::vector<ScenarioElementInfo> elements;
  if (manager_->GetSourcesIfChanged(ndi_video_hash_, true, elements)) {
    CollectScenarioSources(ndi_video_, elements, kNdiInputAppId);
    changed = true;
  }
  if (manager_->GetSourcesIfChanged(ndi_audio_hash_, false, elements)) {
    CollectScenarioSources(ndi_audio_, elements, kNdiInputAppId);
    changed = true;
  }
  std::vector<StreamOverrideSetting> entries;
  if (manager_->GetOverrideSettingsIfChanged(ndi_override_hash_, entries)) {
    CollectOverrideSources(ndi_overrides_, entries, kNdiInputAppId);
    changed = true;
  }
  if (!changed) return;
  // A source used by video and audio keeps the video input's parameters.
  WantedReaderSources wanted = ndi_video_;
  wanted.insert(ndi_audio_.begin(), ndi_audio_.end());
  wanted.insert(ndi_overrides_.begin(), ndi_overrides_.end());
  if (!registry_->Update(wanted, ndi_maker_)) {
    ndi_video_hash_.clear();
    ndi_audio_hash_.clear();
    ndi_override_hash_.clear();
  }
}

void NDIAndDanteStreamManagerThread::Finish() {
  registry_->Update(WantedReaderSources(), ndi_maker_);
  dante_registry_->Update(WantedReaderSources(), dante_maker_);
}
