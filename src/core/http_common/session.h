#pragma once
// ISession: every connection an HTTP worker thread drives (player sessions,
// HTTP/2 connections, origin downloads, outgoing requests). The worker
// calls it on its own thread only: socket events, notifications of the
// things a session waits for, timers and condition results. Only the first
// four operations are required; the notifications do nothing unless a
// session waits for them.
#include <cstdint>
#include <map>
#include <string>

class IHighFrequencyConditionChecker;

class ISession {
 public:
  // The worker deletes a session once this is true after any callback.
  virtual bool IsFinished() const = 0;
  // Readiness of one of the session's sockets; now in wall-clock seconds.
  // May throw: the worker logs it and finishes the session.
  virtual void ProcessEvent(int fd, uint32_t events, int64_t now) = 0;
  // Forces the terminal state.
  virtual void Finish() = 0;
  // Wall-clock seconds of the last activity: drives the inactivity sweep.
  virtual int64_t GetLastActivityTime() const = 0;
  virtual ~ISession() = default;
  // True for an HTTP/1.x client session between two requests of a
  // persistent connection that holds nothing but the connection: its worker
  // keeps a small stand-in for the connection meanwhile.
  virtual bool CanPark() const { return false; }

  virtual void OnStreamChunkAdded(int64_t /*now*/) {}
  virtual void OnStreamUnregistered() {}
  virtual int64_t GetLastStreamCheckTime() const { return 0; }
  virtual void OnCacheItemUpdated(const std::string& /*key*/, int64_t /*now*/) {}
  virtual void OnAdvertisingPlaylistStateChanged(const std::string& /*playlist_id*/, int64_t /*now*/) {}
  virtual void OnAdvertisingContentLoaded(const std::string& /*content_id*/, int64_t /*now*/) {}
  virtual void OnAdvertisingTransmuxerRequestCompleted(int /*request_id*/, int64_t /*now*/) {}
  virtual void OnAdvertisingRulesRequestCompleted(int /*viewer_session_id*/, int64_t /*now*/) {}
  virtual void OnTimer(int64_t /*timer_id*/, int64_t /*now*/) {}
  // checker is valid only during the call.
  virtual void OnConditionResult(int64_t /*condition_id*/, IHighFrequencyConditionChecker* /*checker*/,
                                 int64_t /*now*/) {}
  // What a session put off (WorkerThread::DeferAnswerCompletion) once its
  // answer was written: called once, after the worker wrote every answer
  // of the same pass.
  virtual void CompleteDeferredAnswer(int64_t /*now*/) {}
};

// A worker's sessions by socket descriptor. One session may stand under
// several descriptors; sessions enter and remove their own extra sockets.
// The table does not own the sessions.
using SessionTable = std::map<int, ISession*>;
