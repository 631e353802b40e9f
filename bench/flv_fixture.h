#pragma once
// An FLV that Debian's ffmpeg makes at a benchmark's start, held in memory
// as its audio and video frames and configurations (not kept on disk).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/flv_reader.h"

namespace bench {

struct FlvFrame {
  bool video = false;
  bool key = false;
  uint32_t timestamp = 0;  // ms
  int32_t composition = 0;
  std::vector<uint8_t> data;
  uint8_t adts[7] = {};  // audio: its ADTS header
};

struct FlvFrames {
  std::vector<FlvFrame> frames;
  std::vector<uint8_t> avcc;  // AVCDecoderConfigurationRecord
  std::vector<uint8_t> asc;   // AudioSpecificConfig
  uint64_t payload_bytes = 0;
  uint32_t largest = 0;
  uint32_t last_timestamp = 0;
};

// arguments: everything between "ffmpeg -nostdin -v error" and the output
// (H.264 and AAC in FLV). False when ffmpeg or the reading fails.
inline bool MakeFlvFrames(const std::string& arguments, FlvFrames& out) {
  char dir[] = "/tmp/tarvex-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string path = std::string(dir) + "/in.flv";
  const std::string command = "ffmpeg -nostdin -v error " + arguments + " -f flv '" + path + "'";
  const bool made = std::system(command.c_str()) == 0;
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  const bool read = made && reader.Open(path) && reader.ReadAll(tags);
  unlink(path.c_str());
  rmdir(dir);
  if (!read) return false;

  test::AacConfig aac;
  for (const auto& tag : tags) {
    FlvFrame frame;
    frame.timestamp = tag.timestamp;
    if (tag.type == test::kFlvTagVideo) {
      test::FlvVideoTag video;
      if (!test::ParseFlvVideoTag(tag.body, video)) return false;
      if (video.packet_type == 0) {
        out.avcc.assign(video.data, video.data + video.size);
        continue;
      }
      if (video.packet_type != 1) continue;
      frame.video = true;
      frame.key = video.key_frame();
      frame.composition = video.composition_time;
      frame.data.assign(video.data, video.data + video.size);
    } else if (tag.type == test::kFlvTagAudio) {
      test::FlvAudioTag audio;
      if (!test::ParseFlvAudioTag(tag.body, audio)) return false;
      if (audio.packet_type == 0) {
        if (!test::ParseAacConfig(audio.data, audio.size, aac)) return false;
        out.asc.assign(audio.data, audio.data + audio.size);
        continue;
      }
      frame.data.assign(audio.data, audio.data + audio.size);
      test::MakeAdtsHeader(aac, audio.size, frame.adts);
    } else {
      continue;
    }
    out.payload_bytes += frame.data.size();
    out.largest = std::max<uint32_t>(out.largest, static_cast<uint32_t>(frame.data.size()));
    out.last_timestamp = frame.timestamp;
    out.frames.push_back(std::move(frame));
  }
  return !out.frames.empty() && !out.avcc.empty();
}

}  // namespace bench
