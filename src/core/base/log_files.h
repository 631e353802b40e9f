#pragma once
// The five log files of the server, in the log directory: the main log
// "tarvex.log", "access.log", "sessions.log", "advertisements.log" and
// "management_access.log" (or "management_access.log.gz", a chain of whole
// gzip members). Each has its own mutex; each is rotated by size to
// "<base>-YYYYmmddHHMMSS<ext>" when rotate_log is on, keeping the newest
// max_log_files_to_keep rotated files. Lines end with LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class AccessLogEntry;

// Opens the main log for appending; 0 on success (or when already open),
// else the error number of the failed open.
int OpenMainLogFile();

// Opens the access, sessions, advertisements and management access logs
// that the configuration enables (access and sessions only while the main
// log is open); in gzip mode also creates the gzip writer.
void OpenAuxiliaryLogFiles();

// Closes every log file, ending the gzip member in progress into the
// management access log. Takes no lock: called after all threads stopped,
// or by ReopenLogFiles.
void CloseLogFiles();

// Closes and reopens every log file under all five log mutexes (taken in
// the order main, access, sessions, advertisements, management access): an
// outside rotation moved them away.
void ReopenLogFiles();

// Size test and rotation of one log (0 main .. 4 management access); the
// caller holds that log's mutex. Never calls a log entry point.
void RotateLogFile(int kind);

// One access-log line for a completed HTTP request.
void WriteAccessLogEntry(const AccessLogEntry& entry);

// From this call on, the calling thread gathers its access-log lines and
// writes them together at FlushAccessLogBatch, or at once when they reach
// kAccessLogBatchBytes, or when the thread ends. The HTTP workers flush at
// the end of every pass of their loop: under load a pass answers many
// requests, and one write per pass replaces one per request.
inline constexpr size_t kAccessLogBatchBytes = 64 * 1024;
void BatchAccessLogOnThisThread();
void FlushAccessLogBatch();

// One advertisements-log line for a delivered advertisement.
void WriteAdvertisementLogEntry(std::string_view stream_path, std::string_view content_id,
                                std::string_view rule_id, std::string_view content_uri,
                                std::string_view client_ip, std::string_view user,
                                std::string_view user_agent);

// One management-access-log line (the access-log layout, status unsigned).
// Takes the base class so the core never depends on the management API.
void WriteManagementLogEntry(const AccessLogEntry& entry);

// Ends the gzip member in progress into the management access log (the
// utility thread calls it about every minute in gzip mode).
void RotateManagementAccessLog();
// The same without the lock: the caller holds the management-log mutex or
// runs alone.
void FinishManagementLogMember();

// What the sessions log shows of one viewer session; a member of every
// session record of the session registry, which fills it.
struct SessionLogEntry {
  std::string client_ip;
  // For RTMP, RTSP and SRT sessions "PLAY /app/stream PROTOCOL".
  std::string request_line;
  std::string referer;
  std::string user_agent;
  uint64_t start_time = 0;  // seconds since 1970
  uint32_t status = 0;      // 0: none, written as "-"

  // One sessions-log line from these fields and the arguments.
  void Write(uint32_t session_id, int32_t duration_seconds, uint64_t bytes_received,
             uint64_t bytes_sent) const;
};

// Tests only: forgets the writers' switches so that the next call of each
// writer reads the configuration again.
void ResetLogWriterSwitchesForTesting();
