#pragma once
#include <string>

// "tarvex --check" ("-t"): the settings files read as start-up reads them,
// every problem printed on standard error, nothing started.

// 0 when nothing was found wrong (one line on standard error says what was
// read), 1 otherwise.
int RunConfigurationCheck();

// A file can be made and removed in the cache directory dir, which exists;
// else a warning with the reason, and false.
bool CacheDirectoryWritable(const std::string& dir);
