#pragma once
// What the DVR TS chunk makers with and without audio share: the video codec
// variants, the codec header, the pass over the video segment, the
// interleaving window and the pass over the stored subtitle packets.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/socket_buffer.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/mp4_loader.h"

namespace dvr_ts_detail {

enum class VideoCodec { kAvc, kHevc, kMpeg2 };

struct VideoVariant {
  VideoCodec codec;
  uint8_t stream_type;         // PMT stream type of PID 0x100
  const char* loader_message;  // logged by the video-only makers for a damaged segment
};

extern const VideoVariant kAvcVariant;
extern const VideoVariant kHevcVariant;
extern const VideoVariant kMpeg2Variant;

// Built once per chunk and handed to the writer for every sample.
struct CodecHeader {
  // AVC: the delimiter and start code, then the parameter sets; avc_length
  // of Build says how much of it may be used.
  uint8_t avc[kAvcTsHeaderLarge];
  std::optional<SocketBuffer> hevc;
  const uint8_t* data = nullptr;
  uint32_t length = 0;

  bool Build(const VideoVariant& variant, const VideoSegmentRef& video, uint32_t avc_length);
};

// Composition offset of a run entry: signed in a version 1 run.
int64_t CompositionOffset(const Mp4SampleRun<MemoryMP4Source>& run, uint32_t raw);
// size bytes at offset of a segment; throws
// InvalidFileformatMP4LoaderException when they are not all inside it.
const uint8_t* SampleBytes(const uint8_t* segment, uint64_t segment_size, uint64_t offset, uint32_t size);

// The PAT and PMT at the start of the output; false after a log line.
bool WritePatPmtHead(SocketBuffer& output, uint8_t video_stream_type, uint8_t audio_stream_type, uint8_t psi_counter,
                     const Mpeg2tsDescriptor* subtitling_descriptor);

// Where audio frames and subtitle packets due after a video sample lie.
struct Window {
  uint64_t first = 0;
  uint64_t last = 0;
  uint32_t timescale = 0;
  // The last sample ends at time 0: nothing can be due.
  bool nothing_due = false;

  int Compare(uint64_t time, uint32_t time_scale) const;
};

struct VideoPass {
  MP4Loader loader;
  const Mp4SampleRun<MemoryMP4Source>* run = nullptr;
  const uint8_t* segment = nullptr;
  uint64_t segment_size = 0;
  uint32_t timescale = 0;
  uint64_t start = 0;
  uint64_t decode_time = 0;
  uint64_t offset = 0;
  uint8_t counter = 0;

  // Loads the segment; the loader's exceptions pass.
  void Open(const VideoSegmentRef& ref);
  // Writes sample k at the current offset and decode time and returns its
  // duration and size (the caller moves on); false after a log line.
  bool WriteSample(SocketBuffer& output, const VideoVariant& variant, const CodecHeader& header, uint32_t k,
                   uint32_t& duration, uint32_t& size);
};

// The window after video sample k, given its duration.
Window MakeWindow(const VideoPass& video, uint32_t k, uint32_t duration);

struct SubtitlePass {
  const std::vector<SubtitleSegmentRef>* segments = nullptr;
  size_t index = 0;
  uint32_t packet = 0;

  // The first segment's descriptor replaces the slot; false when it has
  // none.
  bool Begin(const std::vector<SubtitleSegmentRef>& list, std::shared_ptr<Mpeg2tsDescriptor>& slot);
  // Appends the stored packets due in the window; false for a malformed
  // segment or a full output.
  bool Interleave(SocketBuffer& output, const Window& window);
};

}  // namespace dvr_ts_detail
