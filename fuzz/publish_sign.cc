// fuzz-links: tarvex_access
// "publishsign" values as encoders send them, checked against an
// application with a fixed password, and the authorisation service's
// "PublishAuthResponse" answers. The first byte picks the form of the rest:
// 0, a service answer for a batch of three requests; odd, the decoded
// signature text (the harness encodes it as an encoder would, so mutations
// reach the members); otherwise the raw parameter as it stands in the URL.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_thread.h"
#include "core/base/base64.h"

namespace {

struct Silent : PayPerPublishAuthInterface {
  void OnPublishAuthSuccess() override {}
  void OnPublishAuthFail() override {}
  void OnPublishAuthRequestFailed() override {}
};

PayPerPublishManager& Manager() {
  static PayPerPublishManager* manager = [] {
    auto* created = new PayPerPublishManager();
    PayPerPublishSettings settings;
    settings.apps.push_back(PayPerPublishApp{"live", "secret", false});
    created->ApplySettings("fuzz", settings);
    return created;
  }();
  return *manager;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    PayPerPublishThread::Batch batch(3);
    for (uint64_t i = 0; i < batch.size(); ++i) {
      batch[i].seq = i * 7;
      batch[i].allow_by_default = (i & 1) != 0;
    }
    const PayPerPublishThread::Decisions decisions = PayPerPublishThread::ProcessAuthResponse(rest, batch);
    if (decisions.size() != batch.size()) __builtin_trap();
    return 0;
  }
  const std::string value = (data[0] & 1) != 0 ? PercentEncode(Utils::Base64Encode(rest)) : rest;
  Silent publisher;
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  const int code = Manager().CheckPublishSign(&publisher, holder, "127.0.0.1", "live", "t", value, false, nullptr);
  if (code == PayPerPublishManager::kAllowed) Manager().RemoveAuthInfo(holder);
  return 0;
}
