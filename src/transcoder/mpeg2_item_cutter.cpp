#include "transcoder/mpeg2_item_cutter.h"

#include "core/base/logger.h"
#include "formats/sei_readers.h"

namespace {

constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kUserDataStartCode = 0xB2;
constexpr int kPictureTypeP = 2;

bool Send(VideoDecoder& decoder, const AVPacketWrapperPtr& packet, const std::string& name) {
  if (decoder.WritePacket(packet)) return true;
  LogError("failed to decode mpeg2video packet for [%s]", name.c_str());
  return false;
}

}  // namespace

bool SendMpeg2Pictures(VideoDecoder& decoder, const AVPacketWrapperPtr& packet, const uint8_t* data, uint32_t size,
                       const Mpeg2ItemTiming& timing, int64_t& next_dts, bool collect_captions,
                       const std::string& name) {
  // An empty packet would put the decoder into draining.
  if (size == 0) return true;
  AVPacket* out = packet->Get();
  int64_t dts = 0;
  int64_t pts = AV_NOPTS_VALUE;
  if (timing.has_time) {
    dts = timing.dts;
    pts = timing.pts;
    next_dts = dts;
  } else {
    dts = next_dts;
  }
  const int64_t first_dts = dts;
  const int64_t first_pts = timing.has_time ? pts : next_dts;

  CaptionSlot captions;
  const uint8_t* picture = data;
  bool first_picture = true;
  int picture_type = 0;
  int64_t user_data = -1;
  uint32_t i = 0;
  while (size >= 4 && i <= size - 4) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = data[i + 3];
    if (collect_captions) {
      if (user_data >= 0) {
        ParseMpeg2UserDataCaptions(data + user_data, i - static_cast<uint32_t>(user_data), &captions);
        user_data = -1;
      }
      if (code == kUserDataStartCode) user_data = i;
    }
    if (code == kPictureStartCode) {
      if (!first_picture) {
        const auto length = static_cast<int64_t>(data + i - picture);
        if (picture_type == kPictureTypeP) pts = AV_NOPTS_VALUE;
        if (length <= 0) {
          LogError("invalid mpeg2video packet size [%s]", name.c_str());
          return false;
        }
        out->data = const_cast<uint8_t*>(picture);
        out->size = static_cast<int>(length);
        out->dts = dts;
        out->pts = pts;
        if (!Send(decoder, packet, name)) return false;
        picture = data + i;
        next_dts += decoder.GetFrameDuration();
        dts = pts = next_dts;
      }
      first_picture = false;
      // picture_coding_type sits in the second byte after the start code;
      // an item may end before it (items come from outside ingest).
      picture_type = size - i >= 6 ? (data[i + 5] >> 3) & 0x07 : 0;
    }
    i += 4;
  }
  if (collect_captions && user_data >= 0) {
    ParseMpeg2UserDataCaptions(data + user_data, i - static_cast<uint32_t>(user_data), &captions);
  }
  int64_t length = size;
  if (picture != data) {
    length = static_cast<int64_t>(data + size - picture);
    if (length <= 0) {
      LogError("invalid mpeg2video packet size for [%s]", name.c_str());
      return false;
    }
    if (picture_type == kPictureTypeP) pts = AV_NOPTS_VALUE;
  }
  if (collect_captions) decoder.QueueCea708(first_dts, first_pts, captions);
  out->data = const_cast<uint8_t*>(picture);
  out->size = static_cast<int>(length);
  out->dts = dts;
  out->pts = pts;
  if (!Send(decoder, packet, name)) return false;
  next_dts += decoder.GetFrameDuration();
  return true;
}
