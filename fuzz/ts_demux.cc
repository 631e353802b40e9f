// fuzz-links: tarvex_mpegts
// Bytes of an MPEG-TS input through the packet cutter (RTP framing and
// resynchronisation included) and the demultiplexer. The listener selects
// every PID, as the probe listener does, and routes the payloads into an
// MPEG2TSLiveStream, so every codec path converts into a real
// LiveStreamInfo; the program expiry runs now and then.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream.h"
#include "mpegts/mpeg2ts_packet_cutter.h"
#include "mpegts/mpeg2ts_program_classes.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace {

class FuzzListener final : public IMpeg2TSTransportListener {
 public:
  explicit FuzzListener(MPEG2TSLiveStream& stream) : stream_(stream) {}
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnProgramsUpdated(Mpeg2tsTransportStream& ts, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codecs,
                         const Mpeg2tsDescriptorMap& languages, const Mpeg2tsExtraDescriptorMap& extra,
                         Mpeg2tsPidSet& selected) override {
    Mpeg2tsProgramClasses c;
    ClassifyMpeg2tsPrograms(types, c);
    stream_.updateAvailable(ts.GetName(), c.video_pid, c.audio_pid, c.video_pids, c.audio_pids, c.scte35_pid,
                            c.subtitle_pid, c.klv_pids, types, codecs, languages, extra, selected);
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
  void OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                   int64_t dts, bool random_access) override {
    stream_.OnPesPacket(name, pid, data, size, pts, dts, random_access);
  }
  void OnPesEnd(const std::string& name, uint16_t pid) override { stream_.OnPesEnd(name, pid); }
  void OnSpliceInfoSection(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size) override {
    stream_.OnSpliceInfoSection(name, pid, data, size);
  }

 private:
  MPEG2TSLiveStream& stream_;
};

LiveStreamManager& Registry() {
  static LiveStreamManager* registry = [] {
    std::istringstream config(
        "scte35_processing_enabled = true\ndvb_subtitles_processing_enabled = true\n"
        "max_forwarded_klv_streams = 2\nmpeg2ts_timestamp_overrun_processing_enabled = true\n"
        "mpegts_latm_probe_enabled = true\n");
    LoadConfigFile(config, GetConfig());
    auto* made = new LiveStreamManager();
    made->SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    return made;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LiveStreamManager& registry = Registry();
  Mpeg2tsStreamSettings settings;
  settings.app = "live";
  settings.stream = "fuzz";
  settings.video_cam = "cam";
  settings.audio_cam = "cam";
  MPEG2TSLiveStream stream(settings, &registry);
  FuzzListener listener(stream);
  Mpeg2tsTransportStream ts;
  ts.Create(&listener, "cam", false, "");
  Mpeg2tsPacketCutter cutter(ts, 0);
  // Slices of varying size, as datagrams or TCP reads would cut them.
  size_t at = 0;
  uint32_t round = 0;
  while (at < size) {
    const size_t slice = std::min<size_t>(size - at, 97 + (round * 389) % 1500);
    cutter.FeedData(data + at, static_cast<uint32_t>(slice));
    at += slice;
    if (++round % 16 == 0) ts.ExpirePrograms();
  }
  ts.Flush();
  return 0;
}
