#pragma once
// Implemented in src/ads (playlists, rules); the observers are the core's workers and senders.
// How play sessions on the sender threads meet advertising. A play session
// may only be touched by the sender thread that owns it, while the
// advertising subsystem works on threads of its own. So a session registers
// its interest with its thread (IAdvertisingObserverProxy); the thread
// registers itself once per content key or viewer session with the
// advertising rules manager (IAdvertisingObserverRegistry); the advertising
// threads report to the thread (IAdvertisingContentObserver,
// IAdvertisingRulesRequestObserver), which only notes the report; and the
// thread hands it to the sessions from its own loop.
#include <cstdint>
#include <string>

// Implemented by play sessions that insert advertisements; called on their
// sender thread.
class IAdvertisingContentObserverClient {
 public:
  virtual void OnAdContentLoaded(const std::string& content_key, int64_t now) = 0;
  virtual void OnAdTimerExpired(uint64_t timer_id, int64_t now) = 0;

 protected:
  ~IAdvertisingContentObserverClient() = default;
};

class IAdvertisingRuleRequestObserverClient {
 public:
  virtual void OnAdRulesRequestCompleted(uint32_t session_id, int64_t now) = 0;

 protected:
  ~IAdvertisingRuleRequestObserverClient() = default;
};

// What a play session asks of its sender thread, on that thread. A session
// removes every registration and timer of its own before it is destroyed:
// the thread never cleans up after it.
class IAdvertisingObserverProxy {
 public:
  // False when the client already waits for the key, or the advertising
  // rules manager refused the thread's registration.
  virtual bool AddContentObserver(const std::string& content_key, IAdvertisingContentObserverClient* client) = 0;
  virtual void RemoveContentObserver(const std::string& content_key, IAdvertisingContentObserverClient* client) = 0;
  // An ad-break timer that fires at the first pass at least seconds from
  // now (whole seconds); the id is never the all-ones value.
  virtual uint64_t AddTimer(IAdvertisingContentObserverClient* client, int32_t seconds) = 0;
  // An unknown id is ignored.
  virtual void RemoveTimer(uint64_t timer_id) = 0;
  // A second client for the same session id is ignored.
  virtual void AddRulesRequestObserver(uint32_t session_id, IAdvertisingRuleRequestObserverClient* client) = 0;
  virtual void RemoveRulesRequestObserver(uint32_t session_id) = 0;

 protected:
  ~IAdvertisingObserverProxy() = default;
};

// Called by the advertising threads; must only note the report.
class IAdvertisingContentObserver {
 public:
  virtual void OnAdvertisingContentLoaded(const std::string& content_key) = 0;

 protected:
  ~IAdvertisingContentObserver() = default;
};

class IAdvertisingRulesRequestObserver {
 public:
  virtual void OnAdvertisingRulesRequestCompleted(uint32_t session_id) = 0;

 protected:
  ~IAdvertisingRulesRequestObserver() = default;
};

// The observer registrations of the advertising rules manager; the
// advertising subsystem implements it and the top-level program hands it
// to the sender threads.
class IAdvertisingObserverRegistry {
 public:
  // False only when the observer was already registered for the key.
  virtual bool AddContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) = 0;
  // The key is forgotten with its last observer.
  virtual void RemoveContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) = 0;
  virtual bool AddRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) = 0;
  virtual void RemoveRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) = 0;

 protected:
  ~IAdvertisingObserverRegistry() = default;
};

// HTTP delivery waits for advertisement playlists and transmux jobs too;
// their producers are advertising objects, seen by the HTTP workers
// through these faces. The observer calls come on the producers' threads
// and must only note the report.
class IAdvertisingPlaylistObserver {
 public:
  virtual void OnAdvertisingPlaylistStateChanged(const std::string& playlist_id) = 0;

 protected:
  ~IAdvertisingPlaylistObserver() = default;
};

class IAdvertisingTransmuxerRequestObserver {
 public:
  virtual void OnAdvertisingTransmuxerRequestCompleted(int request_id) = 0;

 protected:
  ~IAdvertisingTransmuxerRequestObserver() = default;
};

// An advertisement playlist as its observers see it: its id (the cache key
// of the playlist) and its observer set, guarded by the playlist.
class IObservableAdvertisingPlaylist {
 public:
  virtual ~IObservableAdvertisingPlaylist() = default;
  virtual const std::string& GetId() const = 0;
  // 0 being built, 1 ready, 2 failed.
  virtual int GetState() const = 0;
  virtual void AddObserver(IAdvertisingPlaylistObserver* observer) = 0;
  virtual void RemoveObserver(IAdvertisingPlaylistObserver* observer) = 0;
};

// A queued advertisement transmux job: its id and the one observer told
// when it completes (null: nobody).
class IObservableAdvertisingTransmuxerRequest {
 public:
  virtual ~IObservableAdvertisingTransmuxerRequest() = default;
  virtual int GetRequestId() const = 0;
  virtual void SetObserver(IAdvertisingTransmuxerRequestObserver* observer) = 0;
};
