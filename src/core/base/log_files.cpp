#include "core/base/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/base/access_log_entry.h"
#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/gzip_log_writer.h"
#include "core/base/logger_state.h"
#include "core/base/string_utils.h"
#include "platform/crash_handler.h"

namespace {

// "e": descriptors are not inherited by the worker programs we start.
constexpr char kTextMode[] = "ae";
constexpr char kBinaryMode[] = "abe";

// One formatted log line. Lines that fit (nearly all) live on the stack;
// longer ones (huge URLs) go to the heap rather than being cut.
class LineBuffer {
 public:
  void Format(const char* format, ...) TARVEX_PRINTF(2, 3) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(stack_, sizeof(stack_), format, args);
    va_end(args);
    if (n < 0) {
      size_ = 0;
      data_ = stack_;
    } else if (static_cast<size_t>(n) < sizeof(stack_)) {
      size_ = static_cast<size_t>(n);
      data_ = stack_;
    } else {
      heap_.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(heap_.data(), heap_.size(), format, again);
      size_ = static_cast<size_t>(n);
      data_ = heap_.data();
    }
    va_end(again);
  }
  // Appends, for lines built piece by piece without a format (the access
  // log's, once per request): the stack buffer first, then the heap.
  void Append(std::string_view text) {
    if (data_ == stack_ && size_ + text.size() <= sizeof(stack_)) {
      std::memcpy(stack_ + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    if (data_ == stack_) heap_.assign(stack_, size_);
    heap_.resize(size_);
    heap_.append(text);
    size_ = heap_.size();
    data_ = heap_.data();
  }
  void AppendNumber(uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    Append(std::string_view(text, static_cast<size_t>(end - text)));
  }
  void AppendSigned(int64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    Append(std::string_view(text, static_cast<size_t>(end - text)));
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[8192];
  std::string heap_;
  const char* data_ = stack_;
  size_t size_ = 0;
};

const char* OrHyphen(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

std::string LogFilePath(int kind) {
  switch (kind) {
    case kMainLog:
      return GetMainLogFilePath();
    case kAccessLog:
      return GetAccessLogFilePath();
    case kSessionsLog:
      return GetSessionsLogFilePath();
    case kAdvertisementsLog:
      return GetAdvertisementsLogFilePath();
    default:
      return GetManagementAccessLogFilePath();
  }
}

// The kind's on/off switch (the mode for the management log) as the
// configuration has it now.
int ConfiguredMode(int kind) {
  const Config& config = GetConfig();
  switch (kind) {
    case kMainLog:
      return 1;
    case kAccessLog:
      return config.GetLogAccessToFile() ? 1 : 0;
    case kSessionsLog:
      return config.GetLogSessionsToFile() ? 1 : 0;
    case kAdvertisementsLog:
      return config.GetLogAdvertisements() ? 1 : 0;
    default:
      return config.GetManagementLogAccess();
  }
}

int ReadOnce(std::atomic<int>& slot, int (*read)(int), int kind) {
  int value = slot.load(std::memory_order_relaxed);
  if (value < 0) {
    // Two first callers may both read: the configuration is fixed by then,
    // so they store the same value.
    value = read(kind);
    slot.store(value, std::memory_order_relaxed);
  }
  return value;
}

// Reopens a kind's file after rotation, as the configuration has it now.
void ReopenAfterRotation(LoggerState& state, int kind, const std::string& path) {
  const int mode = ConfiguredMode(kind);
  if (mode == 0) return;
  OpenLogFile(state, kind, path,
              kind == kManagementAccessLog && mode == 2 ? kBinaryMode : kTextMode);
}

// The file name without its last two extensions, and those extensions:
// "access.log" -> "access" ".log"; "management_access.log.gz" ->
// "management_access" ".log.gz".
void SplitLogName(std::string_view name, std::string_view& base, std::string_view& ext) {
  base = name;
  for (int i = 0; i < 2; ++i) {
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) break;
    base = base.substr(0, dot);
  }
  ext = name.substr(base.size());
}

// Deletes the oldest rotated files of one log so that keep remain: regular
// files named base + "-" ... + ext, oldest first by name.
void PruneRotatedFiles(const std::string& dir, std::string_view base, std::string_view ext,
                       int keep) {
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const std::string prefix = std::string(base) + "-";
  std::vector<std::string> rotated;
  while (const dirent* item = readdir(listing)) {
    std::string_view own_base, own_ext;
    SplitLogName(item->d_name, own_base, own_ext);
    if (own_ext != ext || !Utils::StartsWith(own_base, prefix)) continue;
    struct stat info;
    if (fstatat(dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    rotated.push_back(dir + item->d_name);
  }
  closedir(listing);
  if (keep < 0 || rotated.size() <= static_cast<size_t>(keep)) return;
  std::sort(rotated.begin(), rotated.end());
  const size_t excess = rotated.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < excess; ++i) unlink(rotated[i].c_str());
}

// Appends one record line to a kind's file and rotates it. The line was
// formatted before, and goes out in one write on the O_APPEND descriptor:
// lines of concurrent writers never interleave, so only a rotation (or a
// file that is not open) takes the gate exclusively.
void WriteRecordBytes(int kind, const char* bytes, size_t length, bool rotates) {
  LoggerState& state = GetLoggerState();
  bool rotate = rotates;
  {
    std::shared_lock<std::shared_mutex> gate(state.record_gate[kind]);
    std::FILE* file = LogFileSlot(state, kind);
    if (file != nullptr) {
      const int fd = fileno(file);
      size_t written = 0;
      while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      const int64_t size =
          state.file_size[kind].fetch_add(static_cast<int64_t>(written), std::memory_order_relaxed) +
          static_cast<int64_t>(written);
      rotate = rotates && size >= GetConfig().GetMaxLogFileSize();
    }
  }
  if (!rotate) return;
  std::unique_lock<std::shared_mutex> gate(state.record_gate[kind]);
  std::lock_guard<std::mutex> lock(LogMutex(state, kind));
  RotateLogFile(kind);
}

void WriteRecordLine(int kind, const LineBuffer& line, bool rotates) {
  WriteRecordBytes(kind, line.data(), line.size(), rotates);
}

// The access-log lines a batching thread gathered since its last flush.
// A thread ending with lines left writes them on its way out.
struct AccessLogBatch {
  bool on = false;
  std::string lines;
  ~AccessLogBatch() { FlushAccessLogBatch(); }
};
thread_local AccessLogBatch t_access_log_batch;

void FormatNow(char (&buffer)[64]) { FormatLocalLogTime(time(nullptr), buffer, sizeof(buffer)); }

}  // namespace

std::FILE*& LogFileSlot(LoggerState& state, int kind) {
  switch (kind) {
    case kMainLog:
      return state.main_log;
    case kAccessLog:
      return state.access_log;
    case kSessionsLog:
      return state.sessions_log;
    case kAdvertisementsLog:
      return state.advertisements_log;
    default:
      return state.management_log;
  }
}

std::mutex& LogMutex(LoggerState& state, int kind) {
  switch (kind) {
    case kMainLog:
      return state.main_mutex;
    case kAccessLog:
      return state.access_mutex;
    case kSessionsLog:
      return state.sessions_mutex;
    case kAdvertisementsLog:
      return state.advertisements_mutex;
    default:
      return state.management_mutex;
  }
}

int LogWriterMode(int kind) {
  return ReadOnce(GetLoggerState().writer_mode[kind], ConfiguredMode, kind);
}

bool LogWriterRotates(int kind) {
  return ReadOnce(
             GetLoggerState().writer_rotates[kind],
             [](int) { return GetConfig().GetRotateLog() ? 1 : 0; }, kind) != 0;
}

void ResetLogWriterSwitchesForTesting() {
  LoggerState& state = GetLoggerState();
  for (int kind = 0; kind < kLogKindCount; ++kind) {
    state.writer_mode[kind].store(-1, std::memory_order_relaxed);
    state.writer_rotates[kind].store(-1, std::memory_order_relaxed);
  }
}

bool OpenLogFile(LoggerState& state, int kind, const std::string& path, const char* mode) {
  std::FILE*& slot = LogFileSlot(state, kind);
  if (slot != nullptr) return true;
  errno = 0;
  slot = std::fopen(path.c_str(), mode);
  if (slot == nullptr) return false;
  struct stat info;
  state.file_size[kind] = fstat(fileno(slot), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
  if (kind == kMainLog) Platform::SetCrashLogDescriptor(fileno(slot));
  return true;
}

int OpenMainLogFile() {
  if (OpenLogFile(GetLoggerState(), kMainLog, GetMainLogFilePath(), kTextMode)) return 0;
  return errno != 0 ? errno : EIO;
}

void OpenAuxiliaryLogFiles() {
  LoggerState& state = GetLoggerState();
  const Config& config = GetConfig();
  if (state.main_log != nullptr) {
    if (config.GetLogAccessToFile()) {
      OpenLogFile(state, kAccessLog, GetAccessLogFilePath(), kTextMode);
    }
    if (config.GetLogSessionsToFile()) {
      OpenLogFile(state, kSessionsLog, GetSessionsLogFilePath(), kTextMode);
    }
  }
  if (config.GetLogAdvertisements()) {
    OpenLogFile(state, kAdvertisementsLog, GetAdvertisementsLogFilePath(), kTextMode);
  }
  const int mode = config.GetManagementLogAccess();
  if (mode == 1) {
    OpenLogFile(state, kManagementAccessLog, GetManagementAccessLogFilePath(), kTextMode);
  } else if (mode == 2) {
    OpenLogFile(state, kManagementAccessLog, GetManagementAccessLogFilePath(), kBinaryMode);
    if (!state.gzip_writer) state.gzip_writer = std::make_unique<GzipLogWriter>();
  }
}

void CloseLogFiles() {
  LoggerState& state = GetLoggerState();
  for (std::FILE** slot : {&state.advertisements_log, &state.sessions_log, &state.access_log}) {
    if (*slot != nullptr) std::fclose(*slot);
    *slot = nullptr;
  }
  if (state.main_log != nullptr) {
    Platform::SetCrashLogDescriptor(-1);
    std::fclose(state.main_log);
    state.main_log = nullptr;
  }
  if (state.gzip_writer) {
    FinishManagementLogMember();
    state.gzip_writer.reset();
  }
  if (state.management_log != nullptr) {
    std::fclose(state.management_log);
    state.management_log = nullptr;
  }
  if (state.pipe_writer) {
    state.pipe_writer->Close();
    state.pipe_writer.reset();
  }
}

void ReopenLogFiles() {
  LoggerState& state = GetLoggerState();
  std::unique_lock<std::shared_mutex> access_gate(state.record_gate[kAccessLog]);
  std::unique_lock<std::shared_mutex> sessions_gate(state.record_gate[kSessionsLog]);
  std::unique_lock<std::shared_mutex> advertisements_gate(state.record_gate[kAdvertisementsLog]);
  std::lock_guard<std::mutex> main(state.main_mutex);
  std::lock_guard<std::mutex> access(state.access_mutex);
  std::lock_guard<std::mutex> sessions(state.sessions_mutex);
  std::lock_guard<std::mutex> advertisements(state.advertisements_mutex);
  std::lock_guard<std::mutex> management(state.management_mutex);
  CloseLogFiles();
  OpenMainLogFile();
  OpenAuxiliaryLogFiles();
}

void RotateLogFile(int kind) {
  if (kind < kMainLog || kind >= kLogKindCount) return;
  LoggerState& state = GetLoggerState();
  const Config& config = GetConfig();
  std::FILE*& slot = LogFileSlot(state, kind);
  const bool was_open = slot != nullptr;
  if (was_open) {
    // 64-bit throughout: limits of 2 GiB and more work. Gzip members are
    // written to the descriptor by the gzip writer, so that file is asked.
    int64_t position = state.file_size[kind];
    struct stat info;
    if (kind == kManagementAccessLog && state.gzip_writer) {
      position = fstat(fileno(slot), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    }
    if (position < config.GetMaxLogFileSize()) return;
  }
  const std::string path = LogFilePath(kind);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string_view base, ext;
  SplitLogName(std::string_view(path).substr(dir.size()), base, ext);

  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof(stamp), "-%Y%m%d%H%M%S", &local) == 0) {
    stamp[0] = '\0';
  }
  const std::string rotated = dir + std::string(base) + stamp + std::string(ext);
  // A second rotation within the same second would replace the first
  // rotated file and lose its lines: the live file grows a little longer
  // instead, until the stamp moves on.
  struct stat existing;
  const bool name_taken = lstat(rotated.c_str(), &existing) == 0;
  if (was_open && name_taken) return;

  if (was_open) {
    if (kind == kMainLog) Platform::SetCrashLogDescriptor(-1);
    std::fclose(slot);
    slot = nullptr;
  }
  if (!name_taken && std::rename(path.c_str(), rotated.c_str()) == 0) {
    PruneRotatedFiles(dir, base, ext, config.GetMaxLogFilesToKeep());
  }
  ReopenAfterRotation(state, kind, path);
}

void WriteAccessLogEntry(const AccessLogEntry& entry) {
  if (LogWriterMode(kAccessLog) == 0) return;
  const bool rotates = LogWriterRotates(kAccessLog);
  char time_text[64];
  FormatNow(time_text);
  // Built by appends on the request's thread; the file's lock is taken
  // only for the write. The texts end at their first NUL, as with %s.
  auto text = [](const std::string& value) { return std::string_view(value.c_str()); };
  LineBuffer line;
  line.Append(text(entry.GetClientIp()));
  line.Append(" - - [");
  line.Append(time_text);
  line.Append("] \"");
  line.Append(text(entry.GetRequestLine()));
  line.Append("\" ");
  line.AppendSigned(entry.GetStatus());
  line.Append(" ");
  line.AppendNumber(entry.BytesReceived());
  line.Append(" ");
  line.AppendNumber(entry.BytesSent());
  line.Append(" ");
  line.AppendNumber(entry.Duration());
  line.Append(" \"");
  line.Append(OrHyphen(entry.GetReferer()));
  line.Append("\" \"");
  line.Append(OrHyphen(entry.GetUserAgent()));
  line.Append("\"\n");
  AccessLogBatch& batch = t_access_log_batch;
  if (!batch.on) {
    WriteRecordLine(kAccessLog, line, rotates);
    return;
  }
  batch.lines.append(line.data(), line.size());
  if (batch.lines.size() >= kAccessLogBatchBytes) FlushAccessLogBatch();
}

void BatchAccessLogOnThisThread() {
  AccessLogBatch& batch = t_access_log_batch;
  batch.on = true;
  batch.lines.reserve(kAccessLogBatchBytes + 1024);
}

void FlushAccessLogBatch() {
  AccessLogBatch& batch = t_access_log_batch;
  if (batch.lines.empty()) return;
  WriteRecordBytes(kAccessLog, batch.lines.data(), batch.lines.size(), LogWriterRotates(kAccessLog));
  batch.lines.clear();
}

void SessionLogEntry::Write(uint32_t session_id, int32_t duration_seconds, uint64_t bytes_received,
                            uint64_t bytes_sent) const {
  if (LogWriterMode(kSessionsLog) == 0) return;
  const bool rotates = LogWriterRotates(kSessionsLog);
  char time_text[64];
  FormatLocalLogTime(static_cast<time_t>(start_time), time_text, sizeof(time_text));
  char status_text[16] = "-";
  if (status != 0) std::snprintf(status_text, sizeof(status_text), "%u", status);
  LineBuffer line;
  line.Format("%s - - [%s] \"%s\" %s \"%s\" \"%s\" - %d %u %llu %llu\n", client_ip.c_str(),
              time_text, request_line.c_str(), status_text, OrHyphen(referer), user_agent.c_str(),
              duration_seconds, session_id, static_cast<unsigned long long>(bytes_received),
              static_cast<unsigned long long>(bytes_sent));
  WriteRecordLine(kSessionsLog, line, rotates);
}

void WriteAdvertisementLogEntry(std::string_view stream_path, std::string_view content_id,
                                std::string_view rule_id, std::string_view content_uri,
                                std::string_view client_ip, std::string_view user,
                                std::string_view user_agent) {
  if (LogWriterMode(kAdvertisementsLog) == 0) return;
  const bool rotates = LogWriterRotates(kAdvertisementsLog);
  char time_text[64];
  FormatNow(time_text);
  auto len = [](std::string_view text) {
    return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
  };
  LineBuffer line;
  line.Format("[%s] \"%.*s\" \"%.*s\" \"%.*s\" \"%.*s\" %.*s \"%.*s\" \"%.*s\"\n", time_text,
              len(stream_path), stream_path.data(), len(content_id), content_id.data(),
              len(rule_id), rule_id.data(), len(content_uri), content_uri.data(), len(client_ip),
              client_ip.data(), len(user), user.data(), len(user_agent), user_agent.data());
  WriteRecordLine(kAdvertisementsLog, line, rotates);
}

void WriteManagementLogEntry(const AccessLogEntry& entry) {
  const int mode = LogWriterMode(kManagementAccessLog);
  if (mode == 0) return;
  const bool rotates = LogWriterRotates(kManagementAccessLog);
  char time_text[64];
  FormatNow(time_text);
  LineBuffer line;
  line.Format("%s - - [%s] \"%s\" %u %llu %llu %llu \"%s\" \"%s\"\n", entry.GetClientIp().c_str(),
              time_text, entry.GetRequestLine().c_str(), static_cast<uint32_t>(entry.GetStatus()),
              static_cast<unsigned long long>(entry.BytesReceived()),
              static_cast<unsigned long long>(entry.BytesSent()),
              static_cast<unsigned long long>(entry.Duration()), OrHyphen(entry.GetReferer()),
              OrHyphen(entry.GetUserAgent()));

  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.management_mutex);
  std::FILE* file = state.management_log;
  if (file != nullptr) {
    if (mode == 2) {
      if (state.gzip_writer)
        state.gzip_writer->Write(file, std::string_view(line.data(), line.size()));
    } else {
      size_t written = 0;
      while (written < line.size()) {
        const size_t n = std::fwrite(line.data() + written, 1, line.size() - written, file);
        if (n == 0) return;  // no flush, no rotation; the lock is released
        written += n;
        state.file_size[kManagementAccessLog] += static_cast<int64_t>(n);
      }
      std::fflush(file);
    }
  }
  if (rotates) RotateLogFile(kManagementAccessLog);
}

void FinishManagementLogMember() {
  LoggerState& state = GetLoggerState();
  if (state.gzip_writer && state.management_log != nullptr) {
    state.gzip_writer->FinishMember(state.management_log);
  }
}

void RotateManagementAccessLog() {
  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.management_mutex);
  FinishManagementLogMember();
}
