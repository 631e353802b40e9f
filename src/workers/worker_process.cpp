#include "workers/worker_process.h"

#include <boost/process/args.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exception.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>

#include "platform/named_pipe.h"

std::unique_ptr<boost::process::child> StartWorkerProcess(const std::vector<std::string>& argv,
                                                          const WorkerProcessOptions& options, std::string* error) {
  if (argv.empty()) {
    if (error != nullptr) *error = "no program";
    return nullptr;
  }
  namespace bp = boost::process;
  try {
    bp::environment environment = boost::this_process::environment();
    environment[Platform::kPipeDirEnv] = Platform::PipeDirectory();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (options.null_output) {
      return std::make_unique<bp::child>(bp::exe = argv[0], bp::args = args, bp::env = environment,
                                         bp::std_out > bp::null, bp::std_err > bp::null, bp::std_in < bp::null);
    }
    return std::make_unique<bp::child>(bp::exe = argv[0], bp::args = args, bp::env = environment,
                                       bp::std_in < bp::null);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}
