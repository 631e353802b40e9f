#pragma once
// The download thread "advd": fetches the remote advertisement contents
// into the media cache's "ads" directory, one session per content, on a
// selector of its own, and loads each content once its bytes are complete.
// It asks the rules manager which contents still need a download at most
// once per start step, so a content whose start fails at once is tried in a
// later step, never again within the same one.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ads/advertising_content.h"
#include "core/http_common/session.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

class CacheItem;
class DataCache;
class ITimeService;

class AdvertisingDownloadSession final : public ISession, public BaseSession {
 public:
  enum State : int {
    kCreated = 0,
    kConnecting = 1,
    kSendingRequest = 2,
    kReadingHeader = 3,
    kReadingBody = 4,
    kFinished = 5,
  };
  static constexpr int kBufferSize = 32768;
  static constexpr int kMaxRedirects = 3;
  // The bytes of a content are one cache item of its announced length; a
  // length beyond this is refused before anything is allocated.
  static constexpr uint64_t kMaxContentLength = uint64_t(1) << 31;

  AdvertisingDownloadSession(OS::ISelector* selector, DataCache* cache, AdvertisingContentPtr content, int64_t now);
  // Makes a complete item ready and loads the content; otherwise cancels
  // the item and puts the content back for a later download.
  ~AdvertisingDownloadSession() override;

  // Connects for url (http or https) and sends the request once connected;
  // the new descriptor, or -1 (the session is then finished).
  int Start(const std::string& url);

  bool IsFinished() const override { return state_ == kFinished; }
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { state_ = kFinished; }
  int64_t GetLastActivityTime() const override { return last_activity_; }

  // Set when the response redirected: the thread starts the session again
  // there.
  const std::string& GetRedirectLocation() const { return redirect_location_; }
  // Forgets the location and what was buffered, before a restart.
  void ClearRedirect();
  int GetDescriptor() const { return socket_.GetDescriptor(); }
  int GetState() const { return state_; }

 private:
  void OnWritable();
  void OnReadable();
  void SendRequest();
  void ReadHeader();
  // Appends bytes to the item; false (finished) when they do not fit.
  bool Append(const char* bytes, uint64_t length);
  // The item is full: complete unless the peer sent more than announced.
  void OnItemFull();
  void CloseSocket();
  bool IsComplete() const;

  DataCache* cache_;
  AdvertisingContentPtr content_;
  PeerSocket socket_;
  int state_ = kCreated;
  std::string url_;
  std::string request_;
  size_t request_sent_ = 0;
  int64_t last_activity_;
  CacheItem* item_ = nullptr;
  bool complete_ = false;
  std::string redirect_location_;
  int redirect_count_ = 0;
  std::unique_ptr<char[]> buffer_;
  int buffered_ = 0;
};

class AdvertisingDownloadThread final : public ServerThread, public OS::ISelectorEventHandler {
 public:
  AdvertisingDownloadThread(Server* server, ITimeService* clock, DataCache* cache);
  ~AdvertisingDownloadThread() override;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // One start step: starts downloads up to the session limit.
  void StartDownloads(int64_t now);
  // Ends sessions idle for timeout seconds or more.
  void SweepInactive(int64_t now, int64_t timeout);
  size_t GetSessionCount() const { return sessions_.size(); }
  // The selector the sessions use; made by Run, or before it for a test.
  void CreateSelector();
  OS::ISelector* GetSelector() const { return selector_.get(); }
  void DeleteAllSessions();

 private:
  void DeleteSession(AdvertisingDownloadSession* session);

  ITimeService* clock_;
  DataCache* cache_;
  std::unique_ptr<OS::ISelector> selector_;
  std::map<int, AdvertisingDownloadSession*> sessions_;
  std::deque<AdvertisingContentPtr> to_start_;
};
