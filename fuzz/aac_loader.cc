// fuzz-links: tarvex_formats tarvex_live_core
// Stored ADTS AAC files: the input is the whole file (see stored_audio_fuzz.h).
#include <cstddef>
#include <cstdint>

#include "stored_audio_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzStoredAudio<AACLoader>(data, size, ReaderSample::kAac);
}
