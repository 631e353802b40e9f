#pragma once
// The growable byte buffer of socket input and output, pipe messages and
// media assembly. It grows in whole steps up to a maximum and never shrinks
// before it is destroyed. Data() is the first held byte; Size() bytes are
// held; Position() marks the first byte not yet sent (or consumed by a reader
// that keeps its place here) and is independent of Size().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class SocketBuffer {
 public:
  SocketBuffer(uint32_t step, uint32_t maximum);
  ~SocketBuffer();
  SocketBuffer(const SocketBuffer&) = delete;
  SocketBuffer& operator=(const SocketBuffer&) = delete;

  // Makes room for n held bytes. False, with nothing changed, when that
  // would pass the maximum (a capacity may end above the maximum when the
  // maximum is not a multiple of the step; it never grows after that).
  bool Reserve(uint64_t n);
  // Each appends behind the held bytes; false (nothing written) when the
  // room cannot be reserved.
  bool Append(const void* bytes, uint64_t length);
  bool AppendUInt8(uint8_t value);
  bool AppendUInt16BE(uint16_t value);
  bool AppendUInt32BE(uint32_t value);
  bool AppendUInt64BE(uint64_t value);
  bool AppendString(std::string_view text);
  // All held bytes of other, whatever its position.
  bool AppendBuffer(const SocketBuffer& other);
  // Drops the first n held bytes (all of them when n >= Size()); the
  // position does not move.
  void Consume(uint64_t n);
  // Removes the byte at i (i < Size()).
  void EraseByte(uint32_t i);
  // Makes n bytes of room before the held ones and counts them as held; the
  // caller fills them.
  bool ReserveFront(uint32_t n);
  // Size and position 0; the storage stays for reuse.
  void Clear();
  // Size and position 0, and the storage goes: a connection that waits
  // most of its life holds none between its reads.
  void Release();

  uint8_t* Data() { return storage_.get() + offset_; }
  const uint8_t* Data() const { return storage_.get() + offset_; }
  uint32_t Size() const { return size_; }
  // Bytes usable from Data() on.
  uint32_t Capacity() const { return capacity_ - offset_; }
  uint32_t MaxSize() const { return maximum_; }
  uint32_t Position() const { return position_; }
  // After writing into the room behind Data() + Size() directly; capped at
  // Capacity().
  void SetSize(uint32_t n);
  void SetPosition(uint32_t n) { position_ = n; }

  // One recv() into the room behind the held bytes, up to limit held bytes
  // in total (capped at Capacity()). 0 bytes arrived (Size() grows, count
  // receives their number), 1 the peer closed, 2 nothing to read now,
  // 3 any other error.
  int Recv(int fd, uint32_t limit, uint32_t* count = nullptr);
  // One send() of the bytes from Position() to Size(); the position
  // advances by what was sent. True also when nothing could be sent now;
  // false on any other socket error.
  bool Send(int fd);

 private:
  void Compact();

  std::unique_ptr<uint8_t[]> storage_;
  uint32_t capacity_ = 0;  // bytes allocated
  uint32_t size_ = 0;      // bytes held from Data() on
  uint32_t step_ = 1;
  uint32_t maximum_ = 0;
  uint32_t position_ = 0;
  // Consume advances this instead of moving the rest; Reserve moves the held
  // bytes back to the front when it needs the room.
  uint32_t offset_ = 0;
};
