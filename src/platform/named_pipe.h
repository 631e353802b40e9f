#pragma once
// The worker pipes on Linux: a pipe "\\.\pipe\tarvex.<kind>.<channel>.<id>"
// is the Unix stream socket "<pipe dir>/tarvex.<kind>.<channel>.<id>". The
// reading end listens and accepts exactly one client; the writing end
// connects. The names are predictable (thread ids, counters), so everything
// that keeps a stranger out lives here: a private 0700 directory per server
// process, the peer's uid and pid checked on accept, one client per pipe,
// stale sockets removed before bind.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// The environment variable with which the server hands its pipe directory
// to every child it starts.
inline constexpr const char* kPipeDirEnv = "TARVEX_PIPE_DIR";
// The parent of the per-process directories, and a worker's default.
inline constexpr const char* kPipeRootDir = "/tmp/tarvex-pipes";
// sun_path holds 108 bytes with its terminator.
inline constexpr size_t kMaxPipePathLength = 107;
// Frames are large: 4 MiB socket buffers keep a 1080p frame in two or
// three round trips.
inline constexpr int kPipeSocketBuffer = 4 * 1024 * 1024;
// A writer whose reader stops reading fails after this long instead of
// hanging its thread.
inline constexpr int kPipeSendTimeoutMs = 5000;

// Worker programs call this first: pipes then live in $TARVEX_PIPE_DIR
// (default kPipeRootDir), accepted peers must be the parent process, and
// SIGPIPE is ignored.
void UseWorkerPipeDirectory();
bool IsWorkerPipeProcess();

// The directory of this process's pipes. A server creates
// "<root>/<pid>" (0700, root 0700 and owned by us) on first use; empty
// when that failed (logged). A worker gets the directory it was given.
std::string PipeDirectory();
// Removes the server's directory and whatever sockets are left in it.
void RemovePipeDirectory();
// Tests only: a fresh directory for the next PipeDirectory of a server.
void ResetPipeDirectoryForTesting();

// The socket path of a pipe name: the part behind "\\.\pipe\" (or the
// whole name) under PipeDirectory(); a name that is already an absolute
// path stays as it is. Empty when the path would not fit a socket address.
std::string PipePath(std::string_view name);

// The reading end: Create (bind and listen), Connect (accept one checked
// client, then close the listener and unlink the path).
class PipeListener {
 public:
  explicit PipeListener(std::string path);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  const std::string& path() const { return path_; }

  // The process allowed to connect: the started child on the server, the
  // parent in a worker (the default there), this process by default on the
  // server (pipes used inside one process).
  void SetExpectedPeer(pid_t pid) { expected_pid_ = pid; }
  pid_t expected_peer() const { return expected_pid_; }

  // Unlinks a stale socket at the path, binds, listens for one client.
  bool Create();
  // Waits up to timeout_ms for an acceptable client. Clients of another
  // user or process are closed with an error line and the wait goes on.
  // On success the listener is closed and the path unlinked.
  bool Connect(int timeout_ms);
  bool IsListening() const { return listen_fd_ >= 0; }
  // The accepted connection; -1 before Connect succeeded or once taken.
  int connection() const { return connection_fd_; }
  // Hands the connection over to the caller, who closes it.
  int TakeConnection();
  // Closes the listener (unlinking its path) and any connection not taken.
  void Close();

 private:
  std::string path_;
  pid_t expected_pid_;
  int listen_fd_ = -1;
  int connection_fd_ = -1;
};

// The writing end: connects to the pipe at path without waiting. The
// descriptor has the pipe socket buffers and the send time-out set; -1 when
// nobody listens there (error receives the reason) or the listener belongs
// to another user.
int PipeConnect(const std::string& path, std::string* error);

// Sends all bytes of the vectors (MSG_NOSIGNAL, the socket's send time-out
// applies). False on any error, time-out included.
struct PipeSlice {
  const void* data;
  size_t size;
};
bool PipeSendAll(int fd, const PipeSlice* slices, size_t count);

}  // namespace Platform
