#pragma once
// Opening, closing and rotating the log files.

// Opens the main log for appending; 0 on success (or when already open),
// else the error number of the failed open.
int OpenMainLogFile();

// Opens the access, sessions, advertisements and management access logs
// that the configuration enables.
void OpenAuxiliaryLogFiles();

// Closes every log file. Takes no lock: called after all threads stopped.
void CloseLogFiles();

// Size test and rotation of one log (0 main .. 4 management access); the
// caller holds that log's mutex.
void RotateLogFile(int kind);
