#pragma once
// Helpers shared by the tests: scratch directories, child processes with
// bounded waits, files and free ports.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstddef>
#include <string>
#include <vector>

namespace test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The fenced block that follows "<!-- kind: name -->" in the text of a user
// document, empty when there is none: the docs' examples are tested as they
// stand.
std::string DocExample(const std::string& text, const std::string& kind, const std::string& name);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// How many times `needle` starts in `text` (overlapping matches count).
size_t CountOccurrences(const std::string& text, const std::string& needle);
// The first part of parts that text does not hold after the ones before it
// (each found after the previous one's start); empty when all are there.
std::string FirstMissingInOrder(const std::string& text, const std::vector<std::string>& parts);
// The seconds of every "AV <seconds>" in text, in order: mpv's status
// lines when it runs with '--term-status-msg=AV ${=time-pos}'.
std::vector<double> StatusPositions(const std::string& text);

// Polls predicate every 20 ms until it holds or timeout passes. A wait
// also ends (false) once a server this process started (a ChildProcess of
// the tarvex binary with a --log-dir) has exited without being told to and
// predicate still fails: nothing the server would do can come any more.
// Why it exited and the last lines of its log are printed then.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// No process has pid any more, not even a zombie left to reap (kill(2)
// reaches those).
bool ProcessGone(pid_t pid);

// A started child process, the leader of a process group of its own (its
// pid is the group's id), so that whatever it starts can be ended with it.
// The destructor kills the whole group and reaps the leader if the leader
// is still alive. When the leader has ended before, what is left of its
// group is killed when this test process exits, not at once: a test may
// still check that the program ended its own children.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdout_path = std::string());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Signals the leader only. A signal that ends a process (SIGTERM, SIGINT,
  // SIGKILL, ...) also tells WaitFor that the server's exit is expected.
  void Signal(int signal_number);
  // Waits up to timeout; returns the exit code, 128 + signal when killed by
  // a signal, or -1 on time-out (the process is then still running).
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a program to completion and captures stdout. After timeout the
// program's whole process group is killed (what a shell started too), and
// whatever of the group is left when the program has ended is killed then.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A file the test processes of one build share, made once: the first
// process that asks runs make(path) while the others wait on a lock, and
// later ones find it made. ctest runs every test case in a process of its
// own, so a fixture kept per process is otherwise made again by each case.
// key names the content (give the whole command that makes it, so that a
// changed command makes a new file); "" when make fails. The file lives in
// directory, which is made when missing.
std::string SharedFile(const std::string& directory, const std::string& key,
                       const std::function<bool(const std::string& path)>& make);

// The words of an ffmpeg argument line as the shell splits a line without
// quotes. A quote, backslash or any other character the shell would act on
// fails the test instead, so the words are always what the shell gave ffmpeg.
std::vector<std::string> SplitArguments(const std::string& line);

// words as one /bin/sh line that gives the program exactly these words,
// for commands that need the shell (a pipe, a redirection).
std::string ShellWords(const std::vector<std::string>& words);

// What follows the last dot of path's file name ("" without one).
std::string FileExtension(const std::string& path);

// FfmpegFixture in a given fixture directory. The key holds the args,
// the extension and the size and time of the ffmpeg binary, so a changed
// command or another ffmpeg makes the file again.
bool FfmpegFixtureIn(const std::string& directory, const std::vector<std::string>& args,
                     const std::string& extension, const std::string& destination, std::string* error = nullptr);

// FfmpegFixtureIn in ffmpeg's own order: "-v error", then args, the last
// of them the output, whose extension names the container. A failure fails
// the test too.
bool FfmpegFixtureCommandIn(const std::string& directory, const std::vector<std::string>& args);

// FfmpegFixtureIn of ffmpeg run with "-i <source>" and args, source being
// the fixture source_args make (a smaller rendition of a shared movie, say).
bool FfmpegFixtureFromIn(const std::string& directory, const std::vector<std::string>& source_args,
                         const std::string& source_extension, const std::vector<std::string>& args,
                         const std::string& extension, const std::string& destination, std::string* error = nullptr);

// A live publisher's ffmpeg arguments that cost next to no CPU. encode is
// what a real-time encoder would be given before its output options: the
// global flags, "-re" or "-readrate R", the inputs, the codec options and
// "-t" (required: the fixture must end), and "-output_ts_offset", which
// stays with the publisher. Everything but the flags, the rate and the
// offset is encoded once into a shared fixture in directory, and the
// publisher reads that at the same rate with "-c copy", then output (the
// output's options and the output itself). For tests whose subject is not encoding:
// an x264 encode beside a busy suite falls behind real time on a small
// machine, and what such a test measures would move with the CPU left over.
// A failed encode fails the test and gives an input that ffmpeg refuses.
std::vector<std::string> PreEncodedPublisherIn(const std::string& directory, const std::vector<std::string>& encode,
                                               const std::vector<std::string>& output);

// An RSA-2048 private key (PEM, not encrypted) made once per name in
// directory and copied to destination. Generating one costs about a fifth
// of a CPU second, and every case of the tests that serve TLS made its own.
bool SharedRsaKeyIn(const std::string& directory, const std::string& name, const std::string& destination);

// A port free a moment ago for TCP and UDP on both families, outside the
// kernel's ephemeral range (where any client socket, ffmpeg's UDP output or
// an RTP sender of a test running alongside may take it), and handed to no
// other test process of the machine, nor twice to this one, while this one
// runs. Every port a test gives another process (the server, ffmpeg,
// GStreamer, nginx, a relay) or a listener under test comes from here; a
// test that keeps its own bound socket reads its port from the socket.
int FreeTcpPort();
// The same, for a UDP listener (a camera, an SRT listener, a relay).
int FreeUdpPort();
// An RTP port pair: an even port, free and claimed as FreeUdpPort's, whose
// next (odd) port, for RTCP, is free and claimed too. Returns the even one.
int FreeRtpPorts();

// Path of the built server binary.
#ifdef TARVEX_BINARY_PATH
inline std::string TarvexBinary() { return TARVEX_BINARY_PATH; }
#endif

// Path of a test-only program built from tests/tools/<name>.cpp.
#ifdef TARVEX_TOOLS_DIR
inline std::string ToolPath(const std::string& name) { return std::string(TARVEX_TOOLS_DIR) + "/" + name; }
// Where SharedFixtureFile keeps its files: $TARVEX_SHARED_FIXTURES_DIR when
// set (the Makefile points the normal and the sanitizer suite at one
// directory, so the second finds what the first made), else the build's own
// (a fresh build starts without any).
inline std::string SharedFixtureDirectory() {
  const char* shared = std::getenv("TARVEX_SHARED_FIXTURES_DIR");
  if (shared != nullptr && shared[0] != '\0') return shared;
  return std::string(TARVEX_TOOLS_DIR) + "/../shared-fixtures";
}

// SharedFile in the fixture directory.
inline std::string SharedFixtureFile(const std::string& key, const std::function<bool(const std::string& path)>& make) {
  return SharedFile(SharedFixtureDirectory(), key, make);
}

// ffmpeg's output for args (every option before the output path, inputs
// included) into a file of the given extension, made once in the fixture
// directory and copied to destination, so a test may change its copy.
// Encoding a source again for each test case was most of the suites' CPU.
// False, with ffmpeg's error in *error, when ffmpeg fails.
inline bool FfmpegFixture(const std::vector<std::string>& args, const std::string& extension,
                          const std::string& destination, std::string* error = nullptr) {
  return FfmpegFixtureIn(SharedFixtureDirectory(), args, extension, destination, error);
}

// FfmpegFixture into destination, whose extension names the container.
inline bool FfmpegFixtureAt(const std::vector<std::string>& args, const std::string& destination,
                            std::string* error = nullptr) {
  return FfmpegFixture(args, FileExtension(destination), destination, error);
}

// FfmpegFixtureCommandIn in the fixture directory.
inline bool FfmpegFixtureCommand(const std::vector<std::string>& args) {
  return FfmpegFixtureCommandIn(SharedFixtureDirectory(), args);
}

// PreEncodedPublisherIn in the fixture directory.
inline std::vector<std::string> PreEncodedPublisher(const std::vector<std::string>& encode,
                                                    const std::vector<std::string>& output) {
  return PreEncodedPublisherIn(SharedFixtureDirectory(), encode, output);
}

// FfmpegFixtureFromIn in the fixture directory.
inline bool FfmpegFixtureFrom(const std::vector<std::string>& source_args, const std::string& source_extension,
                              const std::vector<std::string>& args, const std::string& extension,
                              const std::string& destination, std::string* error = nullptr) {
  return FfmpegFixtureFromIn(SharedFixtureDirectory(), source_args, source_extension, args, extension, destination,
                             error);
}

// SharedRsaKeyIn in the fixture directory: the same name gives the same key
// to every case (and both suites), another name another key.
inline bool SharedRsaKey(const std::string& name, const std::string& destination) {
  return SharedRsaKeyIn(SharedFixtureDirectory(), name, destination);
}
#endif

// AddressSanitizer's shadow memory and freed-block quarantine keep memory
// the server has let go of: resident-size bounds of program tests are
// checked only in builds without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsApply = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryBoundsApply = false;
#else
inline constexpr bool kMemoryBoundsApply = true;
#endif
#else
inline constexpr bool kMemoryBoundsApply = true;
#endif

}  // namespace test
