// The server side of the handshake through the in-memory seam: plain and
// digest forms, input in slices, a refused version, the client's messages.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/base/config_loader.h"
#include "rtmp_test_seam.h"
#include "support/main_log.h"

namespace {

using test::Bytes;
using test::SeamCamera;

// C0 and a C1 carrying a valid client digest by scheme.
Bytes DigestC0C1(int scheme) {
  Bytes c0c1(1 + kRtmpHandshakeSize);
  c0c1[0] = 3;
  uint8_t* c1 = c0c1.data() + 1;
  for (size_t i = 0; i < kRtmpHandshakeSize; ++i) c1[i] = static_cast<uint8_t>(i * 13 + 5);
  c1[4] = 0x80;  // a client version
  const size_t at = HandshakeDigestPosition(c1, scheme);
  uint8_t digest[kRtmpDigestSize];
  EXPECT_TRUE(HandshakeHmacSha256(RtmpClientKey(), kRtmpClientKeyLength, c1, kRtmpHandshakeSize, at, digest));
  std::memcpy(c1 + at, digest, sizeof(digest));
  return c0c1;
}

TEST(RtmpHandshake, PlainFormFromBytesArrivingOneAtATime) {
  SeamCamera c;
  Bytes c0c1(1 + kRtmpHandshakeSize, 0);
  c0c1[0] = 3;
  for (size_t i = 0; i + 1 < c0c1.size(); ++i) {
    c.Feed({c0c1[i]});
    ASSERT_EQ(c.camera.GetState(), RtmpConnectionState::ServerAwaitingC0C1) << i;
  }
  c.Feed({c0c1.back()});
  ASSERT_EQ(c.seam.output.size(), 3073u);
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::ServerAwaitingC2);
  const Bytes s1_start(c.seam.output.begin() + 1, c.seam.output.begin() + 9);
  EXPECT_EQ(c.seam.output[0], 3);
  EXPECT_EQ(s1_start, (Bytes{0, 0, 0, 0, 0x0A, 0, 0, 1}));
  EXPECT_EQ(Bytes(c.seam.output.begin() + 1537, c.seam.output.end()), Bytes(c0c1.begin() + 1, c0c1.end()));
  c.Feed(Bytes(kRtmpHandshakeSize, 1));
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::Established);
  EXPECT_EQ(c.camera.GetBytesReceived(), 3073u);
}

TEST(RtmpHandshake, PlainS1CarriesTheClockPattern) {
  Bytes out(1537);
  uint8_t* cursor = out.data();
  ASSERT_TRUE(WritePlainS0S1(cursor, out.data() + out.size(), 0x04030201));
  // c=1 d=2 b=3 e=4; step 0: c = d + b = 5; step 1: d = b + e = 7;
  // step 2: b = c + d = 12; step 3: e = c + b = 17.
  EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 25),
            (Bytes{5, 2, 3, 4, 5, 7, 3, 4, 5, 7, 12, 4, 5, 7, 12, 17}));
  uint8_t* small = out.data();
  EXPECT_FALSE(WritePlainS0S1(small, out.data() + 1536, 1));
}

TEST(RtmpHandshake, DigestFormForBothSchemes) {
  for (int scheme : {0, 1}) {
    SeamCamera c;
    const Bytes c0c1 = DigestC0C1(scheme);
    c.Feed(c0c1);
    ASSERT_EQ(c.seam.output.size(), 3073u) << scheme;
    const uint8_t* s1 = c.seam.output.data() + 1;
    EXPECT_EQ(Bytes(s1 + 4, s1 + 12), (Bytes{0, 0, 0, 0, 0x0A, 0, 0, 1}));
    EXPECT_EQ(HandshakeDigestPosition(s1, 0), 23u);
    uint8_t digest[kRtmpDigestSize];
    ASSERT_TRUE(HandshakeHmacSha256(RtmpServerKey(), kRtmpServerTextKeyLength, s1, kRtmpHandshakeSize, 23, digest));
    EXPECT_EQ(std::memcmp(digest, s1 + 23, kRtmpDigestSize), 0) << scheme;
    // S2: keyed with the HMAC of the client digest under the full key.
    const uint8_t* c1 = c0c1.data() + 1;
    const size_t at = HandshakeDigestPosition(c1, scheme);
    uint8_t key[kRtmpDigestSize];
    ASSERT_TRUE(HandshakeHmacSha256(RtmpServerKey(), kRtmpServerKeyLength, c1 + at, kRtmpDigestSize, std::nullopt,
                                    key));
    const uint8_t* s2 = s1 + kRtmpHandshakeSize;
    ASSERT_TRUE(HandshakeHmacSha256(key, sizeof(key), s2, kRtmpHandshakeSize - 32, std::nullopt, digest));
    EXPECT_EQ(std::memcmp(digest, s2 + kRtmpHandshakeSize - 32, 32), 0) << scheme;
  }
}

TEST(RtmpHandshake, DigestDisabledGivesThePlainForm) {
  std::istringstream conf("rtmp_handshake_digest_enabled = false\n");
  ASSERT_EQ(LoadConfigFile(conf), 0);
  SeamCamera c;
  const Bytes c0c1 = DigestC0C1(0);
  c.Feed(c0c1);
  ASSERT_EQ(c.seam.output.size(), 3073u);
  EXPECT_EQ(Bytes(c.seam.output.begin() + 1537, c.seam.output.end()), Bytes(c0c1.begin() + 1, c0c1.end()));
}

TEST(RtmpHandshake, ClientVersionDisabledZeroesTheVersionBytes) {
  std::istringstream conf("rtmp_handshake_client_version_disabled = true\n");
  ASSERT_EQ(LoadConfigFile(conf), 0);
  SeamCamera c;
  Bytes c0c1(1 + kRtmpHandshakeSize, 0);
  c0c1[0] = 3;
  c.Feed(c0c1);
  ASSERT_EQ(c.seam.output.size(), 3073u);
  EXPECT_EQ(Bytes(c.seam.output.begin() + 1, c.seam.output.begin() + 9), Bytes(8, 0));
}

TEST(RtmpHandshake, OtherVersionsAreRefused) {
  test::MainLog log;
  SeamCamera c;
  Bytes c0c1(1 + kRtmpHandshakeSize, 0);
  c0c1[0] = 6;
  c.Feed(c0c1);
  EXPECT_TRUE(c.camera.IsClosed());
  EXPECT_TRUE(c.seam.output.empty());
  EXPECT_NE(log.Text().find("Invalid protocol version: 6"), std::string::npos);
}

TEST(RtmpHandshake, ChunksRightBehindC2AreKept) {
  // One read carrying C2 and a ping (as a TLS record can): the ping is
  // answered.
  SeamCamera c;
  Bytes c0c1(1 + kRtmpHandshakeSize, 0);
  c0c1[0] = 3;
  c.Feed(c0c1);
  c.seam.output.clear();
  Bytes c2(kRtmpHandshakeSize, 0);
  const Bytes ping = test::Control(4, {0, 6, 0, 0, 0x12, 0x34});
  c2.insert(c2.end(), ping.begin(), ping.end());
  // The seam hands the whole slice to a read that has room for it only on
  // TLS; plain reads stop at C2 and take the ping next.
  c.Feed(c2);
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::Established);
  EXPECT_EQ(c.seam.output.size(), 18u);
}

TEST(RtmpHandshake, C2ReadWithC0C1IsTakenOnceS0S1S2IsOut) {
  // A read that carries C0C1, C2 and a ping together (a TLS record may):
  // no further readable event comes, yet the connection goes on.
  SeamCamera c;
  Bytes all(1 + kRtmpHandshakeSize, 0);
  all[0] = 3;
  all.insert(all.end(), kRtmpHandshakeSize, 0);
  const Bytes ping = test::Control(4, {0, 6, 0, 0, 0, 5});
  all.insert(all.end(), ping.begin(), ping.end());
  c.seam.input.push_back(all);
  c.camera.OnReadable();  // plain reads stop at C0C1; the rest stays in the seam
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::ServerSendingS0S1S2);
  c.Pump();
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::Established);
  EXPECT_EQ(c.seam.output.size(), 3073u + 18u);
}

}  // namespace
