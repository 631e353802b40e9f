// The playlist-structure cache, the open media files of a thread (limit,
// idle closing, files changed while open), the fMP4 segment maker's size
// test, the key-server protected fMP4 path with a fake DRM manager, and
// chunks made in their cache items against the plain makers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "vod/mp4_segment_span.h"
#include "vod/playlists_cache.h"
#include "vod/mp4_fixtures.h"
#include "vod/transmux_harness.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_file_sources.h"

namespace {

using vodtest::Answer;
using vodtest::Fixture;
using vodtest::TransmuxHarness;

VodPlaylistStructure Structure(int32_t video, int32_t audio, size_t chunks) {
  VodPlaylistStructure s;
  s.video_index_ = video;
  s.audio_index_ = audio;
  s.chunks_.resize(chunks);
  return s;
}

TEST(PlaylistsCache, IdentityLimitPairsAndExpiry) {
  PlaylistsCache cache(2);
  VodPlaylistStructure out;
  cache.Store("/a.mp4", 10, 100, 0, 0, 1000, Structure(0, 0, 3));
  ASSERT_TRUE(cache.Find("/a.mp4", 10, 100, 0, 0, 1001, out));
  EXPECT_EQ(out.GetChunkCount(), 3u);
  // Only the default pair is there: other pairs miss, and the reverse.
  EXPECT_FALSE(cache.Find("/a.mp4", 10, 100, 1, -1, 1001, out));
  cache.Store("/b.mp4", 10, 100, 1, -1, 1000, Structure(1, -1, 4));
  EXPECT_FALSE(cache.Find("/b.mp4", 10, 100, 0, 0, 1001, out));
  ASSERT_TRUE(cache.Find("/b.mp4", 10, 100, 1, -1, 1001, out));
  EXPECT_EQ(out.GetChunkCount(), 4u);
  // A stored pair is kept, not replaced.
  cache.Store("/b.mp4", 10, 100, 1, -1, 1001, Structure(1, -1, 9));
  ASSERT_TRUE(cache.Find("/b.mp4", 10, 100, 1, -1, 1001, out));
  EXPECT_EQ(out.GetChunkCount(), 4u);

  // Full: a new file is not stored, a new pair of a cached file is.
  cache.Store("/c.mp4", 10, 100, 0, 0, 1000, Structure(0, 0, 1));
  EXPECT_FALSE(cache.Find("/c.mp4", 10, 100, 0, 0, 1001, out));
  cache.Store("/a.mp4", 10, 100, -1, 0, 1000, Structure(-1, 0, 5));
  EXPECT_TRUE(cache.Find("/a.mp4", 10, 100, -1, 0, 1001, out));

  // The file changed: the lookup drops the entry, the next store makes it anew.
  EXPECT_FALSE(cache.Find("/a.mp4", 11, 100, 0, 0, 1002, out));
  EXPECT_EQ(cache.GetEntryCount(), 1u);
  cache.Store("/a.mp4", 11, 100, 0, 0, 1002, Structure(0, 0, 6));
  EXPECT_TRUE(cache.Find("/a.mp4", 11, 100, 0, 0, 1002, out));
  EXPECT_FALSE(cache.Find("/a.mp4", 11, 100, -1, 0, 1002, out)) << "the old pairs went with the old entry";

  // Last used 60 s ago stays; 61 s ago goes.
  // /b.mp4 was last used at 1001, /a.mp4 at 1002.
  cache.Expire(1061);
  EXPECT_EQ(cache.GetEntryCount(), 2u);
  cache.Expire(1062);
  EXPECT_EQ(cache.GetEntryCount(), 1u);
  EXPECT_TRUE(cache.Find("/a.mp4", 11, 100, 0, 0, 1062, out));
  cache.Expire(1062 + 61);
  EXPECT_EQ(cache.GetEntryCount(), 0u);

  PlaylistsCache off(0);
  off.Store("/a.mp4", 10, 100, 0, 0, 1000, Structure(0, 0, 3));
  EXPECT_FALSE(off.Find("/a.mp4", 10, 100, 0, 0, 1000, out));
}

TEST(OpenMediaFiles, LimitEvictsTheOldestAndIdleFilesClose) {
  test::MainLog log;
  const std::string movie = Fixture("movie.mp4");
  test::TempDir dir;
  FileMapper mapper;
  OpenMediaFiles files(&mapper);
  TransmuxedMP4File* file = nullptr;
  for (int i = 0; i < 51; ++i) {
    const std::string path = dir.File(std::to_string(100 + i) + ".mp4");
    std::filesystem::create_symlink(movie, path);
    // The first file is the least recently used one.
    ASSERT_EQ(files.Open(path, 1000 + (i == 0 ? 0 : 10 + i), file), 0) << path;
  }
  EXPECT_EQ(files.Size(), 50u);
  EXPECT_FALSE(files.IsOpen(dir.File("100.mp4")));
  EXPECT_TRUE(files.IsOpen(dir.File("101.mp4")));
  // 101 was last used at 1011: open through 1071, closed at 1072.
  files.CloseIdle(1071);
  EXPECT_TRUE(files.IsOpen(dir.File("101.mp4")));
  files.CloseIdle(1072);
  EXPECT_FALSE(files.IsOpen(dir.File("101.mp4")));
  EXPECT_TRUE(files.IsOpen(dir.File("150.mp4")));
  files.CloseIdle(0);
  EXPECT_EQ(files.Size(), 0u);
}

TEST(VodTransmuxChangedFile, TruncatedInPlaceIsOpenedAgainNotRead) {
  const std::string movie = Fixture("movie.mp4");
  test::TempDir dir;
  const std::string path = dir.File("live.mp4");
  std::filesystem::copy_file(movie, path);
  TransmuxHarness h;
  h.Start();
  ASSERT_TRUE(h.Ask(path, "n_0_0_0.ts").ready());
  // Rewritten in place, much shorter: reading the old mapping's later pages
  // would fault.
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  const Answer after = h.Ask(path, "n_3_0_0.ts");
  EXPECT_EQ(after.state, CacheItemState::Canceled);
  EXPECT_EQ(after.reason, 2u);
  EXPECT_TRUE(h.Logged("changed since it was opened"));
  EXPECT_TRUE(h.Logged("failed to load mp4 file structure for file='" + path + "'"));

  // Restored by rename: the new file is served.
  const std::string staged = dir.File("staged.mp4");
  std::filesystem::copy_file(movie, staged);
  std::filesystem::rename(staged, path);
  EXPECT_TRUE(h.Ask(path, "n_2_0_0.ts").ready());
}

TEST(Mp4MediaSegment, WholeSizeIsTestedBeforeWriting) {
  const std::string movie = Fixture("movie.mp4");
  vodtest::LoadedFile file(movie);
  ASSERT_TRUE(file.LoadInit());
  VodPlaylistStructure structure;
  ASSERT_TRUE(file.loader.BuildPlaylist(structure, 6, 0, 0));
  ASSERT_EQ(structure.GetChunkCount(), 4u);
  std::vector<uint8_t> buffer(4 << 20, 0xEE);
  uint32_t size = 0;
  file.loader.MakeAudioFmp4Chunk(structure, 1, buffer.data(), uint32_t(buffer.size()), size);
  const uint32_t count = structure.GetChunks()[1].audio.sample_count;
  ASSERT_GT(count, 0u);
  EXPECT_EQ(size, 76 + 88 + count * 8 + 8 + structure.GetChunks()[1].audio.size);

  // Below the 76 bytes of styp and sidx, at the exact size and one above.
  for (uint32_t capacity : {10u, 75u, size}) {
    std::vector<uint8_t> small(capacity + 64, 0xEE);
    uint32_t written = 7;
    EXPECT_THROW(file.loader.MakeAudioFmp4Chunk(structure, 1, small.data(), capacity, written),
                 DashTransmuxingException)
        << capacity;
    EXPECT_EQ(written, 0u);
    for (uint8_t byte : small) ASSERT_EQ(byte, 0xEE) << "nothing written at capacity " << capacity;
  }
  std::vector<uint8_t> exact(size + 1);
  EXPECT_NO_THROW(file.loader.MakeAudioFmp4Chunk(structure, 1, exact.data(), size + 1, size));

  // The segment reads back with the chunk's samples.
  MP4Loader back;
  back.LoadSegment(MemoryMP4Source(buffer.data(), size));
  EXPECT_EQ(back.GetMoof().traf.run.sample_count, count);
  EXPECT_EQ(back.GetMoof().GetMfhd().sequence_number, 1u);
}

// Key-server protection: CENC "encryption" that marks the bytes.
class FakeKeyServerDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
  std::string GetHlsKeyUrl(const std::string&) override { return std::string(); }
  bool IsKeyServerProtected(const std::string&) override { return true; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override { return false; }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t* data,
                                                         uint32_t size, int kind, const uint8_t*, uint32_t init_size,
                                                         bool, int codec) override {
    std::lock_guard<std::mutex> lock(mutex);
    kinds.push_back(kind);
    init_sizes.push_back(init_size);
    codecs.push_back(codec);
    auto out = std::make_shared<std::vector<uint8_t>>(data, data + size);
    out->push_back(uint8_t(0xC0 + kind));
    return out;
  }
  bool GetAes128Key(const uint8_t*, uint32_t, SocketBuffer&, uint64_t, bool& encrypted, const std::string&,
                    const std::string&) override {
    encrypted = false;
    return true;
  }
  std::mutex mutex;
  std::vector<int> kinds;
  std::vector<uint32_t> init_sizes;
  std::vector<int> codecs;
};

TEST(VodTransmuxCenc, FirstVideoChunkWaitsForTheEncryptedInitLaterOnesDoNot) {
  const std::string movie = Fixture("movie.mp4");
  FakeKeyServerDrm drm;
  TransmuxHarness h(1, &drm);
  h.Start();
  const Answer first = h.Ask(movie, "v_0_0.mp4");
  ASSERT_TRUE(first.ready()) << h.Log();
  EXPECT_EQ(static_cast<uint8_t>(first.body.back()), 0xC2);
  const std::string init_key = "/vod" + movie + "/0_0_/video_cenc.mp4_0_0";
  CacheItem* init = h.Cache().Find(init_key);
  ASSERT_NE(init, nullptr) << h.Log();
  EXPECT_EQ(init->GetState(), CacheItemState::Ready);
  EXPECT_EQ(init->Data()[init->GetSize() - 1], 0xC0) << "the init segment, encrypted";
  const uint64_t init_size = init->GetSize();
  init->Release();
  EXPECT_TRUE(h.Logged("chunk='video.mp4' key='" + init_key + "'"));

  const Answer second = h.Ask(movie, "v_1_0.mp4");
  ASSERT_TRUE(second.ready());
  const Answer audio = h.Ask(movie, "a_0_0.mp4");
  ASSERT_TRUE(audio.ready());
  EXPECT_EQ(static_cast<uint8_t>(audio.body.back()), 0xC3);
  std::lock_guard<std::mutex> lock(drm.mutex);
  ASSERT_EQ(drm.kinds, (std::vector<int>{0, 2, 2, 3})) << "one init for both video chunks";
  EXPECT_EQ(drm.init_sizes[1], init_size);
  EXPECT_EQ(drm.codecs[1], 1) << "H.264";
}

TEST(VodTransmuxCenc, InitRequestThatCannotBeQueuedCancelsTheReservedInit) {
  const std::string movie = Fixture("movie.mp4");
  FakeKeyServerDrm drm;
  TransmuxHarness h(1, &drm);  // not started: the test runs the request itself
  CacheItem* target = nullptr;
  const std::string key = "/vod/x/v_0_0.mp4";
  ASSERT_EQ(h.Cache().GetOrReserve(key, &target, false), 2);
  CacheItemRef held(target);
  // A full queue refuses the init segment's own request.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(h.GetServer().PushTransmuxRequest(movie, false, "n_0_0_0.ts", "/junk" + std::to_string(i), 0, 0, "",
                                                  nullptr, false, {}, "vod", "stream", false));
  }
  auto request = std::make_shared<TransmuxerRequest>();
  request->file = movie;
  request->chunk_name = "v_0_0.mp4";
  request->cache_item_key = key;
  request->app = "vod";
  request->stream = "stream";
  h.Thread().ProcessRequest(request);
  EXPECT_EQ(target->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(target->GetCancelReason(), 0u);
  EXPECT_TRUE(h.Logged("failed to request fmp4 video init segment for[vod / stream]"));
  // The init item has no producer: canceled, so later chunks do not wait on
  // it for ever (a canceled item is not found).
  EXPECT_EQ(h.Cache().Find("/vod/x/video_cenc.mp4_0_0"), nullptr);
  EXPECT_EQ(h.Thread().GetCacheWaiterCount("/vod/x/video_cenc.mp4_0_0"), 0u);
}

// Chunks are made straight into their cache items when the RAM can take
// them, else in the thread's buffer and copied (here: to disk); either way
// the item must hold exactly what the plain makers write.
TEST(VodTransmuxInPlace, ItemBytesEqualThePlainMakers) {
  enum Maker { kTs, kVideoFmp4, kAudioFmp4 };
  struct Case {
    const char* fixture;
    const char* name;
    uint32_t n;
    int32_t video;  // the plain maker's structure: -1 leaves the track out
    int32_t audio;
    Maker maker;
  };
  const Case cases[] = {
      {"movie.mp4", "n_1_0_0.ts", 1, 0, 0, kTs},         {"movie.mp4", "n_3_0_0.ts", 3, 0, 0, kTs},
      {"movie.mp4", "v_2_0.ts", 2, 0, -1, kTs},          {"movie.mp4", "a_0_0.ts", 0, -1, 0, kTs},
      {"movie.mp4", "v_3_0.mp4", 3, 0, -1, kVideoFmp4}, {"movie.mp4", "a_1_0.mp4", 1, -1, 0, kAudioFmp4},
      {"hevc.mp4", "n_0_0_0.ts", 0, 0, 0, kTs},          {"audio.mp4", "n_2_0_0.ts", 2, -1, 0, kTs},
  };
  for (const bool mpegts_for_audio : {false, true}) {
    for (const bool ram : {true, false}) {
      SCOPED_TRACE(std::string(ram ? "in place" : "copied to disk") +
                   (mpegts_for_audio ? ", audio as MPEG-TS" : ", packed audio"));
      TransmuxHarness h(1, nullptr, mpegts_for_audio ? "mpegts_for_audio_vod = true\n" : "mpegts_for_audio_vod = false\n");
      // Lists still fit; no chunk does.
      if (!ram) h.Cache().SetRamLimit(64 * 1024);
      h.Start();
      for (const Case& c : cases) {
        const std::string path = Fixture(c.fixture);
        vodtest::LoadedFile file(path);
        ASSERT_TRUE(file.LoadInit()) << c.fixture;
        VodPlaylistStructure structure;
        ASSERT_TRUE(file.loader.BuildPlaylist(structure, uint32_t(GetConfig().GetVodChunkDuration()), c.video, c.audio))
            << c.fixture;
        std::vector<uint8_t> plain(16 << 20);
        uint32_t size = 0;
        if (c.maker == kTs) {
          file.loader.MakeMpegtsChunk(structure, c.n, mpegts_for_audio, plain.data(), uint32_t(plain.size()), size);
        } else if (c.maker == kVideoFmp4) {
          file.loader.MakeVideoFmp4Chunk(structure, c.n, plain.data(), uint32_t(plain.size()), size);
        } else {
          file.loader.MakeAudioFmp4Chunk(structure, c.n, plain.data(), uint32_t(plain.size()), size);
        }
        ASSERT_GT(size, 0u);
        const Answer made = h.Ask(path, c.name);
        ASSERT_TRUE(made.ready()) << c.fixture << " " << c.name << " reason " << made.reason;
        ASSERT_EQ(made.body.size(), size) << c.fixture << " " << c.name;
        EXPECT_TRUE(std::memcmp(made.body.data(), plain.data(), size) == 0) << c.fixture << " " << c.name;
      }
      // In place every chunk fitted the room sized for it; without RAM the
      // chunks went the usual way.
      EXPECT_FALSE(h.Logged("in place, made again")) << h.Log();
      if (ram) {
        EXPECT_EQ(h.Cache().GetDiskSize(), 0u);
      } else {
        EXPECT_GT(h.Cache().GetDiskSize(), 0u);
      }
    }
  }
}

// A chunk whose making fails in its item's memory is made again in the
// thread's buffer, where it fails as it always did: the target is canceled
// with reason 2, the fault logged once, the item's memory given back; the
// file's other chunks are still served.
TEST(VodTransmuxInPlace, FailingChunkIsCanceledAndItsMemoryGivenBack) {
  test::TempDir dir;
  const std::string path = dir.File("broken.mp4");
  std::filesystem::copy_file(Fixture("audio.mp4"), path);
  std::string bytes = test::ReadFile(path);
  // The tenth AAC frame claims more than an ADTS frame can hold; the frames
  // after it in its run move, still inside the file.
  const size_t stsz = bytes.rfind("stsz");
  ASSERT_NE(stsz, std::string::npos);
  const size_t entry = stsz + 4 + 12 + 4 * 10;
  ASSERT_LT(entry + 4, bytes.size());
  const uint32_t huge = 9000;
  for (int i = 0; i < 4; ++i) bytes[entry + i] = char((huge >> (24 - 8 * i)) & 0xFF);
  test::WriteFile(path, bytes);

  TransmuxHarness h(1, nullptr, "mpegts_for_audio_vod = false\n");
  h.Start();
  const Answer broken = h.Ask(path, "n_0_0_0.ts");
  EXPECT_EQ(broken.state, CacheItemState::Canceled);
  EXPECT_EQ(broken.reason, 2u);
  EXPECT_TRUE(h.Logged("in place, made again")) << h.Log();
  EXPECT_EQ(test::CountOccurrences(h.Log(), "BaseMP4LoaderException caught while processing file='" + path +
                                                "' chunk='n_0_0_0.ts'"),
            1u)
      << h.Log();
  for (int pass = 0; pass < 100 && h.Cache().Invalidate(); ++pass) {
  }
  EXPECT_EQ(h.Cache().GetRamSize(), 0u);

  const Answer next = h.Ask(path, "n_1_0_0.ts");
  ASSERT_TRUE(next.ready()) << next.reason << h.Log();
  EXPECT_EQ(next.content_type, "video/mpegts");
}

// Memory reused from the heap is mostly mapped already and is checked
// window by window; a window with one missing page must still be mapped,
// and bytes already there must stay.
TEST(PrefaultRange, MapsWindowsWithMissingPagesAndKeepsBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = 3000;  // several of the checked windows
  void* mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mapped);
  auto resident = [&] {
    std::vector<unsigned char> vector(pages);
    EXPECT_EQ(mincore(mapped, pages * page, vector.data()), 0);
    size_t count = 0;
    for (unsigned char r : vector) count += r & 1;
    return count;
  };
  // The first 1500 pages written, then one lone page further on.
  for (size_t i = 0; i < 1500; ++i) bytes[i * page] = uint8_t(i);
  bytes[2500 * page] = 0xAB;
  ASSERT_EQ(resident(), 1501u);

  // Not from the start of a page, as a cache item's buffer.
  PrefaultRange(bytes + 100, pages * page - 100, true);
  EXPECT_EQ(resident(), pages);
  for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(bytes[i * page], uint8_t(i)) << i;
  EXPECT_EQ(bytes[2500 * page], 0xAB);
  EXPECT_EQ(bytes[2000 * page], 0);
  // Already mapped: nothing changes.
  PrefaultRange(bytes, pages * page, true);
  EXPECT_EQ(resident(), pages);
  munmap(mapped, pages * page);
}

}  // namespace
