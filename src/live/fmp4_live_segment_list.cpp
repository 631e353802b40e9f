#include "live/fmp4_live_segment_list.h"

Fmp4LiveSegmentList::Fmp4LiveSegmentList(const std::string& app, const std::string& stream, uint64_t, uint32_t,
                                         uint32_t)
    : app_(app), stream_(stream) {}

void Fmp4LiveSegmentList::generate_audio_initialization_segment(const std::string& audio_codec, uint32_t, uint32_t,
                                                                const uint8_t*, uint32_t, uint32_t, uint8_t) {
  audio_codec_ = audio_codec;
}

void Fmp4LiveSegmentList::generate_cenc_audio_initialization_segment(const std::string& audio_codec, uint32_t,
                                                                     uint32_t, const uint8_t*, uint32_t, uint32_t,
                                                                     uint8_t, const CencInitParams&) {
  audio_codec_ = audio_codec;
}

void Fmp4LiveSegmentList::generate_h264_initialization_segment(uint32_t, uint16_t, uint16_t,
                                                               const std::string& video_codec, const uint8_t*,
                                                               uint32_t) {
  video_codec_ = video_codec;
}

void Fmp4LiveSegmentList::generate_h265_initialization_segment(uint32_t, uint16_t, uint16_t,
                                                               const std::string& video_codec, const uint8_t*,
                                                               uint32_t) {
  video_codec_ = video_codec;
}

std::shared_ptr<const AvcParameterSetRecord> Fmp4LiveSegmentList::generate_cenc_h264_initialization_segment(
    uint32_t, uint16_t, uint16_t, const std::string& video_codec, const uint8_t*, uint32_t, const CencInitParams&) {
  video_codec_ = video_codec;
  return nullptr;
}

std::shared_ptr<const HevcParameterSetRecord> Fmp4LiveSegmentList::generate_cenc_h265_initialization_segment(
    uint32_t, uint16_t, uint16_t, const std::string& video_codec, const uint8_t*, uint32_t, const CencInitParams&) {
  video_codec_ = video_codec;
  return nullptr;
}

void Fmp4LiveSegmentList::SetAudioCodecInfo(uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t) {}

std::shared_ptr<const AvcParameterSetRecord> Fmp4LiveSegmentList::SetAvcVideoCodecInfo(const uint8_t*, uint32_t) {
  return nullptr;
}

std::shared_ptr<const HevcParameterSetRecord> Fmp4LiveSegmentList::SetHevcVideoCodecInfo(const uint8_t*,
                                                                                          uint32_t) {
  return nullptr;
}

int Fmp4LiveSegmentList::WriteVideoChunklist(std::ostream&, const std::string&) const { return 2; }

int Fmp4LiveSegmentList::WriteAudioChunklist(std::ostream&, const std::string&) const { return 2; }

bool Fmp4LiveSegmentList::GetVideoInitSegment(uint64_t, std::vector<uint8_t>&) const { return false; }

bool Fmp4LiveSegmentList::GetAudioInitSegment(uint64_t, std::vector<uint8_t>&) const { return false; }
