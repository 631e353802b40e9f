#include "core/base/socket_buffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/base/logger.h"
#include "platform/socket_errors.h"

SocketBuffer::SocketBuffer(uint32_t step, uint32_t maximum) : step_(step == 0 ? 1 : step), maximum_(maximum) {}

SocketBuffer::~SocketBuffer() = default;

void SocketBuffer::Compact() {
  if (offset_ == 0) return;
  if (size_ > 0) std::memmove(storage_.get(), storage_.get() + offset_, size_);
  offset_ = 0;
}

bool SocketBuffer::Reserve(uint64_t n) {
  if (Capacity() >= n) return true;
  if (capacity_ >= n) {
    // The room is there, behind consumed bytes.
    Compact();
    return true;
  }
  if (capacity_ >= maximum_ || n > maximum_) return false;
  uint64_t rounded = (n + step_ - 1) / step_ * step_;
  if (rounded > UINT32_MAX) rounded = n;
  const uint32_t new_capacity = static_cast<uint32_t>(rounded);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[new_capacity]);
  if (size_ > 0) std::memcpy(grown.get(), Data(), size_);
  storage_ = std::move(grown);
  capacity_ = new_capacity;
  offset_ = 0;
  return true;
}

bool SocketBuffer::Append(const void* bytes, uint64_t length) {
  // 64-bit sum: size + length must never wrap into a small reservation.
  const uint64_t total = static_cast<uint64_t>(size_) + length;
  if (total > UINT32_MAX || !Reserve(total)) return false;
  if (length > 0) std::memcpy(Data() + size_, bytes, length);
  size_ = static_cast<uint32_t>(total);
  return true;
}

bool SocketBuffer::AppendUInt8(uint8_t value) { return Append(&value, 1); }

bool SocketBuffer::AppendUInt16BE(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return Append(bytes, sizeof(bytes));
}

bool SocketBuffer::AppendUInt32BE(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return Append(bytes, sizeof(bytes));
}

bool SocketBuffer::AppendUInt64BE(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return Append(bytes, sizeof(bytes));
}

bool SocketBuffer::AppendString(std::string_view text) { return Append(text.data(), text.size()); }

bool SocketBuffer::AppendBuffer(const SocketBuffer& other) {
  if (&other == this) {
    // Reserve may move the bytes being copied; copy them out first.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size_ == 0 ? 1 : size_]);
    const uint32_t length = size_;
    if (length > 0) std::memcpy(copy.get(), Data(), length);
    return Append(copy.get(), length);
  }
  return Append(other.Data(), other.Size());
}

void SocketBuffer::Consume(uint64_t n) {
  if (n < size_) {
    offset_ += static_cast<uint32_t>(n);
    size_ -= static_cast<uint32_t>(n);
  } else {
    size_ = 0;
    offset_ = 0;
  }
}

void SocketBuffer::EraseByte(uint32_t i) {
  if (i >= size_) return;
  std::memmove(Data() + i, Data() + i + 1, size_ - i - 1);
  --size_;
}

bool SocketBuffer::ReserveFront(uint32_t n) {
  if (offset_ >= n) {
    offset_ -= n;
    size_ += n;
    return true;
  }
  const uint64_t total = static_cast<uint64_t>(size_) + n;
  if (total > UINT32_MAX || !Reserve(total)) return false;
  Compact();
  if (size_ > 0) std::memmove(Data() + n, Data(), size_);
  size_ = static_cast<uint32_t>(total);
  return true;
}

void SocketBuffer::Clear() {
  size_ = 0;
  position_ = 0;
  offset_ = 0;
}

void SocketBuffer::Release() {
  Clear();
  storage_.reset();
  capacity_ = 0;
}

void SocketBuffer::SetSize(uint32_t n) { size_ = n <= Capacity() ? n : Capacity(); }

int SocketBuffer::Recv(int fd, uint32_t limit, uint32_t* count) {
  if (limit > Capacity()) limit = Capacity();
  const size_t room = limit > size_ ? limit - size_ : 0;
  const ssize_t received = ::recv(fd, room > 0 ? Data() + size_ : nullptr, room, 0);
  if (received > 0) {
    size_ += static_cast<uint32_t>(received);
    if (count != nullptr) *count = static_cast<uint32_t>(received);
    return 0;
  }
  if (received == 0) return 1;
  const int error = GetSocketLastError();
  if (IsWouldBlockError(error)) return 2;
  LogDebug("failed to recv from s=%d (errno=%d)", fd, error);
  return 3;
}

bool SocketBuffer::Send(int fd) {
  if (position_ >= size_) return true;
  const ssize_t sent = ::send(fd, Data() + position_, size_ - position_, MSG_NOSIGNAL);
  if (sent >= 0) {
    position_ += static_cast<uint32_t>(sent);
    return true;
  }
  return IsWouldBlockError(GetSocketLastError());
}
