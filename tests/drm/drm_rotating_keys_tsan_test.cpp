// Widevine keys rotating while packagers select them: the selection asks
// for and drops crypto periods from the packagers' threads while replies
// fill keys on the key-server thread and streams register on a third.
// Every key a packager gets is whole, and the thread sanitizer build sees
// no race.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/http_common/http_response.h"
#include "drm/drm_manager.h"

namespace {

// Keeps what it is given under a lock of its own: the packagers' threads
// send from inside the manager.
class LockedRequests final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.emplace_back(request->url, request->body, request->request_id);
    return true;
  }
  std::vector<std::tuple<std::string, std::string, uint64_t>> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    out.swap(sent_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::tuple<std::string, std::string, uint64_t>> sent_;
};

// The reply to a request: for each period asked, three keys of 16 equal
// bytes (the period's number plus the track's).
std::string ReplyFor(const std::string& body) {
  std::smatch match;
  uint32_t first = 0;
  uint32_t count = 1;
  if (std::regex_search(body, match, std::regex("\"request\": \"([^\"]*)\""))) {
    const std::string message = Utils::Base64Decode(match[1].str());
    std::smatch value;
    if (std::regex_search(message, value, std::regex("\"first_crypto_period_index\": (\\d+)"))) {
      first = static_cast<uint32_t>(std::stoul(value[1]));
    }
    if (std::regex_search(message, value, std::regex("\"crypto_period_count\": (\\d+)"))) {
      count = static_cast<uint32_t>(std::stoul(value[1]));
    }
  }
  std::string inner = "{\"status\":\"OK\",\"tracks\":[";
  const char* types[] = {"AUDIO", "SD", "HD"};
  for (uint32_t p = first; p < first + count; ++p) {
    for (int t = 0; t < 3; ++t) {
      if (inner.back() != '[') inner += ",";
      inner += "{\"type\":\"" + std::string(types[t]) + "\",\"key\":\"" +
               Utils::Base64Encode(std::string(16, static_cast<char>(p * 3 + t))) + "\",\"key_id\":\"AAEC\"," +
               "\"crypto_period_index\":" + std::to_string(p) + ",\"pssh\":[{\"boxes\":\"UFNTSA==\"}]}";
    }
  }
  return "{\"response\":\"" + Utils::Base64Encode(inner + "]}") + "\"}";
}

TEST(RotatingKeysThreads, SelectionRepliesAndRegistrationsAtOnce) {
  LockedRequests requests;
  DrmManager drm;
  drm.SetRequestsProcessor(&requests);
  std::atomic<int64_t> monotonic{300};
  drm.SetClocksForTesting([&] { return monotonic.load(); }, [&] { return 1000000 + monotonic.load(); });
  std::istringstream in("drm {\napp = dash\ntype = widevine\nkeyserver = http://127.0.0.1:9/wv\nwidevine_signer = s\n"
                        "widevine_aes_signing_key = 01\nwidevine_aes_signing_iv = 02\nkey_rotation_interval = 30\n"
                        "key_count = 2\n}\n");
  DrmProtectionTable table;
  ASSERT_TRUE(DrmManager::ParseConfig(in, "test", table));
  drm.ReplaceProtections(table);
  constexpr int kStreams = 4;

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      CencParamsRequest request;
      request.app = "dash";
      request.is_video = t == 0;
      request.width = 640;
      request.height = 360;
      CencSegmentResult result;
      // Until the key server below is done: a fixed count could all pass
      // before the first reply arrived.
      for (int n = 0; n < 50000000 && !stop; ++n) {
        request.stream = "s" + std::to_string(n % kStreams);
        drm.GetCencSegmentParams(request, result);
        if (!result.is_protected || result.failed || result.params.keys.empty()) continue;
        ++served;
        const auto& key = result.params.keys[0].key;
        for (uint8_t byte : key) torn += byte != key[0];
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 200 && !stop; ++n) drm.RegisterStream("dash", "s" + std::to_string(n % kStreams), 256);
  });
  // The key server: answers what was asked, the clock moving one period on
  // every few rounds.
  // Sixty rounds, then more (5 s at most) until a selection was served.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0; round < 60 || (served == 0 && std::chrono::steady_clock::now() < give_up); ++round) {
    for (const auto& [url, body, id] : requests.Take()) {
      const std::string reply = ReplyFor(body);
      const std::string text =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
      HttpResponseParser response;
      ASSERT_TRUE(response.Parse(text.data(), text.size(), true));
      drm.OnRequestProcessed(kUrlRequestPost, url, 0, 0, response, id, nullptr);
    }
    if (round % 6 == 5) monotonic += 30;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
