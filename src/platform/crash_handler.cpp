#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process_info.h"

extern "C" char __executable_start;

namespace Platform {
namespace {

std::atomic<int> g_log_fd{-1};
std::atomic<CrashTextFramer> g_framer{nullptr};
// Offset of local time from UTC in seconds, taken outside the handler
// (localtime_r takes a lock and may load zone files).
std::atomic<long> g_utc_offset{0};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

// A tiny append-only text builder over a fixed buffer; no allocation.
struct Text {
  char data[512];
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof(data) - 1) data[len++] = *s++;
  }
  void AddDecimal(uint64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) Add("0");
    while (n > 0 && len < sizeof(data) - 1) data[len++] = digits[--n];
  }
  void AddHex(uint64_t v) {  // "%#x": 0x prefix, 0 alone for zero
    if (v == 0) {
      Add("0");
      return;
    }
    Add("0x");
    char digits[20];
    int n = 0;
    while (v != 0) {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    }
    while (n > 0 && len < sizeof(data) - 1) data[len++] = digits[--n];
  }
};

// Civil date from days since 1970 (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

void AddLinePrefix(Text& t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t local = static_cast<int64_t>(ts.tv_sec) + g_utc_offset.load();
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  t.Add("[");
  t.AddDecimal(static_cast<uint64_t>(year), 4);
  t.Add("-");
  t.AddDecimal(month, 2);
  t.Add("-");
  t.AddDecimal(day, 2);
  t.Add(" ");
  t.AddDecimal(static_cast<uint64_t>(secs / 3600), 2);
  t.Add(":");
  t.AddDecimal(static_cast<uint64_t>(secs / 60 % 60), 2);
  t.Add(":");
  t.AddDecimal(static_cast<uint64_t>(secs % 60), 2);
  t.Add(" P");
  t.AddDecimal(CurrentProcessId());
  t.Add("-T");
  t.AddDecimal(CurrentThreadId());
  t.Add("] ");
  const char* name = ThreadLogName();
  if (name[0] != '\0') {
    t.Add("[");
    t.Add(name);
    t.Add("] ");
  }
  t.Add("E: ");
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// One block of crash text, framed when the descriptor wants messages.
void Emit(int fd, CrashTextFramer framer, const char* data, size_t len) {
  if (framer != nullptr) {
    framer(fd, data, len);
  } else {
    WriteAll(fd, data, len);
  }
}

// The backtrace's lines: straight to fd, or, for a framed descriptor,
// through a pipe into a fixed buffer sent as one block (the lines come
// from backtrace_symbols_fd, which only writes to a descriptor).
void EmitBacktrace(int fd, CrashTextFramer framer, void* const* frames, int count) {
  if (framer == nullptr) {
    backtrace_symbols_fd(frames, count, fd);
    return;
  }
  static char text[32 * 1024];
  int lines[2];
  if (pipe(lines) != 0) return;
  // A full pipe would block the writer: at most what the pipe holds.
  fcntl(lines[1], F_SETFL, O_NONBLOCK);
  backtrace_symbols_fd(frames, count, lines[1]);
  close(lines[1]);
  size_t len = 0;
  while (len < sizeof(text)) {
    const ssize_t n = read(lines[0], text + len, sizeof(text) - len);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(lines[0]);
  if (len > 0) framer(fd, text, len);
}

void OnFatalSignal(int sig, siginfo_t*, void* context) {
  int fd = g_log_fd.load();
  CrashTextFramer framer = g_framer.load();
  if (fd < 0) {
    fd = STDERR_FILENO;
    framer = nullptr;
  }
  uint64_t rip = 0, rsp = 0, rbp = 0;
#if defined(__x86_64__)
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    rbp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
  }
#else
  (void)context;
#endif
  Text line;
  AddLinePrefix(line);
  line.Add("Unhandled exception at ");
  line.AddHex(rip);
  line.Add(" (code=");
  line.AddHex(static_cast<uint64_t>(sig));
  line.Add(")\n");
  Emit(fd, framer, line.data, line.len);

  line.len = 0;
  AddLinePrefix(line);
  line.Add("Load Addr: ");
  line.AddHex(reinterpret_cast<uintptr_t>(&__executable_start));
  line.Add(" Rip: ");
  line.AddHex(rip);
  line.Add(" Rsp: ");
  line.AddHex(rsp);
  line.Add(" Rbp: ");
  line.AddHex(rbp);
  line.Add("\n");
  Emit(fd, framer, line.data, line.len);

  line.len = 0;
  AddLinePrefix(line);
  line.Add("backtrace:\n");
  Emit(fd, framer, line.data, line.len);
  void* frames[64];
  int count = backtrace(frames, 64);
  EmitBacktrace(fd, framer, frames, count);

  // Default action from here on. The signal is blocked while the handler
  // runs, so the raised one is delivered on return and ends the process as
  // usual (a faulting instruction would fault again anyway).
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool InstallCrashHandler() {
  // backtrace() loads libgcc on its first call, which allocates: do it now.
  void* warm[2];
  backtrace(warm, 2);
  SetCrashLogDescriptor(g_log_fd.load());

  if (!InstallCrashStackForThread()) return false;

  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

bool InstallCrashStackForThread() {
  // One stack per thread for the life of the thread; a thread that ends
  // leaves its stack behind (threads here live as long as the server).
  thread_local char* alt_stack = nullptr;
  if (alt_stack != nullptr) return true;
  // A stack installed by someone else stays: the address sanitizer gives
  // every thread one and unmaps it itself when the thread ends.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
  alt_stack = static_cast<char*>(std::malloc(kAltStackSize));
  if (alt_stack == nullptr) return false;
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  return sigaltstack(&ss, nullptr) == 0;
}

void SetCrashLogDescriptor(int fd) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) g_utc_offset.store(local.tm_gmtoff);
  g_log_fd.store(fd);
}

void SetCrashLogFramer(CrashTextFramer framer) { g_framer.store(framer); }

}  // namespace Platform
