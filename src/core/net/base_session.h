#pragma once
// The base of the sessions a thread drives through its selector. The
// helpers register a session's sockets in that selector and wrap socket I/O
// into a three-way status: 0 done, 1 error, 2 retry once the socket is
// ready (the selector has been re-armed for the direction needed). For TLS
// the read-pending flag of the socket records which operation was
// interrupted, so the session's dispatch sends the next readiness event to
// the handler that repeats it.
#include <cstddef>
#include <cstdint>

#include "platform/selector.h"

class PeerSocket;
class SocketBuffer;

// Ends a session: thrown when the selector refuses one of its sockets and
// by session code on errors it cannot recover from. The session's event
// handler catches it and finishes the session.
class FatalSessionErrorException {};

class BaseSession {
 public:
  enum IoStatus : int { kIoDone = 0, kIoError = 1, kIoRetry = 2 };
  enum RecvResult : int { kRecvData = 0, kRecvClosed = 1, kRecvRetry = 2, kRecvError = 3 };

  explicit BaseSession(OS::ISelector* selector) : selector_(selector) {}
  virtual ~BaseSession();
  BaseSession(const BaseSession&) = delete;
  BaseSession& operator=(const BaseSession&) = delete;

  OS::ISelector* GetSelector() const { return selector_; }

  // Registration; each throws FatalSessionErrorException when the selector
  // refuses the descriptor.
  void AddSocket(PeerSocket& socket, uint32_t events);
  void AddSocketPending(PeerSocket& socket, uint32_t events, bool pending);
  void WaitReadable(PeerSocket& socket, bool pending);   // 1
  void WaitWritable(PeerSocket& socket, bool pending);   // 0x2004
  void WaitClosed(PeerSocket& socket);                   // 0x2000
  void ClearInterest(PeerSocket& socket);                // 0
  // A failed removal is only logged.
  void RemoveSocket(PeerSocket& socket);

  // I/O: the socket's result, the status in status.
  int Send(PeerSocket& socket, const void* bytes, size_t length, int& status);
  // PeerSocket::SendPair with the status of Send.
  int SendPair(PeerSocket& socket, const void* first, size_t first_length, const void* second, size_t second_length,
               int& status);
  int SendFileRange(PeerSocket& socket, int file_fd, int64_t& offset, uint64_t length, int& status);
  // PeerSocket::SendBeforeFile with the status of Send.
  int SendBeforeFile(PeerSocket& socket, const void* bytes, size_t length, int& status);
  // Sends from the buffer's position to its size; the position advances by
  // what went out. False only on an error (logged); the caller compares
  // position and size.
  bool SendBuffer(PeerSocket& socket, SocketBuffer& buffer);
  int Recv(PeerSocket& socket, void* buffer, size_t length, int& status);
  // Reads into the buffer's free room (the caller reserves it first):
  // kRecvData, kRecvClosed, kRecvRetry (nothing now) or kRecvError.
  int RecvIntoBuffer(PeerSocket& socket, SocketBuffer& buffer);

 protected:
  OS::ISelector* selector_;

 private:
  void ModifySocket(PeerSocket& socket, uint32_t events, bool pending);
  // Status of a TLS or plain result that is not a success.
  int RetryOrError(PeerSocket& socket, bool reading);
  int SendStatus(PeerSocket& socket, int result);
};
