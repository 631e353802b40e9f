#include "transcoder/transcoder_main_thread.h"

#include <utility>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/nvenc_context_cache.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/server/server.h"
#include "transcoder/ndi_dante_manager_thread.h"
#include "transcoder/settings/transcoder_manager.h"

namespace {
constexpr int kPassIntervalMs = 250;
}  // namespace

TranscoderMainThread::TranscoderMainThread(Server* server, ITimeService* time_service,
                                           ScenarioThreadFactoryPtr factory, TranscoderManager* manager)
    : BaseTranscoderThread(server, std::string()),
      time_service_(time_service),
      factory_(factory ? std::move(factory) : DefaultScenarioThreadFactory(server, time_service)),
      manager_(manager != nullptr ? manager : &TranscoderManager::Instance()) {}

TranscoderMainThread::~TranscoderMainThread() = default;

int TranscoderMainThread::Run() {
  SetLogThreadName("tranmain");
  LogDebug("TranscoderMainThread started");
  // GPU contexts outlive no transcoder thread: made before any starts,
  // released after all stopped.
  const bool nvenc = IsNvencAvailable();
  if (nvenc) NvencContextCache::Instance().Init();
  // The readers of NDI sources run beside the scenario threads, which
  // subscribe to them by source name.
  auto sources = std::make_unique<NDIAndDanteStreamManagerThread>(GetServer(), manager_);
  if (!sources->Start()) {
    LogError("failed to create ndi dante manager thread");
    sources.reset();
  }
  Begin();
  while (!IsExitRequested() && !IsStopRequested()) {
    RunPass();
    GetServer()->WaitExitMs(kPassIntervalMs);
  }
  LogDebug("exit requested");
  Finish();
  if (sources) {
    sources->RequestStop();
    sources->Join();
  }
  if (nvenc) NvencContextCache::Instance().ReleaseAll();
  LogDebug("TranscoderMainThread stopped");
  return 0;
}

void TranscoderMainThread::Begin() {
  last_reap_check_ = 0;
  video_hash_.clear();
  audio_hash_.clear();
  encoders_ = std::make_shared<ScenarioEncoderMap>();
  start_list_ = std::make_shared<ScenarioStartList>();
  switches_ = std::make_shared<SourceSwitchMap>();
  video_set_ = std::make_unique<TranscoderScenarioSet>(factory_, encoders_, start_list_, switches_,
                                                       TranscoderScenarioSet::kVideo);
  audio_set_ = std::make_unique<TranscoderScenarioSet>(factory_, encoders_, start_list_, switches_,
                                                       TranscoderScenarioSet::kAudio);
}

void TranscoderMainThread::ApplyIfChanged(std::string& hash, bool video, TranscoderScenarioSet& set,
                                          StreamOverrideTable& normal, StreamOverrideTable& emergency,
                                          bool& overrides_fetched) {
  std::vector<RtmpStreamBufferPtr> streams;
  std::vector<ScenarioElementInfo> elements;
  if (!manager_->GetScenariosIfChanged(hash, video, streams, elements)) return;
  // The set must see the current tables even when they did not change in
  // this pass.
  if (!overrides_fetched) {
    manager_->GetStreamOverridesIfChanged(normal, emergency, true);
    overrides_fetched = true;
  }
  set.ApplyScenarios(streams, elements, normal, emergency);
}

void TranscoderMainThread::StartNewThreads() {
  for (const ScenarioThreadPtr& thread : *start_list_) {
    // A thread that did not start counts as finished, so the next reap
    // drops it and its output is built again.
    if (!thread->Start()) LogError("failed to start %s", thread->Describe().c_str());
  }
  start_list_->clear();
}

void TranscoderMainThread::RunPass() {
  StreamOverrideTable normal;
  StreamOverrideTable emergency;
  bool overrides_fetched = false;
  if (manager_->GetStreamOverridesIfChanged(normal, emergency, false)) {
    // Both lists come again in this pass and meet the new tables.
    video_hash_.clear();
    audio_hash_.clear();
    overrides_fetched = true;
  }
  ApplyIfChanged(video_hash_, true, *video_set_, normal, emergency, overrides_fetched);
  ApplyIfChanged(audio_hash_, false, *audio_set_, normal, emergency, overrides_fetched);
  StartNewThreads();

  // Any change of the clock, backwards too, reaps: at most once a second.
  const int64_t now = time_service_->Now();
  if (now != last_reap_check_) {
    last_reap_check_ = now;
    if (video_set_->ReapStopped()) video_hash_.clear();
    if (audio_set_->ReapStopped()) audio_hash_.clear();
  }
}

void TranscoderMainThread::Finish() {
  // An encoder with both tracks stops with the audio set.
  if (video_set_) video_set_->StopAll();
  if (audio_set_) audio_set_->StopAll();
  audio_set_.reset();
  video_set_.reset();
  encoders_.reset();
  start_list_.reset();
  switches_.reset();
}
