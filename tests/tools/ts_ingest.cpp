// Sends MPEG-TS files through the ingest path: the bytes are cut in random
// slices (the seed is printed), optionally framed as RTP (a 12-byte header
// per 7 packets), fed to the packet cutter and the demultiplexer, and the
// PES payloads go to MPEG2TSLiveStreams registered in the real registry
// with the real packager. Every ring item of each stream is written out as
// one line: "<item type> <timestamp> <composition offset> <size>".
//   ts_ingest [options] <out> <video.ts> [<audio.ts>]
// Options:
//   --seed N            the split seed (else drawn and printed)
//   --rtp               RTP framing
//   --config "k = v"    a configuration line (repeatable)
//   --log-dir D         open the main log there (debug level)
//   --stream NAME       app/stream name (default live/ingest)
//   --video-pid P --audio-pid P --video-index I --audio-index I
//   --expire            run the program expiry after every megabyte
//   --hls               package HLS MPEG-TS chunks of 2 s
//   --chunklist F       write the HLS chunk list there at the end
//   --hold              register the name first as a stream that may not be
//                       replaced (the MPEG-TS stream is then refused)
// With two files the first gives the video and the second the audio.
// Exit code 0 on success, 1 on a usage or file error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream.h"
#include "mpegts/mpeg2ts_packet_cutter.h"
#include "mpegts/mpeg2ts_program_classes.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace {

// Routes one input's program lists and payloads to the streams that name it,
// as the live stream manager does.
class IngestListener final : public IMpeg2TSTransportListener {
 public:
  explicit IngestListener(std::vector<std::unique_ptr<MPEG2TSLiveStream>>& streams) : streams_(streams) {}
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnProgramsUpdated(Mpeg2tsTransportStream& ts, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codecs,
                         const Mpeg2tsDescriptorMap& languages, const Mpeg2tsExtraDescriptorMap& extra,
                         Mpeg2tsPidSet& selected) override {
    Mpeg2tsProgramClasses classes;
    ClassifyMpeg2tsPrograms(types, classes);
    for (auto& stream : streams_) {
      const Mpeg2tsStreamSettings& s = stream->GetSettings();
      if (s.video_cam != ts.GetName() && s.audio_cam != ts.GetName()) continue;
      stream->updateAvailable(ts.GetName(), classes.video_pid, classes.audio_pid, classes.video_pids,
                              classes.audio_pids, classes.scte35_pid, classes.subtitle_pid, classes.klv_pids, types,
                              codecs, languages, extra, selected);
    }
  }
  void OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                   int64_t dts, bool random_access) override {
    for (auto& stream : streams_) stream->OnPesPacket(name, pid, data, size, pts, dts, random_access);
  }
  void OnPesEnd(const std::string& name, uint16_t pid) override {
    for (auto& stream : streams_) stream->OnPesEnd(name, pid);
  }
  void OnSpliceInfoSection(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size) override {
    for (auto& stream : streams_) stream->OnSpliceInfoSection(name, pid, data, size);
  }

 private:
  std::vector<std::unique_ptr<MPEG2TSLiveStream>>& streams_;
};

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
  size_t at = 0;
  uint32_t packets = 0;  // fed since the last RTP header
  uint16_t rtp_sequence = 0;
  std::unique_ptr<Mpeg2tsTransportStream> ts;
  std::unique_ptr<Mpeg2tsPacketCutter> cutter;
};

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// With RTP framing the slices are cut on the 12 + 7 x 188 byte units.
std::vector<uint8_t> Frame(Input& input, bool rtp) {
  if (!rtp) return input.bytes;
  std::vector<uint8_t> out;
  for (size_t at = 0; at < input.bytes.size(); at += 7 * 188) {
    const uint16_t seq = input.rtp_sequence++;
    const uint8_t header[12] = {0x80, 0x21, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
                                0x12, 0x34, 0x56, 0x78};
    out.insert(out.end(), header, header + 12);
    const size_t n = std::min<size_t>(7 * 188, input.bytes.size() - at);
    out.insert(out.end(), input.bytes.begin() + at, input.bytes.begin() + at + n);
  }
  return out;
}

void Drain(MPEG2TSLiveStream& stream, int64_t& position, std::string& out, bool& overrun) {
  const std::shared_ptr<LiveStreamInfo>& live = stream.GetLiveStream();
  if (!live) return;
  const RtmpStreamBufferPtr& ring = live->GetRing();
  RtmpBufferItemPtr item;
  for (;;) {
    const int result = ring->NextChecked(position, item);
    if (result == kRingOverrun) {
      overrun = true;
      return;
    }
    if (result != kRingItem) return;
    char line[128];
    std::snprintf(line, sizeof(line), "%u %llu %u %u\n", static_cast<unsigned>(item->GetType()),
                  static_cast<unsigned long long>(item->GetTimestamp()), item->GetCompositionOffset(),
                  item->GetPayloadSize());
    out += line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = std::random_device{}();
  bool rtp = false;
  bool expire = false;
  bool hls = false;
  bool hold = false;
  std::string chunklist;
  std::string config_lines;
  std::string log_dir;
  Mpeg2tsStreamSettings settings;
  settings.app = "live";
  settings.stream = "ingest";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seed" && has_value) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rtp") {
      rtp = true;
    } else if (arg == "--expire") {
      expire = true;
    } else if (arg == "--hls") {
      hls = true;
    } else if (arg == "--hold") {
      hold = true;
    } else if (arg == "--chunklist" && has_value) {
      chunklist = argv[++i];
    } else if (arg == "--config" && has_value) {
      config_lines += std::string(argv[++i]) + "\n";
    } else if (arg == "--log-dir" && has_value) {
      log_dir = argv[++i];
    } else if (arg == "--stream" && has_value) {
      const std::string name = argv[++i];
      const size_t slash = name.find('/');
      settings.app = name.substr(0, slash);
      settings.stream = slash == std::string::npos ? "" : name.substr(slash + 1);
    } else if (arg == "--video-pid" && has_value) {
      settings.video_pid = static_cast<int16_t>(std::atoi(argv[++i]));
    } else if (arg == "--audio-pid" && has_value) {
      settings.audio_pid = static_cast<int16_t>(std::atoi(argv[++i]));
    } else if (arg == "--video-index" && has_value) {
      settings.video_index = std::atoi(argv[++i]);
    } else if (arg == "--audio-index" && has_value) {
      settings.audio_index = std::atoi(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    std::fprintf(stderr, "usage: ts_ingest [options] <out> <video.ts> [<audio.ts>]\n");
    return 1;
  }
  if (!log_dir.empty()) {
    std::string option = "--log-dir=" + log_dir;
    char program[] = "tarvex";
    char* args[] = {program, option.data()};
    if (!ParseCommandLine(2, args) || OpenMainLogFile() != 0) {
      std::fprintf(stderr, "cannot open the log in %s\n", log_dir.c_str());
      return 1;
    }
    SetLogLevel(kLogDebug);
  }
  std::istringstream config_in(config_lines);
  if (LoadConfigFile(config_in, GetConfig()) != 0) {
    std::fprintf(stderr, "bad configuration lines\n");
    return 1;
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  // The reader here wants MPEG-2 video items too (a player that asks for
  // them turns them on in the server).
  LiveStreamManager::GetInstance().SetLiveStreamInfoFactory([](const LiveStreamInfoParams& params) {
    LiveStreamInfoPtr info = MakeLiveStreamInfo(params);
    if (auto live = AsLiveStreamInfo(info)) live->GetRing()->EnableMpeg2VideoItems();
    return info;
  });

  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  if (hls) {
    LiveStreamSettings global;
    global.protocols = LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts;
    global.chunk_duration = 2;
    global.chunk_count = 100;
    registry.SetRtmpSettings("ts_ingest", RtmpInterfaceList(), global, {}, AbrSettings());
  }
  // HLS chunks live in the shared media cache.
  TimeService clock;
  DataCache cache(256 << 20, &clock);
  DataCache::SetInstance(&cache);
  LiveStreamInfoPtr holder;
  if (hold) holder = registry.registerStream(settings.app, settings.stream, 1, true, false, "", "", "");

  std::vector<Input> inputs(positional.size() - 1);
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].name = inputs.size() == 1 ? "cam" : (i == 0 ? "video" : "audio");
    if (!ReadFile(positional[i + 1], inputs[i].bytes)) {
      std::fprintf(stderr, "cannot read %s\n", positional[i + 1].c_str());
      return 1;
    }
    inputs[i].bytes = Frame(inputs[i], rtp);
  }
  settings.video_cam = inputs.front().name;
  settings.audio_cam = inputs.back().name;

  std::vector<std::unique_ptr<MPEG2TSLiveStream>> streams;
  streams.push_back(std::make_unique<MPEG2TSLiveStream>(settings));
  IngestListener listener(streams);
  for (Input& input : inputs) {
    input.ts = std::make_unique<Mpeg2tsTransportStream>();
    input.ts->Create(&listener, input.name, false, "");
    input.cutter = std::make_unique<Mpeg2tsPacketCutter>(*input.ts, 7);
  }

  std::mt19937_64 random(seed);
  std::string out;
  int64_t position = -1;
  bool overrun = false;
  size_t since_expiry = 0;
  for (bool more = true; more;) {
    more = false;
    for (Input& input : inputs) {
      if (input.at >= input.bytes.size()) continue;
      more = true;
      const size_t n = std::min<size_t>(1 + random() % 3000, input.bytes.size() - input.at);
      input.cutter->FeedData(input.bytes.data() + input.at, static_cast<uint32_t>(n));
      input.at += n;
      since_expiry += n;
      if (expire && since_expiry >= (1u << 20)) {
        input.ts->ExpirePrograms();
        since_expiry = 0;
      }
      Drain(*streams.front(), position, out, overrun);
    }
  }
  for (Input& input : inputs) input.ts->Flush();
  Drain(*streams.front(), position, out, overrun);
  if (overrun) {
    std::fprintf(stderr, "ring overrun\n");
    return 1;
  }
  if (!chunklist.empty() && streams.front()->GetLiveStream()) {
    LiveStreamInfo& live = *streams.front()->GetLiveStream();
    std::ostringstream list;
    uint64_t first_sequence = 0;
    live.Lock();
    if (live.WriteLowLatencyChunklist(list, "") != 0) live.WriteHlsChunklist(list, first_sequence, false);
    live.Unlock();
    std::ofstream(chunklist) << list.str();
  }
  std::printf("registration %u video_pid %u audio_pid %u\n", streams.front()->GetRegistrationState(),
              streams.front()->GetVideoPid(), streams.front()->GetAudioPid());
  for (Input& input : inputs) input.ts.reset();
  streams.clear();
  if (holder) registry.unregisterStream(holder);
  DataCache::SetInstance(nullptr);
  std::ofstream file(positional[0], std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  CloseLogFiles();
  return file.good() ? 0 : 1;
}
