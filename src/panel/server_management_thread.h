#pragma once
// The thread "manage": the local management API's listeners on
// management_port (plain) and management_ssl_port (TLS), only on the
// interfaces named in management_listen_interfaces (none by default, so the
// API is off), and its connections, each an HttpManagementClient.
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "core/server/server_thread.h"
#include "platform/selector.h"

class HttpManagementClient;
class IManagementOwners;
class ITimeService;

class ServerManagementThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  static constexpr int kWaitMs = 500;
  static constexpr int64_t kIdleSeconds = 60;

  // owners empty: the running server's (MakeServerManagementOwners).
  ServerManagementThread(Server* server, ITimeService* time, std::unique_ptr<IManagementOwners> owners = nullptr);
  ~ServerManagementThread() override;
  ServerManagementThread(const ServerManagementThread&) = delete;
  ServerManagementThread& operator=(const ServerManagementThread&) = delete;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // Opens the listeners; false when none could be opened.
  bool Listen();
  // One round of the loop: the idle sweep when due, then one wait.
  void Step();
  // Drops clients silent for more than a minute (or stamped in the future:
  // the clock went back).
  void SweepIdleClients(int64_t now);
  size_t GetClientCount() const { return clients_.size(); }
  size_t GetListenerCount() const { return listeners_.size(); }

 private:
  struct Listener {
    bool tls = false;
    std::set<int> clients;
  };
  void Accept(int listen_fd, Listener& listener, int64_t now);
  void DropClient(int fd);
  void CloseAll();

  ITimeService* time_;
  std::unique_ptr<IManagementOwners> owners_;
  std::unique_ptr<OS::ISelector> selector_;
  std::map<int, Listener> listeners_;
  std::map<int, std::unique_ptr<HttpManagementClient>> clients_;
  int64_t last_sweep_ = 0;
};
