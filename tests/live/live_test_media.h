#pragma once
// Streams and media for the live packager tests: a stream made as the
// registry makes it, FLV files from Debian's ffmpeg split into their
// configurations and frames, and the PES of a chunk buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/media_fixtures.h"
#include "formats/ts_parse.h"
#include "live/live_stream_info.h"
#include "support/flv_reader.h"
#include "support/test_support.h"

namespace test {

inline std::shared_ptr<LiveStreamInfo> MakeTestStream(const std::string& stream, uint32_t protocols,
                                                      uint32_t chunk_duration = 6,
                                                      InterleavedCompensation interleaving = {}) {
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = stream;
  params.protocols = protocols;
  params.chunk_duration = chunk_duration;
  std::shared_ptr<LiveStreamInfo> info = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  info->SetInterleavingSettings(interleaving);
  return info;
}

// An AudioSpecificConfig of AAC LC at 44.1 kHz, stereo.
inline const std::vector<uint8_t> kAacLc44Stereo = {0x12, 0x10};
// AAC LC at 48 kHz, stereo.
inline const std::vector<uint8_t> kAacLc48Stereo = {0x11, 0x90};

// The tags of an FLV that ffmpeg made, with the AVC and AAC configurations.
struct FlvMedia {
  std::vector<FlvTag> tags;
  std::vector<uint8_t> avcc;
  std::vector<uint8_t> asc;
};

inline FlvMedia MakeFlv(const TempDir& dir, const std::string& arguments, const std::string& name = "in.flv") {
  FlvMedia media;
  const std::vector<uint8_t> bytes = MakeFixtureWithFfmpeg(dir, arguments + " -f flv", name);
  FlvReader reader;
  EXPECT_TRUE(reader.OpenBuffer(std::string(bytes.begin(), bytes.end())));
  EXPECT_TRUE(reader.ReadAll(media.tags)) << reader.error();
  for (const FlvTag& tag : media.tags) {
    if (tag.type == kFlvTagVideo && media.avcc.empty()) {
      FlvVideoTag video;
      if (ParseFlvVideoTag(tag.body, video) && video.codec_id == 7 && video.packet_type == 0) {
        media.avcc.assign(video.data, video.data + video.size);
      }
    } else if (tag.type == kFlvTagAudio && media.asc.empty()) {
      FlvAudioTag audio;
      if (ParseFlvAudioTag(tag.body, audio) && audio.sound_format == 10 && audio.packet_type == 0) {
        media.asc.assign(audio.data, audio.data + audio.size);
      }
    }
  }
  return media;
}

// What FeedFlv handed to a stream.
struct FedFlv {
  size_t video_frames = 0;
  size_t audio_frames = 0;
  // Decode and presentation times of the video frames at 90 kHz.
  std::vector<std::pair<uint64_t, uint64_t>> video_times;
};

// Feeds the FLV's tags to the stream as an ingest does: AVC and AAC
// configurations to the setters, frames to the entries, at timescale 1000.
// before_tag, when given, sees each tag's time first (a test clock).
inline FedFlv FeedFlv(LiveStreamInfo& stream, const std::vector<FlvTag>& tags,
                      void (*before_tag)(uint32_t timestamp) = nullptr) {
  FedFlv fed;
  for (const FlvTag& tag : tags) {
    if (before_tag != nullptr) before_tag(tag.timestamp);
    if (tag.type == kFlvTagVideo) {
      FlvVideoTag video;
      EXPECT_TRUE(ParseFlvVideoTag(tag.body, video));
      const auto size = static_cast<uint32_t>(video.size);
      if (video.packet_type == 0) {
        EXPECT_TRUE(stream.SetVideoAvc(video.data, size, 1000));
      } else if (video.packet_type == 1) {
        EXPECT_GE(video.composition_time, 0);
        EXPECT_TRUE(stream.PushVideoAvc(video.data, size, tag.timestamp,
                                        static_cast<uint32_t>(video.composition_time), video.key_frame() ? 1 : 2));
        ++fed.video_frames;
        fed.video_times.emplace_back(uint64_t{tag.timestamp} * 90,
                                     (uint64_t{tag.timestamp} + static_cast<uint32_t>(video.composition_time)) * 90);
      }
    } else if (tag.type == kFlvTagAudio) {
      FlvAudioTag audio;
      EXPECT_TRUE(ParseFlvAudioTag(tag.body, audio));
      const auto size = static_cast<uint32_t>(audio.size);
      if (audio.packet_type == 0) {
        EXPECT_TRUE(stream.SetAudioAac(audio.data, size, 1000));
      } else {
        EXPECT_TRUE(stream.PushAudio(audio.data, size, tag.timestamp));
        ++fed.audio_frames;
      }
    }
  }
  return fed;
}

// An avcC of Baseline level 3.0 with constraint flags 0 (libx264 sets
// constraint_set0/1 for Baseline; the record and its SPS are patched).
inline std::vector<uint8_t> BaselineLevel30Avcc(const TempDir& dir) {
  FlvMedia media = MakeFlv(dir,
                           "-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 2 -c:v libx264 -profile:v baseline "
                           "-level 3.0",
                           "baseline.flv");
  std::vector<uint8_t> avcc = media.avcc;
  EXPECT_GE(avcc.size(), 12u);
  if (avcc.size() < 12) return avcc;
  EXPECT_EQ(avcc[1], 66);
  EXPECT_EQ(avcc[3], 30);
  avcc[2] = 0;   // profile_compatibility of the record
  avcc[10] = 0;  // constraint flags of the SPS (after 2 length bytes and the NAL header)
  return avcc;
}

// The PES units of a chunk buffer after its 376 reserved bytes.
inline tstest::TsStream ChunkPes(const SocketBuffer& buffer) {
  if (buffer.Size() < 376) {
    ADD_FAILURE() << "chunk buffer of " << buffer.Size() << " bytes";
    return {};
  }
  return tstest::Parse(buffer.Data() + 376, buffer.Size() - 376);
}

// Every item still in the ring, oldest first.
inline std::vector<RtmpBufferItemPtr> RingItems(const RtmpStreamBufferPtr& ring) {
  std::vector<RtmpBufferItemPtr> items;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  while (ring->NextChecked(position, item) == kRingItem) items.push_back(item);
  return items;
}

inline size_t CountItems(const RtmpStreamBufferPtr& ring, RtmpBufferItemType type) {
  size_t count = 0;
  for (const auto& item : RingItems(ring)) count += item->GetType() == type ? 1 : 0;
  return count;
}

inline std::vector<tstest::Pes> PesOf(const tstest::TsStream& ts, uint16_t pid) {
  std::vector<tstest::Pes> out;
  for (const auto& pes : ts.pes) {
    if (pes.pid == pid) out.push_back(pes);
  }
  return out;
}

}  // namespace test
