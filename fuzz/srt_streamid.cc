// fuzz-links: tarvex_srt
// SRT stream ids as callers send them: the split into application, stream
// and credentials, the signature and "srtauth" decision without a camera,
// the masking of secrets for log lines, and the publishers' password file
// (a fixed one, with IP rules and users) asked for the caller's user with
// no socket. The masked text never yields a credential other than "***".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/log_text.h"
#include "srt/srt_stream_id.h"

namespace {

const char kPasswordFile[] =
    R"({"publishers":{"allow":"127.0.0.0/8,::1/128","deny":"10.0.0.0/8"},)"
    R"("streams":{"live/cam1":{"users":{"alice":{"passphrase":"0123456789abcdef"},"bob":{}}},)"
    R"("live/event/cam1":{"deny":"127.0.0.2/32","users":{"carol":{"latency":"200"}}}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;  // libsrt's stream ids end at 512 bytes
  const std::string text(reinterpret_cast<const char*>(data), size);
  SrtStreamId id;
  if (ParseSrtStreamId(text, id)) {
    if (id.application.find('/') != std::string::npos || id.application.find('?') != std::string::npos ||
        id.stream.find('?') != std::string::npos) {
      std::abort();
    }
    if (!id.publishsign.empty() && !id.srtauth.empty()) std::abort();
    bool pending = false;
    std::string user;
    SrtUrlAuth(id.application, id.stream, "127.0.0.1", id.publishsign, id.srtauth, nullptr, &pending, &user, true);
    SrtUrlAuth(id.application, id.stream, "127.0.0.1", id.publishsign, id.srtauth, nullptr, &pending, &user, false);
    for (const char* ip : {"127.0.0.1", "::1", "10.1.2.3", "127.0.0.2"}) {
      CheckSrtPasswordFile("pw.json", kPasswordFile, -1, ip, id.srtauth, id.application, id.stream);
    }
  }
  // What a log line shows of a secret is "***", then at most text after a
  // blank or line end (which ends a masked value).
  const std::string masked = Utils::MaskUrlSecrets(text);
  const auto hidden = [](const std::string& value) {
    return value.empty() || (value.rfind("***", 0) == 0 &&
                             (value.size() == 3 || value.find_first_of(" \t\r\n") == 3));
  };
  SrtStreamId shown;
  if (ParseSrtStreamId(masked, shown)) {
    if (!hidden(shown.srtauth) || !hidden(shown.publishsign)) std::abort();
  }
  return 0;
}
