// The set's bookkeeping: encoder entries and their tracks, decoder
// requests, the outputs and filters of one element, reaping and stopping.
// Applying a list is in transcoder_scenario_apply.cpp.
#include <algorithm>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "transcoder/transcoder_scenario_set.h"

namespace {

template <class List, class Item>
void EraseItem(List& list, const Item& item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

// The decoder settings an input fixes for its key.
DecoderRequest MakeRequest(const ScenarioInputInfo& input, bool video) {
  DecoderRequest request;
  const std::string& decoder = input.decoder;
  const bool nvenc = decoder == "NVENC";
  const bool nvenc_ffmpeg = decoder == "NVENC-ffmpeg";
  if (video ? (nvenc || nvenc_ffmpeg || decoder == "quicksync" || decoder == "quicksync-ffmpeg")
            : decoder == "libfdk_aac") {
    request.params["decoder"] = decoder;
  }
  if (video && (nvenc || nvenc_ffmpeg)) {
    request.params["gpu"] = input.gpu;
    request.params["forward_cea708"] = input.forward_cea708 ? "true" : "false";
  }
  if (video && nvenc) request.params["deinterlacing"] = input.deinterlacing;
  request.params["threads"] = input.threads;
  if (input.IsFile()) {
    request.params["file_name"] = input.file_name;
    request.params["stream_id"] = input.stream_id;
    request.params["origin_fps"] = input.origin_fps;
    request.file = true;
  }
  if (input.forward_flags & ForwardFlags::kScte35) request.params["forward_scte35"] = "true";
  if (input.forward_flags & ForwardFlags::kDvbSubtitles) request.params["forward_dvb_subtitles"] = "true";
  if (input.forward_flags & ForwardFlags::kMetadata) request.params["forward_metadata"] = "true";
  if (input.forward_flags & ForwardFlags::kSeiTimecodes) request.params["forward_sei_timecodes"] = "true";
  if (video && nvenc_ffmpeg) {
    request.extra_params = input.params;
    request.extra_params["deint"] = input.deinterlacing;
  }
  return request;
}

}  // namespace

TranscoderScenarioSet::TranscoderScenarioSet(ScenarioThreadFactoryPtr factory,
                                             std::shared_ptr<ScenarioEncoderMap> encoders,
                                             std::shared_ptr<ScenarioStartList> start_list,
                                             std::shared_ptr<SourceSwitchMap> switches, int kind)
    : factory_(std::move(factory)),
      encoders_(std::move(encoders)),
      start_list_(std::move(start_list)),
      switches_(std::move(switches)),
      kind_(kind) {}

TranscoderScenarioSet::~TranscoderScenarioSet() = default;

std::shared_ptr<ScenarioDecoder> TranscoderScenarioSet::GetDecoder(const std::string& input_key) const {
  auto it = decoders_.find(input_key);
  return it == decoders_.end() ? nullptr : it->second;
}

void TranscoderScenarioSet::SetUser(LiveStreamBufferUsageInfo& entry, const std::string& element_id) const {
  std::string& user = User(entry);
  if (user.empty() && !element_id.empty()) ++entry.user_count;
  if (!user.empty() && element_id.empty()) --entry.user_count;
  user = element_id;
}

void TranscoderScenarioSet::ClearUser(LiveStreamBufferUsageInfo& entry) const { SetUser(entry, std::string()); }

void TranscoderScenarioSet::SetTrack(LiveStreamBufferUsageInfo& entry, const EncoderTrackConfig& config) const {
  if (IsVideo()) {
    entry.thread->SetVideoOutput(config);
  } else {
    entry.thread->SetAudioOutput(config);
  }
}

void TranscoderScenarioSet::StopThread(const ScenarioThreadPtr& thread) {
  thread->RequestStop();
  stop_list_.push_back(thread);
}

LiveStreamBufferUsageInfo* TranscoderScenarioSet::FindOrCreateEncoder(const std::string& app,
                                                                      const std::string& stream,
                                                                      const EncoderTrackConfig& config,
                                                                      const std::string& element_id,
                                                                      uint64_t binding_id, bool allow_writer) {
  const std::string name = app + "/" + stream;
  auto it = encoders_->find(name);
  if (it == encoders_->end()) {
    LiveStreamBufferUsageInfo entry;
    BaseFramePipeWriterPtr writer;
    if (allow_writer && (app == kNdiOutputAppId || app == kDanteOutputAppId)) {
      writer = factory_->MakeFramePipeWriter(app, stream);
      entry.name = name;
    } else {
      entry.stream = factory_->RegisterOutput(app, stream);
    }
    if (!entry.stream && !writer) {
      LogError("register encoder stream %s %s failed", app.c_str(), stream.c_str());
      return nullptr;
    }
    entry.thread = factory_->MakeEncoder(app, stream, entry.stream, std::move(writer));
    start_list_->push_back(entry.thread);
    it = encoders_->emplace(name, std::move(entry)).first;
  }
  LiveStreamBufferUsageInfo& entry = it->second;
  SetTrack(entry, config);
  SetUser(entry, element_id);
  BindingId(entry) = binding_id;
  return &entry;
}

void TranscoderScenarioSet::ReleaseTrack(const std::string& output_name, uint64_t binding_id) {
  auto it = encoders_->find(output_name);
  if (it == encoders_->end() || BindingId(it->second) != binding_id) return;
  LiveStreamBufferUsageInfo& entry = it->second;
  EncoderTrackConfig removal;
  removal.present = false;
  SetTrack(entry, removal);
  element_hashes_.erase(User(entry));
  ClearUser(entry);
  BindingId(entry) = 0;
  if (entry.user_count == 0) {
    factory_->UnregisterOutput(entry.stream);
    StopThread(entry.thread);
    encoders_->erase(it);
  }
}

void TranscoderScenarioSet::ForgetFinishedEncoder(const std::string& output_name) {
  auto it = encoders_->find(output_name);
  if (it == encoders_->end()) return;
  LiveStreamBufferUsageInfo& entry = it->second;
  element_hashes_.erase(User(entry));
  ClearUser(entry);
  BindingId(entry) = 0;
  if (entry.user_count == 0) {
    entry.thread->Join();
    factory_->UnregisterOutput(entry.stream);
    encoders_->erase(it);
  }
}

void TranscoderScenarioSet::ForgetDecoderContext(const std::string& input_key) {
  auto it = switches_->find(input_key);
  if (it == switches_->end()) return;
  if (IsVideo()) {
    it->second->ClearUsedByVideo();
  } else {
    it->second->ClearUsedByAudio();
  }
  if (it->second->IsUnused()) switches_->erase(it);
}

void TranscoderScenarioSet::AddConsumer(const std::string& input_key, const TranscoderFrameBufferPtr& buffer,
                                        const ScenarioInputInfo& input) {
  auto it = requests_.find(input_key);
  if (it != requests_.end()) {
    it->second.frame_buffers.push_back(buffer);
    it->second.outputs_version = NextOutputsVersion();
    return;
  }
  DecoderRequest request = MakeRequest(input, IsVideo());
  request.outputs_version = NextOutputsVersion();
  request.frame_buffers.push_back(buffer);
  requests_.emplace(input_key, std::move(request));
}

void TranscoderScenarioSet::RemoveConsumer(const std::string& input_key, const TranscoderFrameBufferPtr& buffer) {
  auto it = requests_.find(input_key);
  if (it == requests_.end()) return;
  EraseItem(it->second.frame_buffers, buffer);
  if (it->second.frame_buffers.empty()) {
    requests_.erase(it);
  } else {
    it->second.outputs_version = NextOutputsVersion();
  }
}

void TranscoderScenarioSet::AddOutputs(const ScenarioElementInfo& element, const std::string& input_key,
                                       const std::string& app, const std::string& stream,
                                       const std::string& binding_key, Claimed& claimed) {
  auto buffer = std::make_shared<TranscoderFrameBuffer>(input_key);
  EncoderTrackConfig config;
  config.output = element.outputs.front();
  config.frame_buffer = buffer;
  auto binding = std::make_shared<OutputBinding>();
  binding->key = binding_key;
  binding->input_key = input_key;
  binding->output_name = app + "/" + stream;
  binding->frame_buffer = buffer;
  binding->binding_id = NextBindingId();
  if (FindOrCreateEncoder(app, stream, config, element.id, binding->binding_id, true) == nullptr) return;
  AddConsumer(input_key, buffer, element.inputs.front());
  claimed.insert(binding->output_name);
  outputs_.push_back(std::move(binding));
}

bool TranscoderScenarioSet::MakeFilterOutput(const ScenarioElementInfo& element, const ScenarioOutputInfo& output,
                                             FilterBinding& binding, Claimed& claimed, Template name,
                                             FilterOutputBuffers& output_map) {
  std::string app, stream;
  ExpandStreamTemplate(output, element, app, stream, name);
  const std::string output_name = app + "/" + stream;
  if (claimed.count(output_name) != 0) return false;
  auto buffer = std::make_shared<TranscoderFrameBuffer>(output_name);
  EncoderTrackConfig config;
  config.output = output;
  config.frame_buffer = buffer;
  if (!IsVideo() && GetConfig().GetIcecastForwardMetadataThroughEncoderEnabled()) {
    ExpandIcecastMetadataSource(config.output, element, name);
  }
  LiveStreamBufferUsageInfo* entry = FindOrCreateEncoder(app, stream, config, element.id, binding.binding_id, true);
  if (entry == nullptr) return false;
  output_map[output.id].push_back(buffer);
  binding.outputs[output.key] = FilterOutputEntry{buffer, entry->stream, output_name};
  claimed.insert(output_name);
  return true;
}

void TranscoderScenarioSet::AddFilter(const ScenarioElementInfo& element, const std::string& main_key,
                                      const std::string& filter_key, Claimed& claimed, const std::string* stream_key,
                                      Template name) {
  auto binding = std::make_shared<FilterBinding>();
  binding->binding_id = NextBindingId();
  FilterSetup setup;
  for (const ScenarioOutputInfo& output : element.outputs) {
    MakeFilterOutput(element, output, *binding, claimed, name, setup.outputs);
  }
  if (binding->outputs.empty()) return;
  for (const ScenarioInputInfo& input : element.inputs) {
    const bool app_wide = input.stream.empty() && !input.IsFile();
    const std::string& key = app_wide && stream_key != nullptr ? *stream_key : input.key;
    auto buffer = std::make_shared<TranscoderFrameBuffer>(key);
    setup.inputs[input.id] = buffer;
    AddConsumer(key, buffer, input);
  }
  setup.id = element.id;
  setup.filter_chain = element.filterchain;
  setup.main_key = main_key;
  setup.filter_key = filter_key;
  binding->thread = factory_->MakeFilter(IsVideo(), std::move(setup));
  start_list_->push_back(binding->thread);
  filters_.push_back(std::move(binding));
}

void TranscoderScenarioSet::UpdateFilterOutputs(const ScenarioElementInfo& element, FilterBinding& binding,
                                                Claimed& claimed, Template name) {
  std::set<std::string> wanted;
  Claimed claimed_here;
  FilterOutputBuffers output_map;
  bool changed = false;
  for (const ScenarioOutputInfo& output : element.outputs) {
    wanted.insert(output.key);
    auto entry = binding.outputs.find(output.key);
    if (entry != binding.outputs.end()) {
      const std::string& output_name = entry->second.output_name;
      if (claimed.count(output_name) == 0) {
        output_map[output.id].push_back(entry->second.frame_buffer);
        claimed.insert(output_name);
        claimed_here.insert(output_name);
      }
      continue;
    }
    if (MakeFilterOutput(element, output, binding, claimed, name, output_map)) {
      claimed_here.insert(binding.outputs[output.key].output_name);
      changed = true;
    }
  }
  for (auto it = binding.outputs.begin(); it != binding.outputs.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (claimed_here.count(it->second.output_name) == 0) ReleaseTrack(it->second.output_name, binding.binding_id);
    it = binding.outputs.erase(it);
    changed = true;
  }
  if (changed) binding.thread->SetOutputs(std::move(output_map));
}

void TranscoderScenarioSet::RemoveOutput(const OutputPtr& binding) {
  RemoveConsumer(binding->input_key, binding->frame_buffer);
  ReleaseTrack(binding->output_name, binding->binding_id);
  EraseItem(outputs_, binding);
}

void TranscoderScenarioSet::RemoveFilter(const FilterPtr& binding) {
  for (const auto& input : binding->thread->GetInputs()) RemoveConsumer(input.second->GetName(), input.second);
  StopThread(binding->thread);
  for (const auto& output : binding->outputs) ReleaseTrack(output.second.output_name, binding->binding_id);
  EraseItem(filters_, binding);
}

void TranscoderScenarioSet::DropPassthrough(const PassthroughPtr& binding) {
  auto it = encoders_->find(binding->output_name);
  if (it != encoders_->end() && BindingId(it->second) == binding->binding_id) {
    LiveStreamBufferUsageInfo& entry = it->second;
    ClearUser(entry);
    BindingId(entry) = 0;
    if (entry.user_count == 0) {
      StopThread(entry.thread);
      factory_->UnregisterOutput(entry.stream);
      encoders_->erase(it);
    } else {
      EncoderTrackConfig removal;
      removal.present = false;
      SetTrack(entry, removal);
    }
  }
  EraseItem(passthroughs_, binding);
}

bool TranscoderScenarioSet::ReapStopped() {
  bool removed = false;
  for (auto it = decoders_.begin(); it != decoders_.end();) {
    if (!it->second->IsFinished()) {
      ++it;
      continue;
    }
    ForgetDecoderContext(it->first);
    it->second->Join();
    it = decoders_.erase(it);
    removed = true;
  }

  const std::vector<FilterPtr> filters = filters_;
  for (const FilterPtr& binding : filters) {
    if (binding->thread->IsFinished()) {
      RemoveFilter(binding);
      removed = true;
      continue;
    }
    for (auto out = binding->outputs.begin(); out != binding->outputs.end();) {
      auto entry = encoders_->find(out->second.output_name);
      if (entry == encoders_->end() || BindingId(entry->second) != binding->binding_id) {
        out = binding->outputs.erase(out);
        removed = true;
      } else if (entry->second.thread->IsFinished()) {
        ForgetFinishedEncoder(out->second.output_name);
        out = binding->outputs.erase(out);
        removed = true;
      } else {
        ++out;
      }
    }
  }

  const std::vector<PassthroughPtr> passthroughs = passthroughs_;
  for (const PassthroughPtr& binding : passthroughs) {
    auto entry = encoders_->find(binding->output_name);
    if (entry == encoders_->end() || BindingId(entry->second) != binding->binding_id) {
      EraseItem(passthroughs_, binding);
      removed = true;
    } else if (entry->second.thread->IsFinished()) {
      ForgetFinishedEncoder(binding->output_name);
      EraseItem(passthroughs_, binding);
      removed = true;
    }
  }

  const std::vector<OutputPtr> outputs = outputs_;
  for (const OutputPtr& binding : outputs) {
    auto entry = encoders_->find(binding->output_name);
    if (entry == encoders_->end() || BindingId(entry->second) != binding->binding_id ||
        entry->second.thread->IsFinished()) {
      RemoveOutput(binding);
      removed = true;
    }
  }

  for (auto it = stop_list_.begin(); it != stop_list_.end();) {
    if ((*it)->IsFinished()) {
      (*it)->Join();
      it = stop_list_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void TranscoderScenarioSet::StopAll() {
  while (!filters_.empty()) RemoveFilter(filters_.front());
  while (!outputs_.empty()) RemoveOutput(outputs_.front());
  for (auto& decoder : decoders_) StopThread(decoder.second);
  decoders_.clear();
  for (const PassthroughPtr& binding : passthroughs_) ReleaseTrack(binding->output_name, binding->binding_id);
  passthroughs_.clear();
  for (const ScenarioThreadPtr& thread : stop_list_) thread->Join();
  requests_.clear();
  stop_list_.clear();
}
