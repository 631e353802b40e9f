#pragma once
// Player mode: one NDI source found by name and received into the server's
// NDI frame pipe; NoFrame messages while there is nothing to send.
#include <atomic>
#include <cstdint>
#include <string>

#include "programs/ndi/ndi_runtime.h"

// 1 when the pipe, the first NoFrame, the finder or a receiver fail; 0 once
// stopped or the server stopped reading.
int RunNdiPlayer(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, std::atomic<bool>* stop);

// NDI names read "MACHINE (source)". An exact match wins; else the first
// source named "<anything> (<name>)"; else empty.
std::string ResolveNdiSourceName(const NdiSource* sources, uint32_t count, const std::string& name);
bool IsNdiSourceListed(const NdiSource* sources, uint32_t count, const std::string& name);

// The receiver every mode creates for a full source name.
NdiReceiverSettings NdiReceiverFor(const std::string& full_name);
