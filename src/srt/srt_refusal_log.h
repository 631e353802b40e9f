#pragma once
// Every refused SRT caller leaves one warning naming its address, its
// stream id (masked) and the reason: handshakes libsrt refuses on its own
// (a wrong or missing passphrase, a datagram to the listener that is no
// handshake), the ones the listen callback turns away (the stream id, the
// password file's users and addresses), and publishes refused after the
// handshake (credentials, a stream in use). At most one line per caller
// address and reason every kSrtRefusalLogSeconds (the rest counted into
// the next line): an encoder retrying many times a second cannot flood the
// log.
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

// The listen callback's refusal of the caller noted on this thread, reason
// a fixed text (the rate limit's key) and detail what follows it in the line
// (escaped by the caller); libsrt's own line about it is then left out.
void RefuseSrtCaller(const char* reason, const std::string& detail = std::string());

// A publish refused after its handshake (the srt listen thread).
void RefuseSrtPublish(const std::string& ip, uint16_t port, const std::string& stream_id, const char* reason,
                      const std::string& detail = std::string());

// Forgets the callers seen (tests, which refuse the same caller again).
void ForgetSrtRefusals();

// One line of libsrt's log as the handler takes it (level as syslog's);
// now in seconds. For tests.
void HandleSrtLogLine(int level, const char* message, int64_t now);
