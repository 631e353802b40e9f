#include "workers/worker_process.h"

#include "platform/named_pipe.h"

std::unique_ptr<Platform::ChildProcess> StartWorkerProcess(const std::vector<std::string>& argv,
                                                           const WorkerProcessOptions& options, std::string* error) {
  Platform::ChildStartOptions start;
  start.environment.emplace_back(Platform::kPipeDirEnv, Platform::PipeDirectory());
  start.null_output = options.null_output;
  return Platform::ChildProcess::Start(argv, start, error);
}
