// fuzz-links: tarvex_ndi_worker
// A capture file as the NDI worker's replay reads it: length, type, the
// version check, the timestamp rewrite of video and audio records and the
// forwarding, record after record, over an in-memory file and into a memory
// sink, for up to three passes. Seeds are captures of the stand-in NDI
// runtime (tests/programs/ndi/fake_ndi) at 16x8, made with
// "tarvex_ndi --capture-frames=... --output-file=...", and the refused
// records of the worker's tests.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "programs/ndi/ndi_capture.h"

namespace {

class MemoryInput final : public NdiCaptureInput {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(void* destination, uint64_t n) override {
    if (n > size_ - at_) return false;
    if (n > 0) std::memcpy(destination, data_ + at_, n);
    at_ += n;
    return true;
  }
  bool Rewind() override {
    at_ = 0;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryInput input(data, size);
  volatile uint64_t forwarded = 0;
  int64_t clock_ms = 0;
  NdiCaptureReplay replay(
      "fuzz.ndi",
      [&forwarded](const uint8_t* message, uint64_t length) {
        // The sink reads what it was given, as the pipe's send would.
        forwarded = forwarded + (length > 0 ? message[0] + message[length - 1] : 0);
        return true;
      },
      [&clock_ms](int64_t ms) { clock_ms += ms; }, [&clock_ms] { return clock_ms; });
  for (int step = 0; step < 100000 && replay.rewinds() < 3; ++step) {
    if (!replay.Step(input)) break;
  }
  return 0;
}
