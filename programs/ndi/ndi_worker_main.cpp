#include "programs/ndi/ndi_worker_main.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "codecs/codec_libraries.h"
#include "core/base/base64.h"
#include "core/base/config_loader.h"
#include "core/base/log_files.h"
#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "platform/crash_handler.h"
#include "platform/named_pipe.h"
#include "platform/signals.h"
#include "programs/ndi/ndi_capture.h"
#include "programs/ndi/ndi_console.h"
#include "programs/ndi/ndi_player.h"
#include "programs/ndi/ndi_runtime.h"
#include "programs/ndi/ndi_senders.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_reader.h"
#include "workers/pipe_messages.h"

namespace {

constexpr int kExitFailure = -1;

struct NdiWorkerOptions {
  int32_t id = -1;
  std::string ndi_name;
  int mode = kNdiModeConsoleList;
  int log_level = kLogNone;
  std::string output_file = "capture.ndi";
  std::string ndi_file;
  int width = 1920;
  int height = 1080;
  int fps_n = 1;
  int fps_d = 30;
  std::string sync = "default";
};

// The handler runs on the platform's signal thread and only raises flags:
// the line about the signal is logged by the main thread once the mode
// returned, so no lock is ever taken from the handler.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

void OnStopSignal(int signal_number) {
  g_signal.store(signal_number);
  g_stop.store(true);
}

void LogReceivedSignal() {
  const int signal_number = g_signal.exchange(0);
  if (signal_number != 0) LogInfo("signal handler: (signal=%d)", signal_number);
}

// A whole decimal 32-bit number, else throws (the option keeps its value).
int32_t ParseInt(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty");
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument(text);
  }
  return static_cast<int32_t>(value);
}

// Each argument is claimed by the first option name that occurs anywhere
// in it; the value is what follows as many characters as the name has.
NdiWorkerOptions ParseOptions(int argc, char** argv) {
  NdiWorkerOptions options;
  enum Key {
    kId,
    kName,
    kType,
    kLogging,
    kShow,
    kCapture,
    kOutput,
    kFile,
    kSend,
    kWidth,
    kHeight,
    kFpsN,
    kFpsD,
    kSync
  };
  static const struct {
    const char* name;
    Key key;
  } kOptions[] = {{"--id=", kId},
                  {"--ndi-name=", kName},
                  {"--type=", kType},
                  {"--tarvex-logging=", kLogging},
                  {"--show-frames=", kShow},
                  {"--capture-frames=", kCapture},
                  {"--output-file=", kOutput},
                  {"--ndi-file=", kFile},
                  {"--send-frames=", kSend},
                  {"--width=", kWidth},
                  {"--height=", kHeight},
                  {"--fps_n=", kFpsN},
                  {"--fps_d=", kFpsD},
                  {"--sync=", kSync}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    for (const auto& option : kOptions) {
      if (argument.find(option.name) == std::string::npos) continue;
      const size_t length = std::strlen(option.name);
      const std::string value = argument.size() > length ? argument.substr(length) : std::string();
      try {
        switch (option.key) {
          case kId: options.id = ParseInt(value); break;
          case kName: options.ndi_name = Utils::Base64Decode(value); break;
          case kType: options.mode = ParseNdiWorkerType(value); break;
          case kLogging: options.log_level = ParseLogLevel(value); break;
          case kShow:
            options.ndi_name = value;
            options.mode = kNdiModeShowFrames;
            break;
          case kCapture:
            options.ndi_name = value;
            options.mode = kNdiModeCapture;
            break;
          case kOutput: options.output_file = value; break;
          case kFile: options.ndi_file = value; break;
          case kSend:
            options.ndi_name = value;
            options.mode = kNdiModeTestSender;
            break;
          case kWidth: options.width = ParseInt(value); break;
          case kHeight: options.height = ParseInt(value); break;
          case kFpsN: options.fps_n = ParseInt(value); break;
          case kFpsD: options.fps_d = ParseInt(value); break;
          case kSync: options.sync = value; break;
        }
      } catch (const std::invalid_argument&) {
        std::fprintf(stderr, "bad lexical cast: %s\n", argument.c_str());
      } catch (const std::exception&) {
        std::fprintf(stderr, "failed to process: %s\n", argument.c_str());
      }
      break;
    }
  }
  return options;
}

int RunConsoleMode(const NdiWorkerOptions& options) {
  switch (options.mode) {
    case kNdiModeShowFrames: return ShowNdiFrames(options.ndi_name, &g_stop);
    case kNdiModeCapture: return CaptureNdiFrames(options.ndi_name, options.output_file, &g_stop);
    case kNdiModeTestSender: {
      const NdiTestSenderOptions sender{options.ndi_name, options.width, options.height, options.fps_n, options.fps_d};
      return options.sync == "time" ? RunNdiTimeSyncedTestSender(sender, &g_stop) : RunNdiTestSender(sender, &g_stop);
    }
    case kNdiModeList: return SendNdiSourceList(options.id);
    default: return ListNdiSources(&g_stop);
  }
}

}  // namespace

int ParseNdiWorkerType(const std::string& type) {
  if (type == "sender") return kNdiModeSender;
  if (type == "sender_cbr") return kNdiModeSenderCbr;
  if (type == "sender_sei_timecode") return kNdiModeSenderSeiTimecode;
  if (type == "player") return kNdiModePlayer;
  if (type == "list") return kNdiModeList;
  return kNdiModeConsoleList;
}

int NdiWorkerMain(int argc, char** argv) {
  // Pipes in the server's directory, only the parent may connect, SIGPIPE
  // ignored: a server that went away fails a write instead of ending us.
  Platform::UseWorkerPipeDirectory();
  Platform::InstallCrashHandler();
  if (!Platform::InstallStopSignals(&OnStopSignal)) {
    std::fprintf(stderr, "failed to set signal %d handler, errno=%d\n", SIGINT, errno);
    return 1;
  }
  const NdiWorkerOptions options = ParseOptions(argc, argv);
  const int mode = options.mode;
  if (mode > kNdiModePlayer) return RunConsoleMode(options);

  const int32_t id = options.id;
  if (id <= 0) {
    std::fputs("invalid id\n", stderr);
    return kExitFailure;
  }
  const bool sender = mode != kNdiModePlayer;
  std::unique_ptr<NamedPipeReader> sender_pipe;
  if (sender) {
    sender_pipe = std::make_unique<NamedPipeReader>(NdiSenderFramePipeName(id));
    if (!sender_pipe->Create()) {
      std::fprintf(stderr, "failed to create sender pipe, id=%d\n", id);
      return kExitFailure;
    }
  }
  SetLogToStandardError(true);
  if (!OpenLogPipe(sender ? NdiSenderLogPipeName(id) : NdiLogPipeName(id))) {
    std::fprintf(stderr, "failed to open ndi log pipe id=%d\n", id);
    return kExitFailure;
  }
  SetLogLevel(options.log_level);
  const char* name = options.ndi_name.c_str();
  if (mode == kNdiModeSender) {
    LogInfo("out of process ndi_sender started id=%d ndi_name=%s", id, name);
  } else if (mode == kNdiModeSenderCbr) {
    LogInfo("out of process ndi_sender_cbr started id=%d ndi_name=%s", id, name);
  } else if (mode == kNdiModePlayer) {
    LogInfo("out of process ndi_player started id=%d ndi_name=%s", id, name);
  }
  if (!InitTranscoding()) {
    LogError("failed to load transcoder libs, id=%d ndi_name=%s", id, name);
    CloseLogFiles();
    return kExitFailure;
  }
  std::string why;
  if (!LoadNDILibraries(&why)) {
    LogError("failed to load NDI library, id=%d: %s", id, why.c_str());
    UnloadTranscodingLibraries();
    CloseLogFiles();
    return 1;
  }
  const NdiFunctionTable* table = GetNdiFunctionTable();
  if (table == nullptr) {
    LogError("failed to load NDI functions");
    UnloadNDILibraries();
    UnloadTranscodingLibraries();
    CloseLogFiles();
    return 1;
  }
  if (!table->initialize()) {
    LogError("failed to init NDI lib");
    UnloadNDILibraries();
    UnloadTranscodingLibraries();
    CloseLogFiles();
    return 1;
  }
  int result = 0;
  switch (mode) {
    case kNdiModeSender: result = RunNdiSender(table, id, options.ndi_name, *sender_pipe, &g_stop); break;
    case kNdiModeSenderCbr: result = RunNdiSenderCbr(table, id, options.ndi_name, *sender_pipe, &g_stop); break;
    case kNdiModeSenderSeiTimecode:
      result = RunNdiSenderSeiTimecode(table, id, options.ndi_name, *sender_pipe, &g_stop);
      break;
    default:
      result = options.ndi_file.empty() ? RunNdiPlayer(table, id, options.ndi_name, &g_stop)
                                        : ReplayNdiCapture(table, id, options.ndi_file, &g_stop);
      break;
  }
  LogReceivedSignal();
  LogInfo("tarvex ndi stopped, id=%d", id);
  sender_pipe.reset();
  table->destroy();
  UnloadNDILibraries();
  UnloadTranscodingLibraries();
  CloseLogFiles();
  return result;
}
