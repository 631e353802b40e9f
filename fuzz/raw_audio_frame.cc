// fuzz-links: tarvex_workers
// One raw audio frame body as an NDI or Dante worker sends it, read into a
// new frame the way the readers read it.
#include <cstddef>
#include <cstdint>

#include "codecs/codec_libraries.h"
#include "workers/raw_audio_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = InitTranscoding();
  if (!loaded || size > (4u << 20)) return 0;
  NamedPipeReader body("tarvex.ndi.frame.1");
  body.Attach(MakeMemoryByteSource(data, size));
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  AVRational time_base{};
  uint64_t sum = 0;
  if (ReadRawAudioFrame(body, frame, time_base)) {
    // Touch the last byte of every plane the frame claims, as an encoder
    // would read it.
    const int planes = frame->ch_layout.nb_channels > 0 && frame->data[1] != nullptr ? frame->ch_layout.nb_channels : 1;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) {
      if (frame->data[p] != nullptr && frame->linesize[0] > 0) sum += frame->data[p][frame->linesize[0] - 1];
    }
  }
  AvUtilApi().av_frame_free(&frame);
  return static_cast<int>(sum & 0);
}
