// The frame entries: every ingest hands a stream its frames here. A frame
// goes straight to its handler, or, while both tracks are set up and the
// application interleaves, through the two interleaving queues, which hand
// it back through OnMessage in timestamp order across the tracks.
#include "core/live/frame_builder.h"
#include "formats/video_headers.h"
#include "live/live_stream_info.h"

namespace {

constexpr uint32_t kTrackMpeg2Video = 3;

}  // namespace

InterleavedMessagePtr LiveStreamInfo::AcquireMessage(uint32_t track, const uint8_t* frame, uint32_t size,
                                                     uint64_t timestamp) {
  // The message of the previous push is reused unless a queue still holds
  // it, so frames released at once cost no allocation of their own.
  InterleavedMessagePtr message;
  if (spare_message_ && spare_message_.use_count() == 1) {
    message = std::move(spare_message_);
    message->frame_flag = 1;
    message->composition_offset = 0;
    message->decode_time = UINT64_MAX;
    message->presentation_time = UINT64_MAX;
    message->audio_header = 0;
    message->attachment.reset();
  } else {
    message = std::make_shared<InterleavedMessage>();
  }
  message->SetData(frame, size);
  message->track = track;
  message->timestamp = timestamp;
  return message;
}

bool LiveStreamInfo::QueueInterleavedMessage(const InterleavedMessagePtr& message) {
  bool taken;
  if (message->track == kInterleavedTrackAudio) {
    taken = audio_queue_.Push(message, video_queue_);
  } else {
    taken = video_queue_.Push(message, audio_queue_);
  }
  spare_message_ = message;
  return taken;
}

bool LiveStreamInfo::OnMessage(int32_t kind, const InterleavedMessagePtr& message) {
  if (!message) return false;
  const InterleavedMessage& m = *message;
  switch (m.track) {
    case kInterleavedTrackAudio:
      switch (kind) {
        case kInterleavedAac:
        case kInterleavedMp3: return ProcessAudioAacMp3(m.GetData(), m.GetSize(), m.timestamp);
        case kInterleavedSpeex: return ProcessAudioSpeex(m.GetData(), m.GetSize(), m.timestamp);
        case kInterleavedAc3: return ProcessAudioAc3(m.GetData(), m.GetSize(), m.timestamp, m.audio_header);
        case kInterleavedEac3: return ProcessAudioEac3(m.GetData(), m.GetSize(), m.timestamp, m.audio_header);
        case kInterleavedG711Mulaw:
        case kInterleavedG711Alaw: return ProcessAudioG711(m.GetData(), m.GetSize(), m.timestamp);
        case kInterleavedOpus: return ProcessAudioOpus(m.GetData(), m.GetSize(), m.timestamp);
        default: return false;
      }
    case kInterleavedTrackVideo: {
      switch (kind) {
        case kInterleavedAvc:
        case kInterleavedHevc: {
          auto header = std::static_pointer_cast<const Mpeg2tsVideoHeader>(m.attachment);
          return kind == kInterleavedAvc ? ProcessVideoAvc(m.GetData(), m.GetSize(), m.timestamp,
                                                           m.composition_offset, m.frame_flag, header)
                                         : ProcessVideoHevc(m.GetData(), m.GetSize(), m.timestamp,
                                                            m.composition_offset, m.frame_flag, header);
        }
        case kInterleavedVp6: return ProcessVideoVp6(m.GetData(), m.GetSize(), m.timestamp, m.frame_flag);
        case kInterleavedVp8: return ProcessVideoVp8(m.GetData(), m.GetSize(), m.timestamp, m.frame_flag);
        case kInterleavedVp9: return ProcessVideoVp9(m.GetData(), m.GetSize(), m.timestamp, m.frame_flag);
        case kInterleavedAv1: return ProcessVideoAv1(m.GetData(), m.GetSize(), m.timestamp, m.frame_flag);
        default: return false;
      }
    }
    case kTrackMpeg2Video:
      if (kind != kInterleavedMpeg2Video) return false;
      return ProcessVideoMpeg2(m.GetData(), m.GetSize(), m.timestamp, m.decode_time, m.presentation_time,
                               m.frame_flag);
    default: return false;
  }
}

// ---- Audio ----

bool LiveStreamInfo::PushAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioAacMp3(frame, size, timestamp);
  return QueueInterleavedMessage(AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp));
}

bool LiveStreamInfo::PushAudioSpeex(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioSpeex(frame, size, timestamp);
  return QueueInterleavedMessage(AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp));
}

bool LiveStreamInfo::PushAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioAc3(frame, size, timestamp, frame_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp);
  message->audio_header = frame_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioEac3(frame, size, timestamp, frame_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp);
  message->audio_header = frame_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioG711(frame, size, timestamp);
  return QueueInterleavedMessage(AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp));
}

bool LiveStreamInfo::PushAudioOpus(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  if (IsStopped()) return false;
  if (!IsInterleavingActive()) return ProcessAudioOpus(frame, size, timestamp);
  return QueueInterleavedMessage(AcquireMessage(kInterleavedTrackAudio, frame, size, timestamp));
}

// ---- Video ----

bool LiveStreamInfo::PushVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                  uint32_t composition_offset, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kAvc) return false;
  if (!IsInterleavingActive()) {
    return ProcessVideoAvc(frame, size, decode_time, composition_offset, key_flag, mpeg2ts_avc_header_);
  }
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, decode_time);
  message->composition_offset = composition_offset;
  message->frame_flag = key_flag;
  // The header of the frame's own time, should new parameter sets arrive
  // while it waits.
  message->attachment = std::const_pointer_cast<Mpeg2tsVideoHeader>(mpeg2ts_avc_header_);
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                                   uint32_t composition_offset, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kHevc) return false;
  if (!IsInterleavingActive()) {
    return ProcessVideoHevc(frame, size, decode_time, composition_offset, key_flag, mpeg2ts_avc_header_);
  }
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, decode_time);
  message->composition_offset = composition_offset;
  message->frame_flag = key_flag;
  message->attachment = std::const_pointer_cast<Mpeg2tsVideoHeader>(mpeg2ts_avc_header_);
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoAvc(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset,
                                  uint8_t key_flag) {
  return PushBuiltVideoH26x(false, frame, decode_time, composition_offset, key_flag);
}

bool LiveStreamInfo::PushVideoHevc(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset,
                                   uint8_t key_flag) {
  return PushBuiltVideoH26x(true, frame, decode_time, composition_offset, key_flag);
}

bool LiveStreamInfo::PushBuiltVideoH26x(bool hevc, FrameBuilder& frame, uint64_t decode_time,
                                        uint32_t composition_offset, uint8_t key_flag) {
  // The queues keep copies of their own.
  if (!IsStopped() && IsInterleavingActive()) {
    return hevc ? PushVideoHevc(frame.Data(), frame.Size(), decode_time, composition_offset, key_flag)
                : PushVideoAvc(frame.Data(), frame.Size(), decode_time, composition_offset, key_flag);
  }
  // ProcessVideoH26x refuses a stopped stream and the other codec.
  return ProcessVideoH26x(hevc, &frame, frame.Data(), frame.Size(), decode_time, composition_offset, key_flag,
                          mpeg2ts_avc_header_);
}

bool LiveStreamInfo::PushVideoMpeg2(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint64_t dts,
                                    uint64_t pts, uint8_t key_flag) {
  if (IsStopped() || video_type_ == LiveCodec::kNone) return false;
  if (video_type_ == LiveCodec::kMpeg2Video && key_flag == 1 && frame != nullptr) {
    Mpeg2VideoSize picture;
    if (ParseMpeg2VideoSequenceHeader(frame, size, picture) && picture.width != 0 && picture.height != 0 &&
        (picture.width != width_ || picture.height != height_)) {
      SetResolutionAndBitrates(picture.width, picture.height, 0, 0);
    }
  }
  if (!IsInterleavingActive()) return ProcessVideoMpeg2(frame, size, timestamp, dts, pts, key_flag);
  InterleavedMessagePtr message = AcquireMessage(kTrackMpeg2Video, frame, size, timestamp);
  message->decode_time = dts;
  message->presentation_time = pts;
  message->frame_flag = key_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoVp6(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kVp6) return false;
  if (!IsInterleavingActive()) return ProcessVideoVp6(frame, size, timestamp, key_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, timestamp);
  message->frame_flag = key_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kVp8) return false;
  if (key_flag == 1 && !vp8_resolution_known_) {
    // Read once, at the first key frame, whether or not it parses.
    vp8_resolution_known_ = true;
    VpxFrameInfo info;
    if (frame != nullptr && ParseVp8FrameHeader(frame, size, info) && info.second_a != 0 && info.second_b != 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      resolution_ = std::to_string(info.second_a) + "x" + std::to_string(info.second_b);
      video_codec_ = "vp8";
    }
  }
  if (!IsInterleavingActive()) return ProcessVideoVp8(frame, size, timestamp, key_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, timestamp);
  message->frame_flag = key_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kVp9) return false;
  if (!IsInterleavingActive()) return ProcessVideoVp9(frame, size, timestamp, key_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, timestamp);
  message->frame_flag = key_flag;
  return QueueInterleavedMessage(message);
}

bool LiveStreamInfo::PushVideoAv1(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag) {
  if (IsStopped() || video_type_ != LiveCodec::kAv1) return false;
  if (!IsInterleavingActive()) return ProcessVideoAv1(frame, size, timestamp, key_flag);
  InterleavedMessagePtr message = AcquireMessage(kInterleavedTrackVideo, frame, size, timestamp);
  message->frame_flag = key_flag;
  return QueueInterleavedMessage(message);
}
