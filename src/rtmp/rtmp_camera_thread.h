#pragma once
// The RTMP listener thread "rtmp": opens the RTMP and RTMPS interfaces of
// the RTMP settings (re-read at each tick), accepts encoders and players
// and serves them itself, or on rtmp_camera_worker_threads worker threads
// "rtmpcam0".. when that setting is above 1. A connection whose play was
// accepted leaves as an RtmpContext through the sender pool's queue once
// its replies are out. Every connection gets an idle tick every
// rtmp_publisher_inactivity_check_interval seconds.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/server/listener_bind_report.h"
#include "core/server/server_thread.h"
#include "core/server/session_context_queue.h"
#include "platform/selector.h"
#include "rtmp/rtmp_context.h"
#include "rtmp/rtmp_wakeup.h"

class RTMPBaseClass;
class RTMPCamera;
class SslContextCache;
class LiveStreamManager;

using RtmpContextQueue = SessionContextQueue<RtmpContext>;

// The connections of one thread (listener or worker) and what they share:
// the selector, the wake-up event, the hand-off queue, the TLS contexts.
class RtmpConnectionSet {
 public:
  RtmpConnectionSet(RtmpContextQueue* queue, SslContextCache* tls);
  ~RtmpConnectionSet();
  RtmpConnectionSet(const RtmpConnectionSet&) = delete;
  RtmpConnectionSet& operator=(const RtmpConnectionSet&) = delete;

  OS::ISelector* GetSelector() const { return selector_.get(); }
  // A new RTMPCamera for an accepted socket (TLS set up for RTMPS).
  RTMPCamera* Add(int socket, int listener_socket, bool tls);
  // Handles one selector event; false when fd is none of its own.
  bool OnEvent(int fd, uint32_t events, int64_t now);
  // One idle tick of every connection; closed ones are deleted.
  void Tick();
  // Deletes the connections accepted on the listening socket.
  void CloseListenerConnections(int listener_socket);
  void Clear();
  size_t Size() const { return connections_.size(); }
  RTMPCamera* Find(int socket) const;
  // True once after a burst of connections (at least kBurstConnections at
  // a time) has mostly gone (handed off or closed): what they held during
  // their set-up (handshake, command and reply buffers) lies free in the
  // heap, and the thread gives its pages back. now: Unix seconds; a walk of
  // the heap is not worth doing more than once every kTrimSeconds, so a
  // drain within that time waits for a later pass.
  bool TakeDrainedBurst(int64_t now);
  static constexpr size_t kBurstConnections = 32;
  static constexpr int64_t kTrimSeconds = 2;

 private:
  // After an event: hand-off or deletion.
  void AfterEvent(int socket);
  void Erase(int socket);

  std::unique_ptr<OS::ISelector> selector_;
  RtmpWakeup wakeup_;
  RtmpContextQueue* queue_;
  SslContextCache* tls_;
  std::map<int, std::unique_ptr<RTMPCamera>> connections_;
  // The most connections held since the heap was last given back.
  size_t peak_ = 0;
  int64_t lastTrim_ = 0;
};

// Returns the free pages of every heap arena to the system. Connection
// set-up takes about 10 KiB per connection for a moment; after a thousand
// players joined at once, that would otherwise stay resident for the life
// of the process.
void ReleaseFreeHeapPages();

class RTMPCameraThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  class WorkerManager {
   public:
    class WorkerThread : public ServerThread, public OS::ISelectorEventHandler {
     public:
      WorkerThread(Server* server, const std::string& name, ITimeService* time, RtmpContextQueue* queue,
                   SslContextCache* tls);
      ~WorkerThread() override;
      void AddConnection(int socket, int listener_socket, bool tls);
      size_t GetConnectionCount() const;
      void CloseListenerConnections(int listener_socket);
      int Run() override;
      void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

     private:
      mutable std::mutex mutex_;
      ITimeService* time_;
      int64_t last_tick_ = 0;
      RtmpConnectionSet connections_;
      std::atomic<size_t> count_{0};
    };

    WorkerManager(Server* server, ITimeService* time, RtmpContextQueue* queue, SslContextCache* tls)
        : server_(server), time_(time), queue_(queue), tls_(tls) {}
    void Start(int count);
    // The worker that takes the next connection: the first idle one, else
    // the one with the fewest connections.
    size_t PickWorker() const;
    void AddConnection(int socket, int listener_socket, bool tls);
    void CloseListenerConnections(int listener_socket);
    void JoinAll();
    bool IsEmpty() const { return workers_.empty(); }
    size_t Size() const { return workers_.size(); }
    WorkerThread* Get(size_t i) const { return workers_[i].get(); }

   private:
    Server* server_;
    ITimeService* time_;
    RtmpContextQueue* queue_;
    SslContextCache* tls_;
    std::vector<std::unique_ptr<WorkerThread>> workers_;
  };

  // registry null: the process-wide one; tls null: the server's cache.
  RTMPCameraThread(Server* server, ITimeService* time, RtmpContextQueue* queue, LiveStreamManager* registry = nullptr,
                   SslContextCache* tls = nullptr);
  ~RTMPCameraThread() override;
  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // One tick's rebinding, with the hash applied last.
  // startup: the settings the server started with (the thread's first
  // look), whose listeners must bind or the server stops.
  void BindInterfaces(std::string& hash, bool startup = false);
  // Safe to read from any thread (tests).
  size_t GetBoundCount() const { return bound_count_.load(); }

 private:
  struct RtmpListener {
    bool tls = false;
    std::string key;
  };
  void CloseListener(int listener_socket);

  ITimeService* time_;
  LiveStreamManager* registry_;
  SslContextCache* tls_;
  WorkerManager workers_;
  int64_t last_tick_ = 0;
  RtmpConnectionSet connections_;
  std::map<int, RtmpListener> listeners_;
  std::map<std::string, int> bound_interfaces_;
  std::string applied_hash_;
  std::atomic<size_t> bound_count_{0};
  ListenerBindReport bind_report_{"rtmp"};
};
