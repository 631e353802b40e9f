// Applying one element list to a scenario set: filter elements claim their
// output names first, then passthrough elements, then direct elements;
// what is still running but no longer wanted goes; last, one decoder per
// input key is made, re-pointed or stopped.
#include <utility>

#include "core/base/logger.h"
#include "transcoder/transcoder_scenario_set.h"

namespace {

std::string KeyOf(const RtmpStreamBuffer& stream) { return stream.GetApp() + "/" + stream.GetStream(); }

bool IsAppWideInput(const ScenarioInputInfo& input) { return input.stream.empty() && !input.IsFile(); }

// The source of a live decoder: an emergency replacement, else the stream
// itself, else a normal replacement.
RtmpStreamBufferPtr ChooseSource(const std::string& key, const std::map<std::string, RtmpStreamBufferPtr>& index,
                                 const StreamOverrideTable& normal, const StreamOverrideTable& emergency,
                                 bool& replacement) {
  replacement = true;
  if (RtmpStreamBufferPtr source = emergency.Find(key)) return source;
  auto it = index.find(key);
  if (it != index.end()) {
    replacement = false;
    return it->second;
  }
  return normal.Find(key);
}

}  // namespace

struct TranscoderScenarioSet::Pass {
  const StreamOverrideTable& normal;
  const StreamOverrideTable& emergency;
  StreamIndex streams;
  AppIndex apps;
  std::map<std::string, std::string> hashes;
  Claimed claimed;
  std::map<std::string, FilterPtr> running_filters;
  std::map<std::string, PassthroughPtr> running_passthroughs;
  std::map<std::string, OutputPtr> running_outputs;

  const std::vector<RtmpStreamBufferPtr>& AppStreams(const std::string& app) const {
    static const std::vector<RtmpStreamBufferPtr> kNone;
    auto it = apps.find(app);
    return it == apps.end() ? kNone : it->second;
  }
};

bool IsInputAllowedByResolution(const RtmpStreamBuffer& stream, const ScenarioInputFilter& filter) {
  if (filter.width == 0 && filter.height == 0) return true;
  uint64_t width = 0, height = 0;
  stream.GetResolution(width, height);
  if (width == 0 || height == 0) return false;
  const uint64_t w = filter.width;
  const uint64_t h = filter.height;
  const char* relation = nullptr;
  bool allowed = true;
  switch (filter.mode) {
    case kFilterLE:
      allowed = (w == 0 || width < w) && (h == 0 || height < h);
      relation = "input filtered as stream resolution=%lldx%lld is '>=' %lldx%lld for [%s/%s]";
      break;
    case kFilterLEQ:
      allowed = (w == 0 || width <= w) && (h == 0 || height <= h);
      relation = "input filtered as stream resolution=%lldx%lld is '>' %lldx%lld for [%s/%s]";
      break;
    case kFilterEQ:
      allowed = (w == 0 || width == w) && (h == 0 || height == h);
      relation = "input filtered as stream resolution=%lldx%lld is '!=' %lldx%lld for [%s/%s]";
      break;
    case kFilterGEQ:
      allowed = width >= w && height >= h;
      relation = "input filtered as resolution=%lldx%lld is '<' %lldx%lld for [%s/%s]";
      break;
    case kFilterGE:
      allowed = width > w && height > h;
      relation = "input filtered as resolution=%lldx%lld is '<=' %lldx%lld for [%s/%s]";
      break;
    default:
      return true;
  }
  if (!allowed) {
    LogDebug(relation, static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(w),
             static_cast<long long>(h), stream.GetApp().c_str(), stream.GetStream().c_str());
  }
  return allowed;
}

bool AreInputsAllowedByResolution(const std::map<std::string, RtmpStreamBufferPtr>& streams,
                                  const std::vector<ScenarioInputInfo>& inputs) {
  for (const ScenarioInputInfo& input : inputs) {
    if (input.filter.width == 0 && input.filter.height == 0) continue;
    auto it = streams.find(input.key);
    if (it == streams.end()) {
      LogError("failed to get stream resolution for [%s]", input.key.c_str());
      return false;
    }
    if (!IsInputAllowedByResolution(*it->second, input.filter)) return false;
  }
  return true;
}

void TranscoderScenarioSet::ApplyScenarios(const std::vector<RtmpStreamBufferPtr>& streams,
                                           const std::vector<ScenarioElementInfo>& elements,
                                           const StreamOverrideTable& normal, const StreamOverrideTable& emergency) {
  Pass pass{normal, emergency, {}, {}, {}, {}, {}, {}, {}};
  for (const RtmpStreamBufferPtr& stream : streams) {
    if (!stream) continue;
    pass.streams[KeyOf(*stream)] = stream;
    pass.apps[stream->GetApp()].push_back(stream);
  }
  for (const FilterPtr& binding : filters_) pass.running_filters[binding->thread->GetFilterKey()] = binding;
  for (const PassthroughPtr& binding : passthroughs_) pass.running_passthroughs[binding->key] = binding;
  for (const OutputPtr& binding : outputs_) pass.running_outputs[binding->key] = binding;

  std::vector<const ScenarioElementInfo*> passthrough_elements;
  std::vector<const ScenarioElementInfo*> direct_elements;
  for (const ScenarioElementInfo& element : elements) {
    pass.hashes[element.id] = element.hash;
    if (element.passthrough) {
      passthrough_elements.push_back(&element);
    } else if (element.filterchain.empty()) {
      direct_elements.push_back(&element);
    } else {
      ApplyFilterElement(pass, element);
    }
  }
  for (auto& left : pass.running_filters) RemoveFilter(left.second);

  for (const ScenarioElementInfo* element : passthrough_elements) ApplyPassthroughElement(pass, *element);
  for (auto& left : pass.running_passthroughs) DropPassthrough(left.second);

  for (const ScenarioElementInfo* element : direct_elements) ApplyDirectElement(pass, *element);
  for (auto& left : pass.running_outputs) RemoveOutput(left.second);

  element_hashes_ = std::move(pass.hashes);
  RunDecoderPass(pass);
}

bool TranscoderScenarioSet::Admits(const Pass& pass, const ScenarioElementInfo& element) const {
  if (element.main_is_file) return true;
  if (pass.streams.count(element.main_key) == 0) {
    return pass.normal.Contains(element.main_app, element.main_stream) ||
           pass.emergency.Contains(element.main_app, element.main_stream);
  }
  return AreInputsAllowedByResolution(pass.streams, element.inputs);
}

void TranscoderScenarioSet::ApplyFilterElement(Pass& pass, const ScenarioElementInfo& element) {
  auto stored = element_hashes_.find(element.id);
  const bool changed = stored == element_hashes_.end() || stored->second != element.hash;
  if (element.app_wide_app.empty()) {
    if (!Admits(pass, element)) return;
    std::string filter_key = element.id + "," + element.filterchain;
    for (const ScenarioInputInfo& input : element.inputs) filter_key += "," + input.key;
    MatchFilter(pass, element, changed, element.main_key, filter_key, nullptr, std::nullopt);
    return;
  }
  if (!element.main_app_wide) {
    auto main = pass.streams.find(element.main_key);
    if (main == pass.streams.end() || !IsInputAllowedByResolution(*main->second, element.main_filter)) return;
  }
  for (const RtmpStreamBufferPtr& stream : pass.AppStreams(element.app_wide_app)) {
    if (!IsInputAllowedByResolution(*stream, element.app_wide_filter)) continue;
    const std::string stream_key = KeyOf(*stream);
    const std::string& main_key = element.main_app_wide ? stream_key : element.main_key;
    Template name;
    if (element.main_app_wide) name = stream->GetStream();
    std::string filter_key = element.id + "," + element.filterchain;
    for (const ScenarioInputInfo& input : element.inputs) {
      filter_key += "," + (IsAppWideInput(input) ? stream_key : input.key);
    }
    MatchFilter(pass, element, changed, main_key, filter_key, &stream_key, name);
  }
}

void TranscoderScenarioSet::MatchFilter(Pass& pass, const ScenarioElementInfo& element, bool changed,
                                        const std::string& main_key, const std::string& filter_key,
                                        const std::string* stream_key, Template name) {
  auto running = pass.running_filters.find(filter_key);
  if (running == pass.running_filters.end() || running->second->thread->GetMainKey() != main_key) {
    AddFilter(element, main_key, filter_key, pass.claimed, stream_key, name);
    return;
  }
  FilterBinding& binding = *running->second;
  if (!changed && binding.outputs.size() == element.outputs.size()) {
    bool conflict = false;
    for (const auto& entry : binding.outputs) conflict = conflict || pass.claimed.count(entry.second.output_name) != 0;
    if (conflict) {
      UpdateFilterOutputs(element, binding, pass.claimed, name);
    } else {
      for (const auto& entry : binding.outputs) pass.claimed.insert(entry.second.output_name);
    }
  } else {
    UpdateFilterOutputs(element, binding, pass.claimed, name);
  }
  if (!binding.outputs.empty()) pass.running_filters.erase(running);
}

void TranscoderScenarioSet::ApplyPassthroughElement(Pass& pass, const ScenarioElementInfo& element) {
  if (element.inputs.empty() || element.outputs.empty()) return;
  const ScenarioOutputInfo& output = element.outputs.front();
  if (element.app_wide_app.empty()) {
    auto main = pass.streams.find(element.main_key);
    if (main == pass.streams.end() || !IsInputAllowedByResolution(*main->second, element.main_filter)) return;
    const ScenarioInputInfo& input = element.inputs.front();
    const std::string output_name = output.app + "/" + output.stream;
    ApplyPassthroughOutput(pass, element, main->second, output.app, output.stream,
                           input.app + "/" + input.stream + "," + output_name);
    return;
  }
  for (const RtmpStreamBufferPtr& stream : pass.AppStreams(element.app_wide_app)) {
    if (!IsInputAllowedByResolution(*stream, element.main_filter)) continue;
    std::string app, name;
    ExpandStreamTemplate(output, element, app, name, stream->GetStream());
    ApplyPassthroughOutput(pass, element, stream, app, name, KeyOf(*stream) + "," + app + "/" + name);
  }
}

void TranscoderScenarioSet::ApplyPassthroughOutput(Pass& pass, const ScenarioElementInfo& element,
                                                   const RtmpStreamBufferPtr& source, const std::string& app,
                                                   const std::string& stream, const std::string& binding_key) {
  const std::string output_name = app + "/" + stream;
  if (pass.claimed.count(output_name) != 0) return;
  EncoderTrackConfig config;
  config.output = element.outputs.front();
  config.passthrough_source = source;
  auto running = pass.running_passthroughs.find(binding_key);
  if (running != pass.running_passthroughs.end()) {
    PassthroughBinding& binding = *running->second;
    if (binding.source == source) {
      pass.running_passthroughs.erase(running);
      pass.claimed.insert(output_name);
      return;
    }
    auto entry = encoders_->find(output_name);
    if (entry != encoders_->end() && BindingId(entry->second) == binding.binding_id) {
      SetTrack(entry->second, config);
      SetUser(entry->second, element.id);
      binding.source = source;
      pass.running_passthroughs.erase(running);
      pass.claimed.insert(output_name);
    }
    return;
  }
  auto binding = std::make_shared<PassthroughBinding>();
  binding->key = binding_key;
  binding->source = source;
  binding->output_name = output_name;
  binding->binding_id = NextBindingId();
  if (FindOrCreateEncoder(app, stream, config, element.id, binding->binding_id, false) == nullptr) return;
  passthroughs_.push_back(std::move(binding));
  pass.claimed.insert(output_name);
}

void TranscoderScenarioSet::ApplyDirectElement(Pass& pass, const ScenarioElementInfo& element) {
  if (element.inputs.empty() || element.outputs.empty()) return;
  const ScenarioOutputInfo& output = element.outputs.front();
  if (element.app_wide_app.empty()) {
    if (!Admits(pass, element)) return;
    std::string app, stream;
    ExpandStreamTemplate(output, element, app, stream);
    const std::string output_name = app + "/" + stream;
    ApplyDirectOutput(pass, element, element.main_key, app, stream,
                      element.id + "," + element.main_key + "," + output_name);
    return;
  }
  for (const RtmpStreamBufferPtr& source : pass.AppStreams(element.app_wide_app)) {
    if (!IsInputAllowedByResolution(*source, element.app_wide_filter)) continue;
    const std::string stream_key = KeyOf(*source);
    std::string app, stream;
    ExpandStreamTemplate(output, element, app, stream, source->GetStream());
    ApplyDirectOutput(pass, element, stream_key, app, stream, element.id + "," + stream_key + "," + app + "/" + stream);
  }
}

void TranscoderScenarioSet::ApplyDirectOutput(Pass& pass, const ScenarioElementInfo& element,
                                              const std::string& input_key, const std::string& app,
                                              const std::string& stream, const std::string& binding_key) {
  const std::string output_name = app + "/" + stream;
  if (pass.claimed.count(output_name) != 0) return;
  auto running = pass.running_outputs.find(binding_key);
  if (running != pass.running_outputs.end()) {
    pass.running_outputs.erase(running);
    pass.claimed.insert(output_name);
    return;
  }
  AddOutputs(element, input_key, app, stream, binding_key, pass.claimed);
}

void TranscoderScenarioSet::RunDecoderPass(const Pass& pass) {
  std::set<std::string> served;
  for (auto& request_entry : requests_) {
    const std::string& key = request_entry.first;
    DecoderRequest& request = request_entry.second;
    auto running = decoders_.find(key);
    if (running == decoders_.end()) {
      DecoderSetup setup;
      setup.input_key = key;
      setup.outputs = std::vector<FrameWriterPtr>(request.frame_buffers.begin(), request.frame_buffers.end());
      setup.outputs_version = request.outputs_version;
      setup.params = request.params;
      if (!request.file) {
        setup.source = ChooseSource(key, pass.streams, pass.normal, pass.emergency, setup.replacement);
        if (!setup.source) continue;
        DecoderContextPtr& context = (*switches_)[key];
        if (!context) context = std::make_shared<DecoderContext>();
        if (IsVideo()) {
          context->SetUsedByVideo();
        } else {
          context->SetUsedByAudio();
        }
        setup.context = context;
      }
      std::shared_ptr<ScenarioDecoder> decoder = factory_->MakeDecoder(IsVideo(), std::move(setup));
      if (IsVideo() && !request.extra_params.empty()) decoder->SetExtraParams(request.extra_params);
      start_list_->push_back(decoder);
      decoders_[key] = std::move(decoder);
      served.insert(key);
      continue;
    }
    ScenarioDecoder& decoder = *running->second;
    RtmpStreamBufferPtr source;
    bool replacement = false;
    if (!request.file) {
      source = ChooseSource(key, pass.streams, pass.normal, pass.emergency, replacement);
      if (!source) continue;
    }
    if (decoder.GetOutputsVersion() != request.outputs_version) {
      decoder.SetOutputs(std::vector<FrameWriterPtr>(request.frame_buffers.begin(), request.frame_buffers.end()),
                         request.outputs_version);
    }
    if (source && decoder.IsNewSource(source)) decoder.SetSource(source, replacement);
    served.insert(key);
  }
  for (auto it = decoders_.begin(); it != decoders_.end();) {
    if (served.count(it->first) != 0) {
      ++it;
      continue;
    }
    ForgetDecoderContext(it->first);
    StopThread(it->second);
    it = decoders_.erase(it);
  }
}
