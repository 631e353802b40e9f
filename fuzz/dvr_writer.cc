// fuzz-links: tarvex_dvr
// A recorded live stream: a publisher's codec configurations, frames and
// side data (as FLV tags carry them) through the ring's writers into one
// DVR writer context, which cuts them into segments stored in an archive in
// a per-process scratch directory (emptied every few hundred runs).
// Input: one byte of settings (bit 0 drop_invalid_segments, bit 1
// keep_proto_timestamps, bit 2 scte35_markers, bit 3 dvb_subtitles, bit 4
// id3_info, bits 5 to 7 segment_duration), then the records of
// live_packager.cc (its seeds fit):
//   kind (1) | timestamp ms (4, big-endian) | composition ms (3) | length (2) | bytes
// with three more kinds: 16 an MPEG-2 video frame, 17 Speex audio, 18 ID3
// data. Kind bit 7 marks a key frame.
#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/audio_frames.h"
#include "formats/hevc_config.h"
#include "formats/mpeg2ts_descriptor.h"
#include "dvr/dvr_context.h"

namespace {

enum Kind : uint8_t {
  kAvcConfig = 0,
  kAvcFrame = 1,
  kAacConfig = 2,
  kAudioFrame = 3,
  kHevcConfig = 4,
  kHevcFrame = 5,
  kAc3Frame = 6,
  kEac3Frame = 7,
  kMp3Config = 8,
  kAv1Config = 9,
  kAv1Frame = 10,
  kTitle = 11,
  kIcyBlock = 12,
  kScte35 = 13,
  kSubtitle = 14,
  kKlv = 15,
  kMpeg2Frame = 16,
  kSpeex = 17,
  kId3 = 18,
  kKinds = 19,
};

constexpr uint32_t kRingItems = 256;
constexpr int kRunsPerDirectory = 300;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The scratch directory of this process, emptied every kRunsPerDirectory
// runs; each run records into a directory of its own inside it.
const std::string& ScratchBase() {
  static const std::string base = [] {
    char pattern[] = "/tmp/tarvex-fuzz-dvr-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp/tarvex-fuzz-dvr");
  }();
  return base;
}

void RemoveScratch() { nftw(ScratchBase().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string NextArchivePath() {
  const std::string& base = ScratchBase();
  static const bool cleaned_at_exit = std::atexit(RemoveScratch) == 0;
  (void)cleaned_at_exit;
  static int runs = 0;
  if (++runs % kRunsPerDirectory == 0) {
    nftw(base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(base.c_str(), 0700);
  }
  return base + "/" + std::to_string(runs % kRunsPerDirectory);
}

void Feed(RtmpStreamBuffer& ring, uint8_t kind_byte, uint64_t timestamp, uint32_t composition, const uint8_t* data,
          uint32_t size) {
  const bool key = (kind_byte & 0x80) != 0;
  switch ((kind_byte & 0x7F) % kKinds) {
    case kAvcConfig:
      ring.SetAvcSequenceHeader(data, size, data, size);
      break;
    case kAvcFrame:
      ring.AddAvcFrame(data, size, timestamp, composition, key ? 1 : 2);
      break;
    case kAacConfig:
      if (size >= 2) {
        ring.SetAacSequenceHeader(nullptr, data, size, data[0] >> 3, ((data[0] & 7) << 1) | (data[1] >> 7),
                                  (data[1] >> 3) & 15);
      }
      break;
    case kAudioFrame: {
      static constexpr uint8_t kAac[2] = {0xAF, 0x01};
      static constexpr uint8_t kMp3[1] = {0x2F};
      if (ring.IsAudioMp3()) {
        ring.AddAudioFrame(kMp3, 1, data, size, timestamp);
      } else {
        ring.AddAudioFrame(kAac, 2, data, size, timestamp);
      }
      break;
    }
    case kHevcConfig: {
      auto sets = std::make_unique<HevcParameterSets>();
      if (ParseHvcCParameterSets(data, size, sets->vps, sets->sps, sets->pps)) {
        ring.SetHevcSequenceHeader(std::move(sets), data, size, nullptr, 0);
      }
      break;
    }
    case kHevcFrame:
      ring.AddHevcFrame(data, size, timestamp, composition, key ? 1 : 2);
      break;
    case kAc3Frame: {
      uint32_t rate = 0, frame_size = 0;
      uint8_t channels = 0;
      if (Ac3ParseSyncFrame(data, size, rate, frame_size) && Ac3GetChannelCode(data, size, channels)) {
        ring.SetAudioAc3(rate, channels);
      }
      ring.AddAc3Frame(data, size, timestamp, 0);
      break;
    }
    case kEac3Frame: {
      Eac3FrameInfo info;
      uint32_t frame_size = 0;
      if (Eac3ParseSyncFrame(info, data, size, frame_size, false)) {
        ring.SetAudioEac3(info.sample_rate, info.channel_code);
      }
      ring.AddEac3Frame(data, size, timestamp, 0);
      break;
    }
    case kMp3Config:
      ring.SetAudioMp3(44100);
      break;
    case kAv1Config:
      ring.SetAv1SequenceHeader(data, size);
      break;
    case kAv1Frame:
      ring.AddAv1Frame(data, size, timestamp, key ? 1 : 2);
      break;
    case kTitle:
      ring.setMetadata(data, size, true);
      break;
    case kIcyBlock:
      ring.AddIcyMetadata(data, size);
      break;
    case kScte35:
      ring.AddSpliceInfo(data, size);
      break;
    case kSubtitle: {
      if (size < 1 || data[0] > size - 1) break;
      auto descriptor = data[0] > 0 ? std::make_shared<Mpeg2tsDescriptor>(data + 1, data[0]) : nullptr;
      ring.AddSubtitle(descriptor, data + 1 + data[0], size - 1 - data[0], timestamp * 90, composition % 90000);
      break;
    }
    case kKlv:
      if (size >= 1) ring.AddKlv(data[0], data + 1, size - 1, timestamp * 90 + composition, timestamp * 90);
      break;
    case kMpeg2Frame:
      ring.SetVideoMpeg2();
      ring.AddMpeg2VideoFrame(data, size, timestamp * 90, composition, key ? 1 : 0);
      break;
    case kSpeex:
      ring.SetAudioSpeex();
      break;
    case kId3: {
      SocketBuffer bytes(1024, 65536);
      if (bytes.Append(data, size)) ring.SetId3Data(bytes);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    SetLogLevel(-1);
    return true;
  }();
  (void)quiet;
  DvrStreamSettings settings;
  settings.app = "live";
  settings.stream = "fuzz";
  settings.drop_invalid_segments = (data[0] & 1) != 0;
  settings.keep_proto_timestamps = (data[0] & 2) != 0;
  settings.scte35_markers = (data[0] & 4) != 0;
  settings.dvb_subtitles = (data[0] & 8) != 0;
  settings.id3_info = (data[0] & 16) != 0;
  settings.segment_duration = data[0] >> 5;
  settings.storage_format = 1;

  auto archive = std::make_shared<DvrArchive>("live", "fuzz", NextArchivePath(), settings);
  uint64_t now_seconds = 1700000000;
  archive->SetClock([&now_seconds] { return now_seconds; });
  if (!archive->LoadArchive()) return 0;
  LiveRingSettings ring_settings;
  ring_settings.capacity = kRingItems;
  ring_settings.dvr_initial_offset = kRingItems;
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "fuzz", "", false, 1, ring_settings);
  uint64_t now_ms = now_seconds * 1000;
  auto context = std::make_shared<DvrContext>(
      ring, settings, archive, [&now_ms] { return now_ms += 7; }, 1 << 20);

  size_t offset = 1;
  int records = 0;
  while (size - offset >= 10) {
    const uint8_t* header = data + offset;
    const uint8_t kind = header[0];
    const uint64_t timestamp = (uint64_t{header[1]} << 24) | (uint64_t{header[2]} << 16) |
                               (uint64_t{header[3]} << 8) | header[4];
    const uint32_t composition = (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) | header[7];
    size_t length = (size_t{header[8]} << 8) | header[9];
    offset += 10;
    if (length > size - offset) length = size - offset;
    // Each frame in a buffer of its own size, so reads past it are caught.
    std::vector<uint8_t> frame(data + offset, data + offset + length);
    Feed(*ring, kind, timestamp, composition, frame.data(), static_cast<uint32_t>(frame.size()));
    offset += length;
    // Passes now and then, so a small ring can overtake the reader.
    if (++records % 48 == 0) {
      context->Process();
      now_seconds += 2;
    }
  }
  context->Process();
  // The last reference: the open segments are stored.
  context.reset();
  return 0;
}
