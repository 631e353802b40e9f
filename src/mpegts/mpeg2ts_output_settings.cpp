#include "mpegts/mpeg2ts_output_settings.h"

bool Mpeg2tsOutputSource::IsValid() const {
  return !app.empty() && !stream.empty() && pmt_pid != 0 && v_pid != 0 && a_pid != 0;
}

bool Mpeg2tsOutputSource::Equals(const Mpeg2tsOutputSource& other) const {
  return app == other.app && stream == other.stream && pmt_pid == other.pmt_pid && v_pid == other.v_pid &&
         a_pid == other.a_pid && program_number == other.program_number && service_type == other.service_type &&
         provider_name == other.provider_name && service_name == other.service_name;
}

bool Mpeg2tsOutputSettings::IsValid() const {
  if (id.empty() || ip.empty() || port == 0) return false;
  if (cam.empty() && src.empty()) return false;
  if (mux_rate < -1 || mux_rate == 0) return false;
  if (max_cbr_buffer != 0 && !(mux_rate > 0 && start_cbr_buffer < max_cbr_buffer)) return false;
  if (cam.empty()) {
    for (const Mpeg2tsOutputSource& source : src) {
      if (!source.IsValid()) return false;
    }
  }
  return true;
}

Mpeg2tsOutputProtocol Mpeg2tsOutputProtocolFromText(const std::string& text) {
  if (text == "srt") return kMpeg2tsOutputSrt;
  if (text == "rist") return kMpeg2tsOutputRist;
  return kMpeg2tsOutputUdp;
}

Mpeg2tsOutputSendMode Mpeg2tsOutputSendModeFromText(const std::string& text) {
  if (text == "listen") return kMpeg2tsSendListen;
  if (text == "rendezvous") return kMpeg2tsSendRendezvous;
  return kMpeg2tsSendPush;
}
