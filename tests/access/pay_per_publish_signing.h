#pragma once
// Publish signatures and pay-per-publish settings for the tests of every
// ingest: a signature made the way an encoder's operator makes one, and the
// manager's own queue driven in place of its thread.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "core/base/base64.h"
#include "core/base/digest.h"

namespace test {

// Percent-encodes everything but letters and digits, as a URL carries it.
inline std::string UrlEncodeAll(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// The "publishsign" value of the decoded text members ("id=..&sign=..").
inline std::string EncodePublishSign(const std::string& members) {
  return UrlEncodeAll(Utils::Base64Encode(members));
}

// A valid signature of id for path ("/app/stream") under password; ip, when
// given, is signed and carried as the "ip" member.
inline std::string MakePublishSign(const std::string& id, const std::string& path, const std::string& password,
                                   const std::string& ip = std::string()) {
  const std::string sign = Utils::Md5Base64(id + path + password + ip);
  std::string members = "id=" + id + "&sign=" + sign;
  if (!ip.empty()) members += "&ip=" + ip;
  return EncodePublishSign(members);
}

// A valid signature whose Base64 text is letters and digits only, for
// carriers that would take "+", "/" or "=" apart (an SRT stream id inside
// a URL): the id is id_prefix with a number appended until it is; the id
// used is returned in id_out.
inline std::string MakePlainPublishSign(const std::string& id_prefix, const std::string& path,
                                        const std::string& password, std::string* id_out) {
  for (int n = 0; n < 10000; ++n) {
    const std::string id = id_prefix + std::to_string(n);
    const std::string text = Utils::Base64Encode("id=" + id + "&sign=" + Utils::Md5Base64(id + path + password));
    if (text.find_first_of("+/=") != std::string::npos) continue;
    if (id_out != nullptr) *id_out = id;
    return text;
  }
  return std::string();
}

// One listed application; an empty url admits valid signatures at once.
inline void ConfigurePayPerPublish(const std::string& app, const std::string& password,
                                   const std::string& url = std::string(), bool allow_by_default = false,
                                   PayPerPublishManager& manager = PayPerPublishManager::Instance()) {
  PayPerPublishSettings settings;
  settings.url = url;
  settings.apps.push_back(PayPerPublishApp{app, password, allow_by_default});
  manager.ApplySettings("test", std::move(settings));
}

inline void ClearPayPerPublish(PayPerPublishManager& manager = PayPerPublishManager::Instance()) {
  manager.ApplySettings(std::string(), PayPerPublishSettings());
}

// Answers every queued request as the service would; the count answered.
inline size_t DecideQueuedPublishers(bool allowed, PayPerPublishManager& manager = PayPerPublishManager::Instance()) {
  std::vector<PayPerPublishAuthRequest> requests;
  manager.TakeAuthRequests(requests);
  std::map<uint64_t, bool> decisions;
  for (const PayPerPublishAuthRequest& request : requests) decisions[request.seq] = allowed;
  manager.ProcessAuthResults(decisions);
  return requests.size();
}

// Throws every registered publisher out, as publish control does.
inline void DenyAllPublishers(PayPerPublishManager& manager = PayPerPublishManager::Instance()) {
  std::vector<uint64_t> keys;
  for (uint64_t key = 0; key < 4096; ++key) keys.push_back(key);
  manager.DenyPublishers(keys);
}

}  // namespace test
