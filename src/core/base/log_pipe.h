#pragma once
// The log pipe of a worker program: once open, every log line of the
// process goes out over it (see ILogPipeWriter in logger.h).
#include <memory>

#include "core/base/logger.h"

// Opens writer, sends its Ready marker and installs it as the destination
// of every log line (under the main log's lock); false, with the writer
// dropped, when either step fails. CloseLogFiles closes it.
bool OpenLogPipe(std::unique_ptr<ILogPipeWriter> writer);
// A worker program's lines go to standard error while no log pipe is open.
void SetLogToStandardError(bool enabled);
