#include "codecs/codec_adapters.h"

bool BaseDecoder::WriteFrame(const AVFrameWrapperPtr& frame) {
  if (!pending_items_.empty()) {
    frame->forward_items = pending_items_;
    pending_items_.clear();
  }
  for (const FrameWriterPtr& output : outputs_) {
    if (!output->Write(frame)) return false;
  }
  return true;
}

bool AudioDecoder::SetAudioConfig(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) length = 0;
  audio_config_.assign(bytes, bytes + length);
  return true;
}

void VideoDecoder::SetDecoderConfig(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) length = 0;
  decoder_config_.assign(bytes, bytes + length);
}
