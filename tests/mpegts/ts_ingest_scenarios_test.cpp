// ffmpeg-made inputs through the ts_ingest tool: PID choice in a
// two-program stream, timestamps across the 33-bit wrap, SCTE-35 cues into
// the HLS chunk list, a refused registration, a LATM-typed PID carrying
// ADTS, and damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "mpegts/ts_ingest_support.h"

namespace {

using namespace tsingest;

std::string Log(const test::TempDir& dir) { return test::ReadFile(dir.File("logs/tarvex.log")); }

std::string LogDir(const test::TempDir& dir) {
  std::filesystem::create_directories(dir.File("logs"));
  return dir.File("logs/");
}

TEST(TsIngestScenarios, TwoProgramsPickPidsAndIndexes) {
  test::TempDir dir;
  const std::string ts = dir.File("two.ts");
  ASSERT_TRUE(MakeFixture(ts,
                          {"-map", "0:v", "-map", "1:a", "-map", "2:v", "-map", "3:a", "-c:v", "libx264", "-g", "25",
                           "-c:a", "aac", "-program", "program_num=1:st=0:st=1", "-program", "program_num=2:st=2:st=3"},
                          {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25", "-f", "lavfi", "-i", "sine=r=48000:f=880"}));
  const size_t frames = Probe(ts, "v:1").size();
  ASSERT_GT(frames, 0u);

  IngestRun run = Ingest(dir.File("a.txt"), {"--video-pid", "258", "--audio-pid", "259", ts});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.stdout_text.find("registration 1 video_pid 258 audio_pid 259"), std::string::npos) << run.stdout_text;
  EXPECT_EQ(OfTypes(run.items, {3, 4}).size(), frames);

  run = Ingest(dir.File("b.txt"), {"--video-index", "1", ts});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.stdout_text.find("video_pid 258 audio_pid 257"), std::string::npos) << run.stdout_text;

  run = Ingest(dir.File("c.txt"), {"--video-pid", "999", "--log-dir", LogDir(dir), ts});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(OfTypes(run.items, {2, 3, 4}).empty());
  EXPECT_FALSE(OfTypes(run.items, {5}).empty()) << "the audio goes on";
  EXPECT_NE(Log(dir).find("updateAvailable failed to find video_pid=999"), std::string::npos);
}

// Video from one input, audio from another: each side takes its PIDs only
// from its own input's program list.
TEST(TsIngestScenarios, VideoAndAudioFromTwoInputs) {
  test::TempDir dir;
  const std::string video = dir.File("v.ts");
  const std::string audio = dir.File("a.ts");
  ASSERT_TRUE(MakeFixture(video, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}));
  ASSERT_TRUE(MakeFixture(audio, {"-c:v", "mpeg2video", "-c:a", "ac3"}));
  for (const char* seed : {"1", "2"}) {
    IngestRun run = Ingest(dir.File("two.txt"), {"--seed", seed, video, audio});
    ASSERT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(OfTypes(run.items, {3, 4}).size(), Probe(video, "v").size());
    EXPECT_TRUE(OfTypes(run.items, {9, 10}).empty()) << "no video from the audio input";
    EXPECT_TRUE(OfTypes(run.items, {1, 5}).empty()) << "no audio from the video input";
    const std::vector<Item> ac3 = OfTypes(run.items, {17});
    ASSERT_FALSE(ac3.empty());
    EXPECT_EQ(static_cast<int64_t>(ac3.front().timestamp), Probe(audio, "a").front().pts);
  }
}

TEST(TsIngestScenarios, TimestampsAcrossTheWrap) {
  test::TempDir dir;
  const std::string ts = dir.File("wrap.ts");
  ASSERT_TRUE(MakeFixture(ts, {"-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac", "-output_ts_offset", "95440"}));
  const uint64_t wrap = uint64_t{1} << 33;

  IngestRun on = Ingest(dir.File("on.txt"),
                        {"--config", "mpeg2ts_timestamp_overrun_processing_enabled = true", "--seed", "4", ts});
  ASSERT_EQ(on.exit_code, 0);
  const std::vector<Item> video = OfTypes(on.items, {3, 4});
  ASSERT_EQ(video.size(), 100u);
  for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i].timestamp - video[i - 1].timestamp, 3600u) << i;
  EXPECT_GT(video.back().timestamp, wrap);
  const std::vector<Item> audio = OfTypes(on.items, {5});
  for (size_t i = 1; i < audio.size(); ++i) ASSERT_EQ(audio[i].timestamp - audio[i - 1].timestamp, 1920u) << i;
  EXPECT_GT(audio.back().timestamp, wrap);

  IngestRun off = Ingest(dir.File("off.txt"), {"--seed", "4", ts});
  ASSERT_EQ(off.exit_code, 0);
  const std::vector<Item> raw = OfTypes(off.items, {3, 4});
  ASSERT_EQ(raw.size(), 100u);
  size_t steps_back = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    EXPECT_LT(raw[i].timestamp, wrap);
    EXPECT_EQ(raw[i].timestamp, video[i].timestamp % wrap);
    if (i > 0 && raw[i].timestamp < raw[i - 1].timestamp) ++steps_back;
  }
  EXPECT_EQ(steps_back, 1u);
}

TEST(TsIngestScenarios, Scte35CueReachesTheChunkList) {
  test::TempDir dir;
  const std::string flv = dir.File("in.flv");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25",
                                   "-f", "lavfi", "-i", "sine=r=48000", "-t", "8", "-c:v", "libx264", "-g", "25",
                                   "-c:a", "aac", "-f", "flv"},
                                  "flv", flv, &error))
      << error;
  const std::string ts = dir.File("cue.ts");
  const auto muxed = test::Run(test::ToolPath("flv_to_ts"), {"segment", flv, ts, "77", "360000"});
  ASSERT_EQ(muxed.exit_code, 0) << muxed.output;

  IngestRun on = Ingest(dir.File("on.txt"), {"--config", "scte35_processing_enabled = true", "--hls", "--chunklist",
                                             dir.File("on.m3u8"), ts});
  ASSERT_EQ(on.exit_code, 0);
  const std::vector<Item> cues = OfTypes(on.items, {20});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].size, 40u);
  // A date range always starts at its chunk's wall time.
  EXPECT_TRUE(std::regex_search(test::ReadFile(dir.File("on.m3u8")),
                                std::regex("#EXT-X-DATERANGE:ID=\"77\",START-DATE=\"[0-9T:.Z-]+\",PLANNED-DURATION=30,"
                                           "SCTE35-OUT=0xfc")))
      << test::ReadFile(dir.File("on.m3u8"));

  IngestRun off = Ingest(dir.File("off.txt"), {"--hls", "--chunklist", dir.File("off.m3u8"), ts});
  ASSERT_EQ(off.exit_code, 0);
  EXPECT_TRUE(OfTypes(off.items, {20}).empty());
  EXPECT_EQ(test::ReadFile(dir.File("off.m3u8")).find("DATERANGE"), std::string::npos);
  EXPECT_EQ(OfTypes(off.items, {3, 4}).size(), OfTypes(on.items, {3, 4}).size());
}

TEST(TsIngestScenarios, RefusedRegistrationIsAskedOnce) {
  test::TempDir dir;
  const std::string ts = dir.File("in.ts");
  ASSERT_TRUE(MakeFixture(ts, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}));
  IngestRun run = Ingest(dir.File("r.txt"), {"--hold", "--stream", "live/x", "--log-dir", LogDir(dir), ts});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.stdout_text.find("registration 2"), std::string::npos) << run.stdout_text;
  EXPECT_TRUE(run.items.empty());
  EXPECT_EQ(test::CountOccurrences(Log(dir), "stream already registered and not removable[live/x]. failed to register"),
            1u);
}

// The PMT says LATM (0x11) for a PID that carries ADTS.
TEST(TsIngestScenarios, LatmTypedAdtsIsProbed) {
  test::TempDir dir;
  const std::string ts = dir.File("in.ts");
  ASSERT_TRUE(MakeFixture(ts, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}));
  const std::string patched = dir.File("patched.ts");
  const std::string script = dir.File("patch.py");
  test::WriteFile(script, R"(import sys
data = bytearray(open(sys.argv[1], 'rb').read())
count = 0
for at in range(0, len(data), 188):
    p = data[at:at + 188]
    pid = ((p[1] & 0x1F) << 8) | p[2]
    if pid != 0x1000 or not (p[1] & 0x40):
        continue
    i = p.find(bytes([0x0F, 0xE1, 0x01]))
    if i > 0:
        data[at + i] = 0x11
        count += 1
open(sys.argv[2], 'wb').write(data)
print(count)
)");
  const auto patch = test::Run("/usr/bin/python3", {script, ts, patched});
  ASSERT_EQ(patch.exit_code, 0);
  ASSERT_GT(std::stoi(patch.output), 0);
  const size_t frames = Probe(ts, "a").size();

  IngestRun probed = Ingest(dir.File("p.txt"), {"--config", "mpegts_latm_probe_enabled = true", patched});
  ASSERT_EQ(probed.exit_code, 0);
  EXPECT_EQ(OfTypes(probed.items, {5}).size(), frames);
  EXPECT_EQ(OfTypes(probed.items, {1}).size(), 1u);

  IngestRun plain = Ingest(dir.File("n.txt"), {patched});
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_TRUE(OfTypes(plain.items, {5}).empty()) << "without the probe the bytes are read as LOAS";
}

// Dropped packets, corrupted continuity counters, junk runs between
// packets: no crash, one resync per junk run, the stream goes on.
TEST(TsIngestScenarios, DamagedInputResumes) {
  test::TempDir dir;
  const std::string ts = dir.File("in.ts");
  ASSERT_TRUE(MakeFixture(ts, {"-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac"}));
  const std::string damaged = dir.File("damaged.ts");
  const std::string script = dir.File("damage.py");
  test::WriteFile(script, R"(import random, sys
data = open(sys.argv[1], 'rb').read()
r = random.Random(int(sys.argv[3]))
allowed = [b for b in range(256) if b not in (0x47, 0x80)]
out = bytearray()
runs = 0
for n, at in enumerate(range(0, len(data), 188)):
    if n % 50 == 49:
        continue
    p = bytearray(data[at:at + 188])
    p[3] = (p[3] & 0xF0) | r.randrange(16)
    out += p
    if n > 30 and n % 97 == 0:
        out += bytes(r.choice(allowed) for _ in range(r.randint(1, 187)))
        runs += 1
open(sys.argv[2], 'wb').write(out)
print(runs)
)");
  const size_t frames = Probe(ts, "v").size();
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(seed);
    const auto damage = test::Run("/usr/bin/python3", {script, ts, damaged, seed});
    ASSERT_EQ(damage.exit_code, 0);
    const size_t runs = static_cast<size_t>(std::stoi(damage.output));
    ASSERT_GT(runs, 5u);
    std::remove(dir.File("logs/tarvex.log").c_str());
    IngestRun run = Ingest(dir.File("d.txt"), {"--seed", seed, "--log-dir", LogDir(dir), damaged});
    ASSERT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(test::CountOccurrences(Log(dir), "camera stream reset s=7"), runs);
    const std::vector<Item> video = OfTypes(run.items, {3, 4});
    EXPECT_GT(video.size(), frames * 3 / 4);
    EXPECT_GE(OfTypes(run.items, {3}).size(), 3u);
    EXPECT_GT(OfTypes(run.items, {5}).size(), 100u);
  }
}

}  // namespace
