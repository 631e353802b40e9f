#pragma once
// AES-128 protections for tests of the HLS writers, installed the way an
// operator would: a drm.conf group or the panel's default key. Header-only:
// it uses the DRM library of the test program, which the support library
// does not link.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/http_common/http_response.h"
#include "drm/cpix_documents.h"
#include "drm/drm_manager.h"

namespace test {

// app's chunks are encrypted with key (32 hexadecimal digits).
inline void InstallAes128Group(const std::string& app, const std::string& key) {
  std::istringstream in("drm {\napp = " + app + "\ntype = hls_aes128\nkey = " + key + "\n}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
}

// app's keys come from a VCAS key server that has not answered: every
// chunk of it is refused until another protection is installed.
inline void InstallUnavailableKey(const std::string& app) {
  std::istringstream in("drm {\napp = " + app + "\ntype = vcas\nkeyserver = http://127.0.0.1:9\n}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
}

// The panel's default key (standard Base64 of 16 bytes), for every
// application without a group; empty clears it.
inline void InstallDefaultKey(const std::string& base64) {
  DrmManager::Instance().ApplyHlsDrmSettings("test", base64, "", "/nonexistent/drm.conf");
}

// A requests processor that keeps what it is given; nothing is sent.
class FakeKeyRequests final : public IUrlRequestHandler {
 public:
  struct Sent {
    int32_t method = 0;
    std::string url;
    std::string body;
    std::string content_type;
    std::string authorization;
    std::string access_token;
    uint64_t id = 0;
    std::string log_url;
  };
  bool RequestExternalResource(int32_t method, const std::string& url, bool, IUrlRequestor*, uint64_t, uint64_t,
                               uint8_t*, uint32_t, const S3Credentials&, const std::string& body,
                               uint64_t request_id) override {
    if (refuse) return false;
    sent.push_back({method, url, body, "", "", "", request_id, ""});
    return true;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    if (refuse) return false;
    sent.push_back({request->method, request->url, request->body, request->content_type, request->authorization,
                    request->access_token, request->request_id, request->log_url});
    return true;
  }
  bool refuse = false;
  std::vector<Sent> sent;
};

// A CPIX reply: one content key (kid UUID text, 16 key bytes, explicit IV
// when not empty) and DRMSystem elements for (system id, PSSH bytes, key URI).
struct CpixSystem {
  std::string system_id;
  std::string pssh;
  std::string key_uri;
};
inline std::string CpixReply(const std::string& kid, const std::string& key, const std::string& iv,
                             const std::vector<CpixSystem>& systems) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cpix:CPIX xmlns:cpix=\"urn:dashif:org:cpix\" "
      "xmlns:pskc=\"urn:ietf:params:xml:ns:keyprov:pskc\"><cpix:ContentKeyList><cpix:ContentKey kid=\"" +
      kid + "\"";
  if (!iv.empty()) doc += " explicitIV=\"" + Utils::Base64Encode(iv) + "\"";
  doc += "><cpix:Data><pskc:Secret><pskc:PlainValue>" + Utils::Base64Encode(key) +
         "</pskc:PlainValue></pskc:Secret></cpix:Data></cpix:ContentKey></cpix:ContentKeyList><cpix:DRMSystemList>";
  for (const CpixSystem& system : systems) {
    doc += "<cpix:DRMSystem kid=\"" + kid + "\" systemId=\"" + system.system_id + "\">";
    if (!system.pssh.empty()) doc += "<cpix:PSSH>" + Utils::Base64Encode(system.pssh) + "</cpix:PSSH>";
    if (!system.key_uri.empty()) {
      doc += "<cpix:URIExtXKey>" + Utils::Base64Encode(system.key_uri) + "</cpix:URIExtXKey>";
    }
    doc += "</cpix:DRMSystem>";
  }
  return doc + "</cpix:DRMSystemList></cpix:CPIX>";
}

// Answers request sent with status and body, as the processor would.
inline void AnswerKeyRequest(DrmManager& drm, const FakeKeyRequests::Sent& sent, int status,
                             const std::string& body) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpResponseParser response;
  EXPECT_TRUE(response.Parse(text.data(), text.size(), true));
  if (status == 200) {
    drm.OnRequestProcessed(sent.method, sent.url, 0, 0, response, sent.id, nullptr);
  } else {
    drm.OnRequestFailed(sent.method, sent.url, &response, sent.id, nullptr);
  }
}

// A CENC key for app/stream, as a PallyCon key server hands it out: the
// group goes in (scheme "cenc" or "cbcs", extra lines appended), the
// stream's set-up asks the fake processor, and the reply fills the key.
struct CencTestKey {
  std::string scheme = "cenc";
  std::string kid = "10111213-1415-1617-1819-1a1b1c1d1e1f";
  std::string key = "0123456789abcdef";
  std::string iv;  // explicit IV (16 bytes: FairPlay)
  std::vector<CpixSystem> systems = {{kCpixWidevineSystemId, "", ""}};
  std::string extra;  // more drm.conf lines
};
inline FakeKeyRequests& TestKeyRequests() {
  static FakeKeyRequests requests;
  return requests;
}
inline void InstallCencKey(const std::string& app, const std::string& stream, const CencTestKey& key = {}) {
  std::istringstream in("drm {\napp = " + app + "\ntype = pallycon\nkeyserver = http://127.0.0.1:9/cpix\n"
                        "pallycon_kms_token = t\ncenc_scheme_type = " + key.scheme + "\n" + key.extra + "}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager& drm = DrmManager::Instance();
  drm.ReplaceProtections(table);
  // A key of an earlier call would be kept: this one is asked for anew.
  drm.DropApplicationKeys(app);
  FakeKeyRequests& requests = TestKeyRequests();
  drm.SetRequestsProcessor(&requests);
  requests.sent.clear();
  EXPECT_TRUE(drm.EnsureStreamProtection(app, stream));
  ASSERT_EQ(requests.sent.size(), 1u);
  AnswerKeyRequest(drm, requests.sent[0], 200, CpixReply(key.kid, key.key, key.iv, key.systems));
}

// app is protected by a key server that has not answered: its tracks are
// protected and wait for a key.
inline void InstallWaitingCencKey(const std::string& app) {
  std::istringstream in("drm {\napp = " + app + "\ntype = pallycon\nkeyserver = http://127.0.0.1:9/cpix\n"
                        "pallycon_kms_token = t\n}\n");
  DrmProtectionTable table;
  EXPECT_TRUE(DrmManager::ParseConfig(in, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
  DrmManager::Instance().SetRequestsProcessor(&TestKeyRequests());
}

inline void ClearDrm() {
  DrmManager::Instance().ReplaceProtections(DrmProtectionTable());
  InstallDefaultKey("");
}

// The pace every key-server kind asks again for a key that failed at
// wall: from the failure, ask is called at each step and the request it
// sends (if it must) is failed in turn with a 403 and a refused connection
// (as the processor reports it): 2, 4, 8, then every 10 s. Then a minute
// of failures every 10 s. Returns false (with a failure) at a wrong step.
inline bool ExpectKeyRetryPace(int64_t& wall, FakeKeyRequests& requests, DrmManager& drm,
                               const std::function<void()>& ask) {
  const std::pair<int64_t, bool> steps[] = {{1, false}, {1, true},  {3, false}, {1, true},  {7, false},
                                            {1, true},  {9, false}, {1, true},  {9, false}, {1, true},
                                            {10, true}, {10, true}, {10, true}, {10, true}, {10, true},
                                            {10, true}};
  bool refused = false;
  for (const auto& [seconds, asked] : steps) {
    const size_t before = requests.sent.size();
    wall += seconds;
    ask();
    EXPECT_EQ(requests.sent.size(), before + (asked ? 1 : 0)) << "at " << wall;
    if (requests.sent.size() != before + (asked ? 1 : 0)) return false;
    if (!asked) continue;
    const FakeKeyRequests::Sent& sent = requests.sent.back();
    if (refused) {
      drm.OnRequestFailureReason(sent.id, "cannot connect to '127.0.0.1:9': Connection refused");
      drm.OnRequestFailed(sent.method, sent.url, nullptr, sent.id, nullptr);
    } else {
      AnswerKeyRequest(drm, sent, 403, "");
    }
    refused = !refused;
  }
  return true;
}

}  // namespace test
