#include "workers/frame_layout.h"

#include <bit>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

// Bytes a row of each plane needs at the least, so that a short line size
// cannot make the planes smaller than the picture they claim to hold.
bool MinimumLines(int32_t format, int64_t width, int64_t minimum[3], int& count) {
  const int64_t half = (width + 1) / 2;
  switch (format) {
    case kPipePixYuv420p:
      count = 3;
      minimum[0] = width;
      minimum[1] = half;
      minimum[2] = half;
      return true;
    case kPipePixNv12:
      count = 2;
      minimum[0] = width;
      minimum[1] = half * 2;
      return true;
    case kPipePixBgra:
      count = 1;
      minimum[0] = width * 4;
      return true;
    case kPipePixUyvy422:
      count = 1;
      minimum[0] = half * 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ComputeVideoPlanes(int32_t format, int32_t width, int32_t height, const int32_t* linesizes,
                        VideoPlaneLayout& layout, std::string& error) {
  int64_t minimum[3] = {};
  layout = VideoPlaneLayout();
  if (!MinimumLines(format, width, minimum, layout.count)) {
    error = "unsupported frame format=" + std::to_string(format);
    return false;
  }
  if (width <= 0 || height <= 0) {
    error = "unsupported frame size=" + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  for (int i = 0; i < layout.count; ++i) {
    const int32_t line = linesizes[i];
    if (line < 0 || line < minimum[i]) {
      error = "unsupported frame line size=" + std::to_string(line) + " plane=" + std::to_string(i);
      return false;
    }
    layout.linesize[i] = line;
    const uint64_t product = static_cast<uint64_t>(line) * static_cast<uint64_t>(height);
    // The chroma planes of the 4:2:0 formats have half the rows.
    layout.size[i] = (i > 0 && (format == kPipePixYuv420p || format == kPipePixNv12)) ? product / 2 : product;
    layout.total += layout.size[i];
  }
  return true;
}

int VideoLineCount(int32_t format) {
  int64_t minimum[3] = {};
  int count = 0;
  return MinimumLines(format, 1, minimum, count) ? count : 0;
}

int ChannelsOfLayout(uint64_t channel_layout) { return std::popcount(channel_layout); }

bool IsPlanarSampleFormat(int32_t sample_format) {
  return (sample_format >= AV_SAMPLE_FMT_U8P && sample_format <= AV_SAMPLE_FMT_DBLP) ||
         sample_format == AV_SAMPLE_FMT_S64P;
}

bool ComputeAudioPlanes(int32_t sample_format, uint64_t channel_layout, int32_t frame_channels,
                        int32_t plane_size, int& planes, std::string& error) {
  if (sample_format < 0 || sample_format >= AV_SAMPLE_FMT_NB) {
    error = "unsupported sample format=" + std::to_string(sample_format);
    return false;
  }
  const int channels = ChannelsOfLayout(channel_layout);
  if (channels < 1) {
    error = "unsupported channel layout=" + std::to_string(channel_layout);
    return false;
  }
  if (frame_channels >= 0 && frame_channels != channels) {
    error = "channel count=" + std::to_string(frame_channels) + " differs from layout channels=" +
            std::to_string(channels);
    return false;
  }
  planes = IsPlanarSampleFormat(sample_format) ? channels : 1;
  if (planes > kMaxFramePlanes) {
    error = "unsupported planar channel count=" + std::to_string(planes);
    return false;
  }
  if (plane_size < 0) {
    error = "unsupported plane size=" + std::to_string(plane_size);
    return false;
  }
  return true;
}

int SampleFormatBytes(int32_t sample_format) {
  switch (sample_format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return 1;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return 4;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      return 8;
    default:
      return 0;
  }
}

bool CheckAudioPlaneSize(int32_t sample_format, uint64_t channel_layout, int32_t samples, int32_t plane_size,
                         std::string& error) {
  if (samples < 0) {
    error = "unsupported sample count=" + std::to_string(samples);
    return false;
  }
  const int bytes = SampleFormatBytes(sample_format);
  const int channels = ChannelsOfLayout(channel_layout);
  const uint64_t per_plane = IsPlanarSampleFormat(sample_format) ? 1 : static_cast<uint64_t>(channels);
  const uint64_t needed = static_cast<uint64_t>(samples) * static_cast<uint64_t>(bytes) * per_plane;
  if (bytes == 0 || plane_size < 0 || needed > static_cast<uint64_t>(plane_size)) {
    error = "audio plane size=" + std::to_string(plane_size) + " below samples=" + std::to_string(samples) +
            " of " + std::to_string(bytes * static_cast<int>(per_plane)) + " bytes";
    return false;
  }
  return true;
}
