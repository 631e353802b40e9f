// Runs in the address-sanitizer suite too: items come from outside ingest
// and the cutter must never read past them.
#include "transcoder/mpeg2_item_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/main_log.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

constexpr int64_t kT = 90000;
constexpr int64_t kC = 7200;
constexpr int64_t kD = 3600;

using Bytes = std::vector<uint8_t>;

Bytes Join(std::initializer_list<const Bytes*> chunks) {
  Bytes joined;
  for (const Bytes* chunk : chunks) joined.insert(joined.end(), chunk->begin(), chunk->end());
  return joined;
}

class Mpeg2ItemCutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadCodecs());
    const auto pictures = test::Mpeg2Pictures(test::MakeFixtureWithFfmpeg(
        dir, "-f lavfi -i testsrc=s=320x240:r=25 -frames:v 3 -c:v mpeg2video -bf 1 -g 12 -f mpeg2video", "in.m2v"));
    ASSERT_EQ(pictures.size(), 3u);
    // Coded order I P B.
    i = pictures[0];
    p = pictures[1];
    b = pictures[2];
    ASSERT_EQ(test::Mpeg2PictureType(i), 1);
    ASSERT_EQ(test::Mpeg2PictureType(p), 2);
    ASSERT_EQ(test::Mpeg2PictureType(b), 3);
  }

  test::TempDir dir;
  Bytes i, p, b;
};

TEST_F(Mpeg2ItemCutterTest, PicturesOfOneItemBecomePackets) {
  struct Expected {
    size_t size;
    int64_t dts;
    int64_t pts;
  };
  struct Case {
    const char* name;
    Bytes item;
    Mpeg2ItemTiming timing;
    std::vector<Expected> packets;
    int64_t next_dts;
  };
  const Bytes ibp = Join({&i, &b, &p});
  const Bytes tail = {0, 0, 1, 0};
  const Bytes tail5 = {0, 0, 1, 0, 0x08};
  const Case cases[] = {
      {"I B P",
       ibp,
       {true, kT, kT + kC},
       {{i.size(), kT, kT + kC}, {b.size(), kT + kD, kT + kD}, {p.size(), kT + 2 * kD, AV_NOPTS_VALUE}},
       kT + 3 * kD},
      {"one P picture keeps its pts", p, {true, kT, kT + kC}, {{p.size(), kT, kT + kC}}, kT + kD},
      {"no time: the running dts, no pts", p, {false, 0, 0}, {{p.size(), 5000, AV_NOPTS_VALUE}}, 5000 + kD},
      {"ending in a bare picture start code",
       Join({&i, &tail}),
       {true, kT, kT + kC},
       {{i.size(), kT, kT + kC}, {4, kT + kD, kT + kD}},
       kT + 2 * kD},
      {"ending one byte into the picture header",
       Join({&i, &tail5}),
       {true, kT, kT + kC},
       {{i.size(), kT, kT + kC}, {5, kT + kD, kT + kD}},
       kT + 2 * kD},
      {"empty", {}, {true, kT, kT + kC}, {}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingDecoder decoder(AV_CODEC_ID_MPEG2VIDEO, kD, false);
    auto packet = std::make_shared<AVPacketWrapper>();
    // Exactly the item's bytes on the heap, so a read past them is caught.
    const Bytes item(c.item.begin(), c.item.end());
    int64_t next_dts = 5000;
    ASSERT_TRUE(SendMpeg2Pictures(decoder, packet, item.data(), static_cast<uint32_t>(item.size()), c.timing,
                                  next_dts, false, "live/cam"));
    const auto packets = decoder.Packets();
    ASSERT_EQ(packets.size(), c.packets.size());
    for (size_t n = 0; n < packets.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(packets[n].data.size(), c.packets[n].size);
      EXPECT_EQ(packets[n].dts, c.packets[n].dts);
      EXPECT_EQ(packets[n].pts, c.packets[n].pts);
    }
    EXPECT_EQ(next_dts, c.next_dts);
  }
}

TEST_F(Mpeg2ItemCutterTest, CaptionScanAndRefusedPicture) {
  test::MainLog log;
  const Bytes ibp = Join({&i, &b, &p});
  // With the caption scan on the pictures go out the same.
  test::RecordingDecoder scanning(AV_CODEC_ID_MPEG2VIDEO, kD, false);
  auto packet = std::make_shared<AVPacketWrapper>();
  int64_t next_dts = 0;
  ASSERT_TRUE(SendMpeg2Pictures(scanning, packet, ibp.data(), static_cast<uint32_t>(ibp.size()),
                                {true, kT, kT + kC}, next_dts, true, "live/cam"));
  EXPECT_EQ(scanning.Packets().size(), 3u);

  test::RecordingDecoder refusing(AV_CODEC_ID_MPEG2VIDEO, kD, false);
  refusing.Refuse();
  EXPECT_FALSE(SendMpeg2Pictures(refusing, packet, ibp.data(), static_cast<uint32_t>(ibp.size()),
                                 {true, kT, kT + kC}, next_dts, false, "live/cam"));
  EXPECT_EQ(refusing.Packets().size(), 1u);
  EXPECT_NE(log.Text().find("failed to decode mpeg2video packet for [live/cam]"), std::string::npos);
}

}  // namespace
