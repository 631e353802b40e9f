#pragma once
// One item of a live stream's ring: a media frame, a codec configuration or a
// data message, laid out as an RTMP (FLV-style) message body: tag header,
// payload, then a tail of zero bytes that bitstream readers may run into.
// Items are immutable once stored and shared by reference: a reader keeps
// the item it sends even after the ring has overwritten its slot.
#include <cstdint>
#include <memory>

#include "formats/nal_unit_buffer.h"

class FrameBuilder;
class Mpeg2tsDescriptor;

enum class RtmpBufferItemType : uint32_t {
  Metadata = 0,            // AMF "onMetaData" block; no header
  AacSequenceHeader = 1,   // caller's 2-byte audio tag header + AudioSpecificConfig
  AvcSequenceHeader = 2,   // 17 00 00 00 00 + AVCDecoderConfigurationRecord
  AvcKeyFrame = 3,         // 17 01 CT24
  AvcInterFrame = 4,       // 27 01 CT24
  AudioFrame = 5,          // caller's FLV audio tag header
  HevcSequenceHeader = 6,  // 90 "hvc1" (Enhanced RTMP) or 1C 00 00 00 00
  HevcInterFrame = 7,      // A1 "hvc1" CT24 / A3 "hvc1", or 2C 01 CT24
  HevcKeyFrame = 8,        // 91 "hvc1" CT24 / 93 "hvc1", or 1C 01 CT24
  Mpeg2VideoKeyFrame = 9,  // no header, 90 kHz times
  Mpeg2VideoFrame = 10,
  Vp6KeyFrame = 11,        // 14
  Vp6InterFrame = 12,      // 24
  Vp8KeyFrame = 13,
  Vp8InterFrame = 14,
  Vp9KeyFrame = 15,
  Vp9InterFrame = 16,
  Ac3Frame = 17,           // caller's 1-byte header
  Eac3Frame = 18,          // caller's 1-byte header
  G711Frame = 19,
  SpliceInfo = 20,         // SCTE-35 splice_info_section
  Subtitle = 21,           // header: the stream's subtitle descriptor bytes
  IcyMetadata = 22,
  Klv = 23,                // header: 1 byte, the KLV stream number
  OpusHeader = 24,
  OpusFrame = 25,
  Av1SequenceHeader = 26,  // 90 "av01"
  Av1InterFrame = 27,      // A1 "av01"
  Av1KeyFrame = 28,        // 91 "av01"
};

// The ring's video frames as the senders that play advertisements inline
// count them: AVC, HEVC, MPEG-2, VP6, VP8 and VP9 frames; no sequence
// headers, no AV1.
inline bool IsVideoItemType(RtmpBufferItemType type) {
  const uint32_t code = static_cast<uint32_t>(type);
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::AvcInterFrame ||
         (code >= static_cast<uint32_t>(RtmpBufferItemType::HevcInterFrame) &&
          code <= static_cast<uint32_t>(RtmpBufferItemType::Vp9InterFrame));
}
// Those of them that are key frames, and those that are not.
inline bool IsVideoKeyFrameItem(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
    case RtmpBufferItemType::Vp6KeyFrame:
    case RtmpBufferItemType::Vp8KeyFrame:
    case RtmpBufferItemType::Vp9KeyFrame:
      return true;
    default:
      return false;
  }
}
inline bool IsVideoInterFrameItem(RtmpBufferItemType type) {
  return IsVideoItemType(type) && !IsVideoKeyFrameItem(type);
}
// AAC/MP3, AC-3, E-AC-3 and G.711 frames (not Opus).
inline bool IsAudioItemType(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::AudioFrame:
    case RtmpBufferItemType::Ac3Frame:
    case RtmpBufferItemType::Eac3Frame:
    case RtmpBufferItemType::G711Frame:
      return true;
    default:
      return false;
  }
}

class RtmpBufferItem;
using RtmpBufferItemPtr = std::shared_ptr<RtmpBufferItem>;

class RtmpBufferItem {
 public:
  // Zero bytes behind the payload of a media frame.
  static constexpr uint32_t kFrameTail = 64;

  // An item with a tag header and timing. Both ms fields get timestamp_ms;
  // the extra bytes are copied only when both pointer and length are set.
  // Record, data and extra bytes take one allocation. Empty when header +
  // payload + tail would not fit 32 bits.
  static RtmpBufferItemPtr Make(const uint8_t* header, uint32_t header_size, const uint8_t* payload,
                                uint32_t payload_size, uint64_t timestamp, uint64_t timestamp_ms,
                                uint32_t composition_offset, RtmpBufferItemType type, uint64_t sequence,
                                uint32_t tail, const uint8_t* extra = nullptr, uint32_t extra_size = 0);
  // A media frame (tail kFrameTail, no extra data) from the payload a
  // builder holds. Made in the builder's block when the block is about the
  // frame's size and the header fits its head room: the builder is empty
  // then. Otherwise a copy, as Make, and the builder keeps its bytes. Empty
  // (the builder unchanged) when Make would be.
  static RtmpBufferItemPtr MakeFromBuilder(FrameBuilder& builder, const uint8_t* header, uint32_t header_size,
                                           uint64_t timestamp, uint64_t timestamp_ms, uint32_t composition_offset,
                                           RtmpBufferItemType type, uint64_t sequence);
  // A data item: no header, every time field 0, no extra data.
  static RtmpBufferItemPtr MakeData(const uint8_t* bytes, uint32_t size, RtmpBufferItemType type,
                                    uint64_t sequence, uint32_t tail = 0);

 private:
  struct ConstructKey {};

 public:
  // Use Make / MakeData / MakeFromBuilder. *storage (set by the allocation)
  // receives header + payload + tail, then the extra bytes; a payload
  // already in place there (a builder's block) is not copied.
  RtmpBufferItem(ConstructKey, uint8_t* const* storage, const uint8_t* header, uint32_t header_size,
                 const uint8_t* payload, uint32_t payload_size, uint64_t timestamp, uint64_t timestamp_ms,
                 uint32_t composition_offset, RtmpBufferItemType type, uint64_t sequence, uint32_t tail,
                 const uint8_t* extra, uint32_t extra_size) noexcept;
  RtmpBufferItem(const RtmpBufferItem&) = delete;
  RtmpBufferItem& operator=(const RtmpBufferItem&) = delete;
  ~RtmpBufferItem();

  RtmpBufferItemType GetType() const { return type_; }
  // Header then payload (GetSize bytes), followed by the zero tail.
  const uint8_t* GetData() const { return data_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetHeaderSize() const { return header_size_; }
  const uint8_t* GetPayload() const { return data_ + header_size_; }
  uint32_t GetPayloadSize() const { return size_ - header_size_; }
  // The ring position at which the item was stored; 0 outside a ring.
  uint64_t GetSequence() const { return sequence_; }
  // Decode time in the track timescale.
  uint64_t GetTimestamp() const { return timestamp_; }
  uint64_t GetTimestampMs64() const { return timestamp_ms_; }
  // The RTMP message timestamp: the ms value cut to 32 bits.
  uint32_t GetTimestampMs() const { return static_cast<uint32_t>(timestamp_ms_); }
  // Presentation minus decode time, in the track timescale.
  uint32_t GetCompositionOffset() const { return composition_offset_; }
  const uint8_t* GetExtraData() const { return extra_; }
  uint32_t GetExtraDataSize() const { return extra_size_; }

  // The three AAC configuration values of an AAC sequence header.
  void SetAudioConfig(uint8_t object_type, uint8_t sampling_index, uint8_t channel_config);
  void GetAudioConfig(uint8_t& object_type, uint8_t& sampling_index, uint8_t& channel_config) const;

  // The HEVC parameter sets of an HEVC sequence header; the item owns them.
  void SetCodecParameters(std::unique_ptr<HevcParameterSets> parameters);
  const HevcParameterSets* GetCodecParameters() const { return codec_parameters_.get(); }

  // Microseconds on the monotonic clock; 0 unless steady times are on.
  void SetSteadyTime(uint64_t micros) { steady_time_ = micros; }
  uint64_t GetSteadyTime() const { return steady_time_; }

  // The DVB subtitling descriptor (tag 0x59) at the start of a subtitle
  // item's data; empty when there is none or it is cut short.
  std::shared_ptr<Mpeg2tsDescriptor> GetDvbSubtitlingDescriptor() const;

 private:
  friend class RtmpStreamBuffer;  // stamps the ring position while storing
  void SetSequence(uint64_t sequence) { sequence_ = sequence; }

  RtmpBufferItemType type_;
  uint32_t size_;
  uint8_t* data_;
  uint64_t sequence_;
  uint64_t timestamp_;
  uint64_t timestamp_ms_;
  uint32_t composition_offset_;
  uint32_t header_size_;
  uint8_t* extra_ = nullptr;
  uint32_t extra_size_ = 0;
  uint8_t audio_config_[3] = {0, 0, 0};
  std::unique_ptr<HevcParameterSets> codec_parameters_;
  uint64_t steady_time_ = 0;
};
