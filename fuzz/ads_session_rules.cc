// fuzz-links: tarvex_ads
// A session handler's reply to the advertising session rules POST, on a
// manager without threads: the POST is in flight for first requests of two
// sessions (one with a second request waiting), an update of a ready
// session and a session that ended meanwhile; the reply is parsed, its
// rules read, the requests completed, and the results read as players do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"

namespace {

constexpr char kUrl[] = "http://127.0.0.1:1/s";

constexpr char kDocument[] = R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}],
  "rules": [{"id": "r1", "protocols": ["hls"], "contents": [{"id": "c1"}]}],
  "session_handler": {"url": "http://127.0.0.1:1/s", "apps": ["live"], "onerror": "stop"}})";

constexpr char kReadyReply[] = R"({"rules": [{"id": "s3", "type": "session", "contents": [{"id": "c1"}]}],
  "rules_response": [{"session": 3, "rules": ["s3"], "request_interval": 30}]})";

// Takes the POST and never answers: the input is the answer.
class HoldingProcessor final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest>, IUrlRequestor*) override { return true; }
};

AdvertisingRulesRequestPtr Refresh(uint32_t session, uint64_t stream_time) {
  auto request = std::make_shared<AdvertisingRulesRequest>();
  request->session_id = session;
  request->protocol = kAdvertisingHls;
  request->app = "live";
  request->stream = "s";
  request->stream_time = stream_time;
  AdvertisingRulesManager::Instance().RefreshSessionRules(request);
  return request;
}

void Reply(const std::string& body) {
  HttpResponseParser response;
  response.SetBodyPointer(body.data());
  response.SetBodyLength(body.size());
  AdvertisingRulesManager::Instance().OnRequestProcessed(kUrlRequestPost, kUrl, 0, 0, response, 1, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HoldingProcessor processor;
  static Server* server = [] {
    auto* instance = new Server();
    instance->SetRequestsProcessor(&processor);
    return instance;
  }();
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  manager.ResetForTest();
  manager.ProcessApiResponse(kDocument);
  Refresh(3, 0);
  manager.RequestSessionRules(server);
  Reply(kReadyReply);

  std::vector<AdvertisingRulesRequestPtr> requests = {Refresh(1, 0), Refresh(1, 0), Refresh(2, 0), Refresh(3, 30),
                                                      Refresh(4, 0)};
  manager.SetSessionInfo(1, "live", "s", "", "127.0.0.1", "UA", "c1", "r1", "u");
  manager.SetSessionInactive(4, "live", "s", "", "127.0.0.1", "UA");
  manager.RequestSessionRules(server);
  Reply(std::string(reinterpret_cast<const char*>(data), size));

  size_t seen = 0;
  for (const AdvertisingRulesRequestPtr& request : requests) {
    for (const AdvertisingRulePtr& rule : request->rules) seen += rule->id.size() + rule->contents.size();
  }
  for (uint32_t session : {1u, 2u, 3u}) {
    std::vector<AdvertisingScheduledContent> out;
    manager.GetScheduledContents(out, {"r1", "s3"}, 0, 600, 0, 0, 0, true, session);
    seen += out.size();
    Refresh(session, 600);
  }
  (void)seen;
  manager.ResetForTest();
  return 0;
}
