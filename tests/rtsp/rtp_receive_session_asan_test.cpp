// The RTP receive session: header parsing, payload-type filter, padding
// and extensions, timeline mapping with and without sender reports, codec
// selection and control URLs.
#include <gtest/gtest.h>

#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtp_test_sink.h"
#include "support/main_log.h"

namespace {

using test::Bytes;
using test::RecordingSink;
using test::RtpPacket;

SdpMediaTrack Track(const char* media, const char* encoding, int clock, int format = 96) {
  SdpMediaTrack track;
  track.media = media;
  track.encoding = encoding;
  track.clock_rate = clock;
  track.format = format;
  track.payload_type = static_cast<uint8_t>(format);
  return track;
}

uint32_t Process(RtpReceiveSession& session, const Bytes& packet) {
  return session.ProcessRtp(packet.data(), static_cast<uint32_t>(packet.size()));
}

Bytes SenderReport(uint32_t ntp_seconds, uint32_t ntp_fraction, uint32_t rtp_time) {
  Bytes out = {0x80, 200, 0, 6, 1, 2, 3, 4};
  for (uint32_t v : {ntp_seconds, ntp_fraction, rtp_time, 10u, 1000u}) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  return out;
}

TEST(RtpReceiveSession, HeaderPaddingAndExtension) {
  RecordingSink sink;
  RtpReceiveSession session(sink, "rtsp://h/live/cam", nullptr);
  SdpMediaTrack track = Track("audio", "PCMU", 8000, 0);
  ASSERT_TRUE(session.Configure(track));

  // Two CSRCs: the payload starts 20 bytes in.
  Bytes packet = RtpPacket{0, 1, 100, false, {0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB}}.Build();
  packet[0] = 0x82;
  EXPECT_EQ(Process(session, packet), 0u);
  ASSERT_EQ(sink.Frames().size(), 1u);
  EXPECT_EQ(sink.Frames()[0].bytes, (Bytes{0xAA, 0xBB}));
  packet.resize(19);
  EXPECT_EQ(Process(session, packet), 1u);

  struct Case {
    uint8_t first;
    Bytes payload;
    uint32_t result;
    Bytes delivered;
  };
  const Case cases[] = {
      {0x40, {1, 2}, 1, {}},                          // version 1
      {0xA0, {1, 2, 0}, 1, {}},                       // padding count 0
      {0xA0, {1, 2, 3}, 1, {}},                       // padding count = what remains
      {0xA0, {1, 2, 2}, 0, {1}},                      // two bytes of padding
      {0x90, {0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 7}, 0, {7}},  // one extension word
      {0x90, {0xBE, 0xDE, 0, 2, 9, 9, 9, 9, 7}, 1, {}},   // an extension longer than the packet
      {0x90, {0xBE, 0xDE}, 1, {}},                    // no room for the extension header
  };
  for (const Case& c : cases) {
    sink.calls.clear();
    Bytes p = RtpPacket{0, 2, 200, false, c.payload}.Build();
    p[0] = c.first;
    EXPECT_EQ(Process(session, p), c.result) << int(c.first);
    if (c.delivered.empty()) {
      EXPECT_TRUE(sink.Frames().empty());
    } else {
      ASSERT_EQ(sink.Frames().size(), 1u);
      EXPECT_EQ(sink.Frames()[0].bytes, c.delivered);
    }
  }
  // Another payload type is ignored; a sender report on the RTP path is not.
  sink.calls.clear();
  EXPECT_EQ(Process(session, RtpPacket{97, 3, 300, false, {1}}.Build()), 0u);
  EXPECT_TRUE(sink.calls.empty());
  const Bytes sr = SenderReport(1, 0, 300);
  EXPECT_EQ(Process(session, sr), 0u);
}

TEST(RtpReceiveSession, TimelineWithoutSenderReports) {
  RecordingSink sink;
  RtpReceiveSession session(sink, "u", nullptr);
  EXPECT_EQ(session.MapTimestamp(0xFFFFFF00u), 0);
  EXPECT_EQ(session.MapTimestamp(0x00000100u), 512);
  EXPECT_EQ(session.MapTimestamp(0x00000000u), 256);
}

TEST(RtpReceiveSession, TimelineAnchoredBySenderReports) {
  test::MainLog log;
  RecordingSink sink;
  RtpReceiveSession session(sink, "u", nullptr);
  SdpMediaTrack track = Track("video", "VP8", 90000);
  ASSERT_TRUE(session.Configure(track));
  EXPECT_EQ(session.MapTimestamp(1000), 0);
  const Bytes first = SenderReport(5000, 0, 4000);
  EXPECT_EQ(session.ProcessRtcp(first.data(), static_cast<uint32_t>(first.size())), 0u);
  EXPECT_EQ(session.MapTimestamp(4500), 3500);
  // The same report again changes nothing.
  EXPECT_EQ(session.ProcessRtcp(first.data(), static_cast<uint32_t>(first.size())), 0u);
  EXPECT_EQ(session.MapTimestamp(4500), 3500);
  const Bytes second = SenderReport(5001, 0, 94000);
  EXPECT_EQ(session.ProcessRtcp(second.data(), static_cast<uint32_t>(second.size())), 0u);
  EXPECT_EQ(session.MapTimestamp(94000), 93000);
  // Half a second of NTP fraction at 90 kHz.
  const Bytes third = SenderReport(5001, 0x80000000u, 94000);
  session.ProcessRtcp(third.data(), static_cast<uint32_t>(third.size()));
  EXPECT_EQ(session.MapTimestamp(94000), 3000 + 135000);

  // A first packet after a report: the report's offset plus max(0, d).
  RtpReceiveSession late(sink, "u", nullptr);
  ASSERT_TRUE(late.Configure(track));
  late.ProcessRtcp(first.data(), static_cast<uint32_t>(first.size()));
  EXPECT_EQ(late.MapTimestamp(3000), 0);
  EXPECT_EQ(late.MapTimestamp(4000), 1000);

  const Bytes short_rtcp = {0x80, 200, 0, 1, 0, 0};
  EXPECT_EQ(session.ProcessRtcp(short_rtcp.data(), 6), 1u);
  // Receiver reports, SDES, BYE and APP come from every peer: taken
  // quietly (at debug level), never as errors.
  for (uint8_t type : {201, 202, 203, 204}) {
    const Bytes packet = {0x80, type, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(session.ProcessRtcp(packet.data(), 8), 0u) << int(type);
  }
  EXPECT_EQ(log.Text().find("E: "), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("rtcp packet type=203 not used"), std::string::npos);
}

TEST(RtpReceiveSession, CodecSelection) {
  test::MainLog log;
  RecordingSink sink;
  struct Case {
    SdpMediaTrack track;
    bool ok;
    RtpCodecKind kind;
    const char* logged;
  };
  SdpMediaTrack aac = Track("audio", "mpeg4-generic", 48000, 97);
  aac.format_parameters = {{"MODE", "aac-HBR"}, {"SIZELENGTH", "13"}, {"INDEXLENGTH", "3"},
                           {"INDEXDELTALENGTH", "3"}, {"CONFIG", "1190"}};
  SdpMediaTrack aac_lbr = aac;
  aac_lbr.format_parameters["MODE"] = "AAC-lbr";
  SdpMediaTrack h264_mode2 = Track("video", "H264", 90000);
  h264_mode2.format_parameters = {{"PACKETIZATION-MODE", "2"}};
  SdpMediaTrack h264_mode5 = Track("video", "h264", 90000);
  h264_mode5.format_parameters = {{"PACKETIZATION-MODE", "5"}};
  SdpMediaTrack short_sprop = Track("video", "H264", 90000);
  short_sprop.format_parameters = {{"PROFILE-LEVEL-ID", "42e01f"}, {"SPROP-PARAMETER-SETS", "Z0I=,aM4="}};
  const Case cases[] = {
      {Track("audio", "", 0, 14), true, RtpCodecKind::kMpegAudio, nullptr},
      {Track("audio", "", 0, 0), true, RtpCodecKind::kPcmu, nullptr},
      {Track("audio", "", 0, 8), true, RtpCodecKind::kPcma, nullptr},
      {Track("audio", "", 0, 3), false, RtpCodecKind::kNone, "unsupported audio codec fmt=3 stream url='rtsp://h/a/s'"},
      {Track("audio", "opus", 48000), false, RtpCodecKind::kNone,
       "unsupported audio codec='opus' stream url='rtsp://h/a/s'"},
      {Track("audio", "L16", 44100), false, RtpCodecKind::kNone, "unsupported audio codec='L16'"},
      {Track("video", "", 0, 26), false, RtpCodecKind::kNone, "unsupported video codec='' stream url='rtsp://h/a/s'"},
      {Track("application", "vnd.onvif.metadata", 90000), true, RtpCodecKind::kOnvifMetadata, nullptr},
      {Track("application", "x", 90000), false, RtpCodecKind::kNone, "unsupported application codec='x'"},
      {Track("text", "t140", 1000), false, RtpCodecKind::kNone, "unsupported codec type='text'"},
      {aac, true, RtpCodecKind::kAacHbr, nullptr},
      {aac_lbr, false, RtpCodecKind::kNone, "unsupported audio codec='mpeg4-generic AAC-lbr'"},
      {Track("audio", "MP4A-LATM", 48000), true, RtpCodecKind::kMp4aLatm, nullptr},
      {Track("audio", "ac3", 48000), true, RtpCodecKind::kAc3, nullptr},
      {Track("audio", "eac3", 48000), true, RtpCodecKind::kEac3, nullptr},
      {Track("video", "VP9", 90000), true, RtpCodecKind::kVp9, nullptr},
      {Track("video", "H265", 90000), true, RtpCodecKind::kH265, nullptr},
      {h264_mode2, false, RtpCodecKind::kNone, "H264: unsupported packetization-mode=2"},
      {h264_mode5, true, RtpCodecKind::kH264, "H264: unsupported packetization-mode=5"},
      {short_sprop, false, RtpCodecKind::kNone, "H264: unable to parse(< 4 bytes) sprop-parameter-sets=Z0I=,aM4="},
  };
  for (const Case& c : cases) {
    RtpReceiveSession session(sink, "rtsp://h/a/s", nullptr);
    SdpMediaTrack track = c.track;
    EXPECT_EQ(session.Configure(track), c.ok) << c.track.media << " " << c.track.encoding;
    EXPECT_EQ(session.GetCodecKind(), c.kind) << c.track.encoding;
    if (c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // Static types take their clock and payload type from the table.
  RtpReceiveSession mpa(sink, "u", nullptr);
  SdpMediaTrack static_mpa = Track("audio", "", 0, 14);
  static_mpa.payload_type = 0;
  ASSERT_TRUE(mpa.Configure(static_mpa));
  EXPECT_EQ(mpa.GetClockRate(), 90000);
  EXPECT_EQ(mpa.GetPayloadType(), 14);

  // Without a stream the set-ups that reach it fail.
  sink.present = false;
  RtpReceiveSession gone(sink, "u", nullptr);
  SdpMediaTrack pcmu = Track("audio", "PCMU", 8000, 0);
  EXPECT_FALSE(gone.Configure(pcmu));
  EXPECT_NE(log.Text().find("pcmu: unregistered stream"), std::string::npos);
}

TEST(RtpReceiveSession, ControlUrls) {
  RecordingSink sink;
  struct Case {
    const char* url;
    const char* control;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://h/live/cam", "streamid=0", "rtsp://h/live/cam/streamid=0"},
      {"rtsp://h/live/cam/", "streamid=0", "rtsp://h/live/cam/streamid=0"},
      {"rtsp://h/live/cam", "*", "rtsp://h/live/cam"},
      {"rtsp://h/live/cam", "rtsp://other/x", "rtsp://other/x"},
      {"rtsp://h/live/cam", "RTSP://other/x", "rtsp://h/live/cam/RTSP://other/x"},
  };
  for (const Case& c : cases) {
    RtpReceiveSession session(sink, c.url, nullptr);
    SdpMediaTrack track = Track("video", "VP8", 90000);
    track.control = c.control;
    ASSERT_TRUE(session.Configure(track));
    EXPECT_EQ(session.GetControlUrl(), c.expected);
  }
}

TEST(RtpReceiveSession, OnvifMetadataIgnoredAndSilenceCounterReset) {
  RecordingSink sink;
  int silence = 5;
  RtpReceiveSession metadata(sink, "u", &silence);
  SdpMediaTrack track = Track("application", "vnd.onvif.metadata", 90000);
  ASSERT_TRUE(metadata.Configure(track));
  EXPECT_EQ(Process(metadata, RtpPacket{96, 1, 1, true, {1, 2, 3}}.Build()), 0u);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(silence, 5);
  RtpReceiveSession g711(sink, "u", &silence);
  SdpMediaTrack pcma = Track("audio", "PCMA", 8000, 8);
  ASSERT_TRUE(g711.Configure(pcma));
  EXPECT_EQ(Process(g711, RtpPacket{8, 1, 1, true, {1, 2, 3}}.Build()), 0u);
  EXPECT_EQ(silence, 0);
  // A refused frame is fatal for the track.
  sink.refuse = true;
  EXPECT_EQ(Process(g711, RtpPacket{8, 2, 161, true, {1}}.Build()), 2u);
}

}  // namespace
