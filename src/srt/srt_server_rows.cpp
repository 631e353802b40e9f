#include "srt/srt_server_rows.h"

#include <exception>
#include <memory>

#include "core/base/logger.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "srt/lib/srt_library.h"
#include "srt/srt_listen_thread.h"
#include "srt/srt_pull_thread.h"

namespace {

template <typename Thread>
std::unique_ptr<ServerThread> MakeSrtThread(StartContext& run) {
  Mpeg2TsCameraManager* cameras = run.GetServer().GetCameraManager();
  if (cameras == nullptr) return nullptr;
  try {
    return std::make_unique<Thread>(&run.GetServer(), cameras);
  } catch (const std::exception&) {
    // The selector's own line says why.
    return nullptr;
  }
}

}  // namespace

void AddSrtServerRows(ServerStartTable& table) {
  table.AddStep(StartSteps::kSrtLibraries, [](StartContext&) {
    if (LoadSrtLibraries()) SrtApi().srt_startup();
    return true;
  });

  ThreadRow pull;
  pull.number = ThreadRows::kSrtPull;
  pull.name = "srtpull";
  pull.count = [](StartContext&) { return IsSrtLibraryLoaded() ? 1 : 0; };
  pull.create = [](StartContext& run, const std::string&, int) { return MakeSrtThread<SrtPullThread>(run); };
  pull.failure_text = "failed to create SRTPULL thread";
  table.AddThread(std::move(pull));

  ThreadRow listen;
  listen.number = ThreadRows::kSrtListen;
  listen.name = "srtlisten";
  listen.count = [](StartContext&) { return IsSrtLibraryLoaded() ? 1 : 0; };
  listen.create = [](StartContext& run, const std::string&, int) {
    return MakeSrtThread<SrtListenCameraThread>(run);
  };
  listen.failure_text = "failed to create mpeg2ts_srt_camera thread";
  table.AddThread(std::move(listen));

  table.AddShutdownStep(ShutdownSteps::kSrtLibraries, [](Server&) {
    if (IsSrtLibraryLoaded() && SrtApi().srt_cleanup != nullptr) SrtApi().srt_cleanup();
    UnloadSrtLibraries();
  });
}
