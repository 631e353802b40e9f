// UrlMapper::MapRequest, which every HTTP request goes through: a live HLS
// playlist (classified before the routes), the 100th of 100 routes, and a
// geo route that looks the viewer's country up in a real database, each at
// 1 and 8 threads. Prints, for each case, the wall-clock time a thread
// spends per request at 1 and at 8 threads and their ratio (1.0: the
// threads do not slow each other down; on a machine with fewer than 8 idle
// cores it cannot be reached).
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "access/url_mapper.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/live_stream_manager.h"
#include "rate_reporter.h"

namespace {

// A registered stream with every HTTP output on.
class BenchStream final : public ILiveStreamInfo {
 public:
  void Stop() override {}
  bool IsNotRemovable() const override { return false; }
  bool IsPulled() const override { return false; }
  uint32_t GetProtocol() const override { return kLiveProtocolRtmp; }
  uint32_t GetDashStreamId() const override { return 1; }
  void SetInterleavingSettings(const InterleavedCompensation&) override {}
  void QueueSpliceCommand(SpliceRequest) override {}
  void FillIcecastMetadata(const std::string&, const std::string&) override {}
  void Lock() override {}
  void Unlock() override {}
  void GetStreamDescription(LiveStreamDescription&) override {}
  bool IsOutputEnabled(int) const override { return true; }
};

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/tarvex-url-bench-XXXXXX";
    directory = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    const std::string db = directory + "/GeoLite2-Country.mmdb";
    const std::string command = "perl " TARVEX_BENCH_SOURCE_DIR "/tests/access/fixtures/make_geo_db.pl " + db +
                                " 192.0.2.0/24=DE 198.51.100.0/24=FR 8.8.8.0/24=US";
    if (std::system(command.c_str()) == 0) {
      std::FILE* version = std::fopen((directory + "/GeoLite2-Country.mmdb.version").c_str(), "w");
      if (version != nullptr) {
        std::fputs("1\n", version);
        std::fclose(version);
      }
    }
    geo = std::make_unique<GeoManager>(directory);
    registry.SetLiveStreamInfoFactory(
        [](const LiveStreamInfoParams&) -> LiveStreamInfoPtr { return std::make_shared<BenchStream>(); });
    stream = registry.registerStream("live", "cam", kLiveProtocolRtmp, false, false, "", "", "");
    LocalStreamSources sources;
    sources.live_streams = &registry;
    mapper = std::make_unique<UrlMapper>(&ranges, geo.get(), sources);

    std::string routes = "[";
    for (int i = 0; i < 100; ++i) {
      routes += (i ? "," : "") + std::string(R"({"path":"/p)") + std::to_string(i) + R"(/","origin":"o)" +
                std::to_string(i) + R"(.test"})";
    }
    routes += R"(,{"path":"/geo/","origin":"de1.test,de2.test","geo":"DE"}])";
    json_object* section = json_tokener_parse(routes.c_str());
    bool geo_needed = false;
    mapper->ReplaceRules(ReadRoutesSection(section, geo_needed), "bench");
    json_object_put(section);
  }
  ~Fixture() {
    registry.unregisterStream(stream);
    std::system(("rm -rf " + directory).c_str());
  }

  std::string directory;
  IPRangeManager ranges{true};
  std::unique_ptr<GeoManager> geo;
  LiveStreamManager registry;
  LiveStreamInfoPtr stream;
  std::unique_ptr<UrlMapper> mapper;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void Map(benchmark::State& state, const std::string& url, const std::string& ip, RouteKind expected) {
  UrlMapper& mapper = *GetFixture().mapper;
  std::string origin, origin_path;
  bool tls = false;
  OriginSettings settings;
  uint64_t route_origin_id = 0;
  uint32_t origin_count = 0;
  for (auto _ : state) {
    const RouteKind kind = mapper.MapRequest(ip, "bench.test", url, origin, origin_path, nullptr, nullptr, &tls,
                                             &settings, nullptr, nullptr, &route_origin_id, &origin_count);
    if (kind != expected) {
      state.SkipWithError("unexpected route kind");
      break;
    }
    benchmark::DoNotOptimize(origin_path.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LiveHls(benchmark::State& state) { Map(state, "/live/cam/playlist.m3u8?s=1", "10.0.0.1", RouteKind::LiveHls); }
void BM_Route100(benchmark::State& state) { Map(state, "/p99/movie/seg-1.ts.mp4?x=1", "10.0.0.1", RouteKind::Origin); }
void BM_GeoRoute(benchmark::State& state) { Map(state, "/geo/movie.mp4", "192.0.2.7", RouteKind::Redirect); }

BENCHMARK(BM_LiveHls)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Route100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GeoRoute)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GetFixture();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintThreadScaling(reporter, {"BM_LiveHls", "BM_Route100", "BM_GeoRoute"}, "");
  benchmark::Shutdown();
  return 0;
}
