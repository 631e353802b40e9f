#pragma once
// The source list for the server ("--type=list") and the console viewers
// (source listing, frame display). These load and initialise the NDI
// runtime themselves and report set-up failures on standard error.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "programs/ndi/ndi_runtime.h"

class NamedPipeWriter;

// Loads the runtime, takes its table and initialises it, printing "failed to
// load NDI library\n", "failed to load NDI functions\n" or "failed to init
// NDI lib\n" on standard error; null then, with nothing left loaded.
const NdiFunctionTable* StartConsoleNdiRuntime();
// Destroys the runtime and unloads it.
void StopConsoleNdiRuntime(const NdiFunctionTable* table);

// One NdiSourceList message on the list pipe of id; 0 when sent, else 1.
int SendNdiSourceList(int32_t id);
bool WriteNdiSourceList(NamedPipeWriter& pipe, const NdiSource* sources, uint32_t count);

int ListNdiSources(std::atomic<bool>* stop);
int ShowNdiFrames(const std::string& ndi_name, std::atomic<bool>* stop);
