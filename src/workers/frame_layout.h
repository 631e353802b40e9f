#pragma once
// The plane arithmetic of the frame messages, shared by the writer and the
// readers so that both refuse the same frames. Sizes are 64-bit: a width,
// height or line size off the wire may be anything.
#include <cstdint>
#include <string>

#include "workers/pipe_messages.h"

struct VideoPlaneLayout {
  int count = 0;            // line sizes and planes carried
  int32_t linesize[3] = {};
  uint64_t size[3] = {};    // bytes of each plane
  uint64_t total = 0;
};

// Fills layout for a frame of these fields. False with error set when the
// frame cannot be carried: an unknown pixel format ("unsupported frame
// format=%d"), width or height not above 0, a negative line size or one
// shorter than a row of the plane.
bool ComputeVideoPlanes(int32_t format, int32_t width, int32_t height, const int32_t* linesizes,
                        VideoPlaneLayout& layout, std::string& error);

// Planes of an audio frame: the channel count for planar formats, else 1.
// False with error set for an unknown sample format, a negative plane size,
// no channel, more than kMaxFramePlanes planes, or (when frame_channels is
// not negative) a channel count other than the layout's.
bool ComputeAudioPlanes(int32_t sample_format, uint64_t channel_layout, int32_t frame_channels,
                        int32_t plane_size, int& planes, std::string& error);

// Line sizes a VideoFrame of the format carries; 0 for other formats.
int VideoLineCount(int32_t format);
// Channels the mask names.
int ChannelsOfLayout(uint64_t channel_layout);
bool IsPlanarSampleFormat(int32_t sample_format);
// Bytes of one sample of the format (planar or packed); 0 when unknown.
int SampleFormatBytes(int32_t sample_format);
// False with error set when a plane of plane_size bytes cannot hold samples
// samples of the format (of every channel for a packed format): encoders
// would read the missing bytes past the plane. Computed in 64 bits.
bool CheckAudioPlaneSize(int32_t sample_format, uint64_t channel_layout, int32_t samples, int32_t plane_size,
                         std::string& error);
