#pragma once
// The one thread that turns the transcoder manager's scenario lists into
// running threads. Every 250 ms it asks the manager whether the override
// tables or either element list changed, hands a changed list to the
// scenario set of its kind, then starts what the sets made; at most once a
// second it lets both sets reap threads that ended on their own, and a set
// that lost something gets its unchanged list again at the next pass. On
// exit it stops the video set, then the audio set. Beside the sets it runs
// the NDI source manager ("ndimgmt") from its start to its end.
#include <cstdint>
#include <memory>
#include <string>

#include "core/server/base_transcoder_thread.h"
#include "transcoder/scenario_threads.h"
#include "transcoder/transcoder_scenario_set.h"

class ITimeService;
class TranscoderManager;

class TranscoderMainThread : public BaseTranscoderThread {
 public:
  // factory: null makes the real threads; manager: null is the process's.
  TranscoderMainThread(Server* server, ITimeService* time_service, ScenarioThreadFactoryPtr factory = nullptr,
                       TranscoderManager* manager = nullptr);
  ~TranscoderMainThread() override;

  int Run() override;

  // The body's steps; tests drive them on their own thread. Begin makes the
  // sets, RunPass is one pass of the loop without its sleep, Finish stops
  // both sets.
  void Begin();
  void RunPass();
  void Finish();

  TranscoderScenarioSet* GetVideoSet() const { return video_set_.get(); }
  TranscoderScenarioSet* GetAudioSet() const { return audio_set_.get(); }

 private:
  void ApplyIfChanged(std::string& hash, bool video, TranscoderScenarioSet& set, StreamOverrideTable& normal,
                      StreamOverrideTable& emergency, bool& overrides_fetched);
  void StartNewThreads();

  ITimeService* time_service_;
  ScenarioThreadFactoryPtr factory_;
  TranscoderManager* manager_;
  std::string video_hash_;
  std::string audio_hash_;
  int64_t last_reap_check_ = 0;
  std::shared_ptr<ScenarioEncoderMap> encoders_;
  std::shared_ptr<ScenarioStartList> start_list_;
  std::shared_ptr<SourceSwitchMap> switches_;
  std::unique_ptr<TranscoderScenarioSet> video_set_;
  std::unique_ptr<TranscoderScenarioSet> audio_set_;
};
