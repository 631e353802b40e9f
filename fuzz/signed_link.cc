// fuzz-links: tarvex_access
// "qorAuthSign" link parameters as viewers send them: percent-decoding,
// Base64, the name=value pairs, the time stamp and the hash check of the
// hotlink protection with a fixed password and clock. The first byte picks
// the form of the rest: odd, the decoded link text (the harness encodes it
// as a web site would, so mutations reach the pairs); even, the raw
// parameter as it stands in the URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/qorauth_manager.h"
#include "access/signed_link.h"
#include "core/base/base64.h"
#include "core/base/session_types.h"

namespace {

// 2024-03-05 17:04:09 UTC.
constexpr int64_t kNow = 1709658249;

QorAuthManager& Manager() {
  static QorAuthManager* manager = [] {
    auto* created = new QorAuthManager(nullptr, nullptr, nullptr, nullptr);
    created->SetUtcClock([] { return kNow; });
    AuthRule tolerant;
    tolerant.app_name = "live";
    tolerant.password = "pw";
    tolerant.protocols = {"HLS", "RTMP"};
    tolerant.time_tolerance = 30;
    AuthRule strict = tolerant;
    strict.password = "other";
    strict.time_tolerance = 0;
    created->SetRules({strict, tolerant}, "fuzz");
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
  if (size == 0 || size > 4096) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string raw = (data[0] & 1) != 0 ? PercentEncode(Utils::Base64Encode(rest)) : rest;

  std::string text;
  SignedLinkParams params;
  const SignedLinkParse parsed = ParseSignedLink(raw, text, params);
  if (parsed != SignedLinkParse::kParsed && (params.has_id || params.has_server_time)) std::abort();
  if (parsed == SignedLinkParse::kParsed) {
    int64_t seconds = 0;
    std::string error;
    if (ParseSignedLinkTime(params.server_time, seconds, error) == SignedLinkTimeParse::kOk &&
        FormatSignedLinkTime(seconds).empty()) {
      std::abort();
    }
    (void)SignedLinkValidSeconds(params.validminutes);
    if (SignedLinkHashEquals(SignedLinkExpectedHash(SignedLinkKey(params, "127.0.0.1"), "pw", params, ""),
                             params.hash_value) &&
        params.hash_value.size() != 24) {
      std::abort();  // an MD5 in Base64 has 24 characters
    }
  }

  for (int32_t type : {SessionTypes::kHls, SessionTypes::kDash}) {
    int32_t session_type = type;
    std::string client_id;
    const int32_t result = Manager().Authorize("localhost", "live", "t", "127.0.0.1", session_type, "ua", "", raw,
                                               client_id, true);
    if (result < 0 || result > 3) std::abort();
    // Without a signing rule for the protocol the link decides nothing.
    if (type == SessionTypes::kDash && result != 0) std::abort();
    if (client_id != (parsed == SignedLinkParse::kParsed && params.has_id ? params.id : std::string())) std::abort();
  }
  return 0;
}
