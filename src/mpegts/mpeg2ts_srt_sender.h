#pragma once
// An MPEG-TS output over SRT: it calls its target (push), meets it
// (rendezvous), or waits for one caller on its own listening socket
// (listen); the output listener thread makes one of these per caller it
// accepts. Each SRT message carries seven transport packets.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mpegts/mpeg2ts_base_sender.h"
#include "platform/selector.h"

class Server;
struct SRT_SocketGroupData_;

// What one SRT output connection reports: its status entry in the output
// manager and, with a stream name, its viewer accounting.
struct Mpeg2tsSrtSession {
  bool statusActive = true;
  uint64_t lastBytesSent = 0;
  uint32_t sessionId = 0;
  std::string ppvId;
  bool ppvDenied = false;
  bool sessionTerminated = false;
  std::string clientIp;
  std::string host;
  int32_t clientPort = -1;
  std::string reportStreamName;
};

class Mpeg2tsSrtSender : public Mpeg2tsBaseSender {
 public:
  Mpeg2tsSrtSender(const Mpeg2tsOutputSettings& settings, OS::ISelector* selector, const StreamMap& streams,
                   Mpeg2tsUDPSenderManager* manager = nullptr, bool accepted = false, bool template_mode = false);
  ~Mpeg2tsSrtSender() override;

  bool Open() override;
  void OnClosed() override;
  void ReportStatus(bool final) override;
  bool EnableWriteEvents() override;
  bool DisableWriteEvents() override;
  bool SendPending() override;

  // A Listening sender takes its caller; otherwise exactly the writable
  // bit runs a step and anything else fails the sender.
  void OnSocketEvent(uint32_t events);
  // For a sender made by the output listener: takes the caller waiting on
  // listen_socket (for a "{STREAM_ID}" output, with the stream it names).
  bool AcceptCaller(int listen_socket);
  bool HasStreamIdTemplate() const { return templateMode_; }
  // Where viewer sessions are opened and the deny list is read; without
  // one, callers are served without being counted.
  void SetServer(Server* server) { server_ = server; }
  // Refreshes the sticky termination and pay-per-view denial of the
  // caller's viewer session.
  bool IsAccessDenied() override;
  bool IsAccepted() const { return accepted_; }
  const Mpeg2tsSrtSession& GetSession() const { return session_; }

 private:
  // Takes the peer's address and, with a report name, nothing more here:
  // the connection is served and shown in the status.
  bool RegisterSRTSession(int socket, const sockaddr* peer, const std::string& stream_key);
  void SetCallerDescription();
  bool OpenGroup();
  // One seven-packet message to every member of the bonded group; logs the
  // members whose connection state the send changed.
  int SendToGroup(const char* data, int size);

  OS::ISelector* selector_;
  Server* server_ = nullptr;
  bool accepted_;
  bool templateMode_;
  Mpeg2tsSrtSession session_;
  bool bonding_ = false;
  // The group's members as libsrt last reported them, and the copy each
  // send compares against (kept to reuse its storage).
  std::vector<SRT_SocketGroupData_> groupMembers_;
  std::vector<SRT_SocketGroupData_> groupBefore_;
};

// "{STREAM_ID}" as the only source's app and stream, blanks trimmed.
bool IsStreamIdTemplate(const Mpeg2tsOutputSettings& settings);
// "host:port"; false without a ':'.
bool ParseHostPort(const std::string& text, std::string& host, int& port);
