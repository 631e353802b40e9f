// The disk cache of the running server: what an earlier run left under the
// cache path is checked, loaded and cleaned at start, and left intact by a
// clean stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/disk_cache_version.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Meta(const std::string& key, size_t size, long long cached) {
  return "Key: " + key + "\nContent-Type: video/mp2t\nSize: " + std::to_string(size) + "\nCapacity: " +
         std::to_string(size) + "\nCached-Time: " + std::to_string(cached) + "\n";
}

// The server on the configuration and log directories, its disk cache at
// cache.
std::unique_ptr<test::ChildProcess> StartServer(const std::string& conf, const std::string& log,
                                                const std::string& cache) {
  test::WriteFile(conf + "/tarvex.conf", "port = " + std::to_string(test::FreeTcpPort()) +
                                             "\nlogging = verbose\nmax_cache_size = 16\nmax_disk_cache_size = 64\n"
                                             "vod_cache_timeout = 86400\ncache_path = " + cache + "\n");
  return std::make_unique<test::ChildProcess>(test::TarvexBinary(),
                                              std::vector<std::string>{"--conf-dir=" + conf, "--log-dir=" + log});
}

TEST(DiskCacheProgramTest, AnEarlierRunsCacheIsLoadedAndCleanedAtStart) {
  test::TempDir dir;
  const std::string conf = dir.File("conf"), log = dir.File("log"), cache = dir.File("cache");
  fs::create_directories(conf);
  fs::create_directories(log);
  const long long now = static_cast<long long>(time(nullptr));
  Put(cache + "/.tarvex-cache-version", std::string(kDiskCacheVersion));
  const char* kept[] = {"hls/vod/a/seg1.ts", "dash/vod/b/init.mp4", "pd/vod/c/file.mp4"};
  const char* keys[] = {"/vod/a/seg1.ts", "/vod/b/init.mp4", "/vod/c/file.mp4"};
  for (int i = 0; i < 3; ++i) {
    Put(cache + "/" + kept[i], std::string(1000 + i, 'k'));
    Put(cache + "/" + kept[i] + ".tarvex-meta", Meta(keys[i], 1000 + i, now - 60));
  }
  Put(cache + "/hls/vod/old/seg.ts", std::string(10, 'o'));
  Put(cache + "/hls/vod/old/seg.ts.tarvex-meta", Meta("/vod/old/seg.ts", 10, 1000));
  Put(cache + "/hls/vod/bad/seg.ts", std::string(10, 'b'));
  Put(cache + "/hls/vod/bad/seg.ts.tarvex-meta", "Key: /vod/bad/seg.ts\nSize: 11\nCapacity: 10\nCached-Time: 1\n");
  Put(cache + "/hls/vod/orphan/seg.ts", std::string(10, 'x'));
  const std::string gone[] = {"hls/vod/old/seg.ts", "hls/vod/old/seg.ts.tarvex-meta", "hls/vod/bad/seg.ts",
                              "hls/vod/bad/seg.ts.tarvex-meta", "hls/vod/orphan/seg.ts"};

  const std::unique_ptr<test::ChildProcess> server = StartServer(conf, log, cache);
  auto text = [&] { return test::ReadFile(log + "/tarvex.log"); };
  ASSERT_TRUE(test::WaitFor([&] { return text().find("Finished loading cache, 3 item(s) ") != std::string::npos; },
                            5s))
      << text();
  EXPECT_NE(text().find("Check cache version"), std::string::npos);
  EXPECT_NE(text().find("Loading cache from " + cache), std::string::npos);
  EXPECT_NE(text().find("invalid metadata in cache item metadata file='" + cache + "/hls/vod/bad/seg.ts.tarvex-meta'"),
            std::string::npos);
  EXPECT_TRUE(test::WaitFor(
      [&] {
        for (const std::string& name : gone) {
          if (fs::exists(cache + "/" + name)) return false;
        }
        return true;
      },
      5s));
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(10s), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::ReadFile(cache + "/" + kept[i]), std::string(1000 + i, 'k')) << kept[i];
    EXPECT_EQ(test::ReadFile(cache + "/" + kept[i] + ".tarvex-meta"), Meta(keys[i], 1000 + i, now - 60)) << kept[i];
  }
  EXPECT_FALSE(fs::exists(cache + "/hls/vod/old"));
  EXPECT_EQ(test::ReadFile(cache + "/.tarvex-cache-version"), kDiskCacheVersion);
}

// A cache an earlier version wrote (its objects in folders of their keys'
// paths, generated VOD items among them) is cleaned at start and none of
// it is loaded: its bytes would mix with the new version's in a playback.
TEST(DiskCacheProgramTest, ACacheOfAnotherVersionIsCleanedAtStart) {
  test::TempDir dir;
  const std::string conf = dir.File("conf"), log = dir.File("log"), cache = dir.File("cache");
  fs::create_directories(conf);
  fs::create_directories(log);
  const long long now = static_cast<long long>(time(nullptr));
  Put(cache + "/.tarvex-cache-version", "1.2");
  const char* stale[] = {"generated_hls/vod/movie.mp4/n_0_0_0.ts_0_0", "generated_hls/vod/movie.mp4/v_0_0.mp4",
                         "generated_dash/vod/movie.mp4/v_0_0.m4s", "hls/vod/a/seg1.ts"};
  for (const char* name : stale) {
    Put(cache + "/" + name, std::string(100, 's'));
    Put(cache + "/" + name + ".tarvex-meta", Meta(std::string("/") + name, 100, now - 60));
  }
  Put(dir.File("outside/kept"), "k");
  fs::create_directory_symlink(dir.File("outside"), cache + "/hls/vod/a/link");
  const std::unique_ptr<test::ChildProcess> server = StartServer(conf, log, cache);
  auto text = [&] { return test::ReadFile(log + "/tarvex.log"); };
  ASSERT_TRUE(test::WaitFor([&] { return text().find("Finished loading cache, 0 item(s) ") != std::string::npos; },
                            10s))
      << text();
  EXPECT_NE(text().find("Start cache cleaning from path='" + cache + "'"), std::string::npos) << text();
  EXPECT_NE(text().find("Cache cleaned"), std::string::npos);
  for (const char* name : stale) {
    EXPECT_FALSE(fs::exists(cache + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(cache + "/" + name + ".tarvex-meta")) << name;
  }
  EXPECT_FALSE(fs::exists(cache + "/generated_hls/vod"));
  EXPECT_EQ(test::ReadFile(dir.File("outside/kept")), "k");
  EXPECT_EQ(test::ReadFile(cache + "/.tarvex-cache-version"), kDiskCacheVersion);
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(10s), 0);
}

}  // namespace
