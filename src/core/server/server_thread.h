#pragma once
// The base of every long-running thread of the server. A thread body is a
// loop that polls the server's exit request, directly or by sleeping through
// Sleep, and returns; nothing ever kills a thread.
//
// Interruption: Interrupt raises boost::thread_interrupted at the thread's
// current or next interruption point: Sleep, Server::WaitExit and
// Server::WaitExitMs, and every Boost.Thread wait (boost::condition_variable,
// boost::this_thread::sleep_for, boost::this_thread::interruption_point).
// Only threads whose start-table row is marked interruptible are ever
// interrupted (by Server::Stop); such a body catches the exception, logs
// "exit requested" and returns. An interruption a body does not catch ends
// the thread without marking it finished.
#include <atomic>
#include <memory>
#include <string>

namespace boost {
class thread;
}

class Server;

class ServerThread {
 public:
  // name: the short name that prefixes the thread's log lines; empty when
  // the body registers its own with SetLogThreadName.
  ServerThread(Server* server, std::string name);
  // The thread must have been joined.
  virtual ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Starts the body on a new thread. False when this object already started
  // one, or the system cannot create a thread.
  bool Start();
  // Waits for the started thread to end and forgets it. False when there was
  // no thread. Only the owner of the object (the thread that started it)
  // calls it.
  bool Join();
  // Raises the interruption request of the started thread. Callable from
  // any thread, but never while the owner runs Join (Server::Stop and the
  // server's main wait keep the two apart).
  void Interrupt();

  bool IsExitRequested() const;
  // Sleeps up to seconds; true when the exit was requested meanwhile.
  // Sleep(0) returns false at once.
  bool Sleep(int seconds);
  // True once the body has returned.
  bool IsFinished() const { return finished_.load(); }
  Server* GetServer() const { return server_; }
  const std::string& GetName() const { return name_; }

  // The thread body; its result is not used.
  virtual int Run() = 0;

 private:
  void Entry();

  Server* server_;
  std::unique_ptr<boost::thread> thread_;
  std::atomic<bool> finished_{false};
  std::string name_;
};
