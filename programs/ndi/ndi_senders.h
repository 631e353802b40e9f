#pragma once
// The sender modes: the server's raw frames read from the sender frame pipe
// and published as one NDI source, sent as read (sender), paced per kind
// (sender_cbr) or at the wall-clock time of the last SEI timecode
// (sender_sei_timecode).
#include <atomic>
#include <cstdint>
#include <string>

#include "programs/ndi/ndi_runtime.h"

class NamedPipeReader;

// 1 when the server does not connect within 1000 ms or the NDI sender
// cannot be created; else 0 once the reading loop ended.
int RunNdiSender(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, NamedPipeReader& pipe,
                 std::atomic<bool>* stop);
int RunNdiSenderCbr(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, NamedPipeReader& pipe,
                    std::atomic<bool>* stop);
int RunNdiSenderSeiTimecode(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name,
                            NamedPipeReader& pipe, std::atomic<bool>* stop);
