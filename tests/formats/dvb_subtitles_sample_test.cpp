// The stored DVB subtitles blob: descriptor, packet count and packet table,
// with blobs cut short and tables pointing past the end.
#include <gtest/gtest.h>

#include <string>

#include "formats/dvb_subtitles_sample.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

void U32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Descriptor "eng" (5 bytes), two packets of 188 bytes after the table.
std::string Blob() {
  std::string blob;
  U32(blob, 5);
  blob += std::string("\x59\x03" "eng", 5);
  U32(blob, 2);
  const uint32_t data = 4 + 5 + 4 + 2 * 16;
  U32(blob, 1);
  U32(blob, 2);
  U32(blob, data);
  U32(blob, 188);
  U32(blob, 0);
  U32(blob, 90000);
  U32(blob, data + 188);
  U32(blob, 188);
  blob += std::string(188, 'a');
  blob += std::string(188, 'b');
  return blob;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(DvbSubtitlesSample, ReadsDescriptorCountAndPackets) {
  const std::string blob = Blob();
  DvbSubtitlesSample sample(Bytes(blob), static_cast<uint32_t>(blob.size()));
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  ASSERT_TRUE(sample.GetSubtitlingDescriptor(descriptor));
  ASSERT_EQ(descriptor->Size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor->Data()), 5), std::string("\x59\x03" "eng", 5));
  uint32_t count = 0;
  ASSERT_TRUE(sample.GetPacketCount(count));
  EXPECT_EQ(count, 2u);
  DvbSubtitlesPacket packet;
  ASSERT_TRUE(sample.GetPacket(packet, 0));
  EXPECT_EQ(packet.time, (1ull << 32) + 2);
  EXPECT_EQ(packet.size, 188u);
  EXPECT_EQ(packet.data[0], 'a');
  ASSERT_TRUE(sample.GetPacket(packet, 1));
  EXPECT_EQ(packet.time, 90000u);
  EXPECT_EQ(packet.data[0], 'b');
  EXPECT_FALSE(sample.GetPacket(packet, 2));  // one past the last
}

TEST(DvbSubtitlesSample, ShortAndDamagedBlobs) {
  const std::string blob = Blob();
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  DvbSubtitlesPacket packet;
  uint32_t count = 0;
  // Five bytes or fewer, or another tag: no descriptor.
  EXPECT_FALSE(DvbSubtitlesSample(Bytes(blob), 5).GetSubtitlingDescriptor(descriptor));
  std::string other = blob;
  other[4] = 0x0A;
  EXPECT_FALSE(DvbSubtitlesSample(Bytes(other), static_cast<uint32_t>(other.size())).GetSubtitlingDescriptor(descriptor));
  // A length byte n needs n + 6 bytes.
  EXPECT_FALSE(DvbSubtitlesSample(Bytes(blob), 8).GetSubtitlingDescriptor(descriptor));
  EXPECT_TRUE(DvbSubtitlesSample(Bytes(blob), 9).GetSubtitlingDescriptor(descriptor));
  EXPECT_FALSE(DvbSubtitlesSample(nullptr, 0).GetSubtitlingDescriptor(descriptor));
  // Cut before the count, and inside the table: the entries it no longer
  // covers answer false.
  EXPECT_FALSE(DvbSubtitlesSample(Bytes(blob), 12).GetPacketCount(count));
  const uint32_t one_entry = 4 + 5 + 4 + 16;
  DvbSubtitlesSample cut(Bytes(blob), one_entry + 8);
  EXPECT_FALSE(cut.GetPacket(packet, 0));  // its packet lies beyond the cut
  EXPECT_FALSE(cut.GetPacket(packet, 1));
  // A descriptor area length reaching past the end.
  std::string huge = blob;
  huge[0] = '\x7F';
  EXPECT_FALSE(DvbSubtitlesSample(Bytes(huge), static_cast<uint32_t>(huge.size())).GetPacketCount(count));
  // An entry whose packet reaches past the blob is refused.
  std::string past = blob;
  past[4 + 5 + 4 + 16 + 12 + 3] = static_cast<char>(189);
  DvbSubtitlesSample sample(Bytes(past), static_cast<uint32_t>(past.size()));
  EXPECT_TRUE(sample.GetPacket(packet, 0));
  EXPECT_FALSE(sample.GetPacket(packet, 1));
}

}  // namespace
