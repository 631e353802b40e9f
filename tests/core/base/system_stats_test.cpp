// The machine facts of the statistics on fixture /proc and /etc trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/base/system_info.h"
#include "platform/system_stats.h"
#include "support/test_support.h"

namespace {

// A fixture root with proc/stat, proc/meminfo and etc/os-release.
class SystemStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.File("proc"));
    std::filesystem::create_directories(root_.File("etc"));
    WriteStat(1000, 9000);
    test::WriteFile(root_.File("proc/meminfo"),
                    "MemTotal:       16000000 kB\n"
                    "MemFree:         1000000 kB\n"
                    "MemAvailable:    8000000 kB\n"
                    "Buffers:          100000 kB\n"
                    "SwapCached:            0 kB\n"
                    "SwapTotal:       4000000 kB\n"
                    "SwapFree:        3000000 kB\n");
    Utils::SetSystemInfoRootForTesting(root_.path());
  }
  void TearDown() override {
    SetGpuStatsProvider(nullptr);
    Utils::SetSystemInfoRootForTesting("");
  }
  // Four processors; busy and idle ticks spread over the fields.
  void WriteStat(uint64_t busy, uint64_t idle) {
    std::ostringstream text;
    text << "cpu  " << busy / 2 << " 0 " << busy - busy / 2 << " " << idle - idle / 10 << " " << idle / 10
         << " 0 0 0 0 0\n";
    for (int i = 0; i < 4; ++i) text << "cpu" << i << " 1 0 1 1 0 0 0 0 0 0\n";
    text << "intr 12345\nctxt 1\nprocs_running 1\n";
    test::WriteFile(root_.File("proc/stat"), text.str());
  }

  test::TempDir root_;
};

TEST_F(SystemStatsTest, StatsJsonHasSixMembers) {
  EXPECT_EQ(Utils::SystemStatsJson(),
            "{\"ap\":4,\"scl\":\"0\",\"tpms\":16384000000,\"fpms\":8192000000,\"tsss\":4096000000,"
            "\"fsss\":3072000000}")
      << "the first sample is the baseline";
  WriteStat(1000 + 12345, 9000 + 87655);
  EXPECT_EQ(Utils::SystemStatsJson(),
            "{\"ap\":4,\"scl\":\"0.12\",\"tpms\":16384000000,\"fpms\":8192000000,\"tsss\":4096000000,"
            "\"fsss\":3072000000}");
}

TEST_F(SystemStatsTest, CpuShareIsTheUsedPartSinceTheLastCall) {
  EXPECT_EQ(Utils::GetCpuUsage(), 0.0);
  const struct {
    uint64_t busy, idle;
    const char* text;
  } steps[] = {{500, 500, "0.5"}, {100, 0, "1"}, {0, 100, "0"}, {0, 0, "0"}, {1, 2, "0.33"}};
  uint64_t busy = 1000, idle = 9000;
  for (const auto& step : steps) {
    busy += step.busy;
    idle += step.idle;
    WriteStat(busy, idle);
    char text[16];
    std::snprintf(text, sizeof(text), "%.2g", Utils::GetCpuUsage());
    EXPECT_STREQ(text, step.text) << step.busy << "/" << step.idle;
  }
}

TEST_F(SystemStatsTest, MemoryAndPaging) {
  int64_t total = -1, free = -1, swap_total = -1, swap_free = -1;
  Utils::GetMemoryStatus(&total, &free, &swap_total, &swap_free);
  EXPECT_EQ(total, 16384000000);
  EXPECT_EQ(free, 8192000000);
  EXPECT_EQ(swap_total, 4096000000);
  EXPECT_EQ(swap_free, 3072000000);
  EXPECT_DOUBLE_EQ(Utils::GetPagingFileUsage(), 25.0);

  test::WriteFile(root_.File("proc/meminfo"), "MemTotal: 2048 kB\r\nMemAvailable: 1024 kB\r\n");
  EXPECT_EQ(Utils::GetPagingFileUsage(), 0.0) << "no swap";
  Utils::GetMemoryStatus(&total, &free, &swap_total, &swap_free);
  EXPECT_EQ(total, 2048 * 1024);
  EXPECT_EQ(swap_total, 0);

  std::filesystem::remove(root_.File("proc/meminfo"));
  total = free = swap_total = swap_free = 7;
  Utils::GetMemoryStatus(&total, &free, &swap_total, &swap_free);
  EXPECT_EQ(total + free + swap_total + swap_free, 28) << "left as they were";
  EXPECT_EQ(Utils::GetPagingFileUsage(), 0.0);
}

TEST_F(SystemStatsTest, OsDescriptionAndArchitecture) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\r\n", "Single Quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
  };
  for (const auto& c : cases) {
    test::WriteFile(root_.File("etc/os-release"), c.file);
    EXPECT_EQ(Utils::GetOsDescription(), c.expected);
  }
  // Without os-release: the kernel's name and release.
  std::filesystem::remove(root_.File("etc/os-release"));
  EXPECT_EQ(Utils::GetOsDescription(), Platform::KernelDescription());
  EXPECT_EQ(Utils::GetOsDescription().rfind("Linux ", 0), 0u);

  const std::string machine = Platform::MachineName();
  const std::string expected = machine == "x86_64" ? "x64" : (machine == "i686" ? "x86" : "Unknown");
  EXPECT_EQ(Utils::GetOsArchitecture(), expected);
  EXPECT_FALSE(Utils::GetHostName().empty());
}

class FakeGpus : public IGpuStatsProvider {
 public:
  std::vector<GpuStats> gpus;
  std::vector<GpuStats> GetGpuStats() override { return gpus; }
};

TEST_F(SystemStatsTest, GpuMembersFollowFromTheProvider) {
  FakeGpus provider;
  SetGpuStatsProvider(&provider);
  std::ostringstream none;
  Utils::AppendGpuStatsJson(none);
  EXPECT_EQ(none.str(), "") << "no GPU";

  GpuStats full;
  full.gpu = 0;
  full.name = "Tesla \"T4\"";
  full.has_utilization = true;
  full.gpu_percent = 3;
  full.memory_percent = 1;
  full.has_memory = true;
  full.memory_total = 16106127360ULL;
  full.memory_used = 524288;
  full.decoder_percent = 7;
  full.encoder_percent = 9;
  GpuStats nameless;  // its name query failed, and so did the encoder's
  nameless.gpu = 1;
  nameless.has_utilization = true;
  nameless.gpu_percent = 50;
  nameless.memory_percent = 20;
  nameless.decoder_percent = 0;
  provider.gpus = {full, nameless};
  const std::string json = Utils::SystemStatsJson();
  const std::string gpus =
      ",\"nvml\": [{\"gpu\":0,\"name\":\"Tesla \\\"T4\\\"\",\"gu\":3,\"mu\":1,\"tms\":16106127360,\"ums\":524288,"
      "\"du\":7,\"eu\":9},{\"gpu\":1,\"gu\":50,\"mu\":20,\"du\":0}]}";
  ASSERT_GE(json.size(), gpus.size());
  EXPECT_EQ(json.substr(json.size() - gpus.size()), gpus) << json;
  EXPECT_NE(json.find("\"fsss\":3072000000,\"nvml\""), std::string::npos) << json;
}

TEST(SystemStatsRealTest, RealSystemGivesPlausibleFigures) {
  EXPECT_GE(Utils::GetProcessorCount(), 1);
  int64_t total = 0, free = 0, swap_total = 0, swap_free = 0;
  Utils::GetMemoryStatus(&total, &free, &swap_total, &swap_free);
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);
  Utils::GetCpuUsage();
  const double share = Utils::GetCpuUsage();
  EXPECT_GE(share, 0.0);
  EXPECT_LE(share, 1.0);
  EXPECT_FALSE(Utils::GetOsDescription().empty());
}

}  // namespace
