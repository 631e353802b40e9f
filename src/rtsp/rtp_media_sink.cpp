#include "rtsp/rtp_media_sink.h"

#include "live/live_stream_info.h"

bool LiveStreamSink::SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale) {
  return stream_ && stream_->SetVideoAvc(record, size, timescale);
}
bool LiveStreamSink::SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps,
                                  uint32_t timescale) {
  return stream_ && stream_->SetVideoHevc(vps, sps, pps, timescale);
}
bool LiveStreamSink::SetVideoVp8(uint32_t timescale) { return stream_ && stream_->SetVideoVp8(timescale); }
bool LiveStreamSink::SetVideoVp9(uint32_t timescale) { return stream_ && stream_->SetVideoVp9(timescale); }
bool LiveStreamSink::SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale) {
  return stream_ && stream_->SetAudioAac(config, size, timescale);
}
void LiveStreamSink::SetAudioMp3(uint32_t sample_rate, uint32_t timescale) {
  if (stream_) stream_->SetAudioMp3(sample_rate, timescale);
}
void LiveStreamSink::SetAudioAc3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) {
  if (stream_) stream_->SetAudioAc3(sample_rate, channel_code, timescale);
}
void LiveStreamSink::SetAudioEac3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) {
  if (stream_) stream_->SetAudioEac3(sample_rate, channel_code, timescale);
}
void LiveStreamSink::SetAudioMulaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) {
  if (stream_) stream_->SetAudioMulaw(sample_rate, channels, timescale);
}
void LiveStreamSink::SetAudioAlaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) {
  if (stream_) stream_->SetAudioAlaw(sample_rate, channels, timescale);
}
bool LiveStreamSink::PushVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                                  uint8_t key) {
  return stream_ && stream_->PushVideoAvc(frame, size, decode_time, offset, key);
}
bool LiveStreamSink::PushVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                                   uint8_t key) {
  return stream_ && stream_->PushVideoHevc(frame, size, decode_time, offset, key);
}
bool LiveStreamSink::PushBuiltVideoAvc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) {
  return stream_ && stream_->PushVideoAvc(frame, decode_time, offset, key);
}
bool LiveStreamSink::PushBuiltVideoHevc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) {
  return stream_ && stream_->PushVideoHevc(frame, decode_time, offset, key);
}
bool LiveStreamSink::PushVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) {
  return stream_ && stream_->PushVideoVp8(frame, size, timestamp, key);
}
bool LiveStreamSink::PushVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) {
  return stream_ && stream_->PushVideoVp9(frame, size, timestamp, key);
}
bool LiveStreamSink::PushAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  return stream_ && stream_->PushAudio(frame, size, timestamp);
}
bool LiveStreamSink::PushAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) {
  return stream_ && stream_->PushAudioAc3(frame, size, timestamp, count);
}
bool LiveStreamSink::PushAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) {
  return stream_ && stream_->PushAudioEac3(frame, size, timestamp, count);
}
bool LiveStreamSink::PushAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp) {
  return stream_ && stream_->PushAudioG711(frame, size, timestamp);
}
