// The restream ring between a camera's thread and the outputs that forward
// its raw transport stream: block publication, reader positions, overrun,
// restart and close.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/base/socket_buffer.h"
#include "mpegts/mpeg2ts_restream_buffer.h"

namespace {

// A packet whose payload carries its serial number, to tell blocks apart.
struct PacketSource {
  uint32_t serial = 0;
  bool Feed(Mpeg2TsRestreamBuffer& buffer, int packets) {
    for (int i = 0; i < packets; ++i) {
      uint8_t packet[188];
      std::memset(packet, 0xFF, sizeof(packet));
      packet[0] = 0x47;
      std::memcpy(packet + 4, &serial, sizeof(serial));
      ++serial;
      if (!buffer.AddPacket(packet)) return false;
    }
    return true;
  }
};

uint32_t FirstSerial(const std::shared_ptr<SocketBuffer>& block) {
  uint32_t serial = 0;
  std::memcpy(&serial, block->Data() + 4, sizeof(serial));
  return serial;
}

TEST(Mpeg2TsRestreamBufferTest, NotStartedIgnoresPackets) {
  Mpeg2TsRestreamBuffer buffer("c1");
  PacketSource source;
  EXPECT_TRUE(source.Feed(buffer, 70));
  EXPECT_EQ(buffer.GetBlockCount(), 0u);
  int64_t position = -1;
  std::shared_ptr<SocketBuffer> block;
  EXPECT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kNoBlock);
  EXPECT_EQ(block, nullptr);
}

TEST(Mpeg2TsRestreamBufferTest, PublishesWholeBlocksOnly) {
  Mpeg2TsRestreamBuffer buffer("c1");
  buffer.Start();
  PacketSource source;
  source.Feed(buffer, 6);
  EXPECT_EQ(buffer.GetBlockCount(), 0u);
  source.Feed(buffer, 1);
  EXPECT_EQ(buffer.GetBlockCount(), 1u);

  int64_t position = -1;
  std::shared_ptr<SocketBuffer> block;
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(position, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Size(), 1316u);
  EXPECT_EQ(FirstSerial(block), 0u);
  // Up to date until the 14th packet completes block 1.
  source.Feed(buffer, 6);
  EXPECT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kNoBlock);
  source.Feed(buffer, 1);
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(FirstSerial(block), 7u);
}

TEST(Mpeg2TsRestreamBufferTest, NewReaderStartsAtNewestBlock) {
  Mpeg2TsRestreamBuffer buffer("c1");
  buffer.Start();
  PacketSource source;
  source.Feed(buffer, 7 * 5);
  int64_t position = -1;
  std::shared_ptr<SocketBuffer> block;
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(position, 4);
  EXPECT_EQ(FirstSerial(block), 28u);
}

TEST(Mpeg2TsRestreamBufferTest, SlowReaderOverrunsAndHeldBlockStaysIntact) {
  Mpeg2TsRestreamBuffer buffer("c1");
  buffer.Start();
  PacketSource source;
  source.Feed(buffer, 7);
  int64_t position = -1;
  std::shared_ptr<SocketBuffer> held;
  ASSERT_EQ(buffer.Read(position, held), Mpeg2TsRestreamBuffer::kBlock);
  ASSERT_EQ(position, 0);
  // Up to 1025 blocks block 1 is still in the ring.
  source.Feed(buffer, 7 * 1024);
  EXPECT_EQ(buffer.GetBlockCount(), 1025u);
  int64_t probe = position;
  std::shared_ptr<SocketBuffer> block;
  EXPECT_EQ(buffer.Read(probe, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(probe, 1);
  // Block 1025 overwrites block 1.
  source.Feed(buffer, 7);
  EXPECT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kOverrun);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(FirstSerial(held), 0u);
  EXPECT_EQ(held->Size(), 1316u);
}

TEST(Mpeg2TsRestreamBufferTest, StartStopAndClose) {
  Mpeg2TsRestreamBuffer buffer("c1");
  buffer.Start();
  PacketSource source;
  source.Feed(buffer, 7 * 3);
  buffer.Start();  // already started: unchanged
  EXPECT_EQ(buffer.GetBlockCount(), 3u);

  int64_t position = -1;
  std::shared_ptr<SocketBuffer> block;
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  ASSERT_EQ(position, 2);

  buffer.Stop();
  EXPECT_EQ(buffer.GetBlockCount(), 0u);
  EXPECT_TRUE(source.Feed(buffer, 7));
  EXPECT_EQ(buffer.GetBlockCount(), 0u);
  buffer.Start();
  source.Feed(buffer, 7 + 3);  // one whole block and an unpublished partial one
  EXPECT_EQ(buffer.GetBlockCount(), 1u);
  // The position kept from before the restart lies past the new count: the
  // reader starts over instead of reading an empty slot.
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(position, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Size(), 1316u);

  buffer.Stop();
  buffer.Close();
  EXPECT_TRUE(buffer.IsClosed());
  buffer.Start();
  source.Feed(buffer, 14);
  EXPECT_EQ(buffer.GetBlockCount(), 0u);
}

TEST(Mpeg2TsRestreamBufferTest, PositionEqualToCountAfterRestartIsNewReader) {
  Mpeg2TsRestreamBuffer buffer("c1");
  buffer.Start();
  PacketSource source;
  source.Feed(buffer, 7 * 2);
  int64_t position = -1;
  std::shared_ptr<SocketBuffer> block;
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  ASSERT_EQ(position, 1);
  buffer.Stop();
  buffer.Start();
  source.Feed(buffer, 7 * 1);
  // Position 1 with a count of 1 would read slot 1, never filled since the
  // restart; it must not hand out an empty block.
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(FirstSerial(block), 14u);
  source.Feed(buffer, 7);
  ASSERT_EQ(buffer.Read(position, block), Mpeg2TsRestreamBuffer::kBlock);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(FirstSerial(block), 21u);
}

}  // namespace
