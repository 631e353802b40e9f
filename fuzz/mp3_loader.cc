// fuzz-links: tarvex_formats tarvex_live_core
// Stored MP3 files, ID3v2 and ID3v1 tags included: the input is the whole
// file (see stored_audio_fuzz.h).
#include <cstddef>
#include <cstdint>

#include "stored_audio_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzStoredAudio<MP3Loader>(data, size, ReaderSample::kMp3);
}
