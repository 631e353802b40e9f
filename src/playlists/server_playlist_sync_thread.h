#pragma once
// Keeps one playlist thread per task of the server playlist document, which
// it loads every interval from a local file or an HTTP(S) URL
// (server_playlist_sync_url): new tasks get a thread, changed ones are
// handed to theirs, vanished ones end theirs. Documents are applied only
// while the codec libraries are usable.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/server_thread.h"
#include "playlists/server_playlist_document.h"
#include "playlists/server_playlist_thread.h"

// The running playlist threads by output stream, with the hash text of the
// task each was last given.
class ServerPlaylistThreadSet {
 public:
  // Creates threads over these (tests); null: the process-wide ones.
  using ThreadFactory = std::function<std::unique_ptr<ServerPlaylistThread>(const ServerPlaylistTask&)>;
  explicit ServerPlaylistThreadSet(ThreadFactory factory = nullptr);
  ~ServerPlaylistThreadSet() { StopAll(); }

  void ApplyTasks(const std::vector<ServerPlaylistTask>& tasks);
  void StopAll();
  size_t Size() const { return threads_.size(); }
  // The thread of a stream, null when none.
  ServerPlaylistThread* Find(const std::string& stream) const;
  std::string HashOf(const std::string& stream) const;

 private:
  struct Running {
    std::string hash;
    std::unique_ptr<ServerPlaylistThread> thread;
  };
  ThreadFactory factory_;
  std::map<std::string, Running> threads_;
};

class ServerPlaylistSyncThread final : public ServerThread {
 public:
  explicit ServerPlaylistSyncThread(Server* server);
  ~ServerPlaylistSyncThread() override;

  int Run() override;

 private:
  class Requestor;

  // True when an outcome will come (file read, or request sent).
  bool Load();
  void ParseDocument(int64_t& interval);

  std::shared_ptr<Requestor> requestor_;
  ServerPlaylistThreadSet threads_;
};
