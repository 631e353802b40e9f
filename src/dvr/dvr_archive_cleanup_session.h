#pragma once
// "/manage/dvr/cleanup_archive/": the management API reads the request and
// hands the open connection over; a "manage_dvr" thread runs the deletion
// here (it may take long on a big archive, which is why it is not done on
// the API's own thread) and answers with one small JSON reply. The session
// never reads: it waits for writability or for the peer to go.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/socket_buffer.h"
#include "core/net/base_session.h"
#include "dvr/dvr_management_thread.h"

class AccessLogEntry;
class PeerSocket;

// An unsigned decimal with an optional sign ("-" wraps as two's
// complement, so "-1" is the largest value); nothing else allowed, nothing
// beyond 64 bits. False when the text is not such a number.
bool ParseCleanupNumber(const std::string& text, uint64_t* value);

// The archive deletion of DvrManager::DeleteArchiveContent (key, target
// depth in minutes, older-than and newer-than in UTC seconds; 0 = not
// given): 0 no such archive, 1 not ready, 2 deleted.
using DvrContentDeleter = std::function<int(const std::string&, uint64_t, uint64_t, uint64_t)>;

class DvrArchiveCleanup : public DvrManagementRequestProcessor, public BaseSession {
 public:
  static constexpr uint32_t kReplyLimit = 1024;

  // Watches the socket for the peer's close only; throws
  // FatalSessionErrorException when the selector refuses it. An empty
  // deleter means DvrManager's.
  DvrArchiveCleanup(OS::ISelector& selector, std::shared_ptr<PeerSocket> socket, std::string stream, std::string url,
                    std::shared_ptr<AccessLogEntry> log_entry, DvrContentDeleter deleter = nullptr);
  ~DvrArchiveCleanup() override;

  // Reads the query, runs the deletion and queues the reply.
  void ParseRequest();
  // Queues one reply (empty body: the standard page of status) and sends
  // what the socket takes now; false when it cannot be queued or sent.
  bool SendReply(uint16_t status, const std::string& body);

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  bool IsFinished() override { return finished_; }

 private:
  bool SendPending();
  void OnWritable();
  void Close();

  std::shared_ptr<PeerSocket> socket_;
  std::string stream_;
  std::string url_;
  std::shared_ptr<AccessLogEntry> log_entry_;
  DvrContentDeleter deleter_;
  SocketBuffer reply_;
  bool finished_ = false;
};

// The sessions of the "manage_dvr" threads: a cleanup request becomes a
// DvrArchiveCleanup that has already run and queued its reply; other
// request types get none (the thread drops them with their socket).
std::shared_ptr<DvrManagementRequestProcessor> MakeDvrManagementSession(OS::ISelector& selector,
                                                                        const DvrManagementRequest& request);
