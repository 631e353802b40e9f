#pragma once
// Socket error codes. The server was designed around Winsock codes; here
// they are errno values: "would block" is EAGAIN, a non-blocking connect
// under way is EINPROGRESS, "not connected" is ENOTCONN.

// The calling thread's last socket error (errno).
int GetSocketLastError();

// A non-blocking connect has started and completes later.
bool IsConnectInProgressError(int code);
// Nothing can be read or written now (EAGAIN / EWOULDBLOCK).
bool IsWouldBlockError(int code);
bool IsNotConnectedError(int code);

namespace Platform {

// Reads the pending error of a socket (SO_ERROR) into *error; false with
// errno set when the read itself fails. Reading SO_ERROR clears it in the
// kernel, so when the selector has already taken the error to report a
// failed connect, this returns the error it took (once).
bool ReadSocketError(int fd, int* error);

// Keeps an error taken from a socket for the next ReadSocketError.
void KeepSocketError(int fd, int error);
// Drops a kept error (the descriptor is being closed or reused).
void ForgetSocketError(int fd);

}  // namespace Platform
