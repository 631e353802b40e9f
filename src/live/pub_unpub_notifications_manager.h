#pragma once
// Publish and unpublish notifications: every stream that the registry
// registers or drops becomes an event, queued here and posted as an HTTP
// request to the configured address by the utility thread's 500-ms task,
// through the server's requests processor. A notification is done once it
// is handed over: its reply or failure changes nothing and it is never sent
// again.
//
// Each event is posted as a small JSON object, POST with "application/json":
//   {"event":"publish","stream":"<app>/<stream>","protocol":"RTMP","publisher":"<ip>","time":<unix seconds>}
//   {"event":"unpublish","stream":"<app>/<stream>","protocol":"RTMP","time":<unix seconds>}
// ("publisher" only when the source has an address), with the token as
// "x-access-token" when one is set. Events go out in the order they
// happened, publish and unpublish mixed.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/live/live_stream_interfaces.h"
#include "core/client/url_request.h"

class Server;

class PubUnpubNotificationsManager final : public IUrlRequestor, public IPublishNotifier {
 public:
  // Where requests go: the server's requests processor, or null while there
  // is none.
  using HandlerSource = std::function<IUrlRequestHandler*()>;

  explicit PubUnpubNotificationsManager(Server& server);
  explicit PubUnpubNotificationsManager(HandlerSource handler);
  ~PubUnpubNotificationsManager() override;

  // Notifications are on exactly when url is not empty; turning them off
  // drops what is queued.
  void SetSettings(const std::string& url, const std::string& token, bool mutual_authorization);
  bool IsEnabled() const override { return enabled_.load(std::memory_order_acquire); }
  bool IsMutualAuthorization() const;

  void QueuePublish(const std::string& name, uint32_t protocol, const std::string& publisher,
                    bool has_publisher) override;
  void QueueUnpublish(const std::string& name, uint32_t protocol) override;
  // Posts every queued event (one request each).
  void ProcessQueue();

  // The reply and the failure alike end the notification.
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override;

  size_t GetPublishQueueSize() const;
  size_t GetUnpublishQueueSize() const;

  // Events are dropped while this many of their kind are queued.
  static constexpr size_t kMaxQueuedEvents = 10001;

 private:
  struct Event {
    uint64_t order = 0;
    bool publish = true;
    std::string name;
    uint32_t protocol = 0;
    std::string publisher;
    bool has_publisher = false;
    int64_t time = 0;
  };
  void Queue(std::deque<Event>& queue, Event event, const char* what);
  static std::string EventJson(const Event& event);

  HandlerSource handler_;
  mutable std::mutex settings_mutex_;
  std::string url_;
  std::string token_;
  bool mutual_authorization_ = false;
  std::atomic<bool> enabled_{false};
  mutable std::mutex queue_mutex_;
  std::deque<Event> publish_queue_;
  std::deque<Event> unpublish_queue_;
  uint64_t next_order_ = 0;
};
