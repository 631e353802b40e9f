#pragma once
// A depth-first, pre-order walk of a directory tree that advances one entry
// at a time and can be kept between calls (the disk-cache loader walks the
// cache tree in slices). A directory's own entry comes before its contents;
// entries within a directory come in the file system's order; "." and ".."
// never come. Links to directories are followed, but a directory already
// being walked (one of the current entry's ancestors) is not entered again,
// so a link loop ends. In the kSkip mode links are entries like any other
// file and never walked through (a walk that deletes must not leave its
// tree).
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <system_error>

class DirectoryWalker {
 public:
  // The finished walk.
  DirectoryWalker() = default;
  // Positioned on the first entry of root; an empty or unreadable root gives
  // a finished walk (the reason in error).
  enum class Links { kFollow, kSkip };
  DirectoryWalker(const std::filesystem::path& root, std::error_code& error, Links links = Links::kFollow);

  // One step; error tells what could not be read (an unreadable directory
  // counts as empty and the walk goes on).
  void Increment(std::error_code& error);
  void Increment();

  bool Finished() const { return stack_.empty(); }
  // A copy of the current entry, or an empty entry when finished.
  std::filesystem::directory_entry Current() const;
  // The current entry, or null when finished.
  const std::filesystem::directory_entry* CurrentEntry() const;

 private:
  struct Level {
    std::filesystem::directory_iterator iterator;
    dev_t device;
    ino_t inode;
  };
  bool OnStack(dev_t device, ino_t inode) const;
  // Opens dir and pushes it when it has an entry; true when pushed.
  bool Enter(const std::filesystem::path& dir, dev_t device, ino_t inode, std::error_code& error);

  std::deque<Level> stack_;
  Links links_ = Links::kFollow;
};
