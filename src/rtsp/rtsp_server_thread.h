#pragma once
// The "rtsp" thread: listens on the interfaces of "RtspSettings" (re-read
// every 10 seconds), accepts publishers and players, drives their
// RTSPServer connections (and the UDP port pairs of publishers sending RTP
// over UDP, routed to their connection), and hands players over to the
// rtsp_sender pool
// through the RTSP connection queue. Pay-per-publish outcomes reach it
// through an eventfd and are applied here, never on the caller's thread.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/server/listener_bind_report.h"
#include "core/base/time_service.h"
#include "core/server/server_thread.h"
#include "core/server/session_context_queue.h"
#include "platform/selector.h"
#include "rtsp/rtsp_context.h"
#include "rtsp/rtsp_server.h"

class LiveStreamManager;
class ServerInterfacesManager;

using RtspContextQueue = SessionContextQueue<RtspContext>;

class RtspWakeup final : public IRtspWakeup {
 public:
  RtspWakeup();
  ~RtspWakeup();
  RtspWakeup(const RtspWakeup&) = delete;
  RtspWakeup& operator=(const RtspWakeup&) = delete;
  int GetFd() const { return fd_; }
  void Wake() override;
  void Drain();

 private:
  int fd_ = -1;
};

class RTSPServerThread : public ServerThread, public OS::ISelectorEventHandler, public IRtpUdpRouter {
 public:
  // interfaces null: RtspManager::Instance; registry null: the process-wide
  // one.
  RTSPServerThread(Server* server, ITimeService* time, RtspContextQueue* queue,
                   ServerInterfacesManager* interfaces = nullptr, LiveStreamManager* registry = nullptr);
  ~RTSPServerThread() override;
  int Run() override;
  // One turn of the body: the periodic check when due, then one wait of
  // the selector. Tests drive the thread with it on a thread of their own.
  void Poll(int wait_ms);
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // startup: the settings the server started with (the first check).
  void BindInterfaces(bool startup = false);
  // The periodic pass: rebinding, failed authorisation requests, idle
  // strikes.
  void PeriodicCheck(bool startup = false);
  // Thread-safe reads for tests.
  size_t GetBoundCount() const;
  size_t GetConnectionCount() const;
  // The UDP sockets of publishers open now.
  size_t GetUdpSocketCount() const;

  // IRtpUdpRouter: a publisher's UDP sockets, by the connection they serve.
  void AddUdpRoute(int udp_socket, int rtsp_socket) override;
  void RemoveUdpRoute(int udp_socket) override;

 private:
  void CloseListener(int listen_socket);
  void AfterEvent(int socket);
  void Destroy(int socket, bool keep_socket);

  ITimeService* time_;
  RtspContextQueue* queue_;
  ServerInterfacesManager* interfaces_;
  LiveStreamManager* registry_;
  std::unique_ptr<OS::ISelector> selector_;
  RtspWakeup wakeup_;
  int64_t last_check_ = 0;
  std::map<int, std::shared_ptr<RTSPServer>> connections_;
  std::map<int, std::set<int>> listeners_;
  std::map<std::string, int> bound_interfaces_;
  std::string applied_hash_;
  std::atomic<size_t> bound_count_{0};
  ListenerBindReport bind_report_{"rtsp"};
  std::atomic<size_t> connection_count_{0};
  std::map<int, int> udp_routes_;
  std::atomic<size_t> udp_socket_count_{0};
};
