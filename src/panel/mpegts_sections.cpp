#include "panel/mpegts_sections.h"

#include <json-c/json.h>

#include <climits>
#include <sstream>

#include "core/base/ip_address.h"
#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "mpegts/mpeg2ts_camera_manager.h"

namespace {

constexpr int64_t kMaxPid = 8191;
using Utils::JsonGetString;
using Utils::JsonMember;

int ReadProtocol(const std::string& text) {
  if (text == "http") return CameraProtocol::kHttp;
  if (text == "hls") return CameraProtocol::kHls;
  if (text == "srt") return CameraProtocol::kSrt;
  if (text == "rist") return CameraProtocol::kRist;
  return CameraProtocol::kUdp;
}

// A boolean or number by its truth; a string by the yes/no words every
// setting takes (the "false" this server writes back reads as false again;
// another word is named and reads as false).
std::string ReadReuse(json_object* value) { return Utils::JsonGetBool(value) ? "true" : "false"; }

// An SRT listener (an input or an output) binds its one address as every
// listener reads it; a word that is none is named here with its path, and
// the listener refuses it.
void CheckSrtListenAddress(json_object* ip) {
  if (ip == nullptr) return;
  std::vector<std::string> addresses;
  std::string problem;
  if (!Utils::ReadListenAddress(JsonGetString(ip), addresses, problem) || addresses.size() != 1) {
    Utils::LogJsonWrongType(ip, "one address to listen on (an IPv4 or IPv6 address, [IPv6], 0.0.0.0, :: or *)",
                            "no address: the SRT listener is refused");
  }
}

UDPCameraInfo ReadCamera(json_object* element, const std::string& log_text) {
  UDPCameraInfo camera;
  if (json_object* value = JsonMember(element, "id")) camera.id = JsonGetString(value);
  if (json_object* value = JsonMember(element, "rid")) camera.rid = JsonGetString(value);
  if (json_object* value = JsonMember(element, "ip")) camera.ip = JsonGetString(value);
  if (json_object* value = JsonMember(element, "url")) camera.url = JsonGetString(value);
  if (json_object* value = JsonMember(element, "miface")) camera.miface = JsonGetString(value);
  if (json_object* value = JsonMember(element, "sourceaddr")) camera.sourceaddr = JsonGetString(value);
  if (json_object* value = JsonMember(element, "rendezvous_ip")) camera.rendezvous_ip = JsonGetString(value);
  if (json_object* value = JsonMember(element, "protocol")) camera.protocol = ReadProtocol(JsonGetString(value));
  // 0: none (a camera pulled from its url); the server writes it so.
  Utils::JsonReadIntField(JsonMember(element, "port"), 0, 65535, camera.port);
  Utils::JsonReadIntField(JsonMember(element, "rendezvous_port"), 0, 65535, camera.rendezvous_port);
  if (json_object* value = JsonMember(element, "reuse")) camera.reuse = ReadReuse(value);
  if (json_object* value = JsonMember(element, "receive_mode")) {
    const std::string mode = JsonGetString(value);
    camera.receive_mode = mode == "pull" ? 1 : mode == "rendezvous" ? 2 : 0;
  }
  Utils::JsonReadIntField(JsonMember(element, "probe_interval"), 0, INT32_MAX, camera.probe_interval);
  if (json_object* value = JsonMember(element, "parameters")) {
    Utils::ForEachJsonObject(value, log_text, [&camera](json_object* pair) {
      const std::string parameter = JsonGetString(JsonMember(pair, "name"));
      const std::string text = JsonGetString(JsonMember(pair, "value"));
      if (!parameter.empty() && !text.empty()) camera.parameters[parameter] = text;
    });
  }
  json_object* fallbacks = JsonMember(element, "fallback_urls");
  if (fallbacks != nullptr && json_object_is_type(fallbacks, json_type_array)) {
    json_object* value = fallbacks;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* item = json_object_array_get_idx(value, i);
      if (json_object_is_type(item, json_type_string)) {
        camera.fallback_urls.push_back({JsonGetString(item), 0});
      } else if (json_object_is_type(item, json_type_object)) {
        CameraFallbackUrl fallback;
        fallback.url = JsonGetString(JsonMember(item, "url"));
        if (fallback.url.empty()) continue;
        const std::string protocol = JsonGetString(JsonMember(item, "protocol"));
        fallback.protocol = protocol == "http" ? CameraProtocol::kHttp : protocol == "hls" ? CameraProtocol::kHls : 0;
        camera.fallback_urls.push_back(std::move(fallback));
      }
    }
  }
  if (json_object* value = JsonMember(element, "redundancy_addresses")) {
    Utils::ForEachJsonObject(value, log_text, [&camera](json_object* item) {
      CameraRedundancyAddress address{JsonGetString(JsonMember(item, "address")), 0};
      Utils::JsonReadIntField(JsonMember(item, "port"), 0, 65535, address.port);
      camera.redundancy_addresses.push_back(std::move(address));
    });
  }
  if (camera.protocol == CameraProtocol::kSrt && camera.receive_mode == 0) {
    CheckSrtListenAddress(JsonMember(element, "ip"));
  }
  return camera;
}

// "video"/"audio": {"cam", "pid", "index"}; stored only with a cam.
void ReadSource(json_object* value, const char* name, const std::string& log_text, std::string& cam, int16_t& pid,
                int32_t& index) {
  if (value == nullptr) return;
  if (!json_object_is_type(value, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), log_text.c_str());
    return;
  }
  const std::string source = JsonGetString(JsonMember(value, "cam"));
  if (source.empty()) return;
  cam = source;
  // A PID has 13 bits; 0 and index -1 take the camera's first track.
  pid = 0;
  Utils::JsonReadIntField(JsonMember(value, "pid"), 0, kMaxPid, pid);
  index = -1;
  Utils::JsonReadIntField(JsonMember(value, "index"), -1, INT32_MAX, index);
  (void)name;
}

}  // namespace

std::vector<UDPCameraInfo> ReadCamerasSection(json_object* section, const std::string& log_text) {
  std::vector<UDPCameraInfo> cameras;
  Utils::ForEachJsonObject(section, log_text,
                           [&](json_object* element) { cameras.push_back(ReadCamera(element, log_text)); });
  return cameras;
}

std::vector<Mpeg2tsStreamSettings> ReadStreamsSection(json_object* section, const std::string& log_text) {
  std::vector<Mpeg2tsStreamSettings> streams;
  Utils::ForEachJsonObject(section, log_text, [&](json_object* element) {
    Mpeg2tsStreamSettings entry;
    entry.id = JsonGetString(JsonMember(element, "id"));
    entry.app = JsonGetString(JsonMember(element, "app"));
    entry.stream = JsonGetString(JsonMember(element, "stream"));
    entry.cam = JsonGetString(JsonMember(element, "cam"));
    ReadSource(JsonMember(element, "video"), "video", log_text, entry.video_cam, entry.video_pid, entry.video_index);
    ReadSource(JsonMember(element, "audio"), "audio", log_text, entry.audio_cam, entry.audio_pid, entry.audio_index);
    streams.push_back(std::move(entry));
  });
  return streams;
}

namespace {

// The rates and buffer sizes come as numbers or as their text: the leading
// decimal number of the text counts, anything else is 0.
template <typename T>
T ReadDecimal(json_object* value) {
  std::istringstream text(Utils::JsonGetString(value));
  T number = 0;
  if (!(text >> number)) return 0;
  return number;
}

Mpeg2tsOutputSource ReadOutputSource(json_object* element) {
  Mpeg2tsOutputSource source;
  if (json_object* value = JsonMember(element, "app")) source.app = JsonGetString(value);
  if (json_object* value = JsonMember(element, "stream")) source.stream = JsonGetString(value);
  Utils::JsonReadIntField(JsonMember(element, "pmt_pid"), 0, kMaxPid, source.pmt_pid);
  Utils::JsonReadIntField(JsonMember(element, "v_pid"), 0, kMaxPid, source.v_pid);
  Utils::JsonReadIntField(JsonMember(element, "a_pid"), 0, kMaxPid, source.a_pid);
  Utils::JsonReadIntField(JsonMember(element, "program_number"), 0, 65535, source.program_number);
  Utils::JsonReadIntField(JsonMember(element, "service_type"), 0, 255, source.service_type);
  if (json_object* value = JsonMember(element, "provider_name")) source.provider_name = JsonGetString(value);
  if (json_object* value = JsonMember(element, "service_name")) source.service_name = JsonGetString(value);
  return source;
}

Mpeg2tsOutputSettings ReadOutput(json_object* element, const std::string& log_text) {
  Mpeg2tsOutputSettings output;
  if (json_object* value = JsonMember(element, "id")) output.id = JsonGetString(value);
  if (json_object* value = JsonMember(element, "rid")) output.rid = JsonGetString(value);
  if (json_object* value = JsonMember(element, "ip")) output.ip = JsonGetString(value);
  Utils::JsonReadIntField(JsonMember(element, "port"), 1, 65535, output.port);
  if (json_object* value = JsonMember(element, "protocol")) {
    output.protocol = Mpeg2tsOutputProtocolFromText(JsonGetString(value));
  }
  Utils::JsonReadIntField(JsonMember(element, "ttl"), 1, 255, output.ttl);
  if (json_object* value = JsonMember(element, "mux_rate")) {
    output.mux_rate = ReadDecimal<int64_t>(value);
    // The sender paces by it: no rate is no output.
    if (output.mux_rate == 0 || output.mux_rate < -1) {
      Utils::LogJsonWrongType(value, "a rate in kbit/s of at least 1, or -1 (variable)", "no output");
    }
  }
  if (json_object* value = JsonMember(element, "mux_delay")) output.mux_delay = ReadDecimal<uint64_t>(value);
  if (json_object* value = JsonMember(element, "max_mux_delay")) output.max_mux_delay = ReadDecimal<uint64_t>(value);
  if (json_object* value = JsonMember(element, "max_cbr_buffer")) output.max_cbr_buffer = ReadDecimal<uint64_t>(value);
  if (json_object* value = JsonMember(element, "start_cbr_buffer")) {
    output.start_cbr_buffer = ReadDecimal<uint64_t>(value);
  }
  if (json_object* value = JsonMember(element, "src")) {
    output.src.clear();
    Utils::ForEachJsonObject(value, log_text,
                             [&output](json_object* source) { output.src.push_back(ReadOutputSource(source)); });
  }
  if (json_object* value = JsonMember(element, "send_mode")) {
    output.send_mode = Mpeg2tsOutputSendModeFromText(JsonGetString(value));
  }
  if (json_object* value = JsonMember(element, "rendezvous_ip")) output.rendezvous_ip = JsonGetString(value);
  Utils::JsonReadIntField(JsonMember(element, "rendezvous_port"), 0, 65535, output.rendezvous_port);
  if (json_object* value = JsonMember(element, "parameters")) {
    output.parameters.clear();
    Utils::ForEachJsonObject(value, log_text, [&output](json_object* pair) {
      const std::string parameter = JsonGetString(JsonMember(pair, "name"));
      const std::string text = JsonGetString(JsonMember(pair, "value"));
      if (!parameter.empty() && !text.empty()) output.parameters[parameter] = text;
    });
  }
  if (json_object* value = JsonMember(element, "local_ip")) output.local_ip = JsonGetString(value);
  // 0: any local port; the identifiers 0 let the sender choose.
  Utils::JsonReadIntField(JsonMember(element, "local_port"), 0, 65535, output.local_port);
  Utils::JsonReadIntField(JsonMember(element, "transport_stream_id"), 0, 65535, output.transport_stream_id);
  Utils::JsonReadIntField(JsonMember(element, "original_network_id"), 0, 65535, output.original_network_id);
  if (json_object* value = JsonMember(element, "cam")) output.cam = JsonGetString(value);
  if (output.protocol == kMpeg2tsOutputSrt && output.rid.empty()) output.rid = output.id;
  if (output.protocol == kMpeg2tsOutputSrt && output.send_mode == kMpeg2tsSendListen) {
    CheckSrtListenAddress(JsonMember(element, "ip"));
  }
  return output;
}

}  // namespace

std::vector<Mpeg2tsOutputSettings> ReadUDPSenderSettings(json_object* settings, const std::string& log_text) {
  std::vector<Mpeg2tsOutputSettings> outputs;
  Utils::ForEachJsonObject(settings, log_text, [&outputs, &log_text](json_object* element) {
    Mpeg2tsOutputSettings output = ReadOutput(element, log_text);
    if (output.IsValid()) outputs.push_back(std::move(output));
  });
  return outputs;
}
