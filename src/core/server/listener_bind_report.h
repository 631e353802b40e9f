#pragma once
// What a protocol thread says when a listener its settings ask for cannot
// be bound. The settings in place when the thread first looks are those the
// server started with: a failure then ends the server (exit code 1), as a
// taken HTTP port does. A failure at a later reload is one error line per
// address; the listeners already bound stay, and the address is tried again
// at the thread's next settings check without another line.
#include <set>
#include <string>

class Server;

class ListenerBindReport {
 public:
  // protocol: the word of the log lines ("rtmp", "rtsp", "srt", ...).
  explicit ListenerBindReport(const char* protocol) : protocol_(protocol) {}

  // reason: what failed with its errno text ("bind: Address already in
  // use"). server may be null (no server to stop: an error line instead).
  void Failed(Server* server, bool startup, const std::string& ip, int port, const std::string& reason);
  // The address is bound: a later failure of it is worth a line again.
  void Bound(const std::string& ip, int port);

 private:
  const char* protocol_;
  std::set<std::string> reported_;
};
