#include "core/base/directory_walker.h"

#include <sys/stat.h>

#include <cerrno>

namespace fs = std::filesystem;

DirectoryWalker::DirectoryWalker(const fs::path& root, std::error_code& error, Links links) : links_(links) {
  error.clear();
  struct stat st;
  if ((links == Links::kSkip ? lstat(root.c_str(), &st) : stat(root.c_str(), &st)) != 0) {
    error = std::error_code(errno, std::generic_category());
    return;
  }
  Enter(root, st.st_dev, st.st_ino, error);
}

bool DirectoryWalker::OnStack(dev_t device, ino_t inode) const {
  for (const Level& level : stack_) {
    if (level.device == device && level.inode == inode) return true;
  }
  return false;
}

bool DirectoryWalker::Enter(const fs::path& dir, dev_t device, ino_t inode, std::error_code& error) {
  fs::directory_iterator it(dir, error);
  if (error || it == fs::directory_iterator()) return false;
  stack_.push_back(Level{std::move(it), device, inode});
  return true;
}

void DirectoryWalker::Increment(std::error_code& error) {
  error.clear();
  if (stack_.empty()) return;
  const fs::directory_entry& current = *stack_.back().iterator;
  // stat follows links: a link to a directory is walked into, unless the
  // directory it leads to is already being walked.
  if (links_ == Links::kSkip) {
    // The type read with the directory entry: no stat, and a link is no
    // directory. Without links there are no loops to look for.
    std::error_code type_error;
    if (current.is_directory(type_error) && !current.is_symlink(type_error)) {
      if (Enter(current.path(), 0, 0, error)) return;
    }
  } else {
    struct stat st;
    if (stat(current.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !OnStack(st.st_dev, st.st_ino)) {
      if (Enter(current.path(), st.st_dev, st.st_ino, error)) return;
    }
  }
  while (!stack_.empty()) {
    std::error_code step_error;
    stack_.back().iterator.increment(step_error);
    if (step_error && !error) error = step_error;
    if (!step_error && stack_.back().iterator != fs::directory_iterator()) return;
    stack_.pop_back();
  }
}

void DirectoryWalker::Increment() {
  std::error_code ignored;
  Increment(ignored);
}

fs::directory_entry DirectoryWalker::Current() const {
  if (stack_.empty()) return fs::directory_entry();
  return *stack_.back().iterator;
}

const fs::directory_entry* DirectoryWalker::CurrentEntry() const {
  if (stack_.empty()) return nullptr;
  return &*stack_.back().iterator;
}
