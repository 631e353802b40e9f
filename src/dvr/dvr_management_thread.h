#pragma once
// The threads ("manage_dvr1..N") that serve the long DVR requests of the
// management API (MP4 export, archive cleanup): the API queues each request
// with its client socket, a free thread takes it and serves it as a session
// on a selector of its own, one session at a time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/server/server_thread.h"
#include "platform/selector.h"

class AccessLogEntry;
class PeerSocket;

struct DvrManagementRequest {
  static constexpr int kExportMp4 = 0;
  static constexpr int kCleanupArchive = 1;
  int type = kExportMp4;
  std::shared_ptr<PeerSocket> socket;
  std::string stream;  // "app/stream": the request path after the route prefix
  std::string target;  // path and query
  std::shared_ptr<AccessLogEntry> log_entry;
};
using DvrManagementRequestPtr = std::shared_ptr<DvrManagementRequest>;

// Shared by every management thread; bounded so a flood of exports cannot
// pile up sockets.
class DvrManagementQueue {
 public:
  static constexpr size_t kCapacity = 50;
  // False when the queue is full (the API answers 503 then).
  bool Push(DvrManagementRequestPtr request);
  // The oldest request, or empty.
  DvrManagementRequestPtr Pop();
  size_t Size() const;
  // Up to timeout_ms for a request to arrive, or for stop (when given) to
  // hold after a WakeWaiters; true when one is queued. stop runs under the
  // queue's lock.
  bool WaitForRequest(int timeout_ms, const std::function<bool()>& stop = nullptr);
  // Every waiter checks its stop again (the exit).
  void WakeWaiters();

 private:
  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::deque<DvrManagementRequestPtr> requests_;
};

// A session serving one request (export or cleanup).
class DvrManagementRequestProcessor {
 public:
  virtual ~DvrManagementRequestProcessor() = default;
  virtual void OnSocketEvent(int fd, uint32_t events, int64_t now) = 0;
  // True while the session only waits for its socket; false when it has
  // work of its own (ProcessPendingWork).
  virtual bool IsIdle() { return true; }
  virtual bool IsFinished() = 0;
  virtual void ProcessPendingWork() {}
};
using DvrManagementSessionFactory = std::function<std::shared_ptr<DvrManagementRequestProcessor>(
    OS::ISelector& selector, const DvrManagementRequest& request)>;

class DvrManagementThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // make_session builds the session of a request; empty, or an empty
  // answer, drops the request with its socket.
  DvrManagementThread(Server* server, std::string name, DvrManagementQueue* queue,
                      DvrManagementSessionFactory make_session);
  ~DvrManagementThread() override;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // One round of the loop: the wait in ms before the next one.
  int Step(int idle_wait_ms);
  bool HasSession() const { return current_session_ != nullptr; }

 private:
  std::unique_ptr<OS::ISelector> selector_;
  DvrManagementQueue* queue_;
  DvrManagementSessionFactory make_session_;
  std::shared_ptr<DvrManagementRequestProcessor> current_session_;
};
