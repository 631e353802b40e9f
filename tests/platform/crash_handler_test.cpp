#include "platform/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "platform/process_info.h"
#include "support/test_support.h"

namespace {

// Crashes in a forked child; the parent reads what the handler wrote.
// A real segmentation fault. The undefined-behaviour sanitizer would stop
// the child at the store itself, before the crash handler is reached.
__attribute__((no_sanitize("undefined"), noinline)) void WriteThroughNull() {
  volatile int* null_pointer = nullptr;
  *null_pointer = 1;
}

std::string CrashChild(const std::string& log_path, int signal_number, int* status) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Platform::InstallCrashHandler();
    Platform::SetCrashLogDescriptor(fd);
    Platform::SetThreadLogName("crashy");
    if (signal_number == SIGSEGV) WriteThroughNull();
    raise(signal_number);
    _exit(0);
  }
  waitpid(pid, status, 0);
  return test::ReadFile(log_path);
}

TEST(CrashHandler, LogsExceptionRegistersAndBacktraceThenDies) {
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE}) {
    test::TempDir dir;
    int status = 0;
    const std::string log = CrashChild(dir.File("tarvex.log"), sig, &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_NE(log.find("[crashy] E: Unhandled exception at 0x"), std::string::npos) << log;
    char code[32];
    snprintf(code, sizeof(code), "(code=%#x)", sig);
    EXPECT_NE(log.find(code), std::string::npos) << log;
    EXPECT_NE(log.find("Load Addr: 0x"), std::string::npos);
    EXPECT_NE(log.find("E: backtrace:\n"), std::string::npos);
    // At least one frame line follows the backtrace header.
    EXPECT_GT(log.size(), log.find("backtrace:\n") + 12);
    EXPECT_EQ(log.rfind("[", 0), 0u) << "lines start with the time stamp";
  }
}

TEST(ProcessInfo, ExecutablePathAndIds) {
  EXPECT_FALSE(Platform::GetExecutablePath().empty());
  EXPECT_EQ(Platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(Platform::CurrentThreadId(), 0u);
}

TEST(ProcessInfo, OpenFileShareIsTheLimitsShareWithinItsCap) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(Platform::OpenFileShare(8, 4096), 4096);
  } else {
    const auto share = static_cast<int64_t>(files.rlim_cur / 8);
    EXPECT_EQ(Platform::OpenFileShare(8, INT32_MAX), std::min<int64_t>(share, INT32_MAX));
    EXPECT_EQ(Platform::OpenFileShare(8, 3), std::min<int64_t>(share, 3));
  }
  EXPECT_EQ(Platform::OpenFileShare(0, 7), 7);
}

// Taken from many threads at once, a budget never hands out more than its
// bound, and what is given back can be taken again.
TEST(ProcessInfo, OpenFileBudgetHoldsItsBoundAcrossThreads) {
  Platform::OpenFileBudget budget(0, 5);  // divisor 0: the bound is 5
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (budget.Take()) taken.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 5);
  EXPECT_FALSE(budget.Take());
  budget.Give();
  EXPECT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Take());
}

}  // namespace
