#pragma once
// Shared helpers of the DVR archive tests: real fMP4 init and media segments
// (ffmpeg's test sources cut by the fmp4_segmenter tool, made once per test
// process), settings, and an archive in a scratch directory with helpers
// that store init, video and audio segments.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "dvr/dvr_archive.h"

namespace dvrtest {

struct Media {
  std::string video_init;
  std::string audio_init;
  std::vector<std::string> video;
  std::vector<std::string> audio;
};

inline test::RunResult Shell(const std::string& command) {
  return test::Run("/bin/sh", {"-c", command}, std::chrono::seconds(60));
}

// 6 s of H.264 and AAC in 2-second segments (timescale 1000).
inline const Media& RealMedia() {
  static Media* media = [] {
    auto* made = new Media();
    // The files are read into memory: their directory goes with the builder.
    const test::TempDir dir;
    // The encoded source is the same for every test case (each its own
    // process): made once per build; the cut below is this build's tool's.
    const std::string encode =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=160x90:r=25 -f lavfi -i sine=r=48000 -t 6 -pix_fmt yuv420p "
        "-c:v libx264 -g 50 -c:a aac -f flv";
    const std::string flv = test::SharedFixtureFile(encode, [&](const std::string& path) {
      const auto encoded = Shell(encode + " '" + path + "' 2>&1");
      EXPECT_EQ(encoded.exit_code, 0) << encoded.output;
      return encoded.exit_code == 0;
    });
    EXPECT_FALSE(flv.empty());
    const auto cut = test::Run(test::ToolPath("fmp4_segmenter"), {"flv", flv, dir.path()}, std::chrono::seconds(60));
    EXPECT_EQ(cut.exit_code, 0) << cut.output;
    made->video_init = test::ReadFile(dir.File("v_init.mp4"));
    made->audio_init = test::ReadFile(dir.File("a_init.mp4"));
    for (int i = 1; test::FileExists(dir.File("v_" + std::to_string(i) + ".m4s")); ++i) {
      made->video.push_back(test::ReadFile(dir.File("v_" + std::to_string(i) + ".m4s")));
    }
    for (int i = 1; test::FileExists(dir.File("a_" + std::to_string(i) + ".m4s")); ++i) {
      made->audio.push_back(test::ReadFile(dir.File("a_" + std::to_string(i) + ".m4s")));
    }
    EXPECT_FALSE(made->video.empty());
    EXPECT_FALSE(made->audio.empty());
    return made;
  }();
  return *media;
}

inline std::shared_ptr<DvrStreamProperties> VideoProps() {
  auto props = std::make_shared<DvrStreamProperties>();
  props->timescale = 1000;
  props->width = 160;
  props->height = 90;
  props->object_type = 1;
  props->avc_profile_indication = 100;
  props->avc_profile_compatibility = 0;
  props->avc_level_indication = 30;
  return props;
}

inline std::shared_ptr<DvrStreamProperties> AudioProps() {
  auto props = std::make_shared<DvrStreamProperties>();
  props->timescale = 48000;
  props->object_type = 1;
  props->aac_object_type = 2;
  props->sampling_rate = 48000;
  props->channels = 2;
  return props;
}

inline DvrStreamSettings Settings(int format) {
  DvrStreamSettings settings;
  settings.app = "app";
  settings.stream = "stream";
  settings.storage_format = format;
  return settings;
}

inline const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Video segments indexed, over all periods.
inline size_t VideoCount(const DvrArchive& archive) {
  size_t n = 0;
  for (const auto& [number, period] : archive.GetPeriods()) {
    for (const auto& [key, segment] : period.timeline) n += segment->type == kDvrVideoSegment ? 1 : 0;
  }
  return n;
}

// Names in a directory (no dot entries), sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The record lines of a database (filler and line breaks left out).
inline std::vector<std::string> DbLines(const std::string& db) {
  std::vector<std::string> lines;
  const std::string text = test::ReadFile(db);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    const size_t zero = line.find('\0');
    if (zero != std::string::npos) line.resize(zero);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// python3's json.loads accepts the record lines wrapped as the loader wraps
// them (damaged lines left out, as the loader leaves them out).
inline void ExpectPythonParses(const std::string& db) {
  const auto run = test::Run(
      "/usr/bin/python3",
      {"-c",
       "import json,sys\n"
       "t=open(sys.argv[1],'rb').read().decode('latin-1')\n"
       "lines=[l.split('\\0')[0].rstrip() for l in t.split('\\n')]\n"
       "lines=[l for l in lines if l.startswith('    {') and l.endswith('},')]\n"
       "v=json.loads('['+'\\n'.join(lines)+'{}]')\n"
       "print(len(v)-1)\n",
       db});
  EXPECT_EQ(run.exit_code, 0) << db << "\n" << test::ReadFile(db);
}

class ArchiveTest : public ::testing::Test {
 protected:
  std::shared_ptr<DvrArchive> Open(const DvrStreamSettings& settings, bool load = true) {
    auto archive = std::make_shared<DvrArchive>("app", "stream", path_, settings);
    archive->SetClock([this] { return now_; });
    if (load) {
      EXPECT_TRUE(archive->LoadArchive());
    }
    return archive;
  }

  static bool StoreInits(DvrArchive& archive, uint64_t time, bool audio = true) {
    const Media& media = RealMedia();
    bool ok = archive.AddSegment(kDvrVideoInit, Bytes(media.video_init), static_cast<uint32_t>(media.video_init.size()),
                                 time, 0, 0, VideoProps(), 0, 0, nullptr, nullptr);
    if (audio) {
      ok = archive.AddSegment(kDvrAudioInit, Bytes(media.audio_init), static_cast<uint32_t>(media.audio_init.size()),
                              time, 0, 0, AudioProps(), 0, 0, nullptr, nullptr) &&
           ok;
    }
    return ok;
  }
  // The video segment of index n (cycled), at time; 6 s long unless given.
  static bool StoreVideo(DvrArchive& archive, uint64_t time, uint64_t start, uint64_t duration = 6000, int n = 0,
                         const SpliceCommandList* commands = nullptr) {
    const std::string& bytes = VideoBytes(n);
    return archive.AddSegment(kDvrVideoSegment, Bytes(bytes), static_cast<uint32_t>(bytes.size()), time, start,
                              duration, nullptr, 0, 0, commands, nullptr);
  }
  static bool StoreAudio(DvrArchive& archive, uint64_t time, uint64_t start, uint64_t duration = 288000, int n = 0) {
    const std::string& bytes = AudioBytes(n);
    return archive.AddSegment(kDvrAudioSegment, Bytes(bytes), static_cast<uint32_t>(bytes.size()), time, start,
                              duration, nullptr, 0, 0, nullptr, nullptr);
  }
  // Empty when the media could not be made (RealMedia reports why).
  static const std::string& VideoBytes(int n) { return Pick(RealMedia().video, n); }
  static const std::string& AudioBytes(int n) { return Pick(RealMedia().audio, n); }
  static const std::string& Pick(const std::vector<std::string>& list, int n) {
    static const std::string none;
    return list.empty() ? none : list[static_cast<size_t>(n) % list.size()];
  }
  std::string Bucket(uint64_t start) const { return path_ + "/" + std::to_string(start); }
  std::string Db(uint64_t start) const { return Bucket(start) + "/" + kDvrSegmentsDbName; }

  test::TempDir dir_;
  std::string path_ = dir_.File("archive");
  uint64_t now_ = 2000000000;
};

}  // namespace dvrtest
