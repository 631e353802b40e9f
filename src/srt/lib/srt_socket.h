#pragma once
// SRT socket functions over the loaded library: creation, the options a
// camera's or output's "parameters" name, bind, listen, close, addresses and
// statistics. Failures are logged at error level with the library's error
// text and reported as -1 or false; nothing here retries or keeps state.
#include <srt/srt.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>

namespace OS {
class ISelector;
}

using SrtSettings = std::map<std::string, std::string>;
// The library's connection statistics record (srt_bstats), kept by value.
using SrtStatistics = SRT_TRACEBSTATS;

// Non-blocking, TSBPD on, the settings' options applied; -1 on failure.
int SrtCreateSocket(const SrtSettings& settings, bool ipv4);
int SrtCreateSenderSocket(const SrtSettings& settings, bool ipv4);
// A group socket for "srt-group-type" "broadcast" (1) or "backup" (2); 0 for
// any other value (no group); -1 without group support, without the
// setting or on failure.
int SrtCreateGroupSocket(const SrtSettings& settings);
bool SrtSetNonBlocking(int socket);
bool SrtSetBlocking(int socket, int timeout_ms);
// The option table in its order; stops at the first refusal.
bool SrtApplySocketOptions(int socket, const SrtSettings& settings);
int SrtBindAddress(int socket, const sockaddr* address, int length);
bool SrtBind(int socket, const std::string& ip, int port, bool ipv4);
// A listening socket registered with selector for 1|8; backlog 1 with
// single, else the largest int. -1 on failure (the socket closed).
int SrtListen(OS::ISelector* selector, const std::string& ip, int port, const SrtSettings& settings, bool sender,
              bool single);
// label: the socket's role in the log lines, or null.
bool SrtCloseSocket(int socket, const char* label = nullptr);
// The local address text (empty on failure) and port.
std::string SrtGetSockName(int socket, uint16_t* port);
int SrtGetStats(int socket, SrtStatistics* record, bool clear);
int SrtGetStatsInstant(int socket, SrtStatistics* record, bool clear, bool instantaneous);
// "srt-bonding-enabled" is "true" (blanks around it ignored).
bool SrtIsBondingEnabled(const SrtSettings& settings);
// The name of an srt_getsockstate code; "unknown" outside 1-9.
const char* SrtSocketStateName(int state);
// The same names for the member sockets of a group.
inline const char* SrtMemberStateName(int state) { return SrtSocketStateName(state); }
