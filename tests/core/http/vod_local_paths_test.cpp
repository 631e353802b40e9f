// The local VOD path rewrites, cache keys and the resolver that keeps every
// file of a request under its route's directory.
#include "core/http/vod_local_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace {

TEST(VodLocalPaths, MediaPrefixIsDroppedOnlyInTheDirectoryPart) {
  struct Case {
    const char* in;
    const char* kind;
    bool stripped;
    const char* out;
  } cases[] = {
      {"/vod/mp4:movie.mp4/playlist.m3u8", "mp4", true, "/vod/movie.mp4/playlist.m3u8"},
      {"/vod/mp3:song.mp3/playlist.m3u8", "mp3", true, "/vod/song.mp3/playlist.m3u8"},
      {"/vod/mp3:song.mp3/playlist.m3u8", "mp4", false, "/vod/mp3:song.mp3/playlist.m3u8"},
      {"/vod/mp4:movie.mp4", "mp4", false, "/vod/mp4:movie.mp4"},
      {"/vod/mp4:../x.mp4/playlist.m3u8", "mp4", true, "/vod/../x.mp4/playlist.m3u8"},
      {"nothing", "mp4", false, "nothing"},
      {"/", "mp4", false, "/"},
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    EXPECT_EQ(StripMediaPrefix(path, c.kind), c.stripped) << c.in;
    EXPECT_EQ(path, c.out) << c.in;
  }
}

TEST(VodLocalPaths, SmilUrlsMapToTheirRenditionFiles) {
  std::string path = "/r/smil:set.smil/playlist.m3u8";
  EXPECT_TRUE(IsSmilUrl(path));
  EXPECT_EQ(path, "/r/set.smil/playlist.m3u8");
  path = "/r/movie.mp4/playlist.m3u8";
  EXPECT_FALSE(IsSmilUrl(path));

  struct Case {
    const char* in;
    const char* out;
    const char* rendition;
  } cases[] = {
      {"/r/set.smil/movie__320.mp4_chunk.m3u8", "/r/movie_320.mp4/chunk.m3u8", "movie__320.mp4"},
      {"/r/set.smil/sub_movie.mp4_chunk.m3u8", "/r/sub/movie.mp4/chunk.m3u8", "sub_movie.mp4"},
      {"/r/set.smil/movie.mp4-n_0_0_0.ts", "/r/movie.mp4/n_0_0_0.ts", ""},
      {"/r/smil:set.smil/movie.mp4-v_1_1.mp4", "/r/movie.mp4/v_1_1.mp4", ""},
      {"/r/set.smil/.._canary.mp4-n_0_0_0.ts", "/r/../canary.mp4/n_0_0_0.ts", ""},
      {"/r/movie.mp4/chunk.m3u8", "/r/movie.mp4/chunk.m3u8", ""},
  };
  for (const Case& c : cases) {
    std::string mapped = c.in;
    std::string rendition;
    MapSmilUrlToMediaUrl(mapped, rendition);
    EXPECT_EQ(mapped, c.out) << c.in;
    EXPECT_EQ(rendition, c.rendition) << c.in;
  }
  EXPECT_EQ(EncodeSmilRenditionName("a_b/c.mp4"), "a__b_c.mp4");
  EXPECT_EQ(DecodeSmilRenditionName("a__b_c.mp4"), "a_b/c.mp4");

  path = "/r/set.smil/v_1.m4s";
  EXPECT_TRUE(StripSmilFromUrl(path));
  EXPECT_EQ(path, "/r/v_1.m4s");
  path = "/r/movie.mp4/v_1.m4s";
  EXPECT_FALSE(StripSmilFromUrl(path));
}

TEST(VodLocalPaths, CacheKeysCarryIndexDrmAndAdsSuffixes) {
  EXPECT_EQ(MakeVodCacheKey("/vod/movie.mp4/playlist.m3u8", 0, 0, false, false, false, false),
            "/vod/movie.mp4/playlist.m3u8_0_0");
  EXPECT_EQ(MakeVodCacheKey("./vod/movie.mp4/playlist.m3u8", 1, 2, false, false, false, false),
            "vod/movie.mp4/playlist.m3u8_1_2");
  EXPECT_EQ(MakeVodCacheKey("/vod/movie.mp4/media_5.ts", 1, 2, false, false, true, false), "/vod/movie.mp4/media_5.ts");
  EXPECT_EQ(MakeVodCacheKey("/vod/m.mp4/chunk.m3u8", 0, 0, false, false, true, false), "/vod/m.mp4/chunk_aes128.m3u8_0_0");
  EXPECT_EQ(MakeVodCacheKey("/vod/m.mp4/chunk.m3u8", 0, 0, true, false, false, false), "/vod/m.mp4/chunk.m3u8_smil_0_0");
  EXPECT_EQ(MakeVodCacheKey("/vod/m.mp4/manifest.mpd", 0, 0, false, true, true, false),
            "/vod/m.mp4/manifest_cenc.mpd_0_0");
  EXPECT_EQ(MakeVodCacheKey("/vod/m.mp4/playlist.m3u8", 0, 0, false, false, false, true),
            "/vod/m.mp4/playlist_ad.m3u8_0_0");
  // Both names of an fMP4 chunk or init section are one item.
  for (const char* name : {"v_3_0.mp4", "v_3_0.fmp4"}) {
    EXPECT_EQ(MakeVodCacheKey(std::string("/vod/m.mp4/") + name, 0, 0, false, false, true, false),
              "/vod/m.mp4/v_3_0_aes128.mp4")
        << name;
  }
  for (const char* name : {"video.mp4", "video.fmp4"}) {
    EXPECT_EQ(MakeVodCacheKey(std::string("/vod/m.mp4/") + name, 1, 0, false, true, false, false),
              "/vod/m.mp4/video_cenc.mp4_1_0")
        << name;
  }
  int32_t value = -1;
  EXPECT_TRUE(ParseVodIndex("", value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(ParseVodIndex("7", value));
  EXPECT_EQ(value, 7);
  for (const char* bad : {"-1", "1a", "999999", " 1", "0x1"}) EXPECT_FALSE(ParseVodIndex(bad, value)) << bad;
}

// The chunk after a chunk, for reading ahead: only HLS media chunk names,
// and never a number past the chunk parsers' limit.
TEST(VodLocalPaths, NextChunkNameCountsTheChunkNumberUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"n_0_0_0.ts", "n_1_0_0.ts"},
      {"n_9_1_2.ts", "n_10_1_2.ts"},
      {"a_41_0.ts", "a_42_0.ts"},
      {"v_7_1.mp4", "v_8_1.mp4"},
      {"a_99_3.mp4", "a_100_3.mp4"},
      {"n_5.ts", "n_6.ts"},
      {"n_2147483646_0_0.ts", "n_2147483647_0_0.ts"},
      {"n_2147483647_0_0.ts", ""},
      {"n_99999999999_0_0.ts", ""},
      {"n__0_0.ts", ""},
      {"x_1_0_0.ts", ""},
      {"n_1_0_0.m4s", ""},
      {"chunk.m3u8", ""},
      {"video.mp4", ""},
      {"n_1x_0.ts", ""},
      {"", ""},
  };
  for (const auto& [name, next] : cases) EXPECT_EQ(NextVodChunkName(name), next) << name;
}

class VodResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_ + "/sub");
    Write(root_ + "/movie.mp4");
    Write(root_ + "/sub/inner.mp4");
    Write(dir_.File("canary.mp4"));
    std::filesystem::create_symlink("../canary.mp4", root_ + "/link.mp4");
    std::filesystem::create_symlink("sub/inner.mp4", root_ + "/inside.mp4");
    std::filesystem::create_symlink("..", root_ + "/up");
    ASSERT_TRUE(MakeVodRoot(root_ + "/", vod_root_));
  }
  static void Write(const std::string& path) { std::ofstream(path) << "x"; }

  test::TempDir dir_;
  std::string root_;
  VodRoot vod_root_;
};

TEST_F(VodResolverTest, OnlyFilesUnderTheRootResolve) {
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {root_ + "/movie.mp4", true},
      {root_ + "/sub/inner.mp4", true},
      {root_ + "/inside.mp4", true},
      {root_ + "/link.mp4", false},
      {root_ + "/up/canary.mp4", false},
      {root_ + "/../canary.mp4", false},
      {root_ + "/./movie.mp4", false},
      {root_ + "/sub/../movie.mp4", false},
      {root_ + "/sub/..", false},
      {root_ + "\\..\\canary.mp4", false},
      {root_ + "/movie.mp4" + std::string(1, '\0'), false},
      {root_ + "/mo\nvie.mp4", false},
      {root_ + "/missing.mp4", false},
      {root_ + "/sub", false},
      {root_, false},
      {dir_.File("canary.mp4"), false},
      {root_ + "x/movie.mp4", false},
  };
  for (const Case& c : cases) {
    std::string real;
    EXPECT_EQ(IsRegularFileUnderRoot(vod_root_, c.path, &real), c.accepted) << c.path;
    if (c.accepted) {
      EXPECT_EQ(real.rfind(vod_root_.real, 0), 0u) << real;
    }
    // Opening answers the same, and hands out a descriptor only when accepted.
    VodOpenFile opened;
    EXPECT_EQ(OpenRegularFileUnderRoot(vod_root_, c.path, opened), c.accepted) << c.path;
    EXPECT_EQ(opened.fd() >= 0, c.accepted) << c.path;
    if (c.accepted) {
      EXPECT_EQ(opened.real, real);
      EXPECT_EQ(opened.size, 1u);
      char byte = 0;
      EXPECT_EQ(::pread(opened.fd(), &byte, 1, 0), 1);
      EXPECT_EQ(byte, 'x');
    }
  }
  // A generated name below a file lies under the root as written.
  EXPECT_TRUE(IsLexicallyUnder(vod_root_, root_ + "/movie.mp4/playlist.m3u8"));
  EXPECT_FALSE(IsLexicallyUnder(vod_root_, root_ + "/../canary.mp4/playlist.m3u8"));
  VodRoot missing;
  EXPECT_FALSE(MakeVodRoot(root_ + "/nothing/", missing));
  EXPECT_FALSE(MakeVodRoot(root_ + "/movie.mp4", missing));
  EXPECT_FALSE(MakeVodRoot("relative/", missing));
}

// Names shaped as made chunks are made ones only under a stored file's own
// path; a stored file of such a name is a file, a folder with a dot no
// source.
TEST_F(VodResolverTest, ChunkShapedNamesAreMadeOnlyUnderASourceFile) {
  std::filesystem::create_directories(root_ + "/season.1");
  for (const char* name : {"/video_1.mp4", "/v_1_2.mp4", "/season.1/video.mp4", "/n_3.mp3"}) Write(root_ + name);
  Write(root_ + "/song.mp3");
  const struct {
    std::string path;
    bool made;
  } cases[] = {
      {root_ + "/movie.mp4/v_1_2.mp4", true},
      {root_ + "/movie.mp4/video.mp4", true},
      {root_ + "/movie.mp4/audio.fmp4", true},
      {root_ + "/song.mp3/n_0.mp3", true},
      {root_ + "/song.mp3/n_12.aac", true},
      {root_ + "/video_1.mp4", false},         // stored files
      {root_ + "/v_1_2.mp4", false},
      {root_ + "/season.1/video.mp4", false},
      {root_ + "/n_3.mp3", false},
      {root_ + "/season.1/audio.mp4", false},  // missing, under a folder
      {root_ + "/season.1/v_1_2.mp4", false},
      {root_ + "/missing.mp4/v_1_2.mp4", false},
      {root_ + "/movie.mp4/n_x.mp3", false},   // no chunk name
      {root_ + "/movie.mp4/song.mp3", false},
      {root_ + "/sub/../movie.mp4/v_1_2.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMadeVodChunkPath(c.path), c.made) << c.path;
  EXPECT_EQ(ClassifyVodName("/vod/song.mp3/n_0.mp3"), VodNameClass::kPackedAudioChunk);
  EXPECT_EQ(ClassifyVodName("/vod/song.mp3/n_0.aac"), VodNameClass::kPackedAudioChunk);
  EXPECT_EQ(ClassifyVodName("/vod/song.mp3"), VodNameClass::kPlainFile);
  EXPECT_EQ(ClassifyVodName("/vod/n_song.mp3"), VodNameClass::kPlainFile);
  EXPECT_EQ(LocalVodPath("/r/mp3:a%20b.mp3/n_0.mp3?x=1"), "/r/a b.mp3/n_0.mp3");
  EXPECT_EQ(LocalVodPath("/r\\mp4:c.mp4\\v_0_0.mp4"), "/r/c.mp4/v_0_0.mp4");
}

TEST_F(VodResolverTest, OpeningNeitherBlocksOnAFifoNorFollowsASwappedLink) {
  const std::string fifo = root_ + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  VodOpenFile opened;
  EXPECT_FALSE(OpenRegularFileUnderRoot(vod_root_, fifo, opened));
  EXPECT_LT(opened.fd(), 0);
  // The descriptor stays on the checked inode when the name is re-pointed.
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, root_ + "/inside.mp4", opened));
  std::filesystem::remove(root_ + "/inside.mp4");
  std::filesystem::create_symlink("../canary.mp4", root_ + "/inside.mp4");
  struct stat held {};
  struct stat canary {};
  ASSERT_EQ(::fstat(opened.fd(), &held), 0);
  ASSERT_EQ(::stat(dir_.File("canary.mp4").c_str(), &canary), 0);
  EXPECT_NE(held.st_ino, canary.st_ino);
  EXPECT_FALSE(OpenRegularFileUnderRoot(vod_root_, root_ + "/inside.mp4", opened));
  EXPECT_LT(opened.fd(), 0);
  // Roots are remembered per directory: two of them alternate without mixing.
  const std::string other = dir_.File("other");
  std::filesystem::create_directories(other);
  for (int i = 0; i < 3; ++i) {
    VodRoot first;
    VodRoot second;
    ASSERT_TRUE(MakeVodRoot(root_ + "/", first));
    ASSERT_TRUE(MakeVodRoot(other, second));
    EXPECT_EQ(first.real, vod_root_.real);
    EXPECT_EQ(second.path, other + "/");
    EXPECT_NE(second.real, first.real);
  }
}

// Repeated opens of one name within a second skip the full check, yet
// always read the inode the name leads to now.
TEST_F(VodResolverTest, RepeatedOpensFollowTheNameToItsCurrentFile) {
  const std::string movie = root_ + "/movie.mp4";
  auto first_byte = [](const VodOpenFile& opened) {
    char byte = 0;
    return ::pread(opened.fd(), &byte, 1, 0) == 1 ? byte : '\0';
  };
  VodOpenFile opened;
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  EXPECT_EQ(opened.size, 1u);
  std::ofstream(movie, std::ios::app) << "y";
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  EXPECT_EQ(opened.size, 2u);
  EXPECT_EQ(opened.real, vod_root_.real + "movie.mp4");
  // Replaced by a rename: the new file, not the one checked before.
  std::ofstream(root_ + "/next.tmp") << "zzz";
  std::filesystem::rename(root_ + "/next.tmp", movie);
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  EXPECT_EQ(opened.size, 3u);
  EXPECT_EQ(first_byte(opened), 'z');
  // Replaced by a FIFO or removed: refused, nothing held open for reading.
  std::filesystem::remove(movie);
  ASSERT_EQ(::mkfifo(movie.c_str(), 0600), 0);
  EXPECT_FALSE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  std::filesystem::remove(movie);
  EXPECT_FALSE(OpenRegularFileUnderRoot(vod_root_, movie, opened));
  EXPECT_LT(opened.fd(), 0);
  // The same name under another root is checked against that root.
  VodRoot narrower;
  ASSERT_TRUE(MakeVodRoot(root_ + "/sub/", narrower));
  ASSERT_TRUE(OpenRegularFileUnderRoot(vod_root_, root_ + "/inside.mp4", opened));
  EXPECT_FALSE(OpenRegularFileUnderRoot(narrower, root_ + "/inside.mp4", opened));
}

TEST_F(VodResolverTest, ARootReachedThroughALinkStillContains) {
  const std::string alias = dir_.File("alias");
  std::filesystem::create_symlink(root_, alias);
  VodRoot linked;
  ASSERT_TRUE(MakeVodRoot(alias, linked));
  EXPECT_EQ(linked.path, alias + "/");
  EXPECT_TRUE(IsRegularFileUnderRoot(linked, alias + "/movie.mp4", nullptr));
  EXPECT_FALSE(IsRegularFileUnderRoot(linked, alias + "/link.mp4", nullptr));
  EXPECT_FALSE(IsRegularFileUnderRoot(linked, root_ + "/movie.mp4", nullptr));
}

// Remote storage resolves dot segments and escapes itself: a path that
// would climb out of the route's bucket prefix is refused before any key
// or request is made from it.
TEST(VodLocalPaths, RemotePathsStayUnderTheRoutePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"/bucket/movie.mp4/playlist.m3u8", true},
      {"/bucket/dir.v2/..movie.mp4", true},
      {"/bucket/a%20b.mp4", true},
      {"/bucket/%41.mp4", true},
      {"/bucket/../other/x.mp4", false},
      {"/bucket/./x.mp4", false},
      {"/bucket/%2e%2e/x.mp4", false},
      {"/bucket/%2E./x.mp4", false},
      {"/bucket/.%2e", false},
      {"/bucket/%2e/x.mp4", false},
      {"/bucket/a%2f..%2fb.mp4", false},
      {"/bucket/a%2F..%2Fb.mp4", false},
      {"/bucket/a%5cb.mp4", false},
      {"/bucket/a\\b.mp4", false},
      {"/bucket/x.mp4%00", false},
      {"/bucket/x%2", false},
      {"/bucket/x%zz.mp4", false},
      {"/bucket/..", false},
  };
  for (const auto& [path, contained] : cases) EXPECT_EQ(IsContainedRemoteVodPath(path), contained) << path;
}

}  // namespace
