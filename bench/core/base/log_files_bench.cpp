// Throughput of the record logs. Prints, from one run:
// - access-log lines/s from 8 threads through WriteAccessLogEntry, as a
//   ratio to one thread doing fwrite + fflush of the same line;
// - management-log lines/s in gzip mode as a ratio to text mode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "core/base/access_log_entry.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "rate_reporter.h"

namespace {

constexpr char kLine[] =
    "127.0.0.1 - - [2024-03-05 14:02:12] \"GET /live/s/playlist.m3u8 HTTP/1.1\" 200 112 845 1500 "
    "\"-\" \"curl/7.88.1\"\n";

std::string g_dir;

AccessLogEntry SampleEntry(bool enabled = true) {
  AccessLogEntry entry(enabled);
  entry.SetClientIp("127.0.0.1");
  const std::string request = "GET /live/s/playlist.m3u8 HTTP/1.1";
  const std::string agent = "curl/7.88.1";
  entry.SetRequestLine(request.data(), request.size());
  entry.SetUserAgent(agent.data(), agent.size());
  entry.SetStatus(200);
  entry.AddBytesReceived(112);
  entry.AddBytesSent(845);
  entry.Finish();
  entry.SetTimes(1000, 2500);
  return entry;
}

// Reopens every log with the given settings on top of the loaded ones.
void Reconfigure(const std::string& settings) {
  CloseLogFiles();
  std::istringstream in(settings);
  if (LoadConfigFile(in) != 0) std::abort();
  if (OpenMainLogFile() != 0) std::abort();
  OpenAuxiliaryLogFiles();
  ResetLogWriterSwitchesForTesting();
}

void BM_ReferenceFwriteFflush(benchmark::State& state) {
  const std::string path = g_dir + "reference.log";
  std::FILE* file = std::fopen(path.c_str(), "a");
  int64_t lines = 0;
  for (auto _ : state) {
    std::fwrite(kLine, 1, sizeof(kLine) - 1, file);
    std::fflush(file);
    // Keep the disk use bounded, as rotation does for the real log.
    if ((++lines & 0xFFFF) == 0 && ftruncate(fileno(file), 0) != 0) std::abort();
  }
  std::fclose(file);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceFwriteFflush)->UseRealTime();

void BM_WriteAccessLogEntry(benchmark::State& state) {
  const AccessLogEntry entry = SampleEntry();
  for (auto _ : state) WriteAccessLogEntry(entry);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAccessLogEntry)->Threads(8)->UseRealTime();

void BM_ManagementLog(benchmark::State& state) {
  Reconfigure(state.range(0) == 2 ? "management_log_access = gzip\n"
                                   : "management_log_access = text\n");
  const AccessLogEntry entry = SampleEntry();
  for (auto _ : state) WriteManagementLogEntry(entry);
  RotateManagementAccessLog();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagementLog)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir_template[] = "/tmp/tarvex-log-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  std::string option = std::string("--log-dir=") + dir_template;
  char program[] = "bench";
  char* args[] = {program, option.data()};
  if (!ParseCommandLine(2, args)) return 1;
  g_dir = GetLogDir();
  // Rotation on, with a limit that keeps the disk use of a long run small.
  Reconfigure("log_access = true\nmax_log_file_size = 64\nmax_log_files_to_keep = 2\n");

  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  CloseLogFiles();
  std::filesystem::remove_all(dir_template);

  const double reference = reporter.Rate("BM_ReferenceFwriteFflush");
  const double access = reporter.Rate("BM_WriteAccessLogEntry");
  const double text = reporter.Rate("BM_ManagementLog/1");
  const double gzip = reporter.Rate("BM_ManagementLog/2");
  if (reference > 0 && access > 0) {
    std::printf("access log, 8 threads: %.0f lines/s = %.2f x one thread fwrite+fflush (%.0f lines/s)\n",
                access, access / reference, reference);
  }
  if (text > 0 && gzip > 0) {
    std::printf("management log: gzip %.0f lines/s = %.2f x text (%.0f lines/s)\n", gzip,
                gzip / text, text);
  }
  benchmark::Shutdown();
  return 0;
}
