#pragma once
// The raw-frame output of an encoder thread whose stream goes to an NDI or
// Dante sender instead of a live stream: the thread hands it decoded
// frames and SEI timecodes, and the writer carries them to its worker
// program over the worker's sender frame pipe. The subclass starts the
// worker (Start); the base starts it lazily with the first write, once:
// a failed start is final, and the writer never restarts a worker. Stop
// closes the frame pipe, then gives the worker 2000 ms to end.
// Only the owning encoder thread calls a writer, so it takes no lock.
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"
#include "workers/named_pipe_writer.h"

namespace Platform {
class ChildProcess;
}

enum FramePipeWriterState : int32_t {
  FramePipeWriterNotStarted = 0,
  FramePipeWriterRunning = 1,
  FramePipeWriterStartFailed = 2,
  FramePipeWriterStopped = 3,
};

class BaseFramePipeWriter {
 public:
  // id: the subclass's writer number; frame_pipe: the sender frame pipe's
  // name. Nothing is opened or started.
  BaseFramePipeWriter(int32_t id, std::string name, std::string frame_pipe);
  virtual ~BaseFramePipeWriter();
  BaseFramePipeWriter(const BaseFramePipeWriter&) = delete;
  BaseFramePipeWriter& operator=(const BaseFramePipeWriter&) = delete;

  // timestamp: in 100-ns units; only the top bit set means the frame's own.
  virtual bool WriteAudioFrame(const AVFrameWrapperPtr& frame, int64_t timestamp);
  // Every video frame is sent as a key frame.
  virtual bool WriteVideoFrame(const AVFrameWrapperPtr& frame, int64_t timestamp);
  virtual bool WriteSeiTimecode(uint64_t value);
  // Before the worker started: stores the mode, true. Afterwards: whether
  // the mode equals the one the worker runs with, nothing changed.
  virtual bool SetSeiTimecodeMode(bool mode);
  // The audio track's parameters; the base ignores them.
  virtual void SetParameters(const ParameterMap&) {}
  // Closes the frame pipe and ends the worker; a second call does nothing.
  virtual void Stop();

  // Starts the worker at the first call; true while running.
  bool EnsureStarted();
  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  bool sei_timecode_mode() const { return sei_timecode_mode_; }
  FramePipeWriterState state() const { return state_; }

 protected:
  // The subclass starts its worker, hands its process over with
  // SetWorkerProcess (also when it then fails) and opens frame_pipe().
  virtual bool Start() = 0;
  NamedPipeWriter& frame_pipe() { return frame_pipe_; }
  void SetWorkerProcess(std::unique_ptr<Platform::ChildProcess> process);
  bool HasWorkerProcess() const { return process_ != nullptr; }

 private:
  const int32_t id_;
  const std::string name_;
  std::unique_ptr<Platform::ChildProcess> process_;
  NamedPipeWriter frame_pipe_;
  bool sei_timecode_mode_ = false;
  FramePipeWriterState state_ = FramePipeWriterNotStarted;
};
using BaseFramePipeWriterPtr = std::shared_ptr<BaseFramePipeWriter>;
