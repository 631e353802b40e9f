#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvex-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::vector<double> StatusPositions(const std::string& text) {
  std::vector<double> positions;
  for (size_t at = text.find("AV "); at != std::string::npos; at = text.find("AV ", at + 3)) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str() + at + 3, &end);
    if (end != text.c_str() + at + 3) positions.push_back(seconds);
  }
  return positions;
}

std::string FirstMissingInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return part;
  }
  return std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DocExample(const std::string& text, const std::string& kind, const std::string& name) {
  const std::string marker = "<!-- " + kind + ": " + name + " -->\n```";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t begin = text.find('\n', at + marker.size());
  const size_t end = begin == std::string::npos ? std::string::npos : text.find("\n```", begin);
  if (end == std::string::npos) return std::string();
  return text.substr(begin + 1, end - begin);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

namespace {

// The process groups of this process's children. Each child leads a group
// of its own (its pid is the group id): a bound or a destructor ends the
// whole group, so nothing a test started outlives it.
//
// Linux keeps a pid from being handed out again while a group of that id
// has members, so once the leader is reaped, a live process with the
// leader's pid means the group has no members left and the id may belong
// to someone else's group now: then it is left alone.
void KillGroupOfReapedLeader(pid_t group) {
  if (group > 0 && ProcessGone(group)) kill(-group, SIGKILL);
}

std::mutex g_children_mutex;

// Groups whose leader was reaped before its ChildProcess went, killed when
// this process exits (a forked copy of it that exits leaves them alone).
std::vector<pid_t>& LeftoverGroups() {
  static std::vector<pid_t>* groups = new std::vector<pid_t>();
  return *groups;
}
pid_t g_leftovers_owner = 0;

void KillLeftoverGroups() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  if (getpid() != g_leftovers_owner) return;
  for (pid_t group : LeftoverGroups()) KillGroupOfReapedLeader(group);
  LeftoverGroups().clear();
}

void KeepLeftoverGroup(pid_t group) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  if (g_leftovers_owner != getpid()) {
    g_leftovers_owner = getpid();
    LeftoverGroups().clear();
    std::atexit(KillLeftoverGroups);
  }
  LeftoverGroups().push_back(group);
}

// Servers WaitFor watches: a server that exits while a test waits for it
// ends the wait. Keyed by their ChildProcess.
struct WatchedServer {
  const ChildProcess* child = nullptr;
  pid_t pid = -1;
  std::string log;  // its main log
  bool reported = false;
};
std::vector<WatchedServer>& WatchedServers() {
  static std::vector<WatchedServer>* servers = new std::vector<WatchedServer>();
  return *servers;
}

void Unwatch(const ChildProcess* child) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto& servers = WatchedServers();
  servers.erase(std::remove_if(servers.begin(), servers.end(),
                               [&](const WatchedServer& server) { return server.child == child; }),
                servers.end());
}

std::string LastLines(const std::string& text, size_t count) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t lines = 0; at > 0 && lines < count; ++lines) {
    const size_t newline = text.rfind('\n', at - 1);
    at = newline == std::string::npos ? 0 : newline;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

// Whether a watched server has exited (it is left unreaped for its own
// Wait). The first time one is seen gone, says so with its log's end.
bool WatchedServerExited() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  bool exited = false;
  for (WatchedServer& server : WatchedServers()) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(server.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != server.pid)
      continue;
    exited = true;
    if (server.reported) continue;
    server.reported = true;
    const std::string how = info.si_code == CLD_EXITED ? "with exit code " + std::to_string(info.si_status)
                                                       : "by signal " + std::to_string(info.si_status);
    std::cerr << "The server (pid " << server.pid << ") exited " << how
              << " while the test waited for it; the last lines of " << server.log << ":\n"
              << LastLines(ReadFile(server.log), 30) << std::endl;
  }
  return exited;
}

}  // namespace

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    // What the server did before it exited is all there will be.
    if (WatchedServerExited()) return predicate();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A clean signal state: the test runner may block or ignore signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    setpgid(0, 0);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Also here, so that the group exists before anyone signals it; the
  // child may already have exec'd (EACCES), having done it itself.
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// A server started with a log directory, whose exit ends WaitFor.
std::string ServerLog(const std::string& program, const std::vector<std::string>& args) {
  if (std::filesystem::path(program).filename() != "tarvex") return std::string();
  static const std::string kLogDir = "--log-dir=";
  for (const std::string& arg : args) {
    if (arg.rfind(kLogDir, 0) == 0) return arg.substr(kLogDir.size()) + "/tarvex.log";
  }
  return std::string();
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdout_path) {
  int fd = -1;
  if (!stdout_path.empty()) fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_ = Spawn(program, args, fd);
  if (fd >= 0) close(fd);
  const std::string log = ServerLog(program, args);
  if (pid_ > 0 && !log.empty()) {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    WatchedServers().push_back({this, pid_, log});
  }
}

ChildProcess::~ChildProcess() {
  Unwatch(this);
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    KillGroupOfReapedLeader(pid_);
  } else {
    KeepLeftoverGroup(pid_);
  }
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ <= 0 || reaped_) return;
  switch (signal_number) {
    case SIGTERM:
    case SIGINT:
    case SIGKILL:
    case SIGQUIT:
    case SIGABRT:
      Unwatch(this);
      break;
    default:
      break;
  }
  kill(pid_, signal_number);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return DecodeStatus(status_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return DecodeStatus(status_);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  RunResult result;
  if (pipe(pipe_fds) != 0) return result;
  pid_t pid = Spawn(program, args, pipe_fds[1]);
  close(pipe_fds[1]);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool done = false;
  char buffer[4096];
  while (!done) {
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      done = true;
      while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
      result.exit_code = DecodeStatus(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      done = true;
      result.exit_code = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pid > 0) KillGroupOfReapedLeader(pid);
  close(pipe_fds[0]);
  return result;
}

namespace {

bool CanBind(int family, int type, int port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing to collide with
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  close(fd);
  return rc == 0;
}

// Test programs run side by side, and the bind check above only says a
// port is free now: two of them could draw the same port before either
// server binds it (and one process could draw a port twice). Each port
// handed out is claimed with a lock on a file named after it, shared by
// every test process of the machine and held until this process ends (the
// kernel drops the lock then, however it ends, so nothing stale is left).
// A machine where the directory cannot be used falls back to the bind
// check alone.
bool ClaimPort(int port) {
  static const std::string dir = "/tmp/tarvex-test-ports";
  static const bool usable = ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
  if (!usable) return true;
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open: the claim lasts as long as the process
}

}  // namespace

std::string SharedFile(const std::string& directory, const std::string& key,
                       const std::function<bool(const std::string& path)>& make) {
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[17];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(hash));
  const std::string path = directory + "/" + name;
  const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::string made;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    made = path;
  } else {
    // Renamed into place whole: a process killed while making leaves no
    // half file for the next one to take.
    const std::string partial = path + ".part" + std::to_string(getpid());
    if (make(partial) && ::rename(partial.c_str(), path.c_str()) == 0) {
      made = path;
    } else {
      ::unlink(partial.c_str());
    }
  }
  if (lock >= 0) ::close(lock);
  return made;
}

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// args with "-preset veryfast" after an x264 encoder that names no preset.
// The fixtures need a stream's structure (GOP, B-frames, profile), never
// x264's default picture quality, which cost two and a half times the CPU: the
// fixture encodes were a sixth of a suite's CPU time. veryfast keeps the
// default's B-frames, CABAC and scene cuts.
std::vector<std::string> WithX264Preset(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "-preset") != args.end()) return args;
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  for (const std::string& arg : args) {
    out.push_back(arg);
    if (arg == "libx264") out.insert(out.end(), {"-preset", "veryfast"});
  }
  return out;
}

std::string FfmpegKey(const std::vector<std::string>& args, const std::string& extension) {
  struct stat binary {};
  ::stat(kFfmpeg, &binary);
  std::string key = std::string(kFfmpeg) + " " + std::to_string(binary.st_size) + " " +
                    std::to_string(binary.st_mtim.tv_sec) + " ." + extension;
  for (const std::string& arg : WithX264Preset(args)) key += " " + arg;
  return key;
}

// The shared file of ffmpeg's output for args under key; "" and the
// reason in failure when ffmpeg fails.
std::string SharedFfmpegOutput(const std::string& directory, const std::string& key,
                               const std::vector<std::string>& args, const std::string& extension,
                               std::string& failure) {
  const std::string made = SharedFile(directory, key, [&](const std::string& partial) {
    // The extension names the container when args give no "-f".
    const std::string output = partial + "." + extension;
    // Its errors go where the output is read (stdout), for the caller.
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" 2>&1", kFfmpeg, "-nostdin", "-y"};
    const std::vector<std::string> encode = WithX264Preset(args);
    command.insert(command.end(), encode.begin(), encode.end());
    command.push_back(output);
    const RunResult run = Run("/bin/sh", command, std::chrono::minutes(5));
    if (run.exit_code != 0 || ::rename(output.c_str(), partial.c_str()) != 0) {
      failure = "ffmpeg exit " + std::to_string(run.exit_code) + ": " + run.output;
      ::unlink(output.c_str());
      return false;
    }
    return true;
  });
  // ffmpeg succeeded but its file could not be put in place.
  if (made.empty() && failure.empty()) failure = "the fixture " + key + " could not be made";
  return made;
}

bool CopyFixture(const std::string& made, const std::string& destination, const std::string& failure,
                 std::string* error) {
  std::string reason = failure;
  if (!made.empty()) {
    std::error_code copy_error;
    std::filesystem::copy_file(made, destination, std::filesystem::copy_options::overwrite_existing, copy_error);
    if (!copy_error) return true;
    reason = "copy to " + destination + ": " + copy_error.message();
  }
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

std::vector<std::string> SplitArguments(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    EXPECT_EQ(word.find_first_of("'\"\\`$|&;<>()*?[]{}~#"), std::string::npos)
        << "shell syntax in ffmpeg arguments: " << word;
    words.push_back(word);
  }
  return words;
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

bool FfmpegFixtureIn(const std::string& directory, const std::vector<std::string>& args,
                     const std::string& extension, const std::string& destination, std::string* error) {
  std::string failure;
  const std::string made = SharedFfmpegOutput(directory, FfmpegKey(args, extension), args, extension, failure);
  return CopyFixture(made, destination, failure, error);
}

std::string FileExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot + 1);
}

bool FfmpegFixtureCommandIn(const std::string& directory, const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<std::string> all = {"-v", "error"};
  all.insert(all.end(), args.begin(), args.end() - 1);
  std::string error;
  const bool made = FfmpegFixtureIn(directory, all, FileExtension(args.back()), args.back(), &error);
  EXPECT_TRUE(made) << error;
  return made;
}

bool FfmpegFixtureFromIn(const std::string& directory, const std::vector<std::string>& source_args,
                         const std::string& source_extension, const std::vector<std::string>& args,
                         const std::string& extension, const std::string& destination, std::string* error) {
  std::string failure;
  const std::string source_key = FfmpegKey(source_args, source_extension);
  const std::string source = SharedFfmpegOutput(directory, source_key, source_args, source_extension, failure);
  if (source.empty()) return CopyFixture(source, destination, failure, error);
  // The source's shared path differs between directories: its key stands
  // for it in this file's key.
  std::string key = FfmpegKey(args, extension) + " from " + source_key;
  std::vector<std::string> command = {"-i", source};
  command.insert(command.end(), args.begin(), args.end());
  const std::string made = SharedFfmpegOutput(directory, key, command, extension, failure);
  return CopyFixture(made, destination, failure, error);
}

std::vector<std::string> PreEncodedPublisherIn(const std::string& directory, const std::vector<std::string>& encode,
                                               const std::vector<std::string>& output) {
  // Flags that only say how ffmpeg talks stay with the publisher.
  static const std::set<std::string> kFlags = {"-hide_banner", "-nostdin", "-nostats", "-y", "-n"};
  std::vector<std::string> publisher, fixture, muxing, rate = {"-re"};
  bool bounded = false;
  for (size_t i = 0; i < encode.size(); ++i) {
    const std::string& word = encode[i];
    if (kFlags.count(word) != 0) {
      publisher.push_back(word);
    } else if ((word == "-loglevel" || word == "-v") && i + 1 < encode.size()) {
      publisher.insert(publisher.end(), {word, encode[++i]});
    } else if (word == "-re") {
      rate = {"-re"};
    } else if (word == "-readrate" && i + 1 < encode.size()) {
      rate = {word, encode[++i]};
    } else if (word == "-output_ts_offset" && i + 1 < encode.size()) {
      muxing.insert(muxing.end(), {word, encode[++i]});
    } else {
      if (word == "-t" || word.starts_with("-t:")) bounded = true;
      fixture.push_back(word);
    }
  }
  EXPECT_TRUE(bounded) << "a pre-encoded publisher needs -t: " << ::testing::PrintToString(encode);
  std::string failure;
  std::string made;
  if (bounded) {
    fixture.insert(fixture.begin(), {"-v", "error"});
    made = SharedFfmpegOutput(directory, FfmpegKey(fixture, "mkv"), fixture, "mkv", failure);
  }
  EXPECT_FALSE(made.empty()) << failure;
  publisher.insert(publisher.end(), rate.begin(), rate.end());
  // Every stream of the fixture, also where ffmpeg picks none by itself
  // (the tee muxer).
  publisher.insert(publisher.end(),
                   {"-i", made.empty() ? "/nonexistent-pre-encoded-fixture" : made, "-map", "0", "-c", "copy"});
  publisher.insert(publisher.end(), muxing.begin(), muxing.end());
  publisher.insert(publisher.end(), output.begin(), output.end());
  return publisher;
}

bool SharedRsaKeyIn(const std::string& directory, const std::string& name, const std::string& destination) {
  const std::string made = SharedFile(directory, "openssl genpkey RSA 2048 " + name, [](const std::string& partial) {
    return Run("/usr/bin/openssl",
               {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", partial},
               std::chrono::seconds(60))
               .exit_code == 0;
  });
  return CopyFixture(made, destination, "openssl genpkey failed", nullptr);
}

namespace {

// Ports are drawn below the kernel's ephemeral range: a port the kernel
// handed out once goes on being handed out to the outgoing connections of
// tests running alongside, so a listener opened there later can find it
// taken. The port must be free on every interface for both families and
// both transports, since some tests listen dual stack on it and the
// server's HTTP/3 and camera listeners are UDP.
bool ClaimFree(int port) {
  return ClaimPort(port) && CanBind(AF_INET, SOCK_STREAM, port) && CanBind(AF_INET6, SOCK_STREAM, port) &&
         CanBind(AF_INET, SOCK_DGRAM, port) && CanBind(AF_INET6, SOCK_DGRAM, port);
}

// A claimed free port; with pair, an even one whose next port is claimed
// and free too.
int DrawPort(bool pair) {
  static thread_local std::mt19937 random(static_cast<unsigned>(getpid()) * 7919u ^
                                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pair ? pick(random) & ~1 : pick(random);
    if (ClaimFree(port) && (!pair || ClaimFree(port + 1))) return port;
  }
  throw std::runtime_error(pair ? "no free RTP port pair between 20000 and 32001" : "no free port between 20000 and 32000");
}

}  // namespace

int FreeTcpPort() { return DrawPort(false); }

int FreeUdpPort() { return DrawPort(false); }

int FreeRtpPorts() { return DrawPort(true); }

}  // namespace test
