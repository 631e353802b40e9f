#pragma once
// Starting the worker programs: an argument vector, never a shell or a
// joined command line, and the pipe directory in the child's environment.
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

struct WorkerProcessOptions {
  // Standard output and error to /dev/null.
  bool null_output = false;
};

// argv[0] is the program's path. Null with error set when it cannot start.
std::unique_ptr<Platform::ChildProcess> StartWorkerProcess(const std::vector<std::string>& argv,
                                                           const WorkerProcessOptions& options, std::string* error);
