// Sends an FLV file through a live item ring and back: a writer thread
// feeds every tag to the ring writers as an RTMP ingest would, while a
// reader thread drains the ring with its cursor and writes each item out as
// an FLV tag.
//   flv_ring_roundtrip <in.flv> <out.flv>
// Exit code 0 on success; 1 on a bad file, an unexpected tag or an overrun.
// The AVC end-of-sequence tag is skipped: no ingest stores one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "support/flv_reader.h"

namespace {

bool Feed(RtmpStreamBuffer& ring, const std::vector<test::FlvTag>& tags, std::string& error) {
  for (const test::FlvTag& tag : tags) {
    const std::vector<uint8_t>& body = tag.body;
    if (tag.type == test::kFlvTagScript) {
      ring.setMetadata(body.data(), static_cast<uint32_t>(body.size()), false);
    } else if (tag.type == test::kFlvTagVideo) {
      test::FlvVideoTag video;
      if (!test::ParseFlvVideoTag(body, video) || video.codec_id != 7) {
        error = "not an AVC video tag";
        return false;
      }
      const auto size = static_cast<uint32_t>(video.size);
      if (video.packet_type == 0) {
        ring.SetAvcSequenceHeader(video.data, size, video.data, size);
      } else if (video.packet_type == 1) {
        if (video.composition_time < 0) {
          error = "negative composition time";
          return false;
        }
        ring.AddAvcFrame(video.data, size, tag.timestamp, static_cast<uint32_t>(video.composition_time),
                         video.frame_type);
      }
      // packet type 2, end of sequence: skipped.
    } else if (tag.type == test::kFlvTagAudio) {
      test::FlvAudioTag audio;
      if (!test::ParseFlvAudioTag(body, audio) || audio.sound_format != 10) {
        error = "not an AAC audio tag";
        return false;
      }
      const auto size = static_cast<uint32_t>(audio.size);
      if (audio.packet_type == 0) {
        test::AacConfig config;
        if (!test::ParseAacConfig(audio.data, audio.size, config)) {
          error = "bad AudioSpecificConfig";
          return false;
        }
        ring.SetAacSequenceHeader(body.data(), audio.data, size, config.object_type, config.sample_rate_index,
                                  config.channels);
      } else {
        ring.AddAudioFrame(body.data(), 2, audio.data, size, tag.timestamp);
      }
    }
  }
  return true;
}

uint8_t FlvTagType(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::Metadata:
      return test::kFlvTagScript;
    case RtmpBufferItemType::AvcSequenceHeader:
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::AvcInterFrame:
      return test::kFlvTagVideo;
    case RtmpBufferItemType::AacSequenceHeader:
    case RtmpBufferItemType::AudioFrame:
      return test::kFlvTagAudio;
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flv_ring_roundtrip <in.flv> <out.flv>\n");
    return 1;
  }
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(argv[1]) || !reader.ReadAll(tags)) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], reader.error().c_str());
    return 1;
  }
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", "roundtrip", "", false);

  std::atomic<bool> fed{false};
  std::string out;
  test::AppendFlvHeader(out, reader.has_audio(), reader.has_video());
  std::string read_error;
  std::thread drain([&] {
    int64_t position = -1;
    RtmpBufferItemPtr item;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool last_round = fed.load();
      int result = ring->NextChecked(position, item);
      if (result == kRingOverrun) {
        read_error = "overrun";
        return;
      }
      if (result == kRingNothingNew) {
        if (last_round) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const uint8_t type = FlvTagType(item->GetType());
      if (type == 0) {
        read_error = "unexpected item type";
        return;
      }
      test::AppendFlvTag(out, type, item->GetTimestampMs(), item->GetData(), item->GetSize());
    }
    read_error = "timed out";
  });

  std::string feed_error;
  const bool ok = Feed(*ring, tags, feed_error);
  fed.store(true);
  drain.join();
  RtmpStreamBufferRegistry::Instance().Remove(ring);
  if (!ok || !read_error.empty()) {
    std::fprintf(stderr, "%s\n", !ok ? feed_error.c_str() : read_error.c_str());
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return file.good() ? 0 : 1;
}
