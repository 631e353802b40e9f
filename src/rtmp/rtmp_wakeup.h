#pragma once
// An eventfd in a connection thread's selector: other threads (publish
// authorisation callbacks) wake the thread through it, and the thread then
// applies what they flagged.
class RtmpWakeup {
 public:
  RtmpWakeup();
  ~RtmpWakeup();
  RtmpWakeup(const RtmpWakeup&) = delete;
  RtmpWakeup& operator=(const RtmpWakeup&) = delete;
  // -1 when the eventfd could not be made.
  int GetFd() const { return fd_; }
  // Callable from any thread.
  void Wake();
  // Called by the owning thread on a readable event.
  void Drain();

 private:
  int fd_ = -1;
};
