#include "programs/encoder/encoder_worker_main.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "codecs/codec_libraries.h"
#include "core/base/log_files.h"
#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "platform/crash_handler.h"
#include "platform/named_pipe.h"
#include "platform/signals.h"
#include "programs/encoder/encoder_wrappers.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"

namespace {

constexpr int kExitFailure = -1;

struct WorkerOptions {
  int64_t id = -1;
  std::string stream = "UNKNOWN";
  std::string encoder;
  std::string codec;
  std::string type = "video";
};

// Set from the platform's signal thread; the loop polls them. The handler
// does nothing else: logging takes the logger's lock.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

void OnStopSignal(int signal_number) {
  g_signal.store(signal_number, std::memory_order_relaxed);
  g_stop.store(true, std::memory_order_release);
}

// Logs the signal that arrived since the last call, once.
void LogReceivedSignal() {
  const int signal_number = g_signal.exchange(0, std::memory_order_relaxed);
  if (signal_number != 0) LogInfo("signal handler: (signal=%d)", signal_number);
}

// A decimal id from 1 to the largest pipe id; -1 for anything else, a text
// that is not wholly a number included.
int64_t ParseId(const std::string& text) {
  if (text.empty() || text[0] == ' ' || text[0] == '+') return -1;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return -1;
  if (value <= 0 || value > std::numeric_limits<int32_t>::max()) return -1;
  return value;
}

// An option claims an argument in which its name occurs anywhere; the value
// is what follows as many characters as the name has. The first name in
// this order wins; a later argument overrides an earlier one.
WorkerOptions ParseOptions(int argc, char** argv) {
  WorkerOptions options;
  struct Option {
    const char* name;
    std::string* text;
  };
  std::string id_text;
  bool id_given = false;
  const Option table[] = {{"--id=", &id_text},
                          {"--stream=", &options.stream},
                          {"--encoder=", &options.encoder},
                          {"--codec=", &options.codec},
                          {"--type=", &options.type}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    for (const Option& option : table) {
      if (argument.find(option.name) == std::string::npos) continue;
      *option.text = argument.substr(std::strlen(option.name));
      if (option.text == &id_text) id_given = true;
      break;
    }
  }
  if (id_given) options.id = ParseId(id_text);
  return options;
}

}  // namespace

int EncoderWorkerMain(int argc, char** argv) {
  // Pipes in the server's directory, only the parent may connect, SIGPIPE
  // ignored: a server that went away fails a write instead of ending us.
  Platform::UseWorkerPipeDirectory();
  Platform::InstallCrashHandler();
  if (!Platform::InstallStopSignals(&OnStopSignal)) {
    std::fprintf(stderr, "failed to set signal %d handler, errno=%d", SIGINT, errno);
    return 1;
  }
  const WorkerOptions options = ParseOptions(argc, argv);
  if (options.id <= 0) {
    std::fputs("invalid encoder id", stderr);
    return kExitFailure;
  }
  const auto id = static_cast<int32_t>(options.id);
  const bool video = options.type == "video";
  // Until the log pipe is open, lines go to standard error.
  SetLogToStandardError(true);
  if (!OpenLogPipe(video ? VideoLogPipeName(id) : AudioLogPipeName(id))) {
    std::fputs("failed to open log pipe", stderr);
    return kExitFailure;
  }
  SetLogLevel(kLogInfo);
  const char* stream = options.stream.c_str();
  LogInfo("out of process %s encoder started id=%d stream=%s encoder=%s codec=%s", options.type.c_str(), id, stream,
          options.encoder.c_str(), options.codec.c_str());
  if (!InitTranscoding()) {
    LogError("failed to load transcoder libs, id=%d stream=%s", id, stream);
    CloseLogFiles();
    return kExitFailure;
  }

  std::shared_ptr<BaseEncoderWrapper> wrapper;
  if (video) {
    wrapper = std::make_shared<VideoEncoderWrapper>(id, options.stream, options.encoder, options.codec);
  } else if (options.type == "audio") {
    wrapper = std::make_shared<AudioEncoderWrapper>(id, options.stream, options.encoder, options.codec);
  }
  if (!wrapper || !wrapper->Connect()) {
    wrapper.reset();
    CloseLogFiles();
    UnloadTranscodingLibraries();
    return kExitFailure;
  }

  int status = kWorkerMessageHandled;
  while (!g_stop.load(std::memory_order_acquire)) {
    status = wrapper->ProcessMessage();
    LogReceivedSignal();
    if (status == kWorkerMessageHandled) continue;
    if (status != kWorkerFrameReadFailed && status != kWorkerPktWriteFailed) {
      LogError("failed to process frame pipe msg, id=%d stream=%s status=%d", id, stream, status);
    }
    break;
  }
  LogReceivedSignal();

  // The encoder holds the wrapper as its packet writer: Flush breaks that
  // link, so releasing the wrapper then closes both pipes.
  wrapper->Flush();
  wrapper.reset();
  LogInfo("out of process %s encoder stopped id=%d stream=%s status=%u", options.type.c_str(), id, stream,
          static_cast<unsigned>(status));
  CloseLogFiles();
  UnloadTranscodingLibraries();
  return 0;
}
