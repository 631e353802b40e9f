// Generated VOD items outlive the process in the disk cache, and a cache
// directory is kept across an upgrade unless its version differs. A change
// to the bytes the chunk makers write must therefore come with a new
// kDiskCacheVersion, or one playback can mix items of two versions (a
// timestamp jump with no discontinuity). This test hashes what the makers
// give for committed inputs and ties those hashes to the version.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cache/disk_cache_version.h"
#include "transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::TransmuxHarness;

// The version the hashes below were recorded under.
constexpr std::string_view kRecordedVersion = "1.3";

struct Output {
  const char* input;  // under tests/vod/fixtures
  const char* name;
  const char* hash;
};

constexpr Output kOutputs[] = {
    {"tiny.mp4", "n_0_0_0.ts", "eeaf880cdde85e85"},  // MPEG-TS chunk
    {"tiny.mp4", "video.mp4", "2fbf8eb618cc7fd1"},   // fMP4 init sections
    {"tiny.mp4", "audio.mp4", "f3eebcc3012228b0"},
    {"tiny.mp4", "v_0_0.mp4", "034db20a4e01ea01"},   // fMP4 segments
    {"tiny.mp4", "a_0_0.mp4", "741cd1629f76de55"},
    {"tiny.mp4", "v_0_0.m4s", "201d4ff042595c41"},   // DASH media segments (its inits are the ones above)
    {"tiny.mp4", "s_0_n0.m4s", "8e711fedcd3767b7"},
    {"tiny.mp3", "i_0.m4s", "2f539dae27e91f72"},     // DASH of an MP3 file
    {"tiny.mp3", "s_0_0.m4s", "cb0b9b22f28e3650"},
    {"tiny.mp3", "n_0.mp3", "1dbf75b5a7e45446"},     // packed audio
    {"tiny.mp3", "n_0.ts", "38598ce0986b4c40"},
};

std::string Fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

TEST(VodOutputVersion, StoredVodBytesAreTiedToTheCacheVersion) {
  const std::string fixtures = std::string(TARVEX_SOURCE_DIR) + "/tests/vod/fixtures/";
  std::string table;
  bool changed = false;
  for (const bool mpegts_audio : {false, true}) {
    // Packed audio or MPEG-TS for the audio file; everything else alike.
    TransmuxHarness h(1, nullptr, mpegts_audio ? "mpegts_for_audio_vod = true\n" : "mpegts_for_audio_vod = false\n");
    h.Start();
    for (const Output& output : kOutputs) {
      const std::string name = output.name;
      if ((name == "n_0.ts") != mpegts_audio) continue;
      const Answer answer = h.Ask(fixtures + output.input, name);
      ASSERT_TRUE(answer.ready()) << output.input << " " << name << " reason " << answer.reason << "\n" << h.Log();
      const std::string hash = Fnv1a64(answer.body);
      table += std::string("    {\"") + output.input + "\", \"" + name + "\", \"" + hash + "\"},\n";
      if (hash != output.hash) {
        changed = true;
        ADD_FAILURE() << output.input << " " << name << " hashes " << hash << ", recorded " << output.hash;
      }
    }
  }
  EXPECT_EQ(kDiskCacheVersion, kRecordedVersion)
      << "kDiskCacheVersion was raised: record the hashes below under it (kRecordedVersion and kOutputs)";
  EXPECT_FALSE(changed) << "The bytes of generated VOD items changed. A kept disk cache would serve items of the old "
                           "bytes beside new ones: raise kDiskCacheVersion (src/core/cache/disk_cache_version.h), "
                           "then record it as kRecordedVersion and these hashes as kOutputs:\n"
                        << table;
}

}  // namespace
