// fuzz-links: tarvex_access
// Answers of the outside services of access control. The first byte picks
// the reader: 0 the pay-per-view API's JSON answer, 1 its XML answer, 2 the
// authorisation handler's reply body; bit 7 turns mutual authorisation on.
// The rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/client_auth_manager.h"
#include "access/ppv_api_manager.h"

namespace {

class IgnoringClient final : public ClientAuthClient {
 public:
  void OnAuthSuccess(uint64_t) override {}
  void OnAuthFail(uint64_t, uint16_t status, const std::string& location) override {
    // Only the codes the session can answer with come out.
    if (status != 301 && status != 302 && status != 403) __builtin_trap();
    if (status == 403 && !location.empty()) __builtin_trap();
  }
  void OnAuthRequestFailed(uint64_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 0x7f) == 2) {
    IgnoringClient client;
    ClientAuthManager::DeliverReply(client, 1, answer);
    return 0;
  }
  PPVApiManager manager;
  PpvApiSettings settings;
  settings.ppv_url = "http://127.0.0.1:1/ppv";
  settings.token = "tok";
  settings.json_output = (mode & 0x7f) == 0;
  settings.mutual_authorization = (mode & 0x80) != 0;
  manager.ApplySettings("1", settings);
  bool is_json = false;
  manager.BuildSyncRequest({}, "u1", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", is_json);
  manager.ProcessPPVApiResponse(answer);
  for (const std::string& id : manager.GetDenyList()) {
    if (id.empty() || !manager.IsClientDenied(id)) __builtin_trap();
  }
  return 0;
}
