#pragma once
// Whole-file reading and writing, path removal and moves, descriptor
// queries and the scratch directory. No state; re-entrant. Writers, removal
// of the scratch directory and descriptor calls log their failures at error
// level; the rest report by their result only.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Utils {

// Replaces *text with the file's lines, each followed by "\n" (a CR before
// LF is dropped; a last line without a line end gets one). False, with
// *text untouched, when text is null or the file cannot be opened.
bool ReadTextFile(const std::string& path, std::string* text);

// Replaces the file with the bytes: written to a temporary file in the same
// directory, flushed to disk and renamed over the old one, so a failure
// leaves the previous file as it was. Logs "failed to open '%s'" when the
// temporary file cannot be created, "failed to write data to file='%s'
// size=%u" when writing, syncing, closing or renaming fails.
bool WriteFile(const std::string& path, const void* data, uint32_t length);
bool WriteFile(const std::string& path, std::string_view data);

// Appends the bytes (the file is created when missing); offset receives the
// file's size before the write, where the new data starts.
bool AppendFile(const std::string& path, const void* data, uint32_t length, uint64_t& offset);

// True when a file or an empty directory was removed.
bool RemoveFile(const std::string& path);
// Renames source over target, or copies it over target and removes source.
bool MoveFileTo(const std::string& source, const std::string& target);

// Size and modification time (seconds since 1970) of an open descriptor;
// false, silently, for a descriptor of 0 or below.
bool GetFileStat(int fd, uint64_t& size, int64_t& modification_time);
bool CloseFile(int fd);

// The "tmp" directory under the cache path, created when missing; empty on
// failure (logged).
std::string GenTempDir();

// How ReplaceFileContents failed: the temporary file could not be created,
// or writing, syncing, closing or renaming it failed.
enum class FileReplaceResult { kOk, kOpenFailed, kWriteFailed };

// How far a failed replacement got, for callers that report it.
struct FileWriteProgress {
  int fd = -1;           // the temporary file's descriptor, -1 when it was not created
  uint64_t written = 0;  // bytes written before the failure
  int error = 0;         // errno of the failed step
};

// The write-to-temporary-then-rename step of WriteFile without its
// messages; the temporary file is created with mode (before the umask).
// Durable: the data and the rename are synced to disk before it returns.
// Files that cost nothing but a rebuild when a power cut loses them may skip
// that; the replacement stays all-or-nothing either way.
FileReplaceResult ReplaceFileContents(const std::string& path, std::string_view data, mode_t mode,
                                      FileWriteProgress* progress = nullptr, bool durable = true);

// Removes what interrupted replacements of path left in its directory: the
// temporary files "<name>.tmp-<pid>-<n>" whose process is gone. Call it
// before this process first replaces path; a file with this process's own id
// is then a leftover too (an earlier run that had the same id). Anything
// else in the directory is left alone. Logs each removal; returns the count.
int RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace Utils
