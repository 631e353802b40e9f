#pragma once
// Handshakes libsrt refuses on its own (a wrong or missing passphrase, a
// caller the listen callback turned away, a datagram to the listener that
// is no handshake) leave nothing in the main log but for this: libsrt's warning about each refusal is turned into one line
// naming the caller, its stream id (masked) and the reason, at most one per
// caller address every kSrtRefusalLogSeconds (the rest counted into the
// next line), so a caller retrying forever cannot flood the log.
#include <cstdint>
#include <string>

struct sockaddr;

inline constexpr int64_t kSrtRefusalLogSeconds = 10;

// Called from every listener's listen callback, on the libsrt thread that
// handles the handshake (the one that then logs a refusal): remembers the
// caller for that line.
void NoteSrtCaller(const sockaddr* peer, const char* stream_id);

// A refusal the listen callback decided itself (on the handshake's thread,
// after NoteSrtCaller), logged as the other protocols log a refused
// publish ("SRT publish refused: stream='APP/STREAM' client=IP:PORT:
// reason") under the same per-address limit; libsrt's own line about
// that handshake is then left out.
void LogSrtPublishRefusal(const std::string& stream, const std::string& reason, int64_t now);

// Installs the handler of libsrt's log lines (notices and worse) once; a
// library without the log exports is left alone.
void InstallSrtRefusalLog();

// One line of libsrt's log as the handler takes it (level as syslog's);
// now in seconds. For tests.
void HandleSrtLogLine(int level, const char* message, int64_t now);
