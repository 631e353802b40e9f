// Header forms of the ring-item writer and the wire layout of items split
// at the outgoing chunk size.
#include <gtest/gtest.h>

#include <vector>

#include "rtmp/rtmp_message_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes HeaderBytes(const RtmpChunkHeader& header) { return Bytes(header.bytes, header.bytes + header.length); }

Bytes Wire(const RtmpChunkHeader& header, const Bytes& data, uint32_t chunk_size, uint64_t offset = 0,
           size_t max_segments = 8) {
  Bytes out;
  while (true) {
    iovec segments[64];
    const size_t count =
        RtmpItemWireSegments(header, data.data(), static_cast<uint32_t>(data.size()), chunk_size, offset, segments,
                             max_segments);
    if (count == 0) break;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* from = static_cast<const uint8_t*>(segments[i].iov_base);
      out.insert(out.end(), from, from + segments[i].iov_len);
      offset += segments[i].iov_len;
    }
  }
  return out;
}

TEST(RtmpMessageWriter, EqualAudioMessagesGetForms0Then2Then3) {
  RtmpChunkHeaderState audio(8);
  audio.SetMessageStreamId(1);
  RtmpChunkHeader header;
  audio.MakeHeader(300, 1000, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0x06, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x2C, 0x08, 0x01, 0x00, 0x00, 0x00}));
  audio.MakeHeader(300, 1023, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0x86, 0x00, 0x00, 0x17}));
  audio.MakeHeader(300, 1046, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0xC6}));
  EXPECT_EQ(header.sent, 0u);
}

TEST(RtmpMessageWriter, FormChoiceFollowsTheLastMessageOfTheKind) {
  struct Step {
    uint32_t length;
    uint32_t timestamp;
    int form;
  };
  // Video: first form 0; after it the remembered delta is the absolute
  // time, so twice that time with the same length is form 3; a lower time
  // is form 0 again; a new length form 1; the same length with a new delta
  // form 2.
  const Step steps[] = {{500, 40, 0}, {500, 80, 3}, {500, 20, 0}, {700, 60, 1},
                        {700, 90, 2}, {700, 120, 3}, {800, 150, 1}};
  RtmpChunkHeaderState video(9);
  video.SetMessageStreamId(1);
  RtmpChunkHeader header;
  for (const Step& step : steps) {
    video.MakeHeader(step.length, step.timestamp, header);
    SCOPED_TRACE(step.timestamp);
    EXPECT_EQ(header.bytes[0] >> 6, step.form);
    EXPECT_EQ(header.bytes[0] & 0x3F, 5);
    EXPECT_EQ(video.GetLastForm(), step.form);
    const uint32_t lengths[] = {12, 8, 4, 1};
    EXPECT_EQ(header.length, lengths[step.form]);
  }
  RtmpChunkHeaderState data(18);
  data.MakeHeader(10, 0, header);
  EXPECT_EQ(header.bytes[0], 0x04);
  EXPECT_EQ(header.bytes[7], 18);
  EXPECT_EQ(header.continuation[0], 0xC4);
}

TEST(RtmpMessageWriter, ExtendedTimestampsFollowTheHeaderFields) {
  RtmpChunkHeaderState audio(8);
  audio.SetMessageStreamId(1);
  RtmpChunkHeader header;
  audio.MakeHeader(4, 16777216, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x04, 0x08, 0x01, 0x00, 0x00, 0x00,
                                        0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(header.continuation, header.continuation + header.continuationLength),
            (Bytes{0xC6, 0x01, 0x00, 0x00, 0x00}));
  // The remembered delta is 16777216 too: form 3 with the extended delta.
  audio.MakeHeader(4, 33554432, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0xC6, 0x01, 0x00, 0x00, 0x00}));
  // A small delta leaves the extended field out again.
  audio.MakeHeader(4, 33554455, header);
  EXPECT_EQ(HeaderBytes(header), (Bytes{0x86, 0x00, 0x00, 0x17}));
  EXPECT_EQ(header.continuationLength, 1u);
}

TEST(RtmpMessageWriter, ItemTypesMapToTheirStates) {
  using T = RtmpBufferItemType;
  EXPECT_EQ(RtmpItemHeaderStateIndex(T::Metadata), 0);
  for (T type : {T::AacSequenceHeader, T::AudioFrame}) EXPECT_EQ(RtmpItemHeaderStateIndex(type), 1);
  for (T type : {T::AvcSequenceHeader, T::HevcSequenceHeader, T::Av1SequenceHeader, T::AvcKeyFrame,
                 T::AvcInterFrame, T::HevcInterFrame, T::HevcKeyFrame, T::Vp6KeyFrame, T::Vp6InterFrame,
                 T::Av1InterFrame, T::Av1KeyFrame}) {
    EXPECT_EQ(RtmpItemHeaderStateIndex(type), 2);
  }
  for (T type : {T::Mpeg2VideoKeyFrame, T::Vp8KeyFrame, T::Vp9InterFrame, T::Ac3Frame, T::G711Frame, T::SpliceInfo,
                 T::Subtitle, T::IcyMetadata, T::Klv, T::OpusHeader, T::OpusFrame}) {
    EXPECT_EQ(RtmpItemHeaderStateIndex(type), -1);
  }
}

TEST(RtmpMessageWriter, ItemsLargerThanTheChunkSizeAreSplitWithForm3Headers) {
  RtmpChunkHeaderState video(9);
  video.SetMessageStreamId(1);
  RtmpChunkHeader header;
  Bytes data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  video.MakeHeader(static_cast<uint32_t>(data.size()), 40, header);

  Bytes expected = HeaderBytes(header);
  expected.insert(expected.end(), data.begin(), data.begin() + 65536);
  expected.push_back(0xC5);
  expected.insert(expected.end(), data.begin() + 65536, data.begin() + 131072);
  expected.push_back(0xC5);
  expected.insert(expected.end(), data.begin() + 131072, data.end());
  ASSERT_EQ(expected.size(), RtmpItemWireSize(header, 150000, 65536));
  EXPECT_EQ(Wire(header, data, 65536), expected);
  // Resumed from any offset (header, boundaries, inside chunks and
  // continuation bytes), with few segments per call, the rest is the same.
  for (uint64_t offset : {uint64_t{1}, uint64_t{11}, uint64_t{12}, uint64_t{13}, uint64_t{12 + 65535},
                          uint64_t{12 + 65536}, uint64_t{12 + 65537}, uint64_t{12 + 131073},
                          uint64_t{12 + 131074}, uint64_t{expected.size() - 1}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Wire(header, data, 65536, offset, 1), Bytes(expected.begin() + offset, expected.end()));
  }
  EXPECT_TRUE(Wire(header, data, 65536, expected.size()).empty());

  // An item that fits keeps the single-chunk form.
  EXPECT_EQ(Wire(header, data, 150000).size(), header.length + data.size());
  EXPECT_EQ(Wire(header, data, 0).size(), header.length + data.size());
}

TEST(RtmpMessageWriter, ContinuationHeadersRepeatTheExtendedTimestamp) {
  RtmpChunkHeaderState video(9);
  video.SetMessageStreamId(1);
  RtmpChunkHeader header;
  const Bytes data(10, 0xAB);
  video.MakeHeader(10, 0x01000000, header);
  const Bytes wire = Wire(header, data, 4);
  Bytes expected = HeaderBytes(header);
  for (size_t at = 0; at < data.size(); at += 4) {
    if (at > 0) expected.insert(expected.end(), {0xC5, 0x01, 0x00, 0x00, 0x00});
    expected.insert(expected.end(), data.begin() + at, data.begin() + std::min<size_t>(at + 4, data.size()));
  }
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(wire.size(), RtmpItemWireSize(header, 10, 4));
}

}  // namespace
