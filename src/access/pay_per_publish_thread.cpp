#include "access/pay_per_publish_thread.h"

#include <json-c/json.h>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "core/base/log_text.h"
#include "core/base/host_utils.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/client/sync_http_client.h"

namespace {

struct JsonPut {
  void operator()(json_object* value) const { json_object_put(value); }
};

// Only plain decimal digits: "12abc" or "-1" are no seq.
bool ParseSeq(const std::string& text, uint64_t& seq) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  seq = value;
  return true;
}

}  // namespace

PayPerPublishThread::PayPerPublishThread(Server* server, PayPerPublishManager& manager)
    : ServerThread(server, std::string()), manager_(manager) {}

int PayPerPublishThread::Run() {
  SetLogThreadName("payperpublish");
  LogDebug("PayPerPublishThread started");
  for (;;) {
    Batch batch;
    bool interrupted = false;
    try {
      HandleBatch(batch);
      continue;
    } catch (const boost::thread_interrupted&) {
      LogDebug("exit requested");
      interrupted = true;
    } catch (const std::exception& error) {
      LogError("std::exception caught what()='%s'", error.what());
    } catch (...) {
      LogError("unknown exception caught");
    }
    // Whatever was taken is answered, so no publisher waits for a batch that
    // was dropped; a failure in one batch never ends the thread.
    try {
      if (!batch.empty()) manager_.ProcessAuthResults(FailAuthRequests(batch));
    } catch (...) {
      LogError("unknown exception caught");
    }
    if (interrupted) break;
    // A failure that repeats must not spin the thread.
    try {
      boost::this_thread::sleep_for(boost::chrono::seconds(1));
    } catch (const boost::thread_interrupted&) {
      LogDebug("exit requested");
      break;
    }
  }
  LogDebug("PayPerPublishThread stopped");
  return 0;
}

void PayPerPublishThread::HandleBatch(Batch& batch) {
  manager_.WaitAuthRequests(batch);
  std::string url;
  int32_t interval = 0;
  manager_.GetSettings(url, interval);
  if (interval > 0) boost::this_thread::sleep_for(boost::chrono::seconds(interval));
  manager_.TakeAuthRequests(batch);
  if (batch.empty()) return;
  Decisions decisions;
  if (url.empty()) {
    for (const PayPerPublishAuthRequest& request : batch) decisions[request.seq] = true;
  } else {
    decisions = SendAuthRequests(url, batch);
  }
  manager_.ProcessAuthResults(decisions);
  batch.clear();
}

std::string PayPerPublishThread::BuildAuthRequestBody(const Batch& batch) {
  std::string body = "{\"PublishAuthRequest\":[";
  bool first = true;
  for (const PayPerPublishAuthRequest& request : batch) {
    if (!first) body += ',';
    first = false;
    body += '{';
    body += JsonUInt64Field("seq", request.seq, false);
    body += ',';
    body += JsonStringField("id", request.id);
    body += ',';
    body += JsonStringField("ip", request.ip);
    body += ',';
    body += JsonStringField("stream", request.stream);
    body += '}';
  }
  body += "]}";
  return body;
}

PayPerPublishThread::Decisions PayPerPublishThread::FailAuthRequests(const Batch& batch) {
  Decisions decisions;
  for (const PayPerPublishAuthRequest& request : batch) decisions[request.seq] = request.allow_by_default;
  return decisions;
}

PayPerPublishThread::Decisions PayPerPublishThread::SendAuthRequests(const std::string& url, const Batch& batch) {
  std::vector<std::string> items;
  Utils::Split(url, '/', items, false);
  std::string host;
  uint32_t port = 0;
  const bool known_scheme = items.size() >= 2 && (items[0] == "http:" || items[0] == "https:");
  const bool tls = known_scheme && items[0] == "https:";
  if (!known_scheme || !Utils::SplitHostName(items[1], host, port, tls ? 443 : 80)) {
    LogError("invalid url. add requests considered as failed(allow_by_default considered) url=%s",
             Utils::MaskUrlSecrets(url).c_str());
    return FailAuthRequests(batch);
  }
  std::string path;
  for (size_t i = 2; i < items.size(); ++i) path += "/" + items[i];
  if (path.empty()) path = "/";

  const int fd = SyncHttpConnect(host, static_cast<int>(port), ProxySettings());
  if (fd < 0) return FailAuthRequests(batch);
  const std::string request =
      BuildSyncHttpRequest(BuildAuthRequestBody(batch), host, path, "POST", "application/json");
  std::string reply;
  const int result = tls ? SyncHttpExchangeTls(fd, request, reply, host, kReplyLimit)
                         : SyncHttpExchangePlain(fd, request, reply, kReplyLimit);
  SyncHttpClose(fd);
  if (result != kSyncOk) {
    LogError("auth request(%s) status = %d", Utils::MaskUrlSecrets(url).c_str(), result);
    return FailAuthRequests(batch);
  }
  LogDebug("auth request(%s) status = %d", Utils::MaskUrlSecrets(url).c_str(), 0);
  return ProcessAuthResponse(reply, batch);
}

PayPerPublishThread::Decisions PayPerPublishThread::ProcessAuthResponse(const std::string& body, const Batch& batch) {
  LogDebug("parsing json='%s'", body.c_str());
  std::unique_ptr<json_object, JsonPut> root(json_tokener_parse(body.c_str()));
  if (!root || !json_object_is_type(root.get(), json_type_object) || std::strlen(body.c_str()) != body.size()) {
    LogError("error parsing json='%s'", body.c_str());
    return FailAuthRequests(batch);
  }
  Decisions answered;
  json_object_object_foreach(root.get(), key, value) {
    if (std::strcmp(key, "PublishAuthResponse") != 0) {
      LogError("wrong response. json='%s'", body.c_str());
      return FailAuthRequests(batch);
    }
    // Anything but an array answers nothing: each request then falls back.
    if (value == nullptr || !json_object_is_type(value, json_type_array)) continue;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(value, i);
      if (element == nullptr) continue;
      if (!json_object_is_type(element, json_type_object)) {
        LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), body.c_str());
        continue;
      }
      const std::string seq_text = Utils::JsonGetString(Utils::JsonMember(element, "seq"));
      const std::string status = Utils::JsonGetString(Utils::JsonMember(element, "status"));
      uint64_t seq = 0;
      if (status.empty() || !ParseSeq(seq_text, seq)) continue;
      answered[seq] = status == "success";
    }
  }
  // Only this batch's requests are decided here: an answer naming another
  // seq must not decide a publisher that is still being gathered.
  Decisions decisions;
  for (const PayPerPublishAuthRequest& request : batch) {
    const auto found = answered.find(request.seq);
    if (found != answered.end()) {
      decisions[request.seq] = found->second;
    } else {
      LogError("error parsing json='%s'", body.c_str());
      decisions[request.seq] = request.allow_by_default;
    }
  }
  return decisions;
}
