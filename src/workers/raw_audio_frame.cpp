#include "workers/raw_audio_frame.h"

bool ReadRawAudioFrame(NamedPipeReader& body, AVFrame* frame, AVRational& time_base) {
  return body.ReadAudioFrame(frame, time_base, nullptr);
}
