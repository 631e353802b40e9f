// DrmManager::GetAes128Key, which every chunk and part of an AES-128
// protected stream goes through (and VOD, DVR and advertising threads at
// the same time), against a bare EVP_aes_128_cbc loop over the same
// buffers. Prints, for 2 MB and 64 KB chunks, the bytes per second of both
// and their ratio (goal >= 0.9), then the per-thread rate of GetAes128Key
// at as many threads as cores, each on its own stream, against one thread
// (goal >= 0.8; a loaded machine shows less).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/aes128_cbc.h"
#include "core/base/socket_buffer.h"
#include "drm/drm_manager.h"
#include "rate_reporter.h"
#include "usable_cores.h"

namespace {

constexpr size_t kBig = 2 * 1024 * 1024;
constexpr size_t kSmall = 64 * 1024;

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void InstallProtection() {
  static const bool installed = [] {
    std::istringstream in("drm {\napp = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n");
    DrmProtectionTable table;
    DrmManager::ParseConfig(in, "bench", table);
    DrmManager::Instance().ReplaceProtections(table);
    return true;
  }();
  (void)installed;
}

std::vector<uint8_t> Clear(size_t size) {
  std::vector<uint8_t> clear(size);
  for (size_t i = 0; i < size; ++i) clear[i] = static_cast<uint8_t>(i * 31 + 7);
  return clear;
}

// The reference: one context per chunk, as any packager would do it.
void BM_BareEvp(benchmark::State& state) {
  const std::vector<uint8_t> clear = Clear(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(PaddedAesSize(clear.size()));
  uint64_t sequence = 0;
  for (auto _ : state) {
    uint8_t iv[16];
    MakeSequenceIv(++sequence, iv);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_EncryptUpdate(context, out.data(), &written, clear.data(), static_cast<int>(clear.size()));
    EVP_EncryptFinal_ex(context, out.data() + written, &last);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GetAes128Key(benchmark::State& state) {
  InstallProtection();
  const std::vector<uint8_t> clear = Clear(static_cast<size_t>(state.range(0)));
  SocketBuffer out(64 * 1024, 8 * 1024 * 1024);
  const std::string stream = "s" + std::to_string(state.thread_index());
  const std::string app = "live";
  std::string uri;
  uint64_t sequence = 0;
  for (auto _ : state) {
    bool encrypted = false;
    if (!DrmManager::Instance().GetAes128Key(clear.data(), static_cast<uint32_t>(clear.size()), out, ++sequence,
                                             encrypted, app, stream, 0, uri) ||
        !encrypted) {
      state.SkipWithError("not encrypted");
      break;
    }
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_BareEvp)->Arg(kBig)->Arg(kSmall);
BENCHMARK(BM_GetAes128Key)->Arg(kBig)->Arg(kSmall);

}  // namespace

int main(int argc, char** argv) {
  const int cores = std::max(2, bench::UsableCores());
  benchmark::RegisterBenchmark("BM_GetAes128KeyThreads", BM_GetAes128Key)
      ->Arg(kSmall)
      ->Threads(1)
      ->Threads(cores)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const size_t size : {kBig, kSmall}) {
    const std::string arg = "/" + std::to_string(size);
    const double bare = reporter.Rate("BM_BareEvp" + arg);
    const double drm = reporter.Rate("BM_GetAes128Key" + arg);
    if (bare > 0 && drm > 0) {
      std::printf("%7zu-byte chunks: GetAes128Key %.0f MB/s, bare EVP %.0f MB/s, ratio x%.2f (goal >= 0.90)\n", size,
                  drm / 1e6, bare / 1e6, drm / bare);
    }
  }
  const std::string base = "BM_GetAes128KeyThreads/" + std::to_string(kSmall) + "/real_time/threads:";
  const double one = reporter.Rate(base + "1");
  const double many = reporter.Rate(base + std::to_string(cores));
  if (one > 0 && many > 0) {
    std::printf("%d threads on distinct streams: per-thread rate x%.2f of one thread (goal >= 0.80)\n", cores,
                many / cores / one);
  }
  return 0;
}
