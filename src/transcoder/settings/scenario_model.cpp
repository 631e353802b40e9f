#include "transcoder/settings/scenario_model.h"

#include <json-c/json.h>

#include <climits>
#include <cstring>
#include <utility>
#include <ostream>

#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

using Utils::JsonGetBool;
using Utils::JsonGetString;
using Utils::JsonMember;

constexpr std::string_view kStreamTemplate = "{STREAM}";

// Replaces every "{STREAM}" left to right, resuming after the inserted text
// so that a name holding the template is not expanded again; true when any
// was replaced.
bool ReplaceStreamTemplate(std::string& text, std::string_view value) {
  bool replaced = false;
  size_t at = 0;
  while ((at = text.find(kStreamTemplate, at)) != std::string::npos) {
    text.replace(at, kStreamTemplate.size(), value);
    at += value.size();
    replaced = true;
  }
  return replaced;
}

void LogNotObject(json_object* value, const std::string& text) {
  LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), text.c_str());
}

// {"name","value"} pairs; a later name wins, an absent name is the empty one.
void ReadParams(json_object* list, const std::string& text, ScenarioParams& params) {
  Utils::ForEachJsonObject(list, text, [&params](json_object* pair) {
    params[JsonGetString(JsonMember(pair, "name"))] = JsonGetString(JsonMember(pair, "value"));
  });
}

// True sets the bit; false clears nothing.
void ReadForwardFlags(json_object* object, uint8_t& flags) {
  static constexpr std::pair<const char*, uint8_t> kFlags[] = {
      {"forward_scte35", ForwardFlags::kScte35},
      {"forward_dvb_subtitles", ForwardFlags::kDvbSubtitles},
      {"forward_metadata", ForwardFlags::kMetadata},
      {"forward_sei_timecodes", ForwardFlags::kSeiTimecodes},
  };
  for (const auto& [key, bit] : kFlags) {
    json_object* value = JsonMember(object, key);
    if (value != nullptr && JsonGetBool(value)) flags |= bit;
  }
}

void ReadFilter(json_object* object, const std::string& text, ScenarioInputFilter& filter) {
  if (object == nullptr) return;
  if (!json_object_is_type(object, json_type_object)) {
    LogNotObject(object, text);
    return;
  }
  // A negative size would wrap into a huge one and shut every source out.
  Utils::JsonReadIntField(JsonMember(object, "width"), 0, INT32_MAX, filter.width);
  Utils::JsonReadIntField(JsonMember(object, "height"), 0, INT32_MAX, filter.height);
  if (json_object* value = JsonMember(object, "mode")) {
    static const std::pair<const char*, ScenarioFilterMode> kModes[] = {
        {"LE", kFilterLE}, {"LEQ", kFilterLEQ}, {"EQ", kFilterEQ}, {"GEQ", kFilterGEQ}, {"GE", kFilterGE}};
    const std::string mode = JsonGetString(value);
    for (const auto& [name, code] : kModes) {
      if (mode == name) filter.mode = code;
    }
  }
}

ScenarioInputInfo ReadInput(json_object* object, const std::string& text) {
  ScenarioInputInfo input;
  static constexpr std::pair<const char*, std::string ScenarioInputInfo::*> kTexts[] = {
      {"id", &ScenarioInputInfo::id},
      {"app", &ScenarioInputInfo::app},
      {"stream", &ScenarioInputInfo::stream},
      {"decoder", &ScenarioInputInfo::decoder},
      {"gpu", &ScenarioInputInfo::gpu},
      {"deinterlacing", &ScenarioInputInfo::deinterlacing},
      {"threads", &ScenarioInputInfo::threads},
      {"file_name", &ScenarioInputInfo::file_name},
      {"stream_id", &ScenarioInputInfo::stream_id},
      {"origin_fps", &ScenarioInputInfo::origin_fps},
  };
  Utils::JsonReadTexts(object, kTexts, input);
  if (json_object* value = JsonMember(object, "main")) input.main = JsonGetBool(value);
  if (json_object* value = JsonMember(object, "forward_cea708")) input.forward_cea708 = JsonGetBool(value);
  if (json_object* value = JsonMember(object, "params")) ReadParams(value, text, input.params);
  ReadFilter(JsonMember(object, "filter"), text, input.filter);
  ReadForwardFlags(object, input.forward_flags);
  return input;
}

ScenarioOutputInfo ReadOutput(json_object* object, const std::string& text) {
  ScenarioOutputInfo output;
  static constexpr std::pair<const char*, std::string ScenarioOutputInfo::*> kTexts[] = {
      {"id", &ScenarioOutputInfo::id},
      {"app", &ScenarioOutputInfo::app},
      {"stream", &ScenarioOutputInfo::stream},
      {"codec", &ScenarioOutputInfo::codec},
      {"encoder", &ScenarioOutputInfo::encoder},
  };
  Utils::JsonReadTexts(object, kTexts, output);
  if (json_object* value = JsonMember(object, "params")) ReadParams(value, text, output.params);
  if (json_object* value = JsonMember(object, "key_frame_alignment")) {
    const std::string mode = JsonGetString(value);
    output.key_frame_alignment = mode == "source"     ? kAlignSource
                                 : mode == "fps"      ? kAlignFps
                                 : mode == "interval" ? kAlignInterval
                                                      : kAlignNone;
  }
  // Frames or milliseconds between key frames, by the mode.
  Utils::JsonReadIntField(JsonMember(object, "key_frame_alignment_value"), 0, INT32_MAX,
                          output.key_frame_alignment_value);
  if (json_object* value = JsonMember(object, "sync_stream")) {
    const std::string mode = JsonGetString(value);
    output.sync_stream = mode == "video_to_audio"   ? kSyncVideoToAudio
                         : mode == "audio_to_video" ? kSyncAudioToVideo
                                                    : kSyncNone;
  }
  if (json_object* value = JsonMember(object, "forward_cea708")) output.forward_cea708 = JsonGetBool(value);
  Utils::JsonReadIntField(JsonMember(object, "ndi_sei_timecode_delay"), INT32_MIN, INT32_MAX,
                          output.ndi_sei_timecode_delay);
  ReadForwardFlags(object, output.forward_flags);
  return output;
}

ScenarioElementInfo ReadElement(json_object* object, const std::string& text) {
  ScenarioElementInfo element;
  static constexpr std::pair<const char*, std::string ScenarioElementInfo::*> kTexts[] = {
      {"id", &ScenarioElementInfo::id},
      {"scenario_id", &ScenarioElementInfo::scenario_id},
      {"hash", &ScenarioElementInfo::hash},
      {"filterchain", &ScenarioElementInfo::filterchain},
  };
  Utils::JsonReadTexts(object, kTexts, element);
  if (json_object* value = JsonMember(object, "passthrough")) element.passthrough = JsonGetBool(value);
  Utils::ForEachJsonObject(JsonMember(object, "inputs"), text,
                           [&element, &text](json_object* input) { element.inputs.push_back(ReadInput(input, text)); });
  Utils::ForEachJsonObject(JsonMember(object, "outputs"), text, [&element, &text](json_object* output) {
    element.outputs.push_back(ReadOutput(output, text));
  });
  return element;
}

void TakeMain(ScenarioElementInfo& element, const ScenarioInputInfo& input) {
  if (input.IsFile()) {
    element.main_is_file = true;
    element.main_key = input.file_name + "/" + input.stream_id + "/" + input.origin_fps;
    return;
  }
  element.main_app = input.app;
  element.main_stream = input.stream;
  element.main_key = input.app + "/" + input.stream;
  element.main_app_wide = input.stream.empty();
  element.main_filter = input.filter;
}

void WriteString(std::ostream& out, const char* name, const std::string& value) {
  out << '"' << name << "\":\"";
  Utils::JsonEscapeTo(out, value);
  out << '"';
}

void WriteParams(std::ostream& out, const ScenarioParams& params) {
  out << "\"params\":[";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out << ',';
    first = false;
    out << '{';
    WriteString(out, "name", name);
    out << ',';
    WriteString(out, "value", value);
    out << '}';
  }
  out << ']';
}

void WriteForwardFlags(std::ostream& out, uint8_t flags) {
  static const std::pair<uint8_t, const char*> kFlags[] = {{ForwardFlags::kScte35, "forward_scte35"},
                                                           {ForwardFlags::kDvbSubtitles, "forward_dvb_subtitles"},
                                                           {ForwardFlags::kMetadata, "forward_metadata"},
                                                           {ForwardFlags::kSeiTimecodes, "forward_sei_timecodes"}};
  for (const auto& [bit, name] : kFlags) {
    if ((flags & bit) != 0) out << ",\"" << name << "\":true";
  }
}

const char* FilterModeName(int32_t mode) {
  switch (mode) {
    case kFilterLE: return "LE";
    case kFilterLEQ: return "LEQ";
    case kFilterEQ: return "EQ";
    case kFilterGE: return "GE";
    default: return "GEQ";
  }
}

void WriteInput(std::ostream& out, const ScenarioInputInfo& input, bool passthrough) {
  out << '{';
  WriteString(out, "id", input.id);
  if (input.IsFile()) {
    out << ',';
    WriteString(out, "file_name", input.file_name);
    out << ',';
    WriteString(out, "stream_id", input.stream_id);
    out << ',';
    WriteString(out, "origin_fps", input.origin_fps);
  } else {
    out << ',';
    WriteString(out, "app", input.app);
    out << ',';
    WriteString(out, "stream", input.stream);
  }
  if (input.main && !passthrough) out << ",\"main\":true";
  if (!input.decoder.empty()) {
    out << ',';
    WriteString(out, "decoder", input.decoder);
    if (input.decoder == "NVENC" || input.decoder == "NVENC-ffmpeg") {
      if (!input.gpu.empty()) {
        out << ',';
        WriteString(out, "gpu", input.gpu);
      }
      if (!input.deinterlacing.empty()) {
        out << ',';
        WriteString(out, "deinterlacing", input.deinterlacing);
      }
      out << ",\"forward_cea708\":" << (input.forward_cea708 ? "true" : "false");
    }
  }
  WriteForwardFlags(out, input.forward_flags);
  if (!input.threads.empty()) {
    out << ',';
    WriteString(out, "threads", input.threads);
  }
  if (!input.params.empty()) {
    out << ',';
    WriteParams(out, input.params);
  }
  if (input.filter.width != 0 || input.filter.height != 0) {
    out << ",\"filter\":{";
    bool first = true;
    if (input.filter.height != 0) {
      out << "\"height\":" << input.filter.height;
      first = false;
    }
    if (input.filter.width != 0) {
      out << (first ? "" : ",") << "\"width\":" << input.filter.width;
    }
    out << ",\"mode\":\"" << FilterModeName(input.filter.mode) << "\"}";
  }
  out << '}';
}

void WriteOutput(std::ostream& out, const ScenarioOutputInfo& output, bool passthrough) {
  out << '{';
  WriteString(out, "id", output.id);
  out << ',';
  WriteString(out, "app", output.app);
  out << ',';
  WriteString(out, "stream", output.stream);
  if (output.sync_stream == kSyncVideoToAudio) out << ",\"sync_stream\":\"video_to_audio\"";
  if (output.sync_stream == kSyncAudioToVideo) out << ",\"sync_stream\":\"audio_to_video\"";
  if (output.forward_cea708) out << ",\"forward_cea708\":true";
  WriteForwardFlags(out, output.forward_flags);
  if (!passthrough) {
    out << ',';
    WriteString(out, "codec", output.codec);
    out << ',';
    WriteString(out, "encoder", output.encoder);
    out << ',';
    WriteParams(out, output.params);
    const uint32_t value = static_cast<uint32_t>(output.key_frame_alignment_value);
    switch (output.key_frame_alignment) {
      case kAlignSource: out << ",\"key_frame_alignment\":\"source\""; break;
      case kAlignInterval:
        out << ",\"key_frame_alignment\":\"interval\",\"key_frame_alignment_value\":" << value;
        break;
      case kAlignFps: out << ",\"key_frame_alignment\":\"fps\",\"key_frame_alignment_value\":" << value; break;
      default: out << ",\"key_frame_alignment\":\"none\""; break;
    }
  }
  if (output.ndi_sei_timecode_delay != 0) {
    out << ",\"ndi_sei_timecode_delay\":" << static_cast<uint32_t>(output.ndi_sei_timecode_delay);
  }
  out << '}';
}

}  // namespace

bool ValidateDecoderName(ScenarioInputInfo& input) {
  static const char* const kDecoders[] = {"NVENC", "libfdk_aac", "quicksync", "quicksync-ffmpeg", "NVENC-ffmpeg"};
  if (!input.decoder.empty()) {
    bool known = false;
    for (const char* name : kDecoders) known = known || input.decoder == name;
    if (!known) return false;
  }
  if (input.IsFile()) {
    input.key = input.file_name + "/" + input.stream_id + "/" + input.origin_fps;
    return true;
  }
  input.key = input.app + "/" + input.stream;
  return !input.app.empty();
}

bool BuildScenarioKey(ScenarioOutputInfo& output, bool passthrough) {
  if (output.app == kNdiOutputAppId || output.app == kDanteOutputAppId) {
    if (passthrough) return false;
    output.key = output.id + "#" + output.app + "#" + output.stream + "#";
    return !output.id.empty() && !output.stream.empty();
  }
  std::string key = output.id + "#" + output.app + "#" + output.stream + "#" + output.codec + "#" + output.encoder + "#";
  if (passthrough) {
    output.key = key + "PASSTHROUGH#";
    return !output.id.empty() && !output.stream.empty();
  }
  for (const auto& [name, value] : output.params) key += name + "#" + value + "#";
  const std::string value = std::to_string(static_cast<uint32_t>(output.key_frame_alignment_value));
  switch (output.key_frame_alignment) {
    case kAlignSource: key += "SOURCE#"; break;
    case kAlignInterval: key += "TIME#" + value + "#"; break;
    case kAlignFps: key += "FPS#" + value + "#"; break;
    default: key += "NONE#"; break;
  }
  output.key = std::move(key);
  return !output.id.empty() && !output.stream.empty() && !output.codec.empty() && !output.encoder.empty();
}

bool ScenarioElementInfo::Finalize(std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (passthrough) {
    if (inputs.size() != 1 || outputs.size() != 1 || !filterchain.empty()) {
      return refuse("a passthrough element takes one input, one output and no filterchain");
    }
  } else {
    if (inputs.empty() || outputs.empty()) return refuse("it has no inputs or no outputs");
    if (filterchain.empty() && (inputs.size() != 1 || outputs.size() != 1)) {
      return refuse("without a filterchain an element takes one input and one output (give each rendition an "
                    "element of its own, or a filterchain such as \"[i]asplit=2[a][b]\" naming the outputs)");
    }
  }
  bool main_seen = false;
  for (ScenarioInputInfo& input : inputs) {
    if (!ValidateDecoderName(input)) return refuse("an input names an unknown decoder");
    if (input.file_name.empty() && input.stream.empty()) {
      if (!app_wide_app.empty()) return refuse("it has more than one application-wide input");
      app_wide_app = input.app;
      app_wide_filter = input.filter;
    }
    if (input.main) {
      if (main_seen) return refuse("more than one input is marked main");
      main_seen = true;
      TakeMain(*this, input);
    }
  }
  if (!main_seen) {
    inputs.front().main = true;
    TakeMain(*this, inputs.front());
  }
  for (ScenarioOutputInfo& output : outputs) {
    if (!BuildScenarioKey(output, passthrough)) return refuse("an output lacks its id, stream, codec or encoder");
  }
  return true;
}

void ExpandStreamTemplate(const ScenarioOutputInfo& output, const ScenarioElementInfo& element, std::string& app,
                          std::string& stream, std::optional<std::string_view> name) {
  app = output.app.empty() ? element.main_app : output.app;
  stream = output.stream;
  ReplaceStreamTemplate(stream, name ? *name : std::string_view(element.main_stream));
}

void ExpandIcecastMetadataSource(ScenarioOutputInfo& output, const ScenarioElementInfo& element,
                                 std::optional<std::string_view> name) {
  auto it = output.params.find("icecast_metadata_source");
  if (it == output.params.end() || it->second.empty()) return;
  std::vector<std::string> parts;
  Utils::SplitTrimmed(it->second, '/', parts);
  std::string app;
  std::string rest;
  bool rewrite = false;
  if (parts.size() < 2) {
    app = output.app.empty() ? element.main_app : output.app;
    rest = it->second;
    rewrite = true;
  } else {
    app = parts.front();
    parts.erase(parts.begin());
    Utils::Join(parts, '/', rest);
  }
  if (ReplaceStreamTemplate(rest, name ? *name : std::string_view(element.main_stream))) rewrite = true;
  if (rewrite) it->second = app + "/" + rest;
}

std::vector<ScenarioElementInfo> ReadScenarioElements(json_object* encoders, const std::string& text) {
  std::vector<ScenarioElementInfo> elements;
  Utils::ForEachJsonObject(encoders, text, [&elements, &text](json_object* object) {
    ScenarioElementInfo element = ReadElement(object, text);
    std::string why;
    if (element.Finalize(&why)) {
      elements.push_back(std::move(element));
    } else {
      // Dropped without a word, its outputs would simply never appear.
      LogWarning("transcoder element '%s' refused: %s", element.id.c_str(), why.c_str());
    }
  });
  return elements;
}

void SerializeScenarioElements(std::ostream& out, const std::vector<ScenarioElementInfo>& elements) {
  bool first = true;
  for (const ScenarioElementInfo& element : elements) {
    if (!first) out << ',';
    first = false;
    out << '{';
    WriteString(out, "id", element.id);
    if (!element.scenario_id.empty()) {
      out << ',';
      WriteString(out, "scenario_id", element.scenario_id);
    }
    out << ',';
    WriteString(out, "hash", element.hash);
    if (element.passthrough) {
      out << ",\"passthrough\":true";
    } else {
      out << ',';
      WriteString(out, "filterchain", element.filterchain);
    }
    out << ",\"inputs\":[";
    for (size_t i = 0; i < element.inputs.size(); ++i) {
      if (i != 0) out << ',';
      WriteInput(out, element.inputs[i], element.passthrough);
    }
    out << "],\"outputs\":[";
    for (size_t i = 0; i < element.outputs.size(); ++i) {
      if (i != 0) out << ',';
      WriteOutput(out, element.outputs[i], element.passthrough);
    }
    out << "]}";
  }
}
