#include "core/base/file_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace Utils {

namespace {

bool WriteAll(int fd, const char* data, size_t length, uint64_t* total = nullptr) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
    if (total != nullptr) *total += static_cast<uint64_t>(written);
  }
  return true;
}

std::string TemporaryPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void SyncParentDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool ReadTextFile(const std::string& path, std::string* text) {
  if (text == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::string result, line;
  while (std::getline(in, line)) {
    // getline stops at LF; a CR left before it belongs to the line end.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    result += line;
    result += '\n';
  }
  *text = std::move(result);
  return true;
}

FileReplaceResult ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode,
                                      FileWriteProgress* progress, bool durable) {
  FileWriteProgress local;
  if (progress == nullptr) progress = &local;
  *progress = FileWriteProgress();
  const std::string temporary = TemporaryPathFor(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    progress->error = errno;
    return FileReplaceResult::kOpenFailed;
  }
  progress->fd = fd;
  bool ok = WriteAll(fd, data.data(), data.size(), &progress->written);
  ok = ok && (!durable || ::fsync(fd) == 0);
  if (!ok) progress->error = errno;
  if (::close(fd) != 0 && ok) {
    progress->error = errno;
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    progress->error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return FileReplaceResult::kWriteFailed;
  }
  if (durable) SyncParentDirectory(path);
  return FileReplaceResult::kOk;
}

int RemoveStaleTemporaryFiles(const std::string& path) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return 0;
  std::vector<std::filesystem::path> stale;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::directory_entry& entry = *entries;
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<pid>-<n>", both decimal, exactly as TemporaryPathFor makes them.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const size_t dash = rest.find('-');
    const auto digits = [](std::string_view text) {
      return !text.empty() && text.size() <= 10 &&
             text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) continue;
    const unsigned long long pid = std::stoull(std::string(rest.substr(0, dash)));
    if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) continue;
    const pid_t owner = static_cast<pid_t>(pid);
    // EPERM: a live process of another user; only "no such process" is gone.
    if (owner != ::getpid() && !(::kill(owner, 0) != 0 && errno == ESRCH)) continue;
    std::error_code kind_error;
    if (!entry.is_regular_file(kind_error)) continue;
    stale.push_back(entry.path());
  }
  int removed = 0;
  for (const std::filesystem::path& file : stale) {
    error.clear();
    if (std::filesystem::remove(file, error)) {
      LogInfo("removed stale temporary file '%s'", file.c_str());
      ++removed;
    } else if (error) {
      LogError("failed to remove stale temporary file '%s': %s", file.c_str(), error.message().c_str());
    }
  }
  return removed;
}

bool WriteFile(const std::string& path, std::string_view data) {
  switch (ReplaceFileContents(path, data, 0666)) {
    case FileReplaceResult::kOk:
      return true;
    case FileReplaceResult::kOpenFailed:
      LogError("failed to open '%s'", path.c_str());
      return false;
    case FileReplaceResult::kWriteFailed:
      break;
  }
  LogError("failed to write data to file='%s' size=%u", path.c_str(), static_cast<unsigned>(data.size()));
  return false;
}

bool WriteFile(const std::string& path, const void* data, uint32_t length) {
  return WriteFile(path, std::string_view(static_cast<const char*>(data), length));
}

bool AppendFile(const std::string& path, const void* data, uint32_t length, uint64_t& offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogError("failed to open '%s'", path.c_str());
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) offset = static_cast<uint64_t>(st.st_size);
  ok = ok && WriteAll(fd, static_cast<const char*>(data), length);
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    LogError("failed to append data to file='%s' size=%u", path.c_str(), length);
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

bool MoveFileTo(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  std::error_code ec;
  if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec)) {
    return false;
  }
  std::filesystem::remove(source, ec);
  return true;
}

bool GetFileStat(int fd, uint64_t& size, int64_t& modification_time) {
  if (fd <= 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    LogError("fstat failed fd=%d errno=%d", fd, errno);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  modification_time = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool CloseFile(int fd) {
  if (::close(fd) != 0) {
    LogError("failed to close file fd=%d (errno=%d)", fd, errno);
    return false;
  }
  return true;
}

std::string GenTempDir() {
  try {
    const std::string dir = JoinPath(GetConfig().GetCachePath(), "tmp");
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        LogError("failed to create directory='%s' error=%d message()='%s'", dir.c_str(), ec.value(),
                 ec.message().c_str());
        return std::string();
      }
    }
    return dir;
  } catch (const std::exception& e) {
    LogError("std::exception caught in Utils::GenTempDir e.what()='%s'", e.what());
  } catch (...) {
    LogError("unknown exception caught in Utils::GenTempDir");
  }
  return std::string();
}

}  // namespace Utils
