#pragma once
// What the thumbnail tests share: FFmpeg loaded from the system, pictures
// read back with ffprobe, and the stored segments of a DVR recording made
// by the server's own fragmenter from an ffmpeg stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/codec_libraries.h"
#include "core/server/thumbnail_requests_queue.h"
#include "formats/media_fixtures.h"
#include "support/test_support.h"

namespace test {

inline bool LoadThumbnailCodecs() {
  static const bool loaded = InitTranscoding();
  return loaded;
}

// "codec,width,height" of the picture as ffprobe reads it ("" when it
// cannot).
inline std::string ProbePicture(const TempDir& dir, const uint8_t* data, size_t size, const std::string& name) {
  WriteFile(dir.File(name), std::string(reinterpret_cast<const char*>(data), size));
  const RunResult probe = Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                Quote(dir.File(name)));
  return probe.exit_code == 0 ? probe.output : std::string();
}

inline uint32_t Be32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void PutBe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Offset of the first top-level box of that type, npos when none.
inline size_t FindTopBox(const std::string& bytes, const char* type) {
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t size = Be32(bytes, at);
    if (std::memcmp(bytes.data() + at + 4, type, 4) == 0) return at;
    if (size < 8) break;
    at += size;
  }
  return std::string::npos;
}

// A 1280x720 H.264 recording (the fragmenter wants audio too) cut by the fragmenter the DVR writer uses:
// v_init.mp4 and v_1.m4s, v_2.m4s ... in dir.
inline void RecordDvrSegments(const TempDir& dir) {
  std::string error;
  ASSERT_TRUE(FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
                             "sine=sample_rate=48000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "25", "-c:a", "aac", "-f", "flv"},
                            "flv", dir.File("in.flv"), &error))
      << error;
  const RunResult cut = Run(ToolPath("fmp4_segmenter"), {"flv", dir.File("in.flv"), dir.path()},
                            std::chrono::seconds(60));
  ASSERT_EQ(cut.exit_code, 0) << cut.output;
  ASSERT_TRUE(FileExists(dir.File("v_init.mp4")));
  ASSERT_TRUE(FileExists(dir.File("v_1.m4s")));
}

// The same from an H.265 elementary stream: hvc1 segments in dir.
inline void RecordHevcDvrSegments(const TempDir& dir) {
  std::string error;
  ASSERT_TRUE(FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "2.5", "-c:v",
                             "libx265", "-preset", "ultrafast", "-x265-params",
                             "aud=1:bframes=0:keyint=25:log-level=none", "-f", "hevc"},
                            "hevc", dir.File("in.hevc"), &error))
      << error;
  const RunResult cut = Run(ToolPath("fmp4_segmenter"), {"hevc", dir.File("in.hevc"), dir.path()},
                            std::chrono::seconds(60));
  ASSERT_EQ(cut.exit_code, 0) << cut.output;
  ASSERT_TRUE(FileExists(dir.File("v_1.m4s")));
}

// A DVR request naming whole files.
inline std::shared_ptr<ThumbnailRequest> DvrRequest(const std::string& init, const std::string& segment,
                                                    std::shared_ptr<ThumbnailResultsQueue> results) {
  auto request = std::make_shared<ThumbnailRequest>();
  request->app = "live";
  request->stream = "cam";
  request->period = 3;
  request->start_time = 90000;
  request->init_path = init;
  request->init_size = FileExists(init) ? ReadFile(init).size() : 1000;
  request->segment_path = segment;
  request->segment_size = FileExists(segment) ? ReadFile(segment).size() : 1000;
  request->width = 320;
  request->dvr_results = std::move(results);
  return request;
}

}  // namespace test
