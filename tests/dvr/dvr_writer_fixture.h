#pragma once
// Shared helpers of the DVR writer tests: item rings fed the way the ingest
// feeds them (from ffmpeg-made FLV files, raw HEVC, AC-3, E-AC-3 and MPEG-2
// video streams, or from made-up frames), an archive in a scratch directory
// with a writer context on the ring, and readers of what the archive stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "formats/audio_frames.h"
#include "formats/hevc_config.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/scte35.h"
#include "formats/video_headers.h"
#include "support/flv_reader.h"
#include "support/test_support.h"
#include "dvr/dvr_context.h"
#include "dvr/dvr_segment_db.h"

namespace dvrwriter {

inline test::RunResult Shell(const std::string& command) {
  return test::Run("/bin/sh", {"-c", command}, std::chrono::seconds(120));
}

// One frame as it went into the ring (tests recompute TS packet counts
// from these).
struct Frame {
  bool video = false;
  bool key = false;
  uint64_t ts = 0;
  uint32_t cts = 0;
  std::vector<uint8_t> data;  // payload as the fragmenter gets it
};

struct Fed {
  std::vector<Frame> frames;
  std::vector<std::vector<uint8_t>> sps, pps, vps;  // parameter sets (AVC: sps/pps)
  uint32_t frames_in = 0;
};

inline RtmpStreamBufferPtr MakeRing(uint32_t capacity = 1 << 16, int32_t dvr_offset = 1 << 16) {
  LiveRingSettings settings;
  settings.capacity = capacity;
  settings.dvr_initial_offset = dvr_offset;
  return std::make_shared<RtmpStreamBuffer>("app", "stream", "", false, 1, settings);
}

// AVC (and AAC or MP3) tags of an FLV file into the ring; times in ms.
inline bool FeedFlv(RtmpStreamBuffer& ring, const std::string& path, Fed& fed) {
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(path) || !reader.ReadAll(tags)) return false;
  for (const test::FlvTag& tag : tags) {
    if (tag.type == test::kFlvTagVideo) {
      test::FlvVideoTag video;
      if (!test::ParseFlvVideoTag(tag.body, video) || video.codec_id != 7) return false;
      if (video.packet_type == 0) {
        test::AvcDecoderConfig config;
        if (!test::ParseAvcDecoderConfig(video.data, video.size, config)) return false;
        fed.sps = config.sps;
        fed.pps = config.pps;
        ring.SetAvcSequenceHeader(video.data, static_cast<uint32_t>(video.size), video.data,
                                  static_cast<uint32_t>(video.size));
      } else if (video.packet_type == 1) {
        const uint32_t cts = static_cast<uint32_t>(std::max(0, video.composition_time));
        ring.AddAvcFrame(video.data, static_cast<uint32_t>(video.size), tag.timestamp, cts,
                         video.key_frame() ? 1 : 2);
        fed.frames.push_back({true, video.key_frame(), tag.timestamp, cts, {video.data, video.data + video.size}});
      }
    } else if (tag.type == test::kFlvTagAudio) {
      test::FlvAudioTag audio;
      if (!test::ParseFlvAudioTag(tag.body, audio)) return false;
      if (audio.sound_format == 10) {
        if (audio.packet_type == 0) {
          ring.SetAacSequenceHeader(nullptr, audio.data, static_cast<uint32_t>(audio.size), audio.data[0] >> 3,
                                    ((audio.data[0] & 7) << 1) | (audio.data[1] >> 7), (audio.data[1] >> 3) & 15);
          continue;
        }
        ring.AddAudioFrame(tag.body.data(), 2, audio.data, static_cast<uint32_t>(audio.size), tag.timestamp);
      } else if (audio.sound_format == 2) {
        if (!ring.IsAudioMp3()) ring.SetAudioMp3(44100);
        ring.AddAudioFrame(tag.body.data(), 1, tag.body.data() + 1, static_cast<uint32_t>(tag.body.size() - 1),
                           tag.timestamp);
      } else {
        return false;
      }
      fed.frames.push_back({false, true, tag.timestamp, 0, {audio.data, audio.data + audio.size}});
      if (audio.sound_format == 2) fed.frames.back().data.assign(tag.body.begin() + 1, tag.body.end());
    }
  }
  return true;
}

// Annex B NAL units of a byte stream.
inline std::vector<std::vector<uint8_t>> SplitAnnexB(const std::string& bytes) {
  std::vector<std::vector<uint8_t>> units;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, data + end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos && start < size) units.emplace_back(data + start, data + size);
  return units;
}

inline void AppendLengthPrefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

// A raw HEVC stream (access unit delimiters on, no B-frames, 25 fps) into
// the ring: the parameter sets as the sequence header, each access unit as
// one frame of 40 ms.
inline bool FeedHevc(RtmpStreamBuffer& ring, const std::string& bytes, Fed& fed) {
  NalUnitList vps, sps, pps;
  std::vector<std::vector<uint8_t>> units = SplitAnnexB(bytes);
  std::vector<std::vector<uint8_t>> access_unit;
  bool header_set = false;
  uint64_t index = 0;
  auto flush = [&] {
    if (access_unit.empty()) return;
    bool key = false;
    std::vector<uint8_t> frame;
    for (const auto& unit : access_unit) {
      const uint8_t type = (unit[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) key = true;
      AppendLengthPrefixed(frame, unit);
    }
    access_unit.clear();
    if (!header_set) {
      SocketBuffer record(2048, 8192);
      HevcSpsInfo info;
      if (sps.empty() || !ParseHevcSps(sps[0].Data(), sps[0].Size(), info) ||
          !info.WriteHvcC(record, vps, sps, pps)) {
        return;
      }
      auto sets = std::make_unique<HevcParameterSets>();
      sets->vps = vps;
      sets->sps = sps;
      sets->pps = pps;
      for (const auto& u : vps) fed.vps.emplace_back(u.Data(), u.Data() + u.Size());
      for (const auto& u : sps) fed.sps.emplace_back(u.Data(), u.Data() + u.Size());
      for (const auto& u : pps) fed.pps.emplace_back(u.Data(), u.Data() + u.Size());
      ring.SetHevcSequenceHeader(std::move(sets), record.Data(), record.Size(), nullptr, 0);
      header_set = true;
    }
    const uint64_t ts = index++ * 40;
    ring.AddHevcFrame(frame.data(), static_cast<uint32_t>(frame.size()), ts, 0, key ? 1 : 2);
    fed.frames.push_back({true, key, ts, 0, frame});
  };
  for (auto& unit : units) {
    if (unit.size() < 2) continue;
    const uint8_t type = (unit[0] >> 1) & 0x3F;
    if (type == 35) {  // access unit delimiter: a new access unit
      flush();
      continue;
    }
    if (type == 32 || type == 33 || type == 34) {
      NalUnitList& list = type == 32 ? vps : type == 33 ? sps : pps;
      if (list.empty()) list.emplace_back(unit.data(), static_cast<uint32_t>(unit.size()));
      continue;
    }
    access_unit.push_back(std::move(unit));
  }
  flush();
  return header_set;
}

// A raw AC-3 or E-AC-3 stream into the ring; audio timescale 48000, 1536
// samples per frame.
inline bool FeedAc3(RtmpStreamBuffer& ring, const std::string& bytes, bool eac3, Fed& fed) {
  ring.SetAudioTimescale(48000);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t offset = 0;
  uint64_t index = 0;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  while (size - offset >= 7) {
    uint32_t rate = 0, frame_size = 0;
    uint8_t channel_code = 0;
    if (eac3) {
      Eac3FrameInfo info;
      if (!Eac3ParseSyncFrame(info, data + offset, size - offset, frame_size, false)) return false;
      rate = info.sample_rate;
      channel_code = info.channel_code;
    } else if (!Ac3ParseSyncFrame(data + offset, size - offset, rate, frame_size) ||
               !Ac3GetChannelCode(data + offset, size - offset, channel_code)) {
      return false;
    }
    if (frame_size == 0 || frame_size > size - offset) break;
    if (index == 0) eac3 ? ring.SetAudioEac3(rate, channel_code) : ring.SetAudioAc3(rate, channel_code);
    const uint64_t ts = index++ * 1536;
    eac3 ? ring.AddEac3Frame(data + offset, frame_size, ts, 0) : ring.AddAc3Frame(data + offset, frame_size, ts, 0);
    fed.frames.push_back({false, true, ts, 0, {data + offset, data + offset + frame_size}});
    offset += frame_size;
  }
  return index > 0;
}

// A raw MPEG-2 video stream (no B-frames, 25 fps) into the ring: each
// picture with the headers before it is one frame; 90 kHz times.
inline bool FeedMpeg2(RtmpStreamBuffer& ring, const std::string& bytes, Fed& fed) {
  ring.SetVideoTimescale(90000);
  ring.SetVideoMpeg2();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  std::vector<size_t> starts;  // frame starts: a sequence header, or a picture not preceded by one
  bool in_header = false;
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    if (code == 0xB3) {
      starts.push_back(i);
      in_header = true;
    } else if (code == 0x00) {
      if (!in_header) starts.push_back(i);
      in_header = false;
    }
    i += 3;
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t begin = starts[n];
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : size;
    const bool key = IsMpeg2VideoKeyFrame(data + begin, static_cast<uint32_t>(end - begin));
    const uint64_t ts = n * 3600;
    ring.AddMpeg2VideoFrame(data + begin, static_cast<uint32_t>(end - begin), ts, 0, key ? 1 : 0);
    fed.frames.push_back({true, key, ts, 0, {data + begin, data + end}});
  }
  return !starts.empty();
}

// A stored segment: its record and bytes.
struct Stored {
  DvrSegmentPtr segment;
  std::string bytes;
};

inline std::string ReadSegment(const DvrArchiveSegment& segment) {
  const std::string all = test::ReadFile(segment.GetPath());
  if (segment.offset + segment.size > all.size()) return {};
  return all.substr(segment.offset, segment.size);
}

struct Recording {
  uint32_t periods = 0;
  std::vector<DvrInitSegmentPtr> video_inits, audio_inits;
  std::vector<Stored> video, audio, subtitles;
};

// Everything the archive holds, in time order (periods in order).
inline Recording Collect(DvrArchive& archive) {
  Recording out;
  std::lock_guard<std::mutex> lock(archive.GetMutex());
  for (const auto& [number, period] : archive.GetPeriods()) {
    ++out.periods;
    if (period.video_init) out.video_inits.push_back(period.video_init);
    if (period.audio_init) out.audio_inits.push_back(period.audio_init);
    for (const auto& [time, segment] : period.timeline) {
      if (segment->type == kDvrVideoSegment) out.video.push_back({segment, ReadSegment(*segment)});
    }
    for (const auto& [time, segment] : period.audio_segments) out.audio.push_back({segment, ReadSegment(*segment)});
    for (const auto& [time, segment] : period.subtitle_segments) {
      out.subtitles.push_back({segment, ReadSegment(*segment)});
    }
  }
  return out;
}

// The payloads of the top-level mdat boxes of fMP4 segments, one after the
// other (the elementary stream of a track whose init is a placeholder).
inline std::string MdatPayloads(const std::vector<Stored>& segments) {
  std::string out;
  for (const Stored& stored : segments) {
    const std::string& s = stored.bytes;
    size_t pos = 0;
    while (pos + 8 <= s.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
      const uint64_t box = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      if (box < 8 || pos + box > s.size()) break;
      if (s.compare(pos + 4, 4, "mdat") == 0) out.append(s, pos + 8, box - 8);
      pos += box;
    }
  }
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.app = "app";
    settings_.stream = "stream";
    settings_.storage_format = 1;
    settings_.segment_duration = 6;
  }

  std::shared_ptr<DvrArchive> OpenArchive() {
    auto archive = std::make_shared<DvrArchive>("app", "stream", dir_.File(archive_name_), settings_);
    archive->SetClock([this] { return now_ms_ / 1000; });
    EXPECT_TRUE(archive->LoadArchive());
    return archive;
  }

  std::shared_ptr<DvrContext> MakeContext(const RtmpStreamBufferPtr& ring) {
    if (!archive_) archive_ = OpenArchive();
    return std::make_shared<DvrContext>(ring, settings_, archive_, [this] { return now_ms_; }, 1 << 22);
  }

  // Passes until nothing is left (bounded), then the context goes away
  // and stores its open segments.
  void Drain(std::shared_ptr<DvrContext>& context, int max_passes = 20) {
    for (int i = 0; i < max_passes; ++i) {
      now_ms_ += 1000;
      if (context->Process() == 1) break;
    }
    context.reset();
  }

  // ffmpeg's file of the arguments (split at spaces: none quotes anything),
  // encoded once for every case and both suites, copied to name.
  std::string MakeFile(const std::string& name, const std::string& ffmpeg_arguments) {
    const std::string path = dir_.File(name);
    std::vector<std::string> args = {"-v", "error"};
    const std::vector<std::string> words = test::SplitArguments(ffmpeg_arguments);
    args.insert(args.end(), words.begin(), words.end());
    std::string error;
    EXPECT_TRUE(test::FfmpegFixtureAt(args, path, &error)) << error;
    return path;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    test::WriteFile(path, bytes);
    return path;
  }

  test::TempDir dir_;
  DvrStreamSettings settings_;
  std::shared_ptr<DvrArchive> archive_;
  std::string archive_name_ = "archive";
  uint64_t now_ms_ = 2000000000000ull;
};

}  // namespace dvrwriter
