#pragma once
// The server's side of one tarvex_ndi run for the worker's tests: the log
// pipe, the player's frame pipe or a connection to the sender frame pipe,
// and the worker started with the stand-in NDI runtime (fake_ndi) unless a
// test says otherwise. Every wait is bounded.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_pipe.h"
#include "support/test_support.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace ndi_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
constexpr milliseconds kWait{15000};

inline std::string WorkerPath() {
  const std::string server = test::TarvexBinary();
  return server.substr(0, server.rfind('/') + 1) + "tarvex_ndi";
}
inline std::string FakeDir(const std::string& variant = "fake_ndi") {
  return std::string(TARVEX_TOOLS_DIR) + "/../programs/ndi/" + variant;
}

// The stand-in's switches and the loader's variables, cleared for a clean
// start of each test.
inline void ClearNdiEnvironment() {
  static const char* const kNames[] = {"FAKE_NDI_NULL_TABLE",    "FAKE_NDI_INIT_FAIL",      "FAKE_NDI_MISSING",
                                       "FAKE_NDI_SOURCES",       "FAKE_NDI_SOURCES_FILE",   "FAKE_NDI_SOURCES_GONE_MS",
                                       "FAKE_NDI_VIDEO",         "FAKE_NDI_WIDTH",          "FAKE_NDI_HEIGHT",
                                       "FAKE_NDI_FPS",           "FAKE_NDI_JITTER_MS",      "FAKE_NDI_JUMPS",
                                       "FAKE_NDI_CHANGE_FPS_AT", "FAKE_NDI_AUDIO_CHANNELS", "FAKE_NDI_FRAMES",
                                       "FAKE_NDI_EMPTY_MS",      "FAKE_NDI_REALTIME",       "FAKE_NDI_SEND_LOG",
                                       "NDI_RUNTIME_DIR_V5",     "TARVEX_TRANSCODER_PATH"};
  for (const char* name : kNames) unsetenv(name);
}

struct PipeMessage {
  uint8_t type = 0;
  std::string body;  // without the type byte
};

inline uint64_t Field(const std::string& body, size_t offset, int width) {
  if (offset + width > body.size()) return 0;
  return GetLE(reinterpret_cast<const uint8_t*>(body.data()) + offset, width);
}

class MessageReader {
 public:
  ~MessageReader() { Close(); }
  void Attach(int fd) { fd_ = fd; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Next(PipeMessage& out, milliseconds timeout = kWait) {
    const auto deadline = steady_clock::now() + timeout;
    uint8_t header[9];
    if (!ReadExactly(header, sizeof(header), deadline)) return false;
    const uint64_t length = GetLE(header, 8);
    if (length == 0 || length > (64u << 20)) return false;
    out.type = header[8];
    out.body.resize(length - 1);
    return ReadExactly(out.body.data(), out.body.size(), deadline);
  }

 private:
  bool ReadExactly(void* destination, size_t n, steady_clock::time_point deadline) {
    auto* out = static_cast<uint8_t*>(destination);
    while (n > 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0 || fd_ < 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t got = read(fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

enum class Role { kPlayer, kSender, kNone };

class WorkerHarness {
 public:
  WorkerHarness(std::vector<std::string> args, Role role)
      : args_(std::move(args)),
        role_(role),
        log_(Platform::PipePath(role == Role::kSender ? NdiSenderLogPipeName(1) : NdiLogPipeName(1))),
        frames_(Platform::PipePath(NdiFramePipeName(1))),
        sender_(NdiSenderFramePipeName(1)) {}
  ~WorkerHarness() {
    if (child_ && child_->Wait(milliseconds(0)) == -1) {
      child_->Signal(SIGKILL);
      child_->Wait(kWait);
    }
  }

  // Starts the worker; with a log pipe, waits for its Ready; the player's
  // frame pipe is connected by the worker later (ConnectFrames).
  bool Start(bool with_log = true) {
    setenv(Platform::kPipeDirEnv, Platform::PipeDirectory().c_str(), 1);
    if (with_log && !log_.Create()) return false;
    if (role_ == Role::kPlayer && !frames_.Create()) return false;
    std::vector<std::string> shell = {
        "-c", "exec \"$0\" \"$@\" >\"" + dir_.path() + "/stdout\" 2>\"" + dir_.path() + "/stderr\"", WorkerPath()};
    shell.insert(shell.end(), args_.begin(), args_.end());
    child_ = std::make_unique<test::ChildProcess>("/bin/sh", shell);
    log_.SetExpectedPeer(child_->pid());
    frames_.SetExpectedPeer(child_->pid());
    if (!with_log) return true;
    PipeMessage message;
    if (!log_.Connect(static_cast<int>(kWait.count()))) return false;
    log_reader_.Attach(log_.TakeConnection());
    return log_reader_.Next(message) && message.type == 0;
  }
  bool ConnectFrames() {
    if (!frames_.Connect(static_cast<int>(kWait.count()))) return false;
    frame_reader_.Attach(frames_.TakeConnection());
    return true;
  }
  // The sender frame pipe: the worker creates it before it opens its log.
  bool ConnectSender() { return sender_.Open(); }

  MessageReader& frames() { return frame_reader_; }
  NamedPipeWriter& sender() { return sender_; }
  test::ChildProcess& child() { return *child_; }

  bool WaitLog(const std::string& needle, milliseconds timeout = kWait) {
    const auto deadline = steady_clock::now() + timeout;
    while (log_text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      PipeMessage message;
      if (left.count() <= 0 || !log_reader_.Next(message, left)) return false;
      if (message.type == static_cast<uint8_t>(PipeMessageType::LogLine)) log_text_ += message.body;
    }
    return true;
  }
  // Every log line until the worker closes the pipe.
  const std::string& DrainLog(milliseconds timeout = kWait) {
    WaitLog("\x01never\x01", timeout);
    return log_text_;
  }
  const std::string& log_text() const { return log_text_; }
  std::string Stdout() const { return test::ReadFile(dir_.path() + "/stdout"); }
  std::string Stderr() const { return test::ReadFile(dir_.path() + "/stderr"); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  test::TempDir dir_;
  std::vector<std::string> args_;
  Role role_;
  Platform::PipeListener log_;
  Platform::PipeListener frames_;
  NamedPipeWriter sender_;
  MessageReader log_reader_;
  MessageReader frame_reader_;
  std::unique_ptr<test::ChildProcess> child_;
  std::string log_text_;
};

}  // namespace ndi_test
