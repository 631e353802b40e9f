#pragma once
#include <string>

// "tarvex --check" ("-t"): the settings files read as start-up reads them,
// every problem printed on standard error, nothing started.

// 0 when nothing was found wrong (one line on standard error says what was
// read), 1 otherwise.
int RunConfigurationCheck();

// The cache directory as a start needs it: made when only its last level
// is missing (and removed again unless keep: "--check" leaves no trace),
// an error and false when more is missing (the start stops), a warning
// when it cannot be made or written (the cache works in memory only).
bool PrepareCacheDirectory(const std::string& dir, bool keep);

// A file can be made and removed in the cache directory dir, which exists;
// else a warning with the reason, and false.
bool CacheDirectoryWritable(const std::string& dir);
