#include "core/net/base_session.h"

#include "core/base/logger.h"
#include "core/net/peer_socket.h"
#include "core/base/socket_buffer.h"

BaseSession::~BaseSession() = default;

void BaseSession::AddSocket(PeerSocket& socket, uint32_t events) {
  if (selector_ == nullptr || !selector_->Add(socket.GetDescriptor(), events)) throw FatalSessionErrorException();
}

void BaseSession::AddSocketPending(PeerSocket& socket, uint32_t events, bool pending) {
  AddSocket(socket, events);
  socket.SetReadPending(pending);
}

void BaseSession::ModifySocket(PeerSocket& socket, uint32_t events, bool pending) {
  if (selector_ == nullptr || !selector_->Modify(socket.GetDescriptor(), events)) throw FatalSessionErrorException();
  socket.SetReadPending(pending);
}

void BaseSession::WaitReadable(PeerSocket& socket, bool pending) { ModifySocket(socket, OS::kEventIn, pending); }

void BaseSession::WaitWritable(PeerSocket& socket, bool pending) {
  ModifySocket(socket, OS::kEventConnClosed | OS::kEventOut, pending);
}

void BaseSession::WaitClosed(PeerSocket& socket) { ModifySocket(socket, OS::kEventConnClosed, false); }

void BaseSession::ClearInterest(PeerSocket& socket) { ModifySocket(socket, 0, false); }

void BaseSession::RemoveSocket(PeerSocket& socket) {
  if (selector_ == nullptr || !selector_->Remove(socket.GetDescriptor())) {
    LogError("BaseSession(%p) failed to delete %s s=%d from selector fd=%d", static_cast<void*>(this),
             socket.GetLabel().c_str(), socket.GetDescriptor(), selector_ != nullptr ? selector_->NativeHandle() : -1);
  }
}

int BaseSession::RetryOrError(PeerSocket& socket, bool reading) {
  if (socket.IsTls()) {
    if (socket.TlsWantsRead()) {
      WaitReadable(socket, reading);
      return kIoRetry;
    }
    if (socket.TlsWantsWrite()) {
      WaitWritable(socket, reading);
      return kIoRetry;
    }
    return kIoError;
  }
  if (!reading && socket.IsWouldBlock()) {
    // A full send buffer is back pressure, not a broken connection: wait
    // until the socket drains.
    WaitWritable(socket, false);
    return kIoRetry;
  }
  return kIoError;
}

int BaseSession::SendStatus(PeerSocket& socket, int result) {
  if (result > 0) return kIoDone;
  // 0: a plain socket sent nothing of nothing; TLS reports its end so.
  if (result == 0) return socket.IsTls() ? kIoError : kIoDone;
  return RetryOrError(socket, false);
}

int BaseSession::Send(PeerSocket& socket, const void* bytes, size_t length, int& status) {
  const int result = socket.Send(bytes, length);
  status = SendStatus(socket, result);
  return result;
}

int BaseSession::SendPair(PeerSocket& socket, const void* first, size_t first_length, const void* second,
                          size_t second_length, int& status) {
  const int result = socket.SendPair(first, first_length, second, second_length);
  status = SendStatus(socket, result);
  return result;
}

int BaseSession::SendBeforeFile(PeerSocket& socket, const void* bytes, size_t length, int& status) {
  const int result = socket.SendBeforeFile(bytes, length);
  status = SendStatus(socket, result);
  return result;
}

int BaseSession::SendFileRange(PeerSocket& socket, int file_fd, int64_t& offset, uint64_t length, int& status) {
  const int result = socket.SendFileRange(file_fd, offset, length);
  status = SendStatus(socket, result);
  return result;
}

bool BaseSession::SendBuffer(PeerSocket& socket, SocketBuffer& buffer) {
  // Nothing left: a TLS write of 0 bytes would read as a failure.
  if (buffer.Position() >= buffer.Size()) return true;
  int status = kIoDone;
  const int sent = Send(socket, buffer.Data() + buffer.Position(), buffer.Size() - buffer.Position(), status);
  if (status == kIoError) {
    LogError("failed to send buffer to %s s=%d", socket.GetLabel().c_str(), socket.GetDescriptor());
    return false;
  }
  if (status == kIoDone && sent > 0) buffer.SetPosition(buffer.Position() + static_cast<uint32_t>(sent));
  return true;
}

int BaseSession::Recv(PeerSocket& socket, void* buffer, size_t length, int& status) {
  status = kIoDone;
  const int result = socket.Recv(buffer, length);
  if (result > 0) return result;
  if (result == 0) {
    status = socket.IsTls() ? kIoError : kIoDone;
    return result;
  }
  if (!socket.IsTls() && socket.IsWouldBlock()) {
    LogDebug("recv error=%d (EAGAIN | EWOULDBLOCK) on %s s=%d", socket.GetError(), socket.GetLabel().c_str(),
             socket.GetDescriptor());
    return result;
  }
  status = RetryOrError(socket, true);
  return result;
}

int BaseSession::RecvIntoBuffer(PeerSocket& socket, SocketBuffer& buffer) {
  int status = kIoDone;
  const uint32_t room = buffer.Capacity() - buffer.Size();
  const int received = Recv(socket, buffer.Data() + buffer.Size(), room, status);
  if (status == kIoError) return kRecvError;
  if (status == kIoRetry || (status == kIoDone && received < 0 && socket.IsWouldBlock())) return kRecvRetry;
  if (received <= 0) return received == 0 ? kRecvClosed : kRecvError;
  buffer.SetSize(buffer.Size() + static_cast<uint32_t>(received));
  return kRecvData;
}
