#include "live/pub_unpub_notifications_manager.h"

#include <ctime>
#include <exception>
#include <utility>

#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/server/server.h"

PubUnpubNotificationsManager::PubUnpubNotificationsManager(Server& server)
    : handler_([&server]() -> IUrlRequestHandler* {
        try {
          return &server.GetRequestsProcessor();
        } catch (const std::exception&) {
          return nullptr;  // logged by the server
        }
      }) {}

PubUnpubNotificationsManager::PubUnpubNotificationsManager(HandlerSource handler) : handler_(std::move(handler)) {}

PubUnpubNotificationsManager::~PubUnpubNotificationsManager() = default;

void PubUnpubNotificationsManager::SetSettings(const std::string& url, const std::string& token,
                                               bool mutual_authorization) {
  {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    url_ = url;
    token_ = token;
    mutual_authorization_ = mutual_authorization;
    enabled_.store(!url.empty(), std::memory_order_release);
  }
  if (url.empty()) {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    publish_queue_.clear();
    unpublish_queue_.clear();
  }
}

bool PubUnpubNotificationsManager::IsMutualAuthorization() const {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return mutual_authorization_;
}

void PubUnpubNotificationsManager::Queue(std::deque<Event>& queue, Event event, const char* what) {
  if (!IsEnabled()) return;
  std::lock_guard<std::mutex> guard(queue_mutex_);
  if (queue.size() >= kMaxQueuedEvents) {
    LogError("%s notifications queue size=%llu", what, static_cast<unsigned long long>(queue.size()));
    return;
  }
  event.order = next_order_++;
  queue.push_back(std::move(event));
}

void PubUnpubNotificationsManager::QueuePublish(const std::string& name, uint32_t protocol,
                                                const std::string& publisher, bool has_publisher) {
  Event event;
  event.publish = true;
  event.name = name;
  event.protocol = protocol;
  event.publisher = publisher;
  event.has_publisher = has_publisher;
  event.time = static_cast<int64_t>(time(nullptr));
  Queue(publish_queue_, std::move(event), "publish");
}

void PubUnpubNotificationsManager::QueueUnpublish(const std::string& name, uint32_t protocol) {
  Event event;
  event.publish = false;
  event.name = name;
  event.protocol = protocol;
  event.time = static_cast<int64_t>(time(nullptr));
  Queue(unpublish_queue_, std::move(event), "unpublish");
}

std::string PubUnpubNotificationsManager::EventJson(const Event& event) {
  std::string json = event.publish ? "{\"event\":\"publish\",\"stream\":\"" : "{\"event\":\"unpublish\",\"stream\":\"";
  Utils::JsonEscapeAppend(json, event.name);
  json += "\",\"protocol\":\"";
  json += LiveStreamProtocolName(event.protocol);
  json += '"';
  if (event.publish && event.has_publisher) {
    json += ",\"publisher\":\"";
    Utils::JsonEscapeAppend(json, event.publisher);
    json += '"';
  }
  json += ",\"time\":";
  json += std::to_string(event.time);
  json += '}';
  return json;
}

void PubUnpubNotificationsManager::ProcessQueue() {
  std::deque<Event> publish;
  std::deque<Event> unpublish;
  {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    publish.swap(publish_queue_);
    unpublish.swap(unpublish_queue_);
  }
  if (publish.empty() && unpublish.empty()) return;
  std::string url;
  std::string token;
  {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    url = url_;
    token = token_;
  }
  if (url.empty()) return;
  IUrlRequestHandler* handler = handler_ ? handler_() : nullptr;
  if (handler == nullptr) {
    LogError("no requests processor for publish notifications, dropped=%llu",
             static_cast<unsigned long long>(publish.size() + unpublish.size()));
    return;
  }
  // Both queues are in event order; merged, a replaced stream's unpublish
  // goes before its successor's publish.
  while (!publish.empty() || !unpublish.empty()) {
    std::deque<Event>& from = unpublish.empty() || (!publish.empty() && publish.front().order < unpublish.front().order)
                                  ? publish
                                  : unpublish;
    auto request = std::make_unique<UrlRequest>(kUrlRequestPost, url);
    request->body = EventJson(from.front());
    request->content_type = "application/json";
    request->access_token = token;
    from.pop_front();
    if (!handler->SendHttpRequest(std::move(request), this)) {
      LogError("failed to send publish notification url='%s'", url.c_str());
    }
  }
}

void PubUnpubNotificationsManager::OnRequestProcessed(int32_t, const std::string&, uint64_t, uint64_t,
                                                      HttpResponseParser&, uint64_t, std::shared_ptr<PeerSocket>) {}

void PubUnpubNotificationsManager::OnRequestFailed(int32_t, const std::string&, HttpResponseParser*, uint64_t,
                                                   std::shared_ptr<PeerSocket>) {}

size_t PubUnpubNotificationsManager::GetPublishQueueSize() const {
  std::lock_guard<std::mutex> guard(queue_mutex_);
  return publish_queue_.size();
}

size_t PubUnpubNotificationsManager::GetUnpublishQueueSize() const {
  std::lock_guard<std::mutex> guard(queue_mutex_);
  return unpublish_queue_.size();
}
