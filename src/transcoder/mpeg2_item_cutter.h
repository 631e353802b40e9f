#pragma once
// An MPEG-2 video ring item may hold several coded pictures (MPEG-TS ingest
// stores what one PES carried); the decoder gets each as a packet of its
// own, cut out by moving the packet's data pointer, never copying.
#include <cstdint>
#include <string>

#include "codecs/codec_adapters.h"

struct Mpeg2ItemTiming {
  bool has_time = false;  // false: the running dts, no pts
  int64_t dts = 0;
  int64_t pts = 0;
};

// Sends the pictures of data[0, size) to decoder through packet (its data,
// size, dts and pts are set per picture; its buffer reference is left as
// the caller set it). next_dts runs on by the decoder's frame duration per
// picture. P pictures after the first lose their pts (their presentation
// time is not known from the item). With collect_captions the ATSC user
// data of the item is queued for the first picture's frame. False, with
// the error logged under name ("app/stream"), when a picture is empty or
// the decoder refuses one.
bool SendMpeg2Pictures(VideoDecoder& decoder, const AVPacketWrapperPtr& packet, const uint8_t* data, uint32_t size,
                       const Mpeg2ItemTiming& timing, int64_t& next_dts, bool collect_captions,
                       const std::string& name);
