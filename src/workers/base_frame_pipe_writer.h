#pragma once
// The raw-frame output of an encoder thread whose stream goes to an NDI or
// Dante sender instead of a live stream: the thread hands it decoded
// frames and SEI timecodes, and the subclass carries them to its worker
// program. The worker starts lazily with the first write; Stop ends it.
// Only the owning encoder thread calls a writer, so it takes no lock.
#include <cstdint>
#include <memory>

#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"

class BaseFramePipeWriter {
 public:
  virtual ~BaseFramePipeWriter() = default;

  // timestamp: in 100-ns units; only the top bit set means the frame's own.
  virtual bool WriteAudioFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) = 0;
  virtual bool WriteVideoFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) = 0;
  virtual bool WriteSeiTimecode(uint64_t value) = 0;
  // Before the worker started: stores the mode, true. Afterwards: whether
  // the mode equals the one the worker runs with, nothing changed.
  virtual bool SetSeiTimecodeMode(bool mode) = 0;
  // The audio track's parameters; the base ignores them.
  virtual void SetParameters(const ParameterMap&) {}
  // Closes the frame pipe and ends the worker; a second call does nothing.
  virtual void Stop() = 0;
};
using BaseFramePipeWriterPtr = std::shared_ptr<BaseFramePipeWriter>;
