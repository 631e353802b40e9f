#include "core/base/socket_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string Held(const SocketBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(SocketBuffer, OperationsTable) {
  struct Case {
    const char* name;
    uint32_t step, maximum;
    std::function<void(SocketBuffer&)> setup;
    std::function<bool(SocketBuffer&)> operation;  // its result
    bool result;
    std::string held;
    uint32_t capacity, position;
  };
  const Case cases[] = {
      {"new buffer", 16, 64, nullptr, [](SocketBuffer&) { return true; }, true, "", 0, 0},
      {"reserve rounds up to steps", 16, 64, nullptr, [](SocketBuffer& b) { return b.Reserve(17); }, true, "", 32, 0},
      {"reserve past the maximum", 16, 64, nullptr, [](SocketBuffer& b) { return b.Reserve(65); }, false, "", 0, 0},
      {"reserve at the maximum", 16, 64, [](SocketBuffer& b) { b.Reserve(64); },
       [](SocketBuffer& b) { return b.Reserve(65); }, false, "", 64, 0},
      {"maximum not a multiple of the step", 48, 64, nullptr, [](SocketBuffer& b) { return b.Reserve(50); }, true, "",
       96, 0},
      {"no growth after passing the maximum", 48, 64, [](SocketBuffer& b) { b.Reserve(50); },
       [](SocketBuffer& b) { return b.Reserve(97); }, false, "", 96, 0},
      {"append", 4, 64, nullptr, [](SocketBuffer& b) { return b.Append("hello", 5); }, true, "hello", 8, 0},
      {"append refused leaves the bytes", 4, 8, [](SocketBuffer& b) { b.Append("abcdef", 6); },
       [](SocketBuffer& b) { return b.Append("xyz", 3); }, false, "abcdef", 8, 0},
      {"big-endian integers", 64, 64, nullptr,
       [](SocketBuffer& b) {
         return b.AppendUInt8(1) && b.AppendUInt16BE(0x0203) && b.AppendUInt32BE(0x04050607) &&
                b.AppendUInt64BE(0x08090A0B0C0D0E0Full);
       },
       true, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 15), 64, 0},
      {"string and buffer", 8, 64, [](SocketBuffer& b) { b.AppendString("ab"); },
       [](SocketBuffer& b) { return b.AppendBuffer(b) && b.AppendString("c"); }, true, "ababc", 8, 0},
      {"consume part keeps the position", 8, 64,
       [](SocketBuffer& b) {
         b.AppendString("abcdef");
         b.SetPosition(4);
       },
       [](SocketBuffer& b) {
         b.Consume(2);
         return true;
       },
       true, "cdef", 6, 4},
      {"consume all", 8, 64, [](SocketBuffer& b) { b.AppendString("abc"); b.SetPosition(1); },
       [](SocketBuffer& b) {
         b.Consume(3);
         return true;
       },
       true, "", 8, 1},
      {"consumed room is reused before growing", 8, 8, [](SocketBuffer& b) { b.AppendString("abcdefgh"); b.Consume(6); },
       [](SocketBuffer& b) { return b.AppendString("123456"); }, true, "gh123456", 8, 0},
      {"erase byte", 8, 64, [](SocketBuffer& b) { b.AppendString("abcd"); },
       [](SocketBuffer& b) {
         b.EraseByte(1);
         b.EraseByte(7);
         return true;
       },
       true, "acd", 8, 0},
      {"reserve front", 4, 64, [](SocketBuffer& b) { b.AppendString("data"); },
       [](SocketBuffer& b) {
         if (!b.ReserveFront(2)) return false;
         std::memcpy(b.Data(), "HD", 2);
         return true;
       },
       true, "HDdata", 8, 0},
      {"reserve front into consumed room", 8, 8, [](SocketBuffer& b) { b.AppendString("xxdata"); b.Consume(2); },
       [](SocketBuffer& b) {
         if (!b.ReserveFront(2)) return false;
         std::memcpy(b.Data(), "HD", 2);
         return true;
       },
       true, "HDdata", 8, 0},
      {"reserve front refused", 4, 4, [](SocketBuffer& b) { b.AppendString("data"); },
       [](SocketBuffer& b) { return b.ReserveFront(1); }, false, "data", 4, 0},
      {"clear keeps the storage", 8, 64, [](SocketBuffer& b) { b.AppendString("abc"); b.SetPosition(2); },
       [](SocketBuffer& b) {
         b.Clear();
         return true;
       },
       true, "", 8, 0},
      {"release drops the storage", 8, 64, [](SocketBuffer& b) { b.AppendString("abc"); b.SetPosition(2); },
       [](SocketBuffer& b) {
         b.Release();
         return true;
       },
       true, "", 0, 0},
      {"append after a release behind consumed bytes", 8, 64,
       [](SocketBuffer& b) {
         b.AppendString("abcdef");
         b.Consume(4);
         b.Release();
       },
       [](SocketBuffer& b) { return b.AppendString("xy"); }, true, "xy", 8, 0},
      {"set size within the capacity", 8, 64, [](SocketBuffer& b) { b.Reserve(8); },
       [](SocketBuffer& b) {
         std::memcpy(b.Data(), "wxyz", 4);
         b.SetSize(4);
         return true;
       },
       true, "wxyz", 8, 0},
  };
  for (const Case& c : cases) {
    SocketBuffer buffer(c.step, c.maximum);
    if (c.setup) c.setup(buffer);
    EXPECT_EQ(c.operation(buffer), c.result) << c.name;
    EXPECT_EQ(Held(buffer), c.held) << c.name;
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.name;
    EXPECT_EQ(buffer.Position(), c.position) << c.name;
    EXPECT_EQ(buffer.MaxSize(), c.maximum) << c.name;
  }
}

TEST(SocketBuffer, AppendThatWouldWrapPast4GiBIsRefusedWithoutWriting) {
  SocketBuffer buffer(16, UINT32_MAX);
  ASSERT_TRUE(buffer.AppendString("0123456789"));
  const char small[4] = {'a', 'b', 'c', 'd'};
  // size + length passes 2^32: a 32-bit sum would wrap to a few bytes, the
  // reservation would pass and the copy would run far past the storage.
  EXPECT_FALSE(buffer.Append(small, 0xFFFFFFFFull - 5));
  EXPECT_FALSE(buffer.Append(small, 0x100000000ull));
  EXPECT_FALSE(buffer.ReserveFront(0xFFFFFFFFu - 5));
  EXPECT_EQ(Held(buffer), "0123456789");
  EXPECT_EQ(buffer.Capacity(), 16u);
}

TEST(SocketBuffer, RecvAndSendOverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  SocketBuffer in(64, 1024);
  ASSERT_TRUE(in.Reserve(64));
  uint32_t count = 0;
  EXPECT_EQ(in.Recv(fds[0], 64, &count), 2) << "nothing to read";
  ASSERT_EQ(write(fds[1], "hello world", 11), 11);
  EXPECT_EQ(in.Recv(fds[0], 5, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(in.Recv(fds[0], 64, &count), 0);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(Held(in), "hello world");

  SocketBuffer out(4096, 1 << 24);
  std::string big(8 << 20, 'x');
  ASSERT_TRUE(out.AppendString(big));
  ASSERT_TRUE(out.Send(fds[1]));
  const uint32_t sent = out.Position();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, out.Size());
  // The peer does not read: the send buffer is full, the position stays.
  ASSERT_TRUE(out.Send(fds[1]));
  EXPECT_EQ(out.Position(), sent);

  close(fds[1]);
  SocketBuffer drain(1 << 20, 1 << 24);
  int result = 0;
  for (int i = 0; i < 100 && result != 1; ++i) {
    drain.Clear();
    ASSERT_TRUE(drain.Reserve(1 << 20));
    result = drain.Recv(fds[0], 1 << 20);
  }
  EXPECT_EQ(result, 1) << "the peer closed";
  EXPECT_EQ(drain.Recv(-1, 16), 3);
  SocketBuffer other(8, 8);
  ASSERT_TRUE(other.AppendString("ab"));
  EXPECT_FALSE(other.Send(fds[0])) << "the peer is gone";
  close(fds[0]);
}

}  // namespace
