#include "srt/srt_refusal_log.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "srt/lib/srt_library.h"

namespace {

// What libsrt logs (warning) for every handshake it answers with a
// rejection: "processConnectRequest: rsp(REJECT): 1010 - Incorrect
// passphrase".
constexpr char kRejectMarker[] = "rsp(REJECT): ";
// What libsrt logs (notice) for every datagram addressed to a listener
// that is no handshake at all: "Listener managed the connection request
// from: 10.0.0.1:5000 result:INVALID". Datagrams naming a socket id that
// does not exist are dropped by libsrt without a word, so garbage is seen
// here only where it reaches the listener.
constexpr char kRequestMarker[] = "connection request from: ";
constexpr char kInvalidMarker[] = " result:INVALID";
// Callers remembered for the rate limit; past this the oldest go.
constexpr size_t kMaxCallers = 1024;

struct Caller {
  std::string address;  // "ip:port"
  std::string ip;
  std::string stream_id;  // masked and escaped
  // The listen callback logged its own refusal: libsrt's line about the
  // same handshake ("1000 - Unknown or erroneous") says nothing more.
  bool refused = false;
};
thread_local Caller t_caller;

struct Seen {
  int64_t last = 0;
  uint32_t suppressed = 0;
};
std::mutex g_seen_lock;
std::map<std::string, Seen>& SeenCallers() {
  static auto* seen = new std::map<std::string, Seen>();
  return *seen;
}

void OnSrtLog(void* /*opaque*/, int level, const char* /*file*/, int /*line*/, const char* /*area*/,
              const char* message) {
  HandleSrtLogLine(level, message, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace

void NoteSrtCaller(const sockaddr* peer, const char* stream_id) {
  uint16_t port = 0;
  t_caller.ip = peer != nullptr ? GetPeerIp(peer, &port) : std::string();
  t_caller.address = t_caller.ip + ":" + std::to_string(port);
  t_caller.stream_id =
      stream_id != nullptr ? Utils::EscapeLogBytes(Utils::MaskUrlSecrets(stream_id)) : std::string("(none)");
  t_caller.refused = false;
}

namespace {

// True when a line is due for key (one per key every
// kSrtRefusalLogSeconds); suppressed: the refusals counted since its last.
bool RefusalLineDue(const std::string& key, int64_t now, uint32_t& suppressed) {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  auto& seen = SeenCallers();
  auto it = seen.find(key);
  if (it != seen.end() && now >= it->second.last && now - it->second.last < kSrtRefusalLogSeconds) {
    ++it->second.suppressed;
    return false;
  }
  if (it == seen.end()) {
    if (seen.size() >= kMaxCallers) {
      auto oldest = seen.begin();
      for (auto at = seen.begin(); at != seen.end(); ++at) {
        if (at->second.last < oldest->second.last) oldest = at;
      }
      seen.erase(oldest);
    }
    it = seen.emplace(key, Seen()).first;
  }
  suppressed = it->second.suppressed;
  it->second = Seen{now, 0};
  return true;
}

// The end of a refusal line: how many were left out before it, if any.
std::string SuppressedText(uint32_t suppressed) {
  if (suppressed == 0) return std::string();
  return " (" + std::to_string(suppressed) + " more like it from this address in the last " +
         std::to_string(kSrtRefusalLogSeconds) + "s)";
}

// One line per caller address and reason every kSrtRefusalLogSeconds;
// the refusals in between are counted into the next line. what: the
// "handshake" libsrt refused, or the "publish" of a caller it took.
void LogRefusal(const char* what, const std::string& ip, const std::string& address, const std::string& stream_id,
                const std::string& reason_key, const std::string& reason, int64_t now) {
  uint32_t suppressed = 0;
  if (!RefusalLineDue(ip + " " + what + " " + reason_key, now, suppressed)) return;
  LogWarning("refused SRT %s from %s streamid=[%s]: %s%s", what, address.c_str(), stream_id.c_str(), reason.c_str(),
             SuppressedText(suppressed).c_str());
}

// "ip:port" as libsrt writes it, bounded and escaped; the ip alone (the
// rate limit's key) in *ip.
std::string AddressInMessage(const char* at, std::string* ip) {
  size_t length = 0;
  while (at[length] != '\0' && at[length] != ' ' && length < 64) ++length;
  std::string address = Utils::EscapeLogBytes(std::string(at, length));
  const size_t colon = address.rfind(':');
  *ip = colon == std::string::npos ? address : address.substr(0, colon);
  return address;
}

}  // namespace

void HandleSrtLogLine(int level, const char* message, int64_t now) {
  if (message == nullptr) return;
  const char* reject = std::strstr(message, kRejectMarker);
  if (reject == nullptr) {
    const char* request = std::strstr(message, kRequestMarker);
    if (request != nullptr && std::strstr(request, kInvalidMarker) != nullptr) {
      std::string ip;
      const std::string address = AddressInMessage(request + sizeof(kRequestMarker) - 1, &ip);
      LogRefusal("handshake", ip, address, "(none)", "not an SRT handshake", "not an SRT handshake", now);
      return;
    }
    // Everything else libsrt says went to standard error before; kept out
    // of the main log's error lines, as it may repeat per packet.
    if (level <= LOG_ERR) LogVerbose("libsrt: %s", Utils::EscapeLogBytes(Utils::MaskUrlSecrets(message)).c_str());
    return;
  }
  if (t_caller.refused) {
    t_caller = Caller();
    return;
  }
  // libsrt's reasons are a short fixed list ("1010 - Incorrect passphrase").
  const std::string reason = Utils::EscapeLogBytes(reject + sizeof(kRejectMarker) - 1);
  // The caller the listen callback saw on this thread, if it was asked.
  const std::string address = t_caller.address.empty() ? std::string("unknown") : t_caller.address;
  const std::string stream_id = t_caller.stream_id.empty() ? std::string("(none)") : t_caller.stream_id;
  const std::string ip = t_caller.ip.empty() ? address : t_caller.ip;
  t_caller = Caller();
  LogRefusal("handshake", ip, address, stream_id, reason, reason, now);
}

void RefuseSrtCaller(const char* reason, const std::string& detail) {
  const std::string address = t_caller.address.empty() ? std::string("unknown") : t_caller.address;
  const std::string stream_id = t_caller.stream_id.empty() ? std::string("(none)") : t_caller.stream_id;
  LogRefusal("handshake", t_caller.ip.empty() ? address : t_caller.ip, address, stream_id, reason, reason + detail,
             static_cast<int64_t>(std::time(nullptr)));
  t_caller.refused = true;
}

void RefuseSrtPublish(const std::string& ip, uint16_t port, const std::string& stream_id, const char* reason,
                      const std::string& detail) {
  LogRefusal("publish", ip, ip + ":" + std::to_string(port),
             stream_id.empty() ? std::string("(none)") : Utils::EscapeLogBytes(Utils::MaskUrlSecrets(stream_id)),
             reason, reason + detail, static_cast<int64_t>(std::time(nullptr)));
}

void LogSrtPublishRefusal(const std::string& stream, const std::string& reason, int64_t now) {
  const std::string address = t_caller.address.empty() ? std::string("unknown") : t_caller.address;
  const std::string ip = t_caller.ip.empty() ? address : t_caller.ip;
  t_caller.refused = true;
  uint32_t suppressed = 0;
  if (!RefusalLineDue(ip + " publish " + reason, now, suppressed)) return;
  LogWarning("SRT publish refused: stream='%s' client=%s: %s%s", Utils::EscapeLogBytes(stream).c_str(), address.c_str(),
             reason.c_str(), SuppressedText(suppressed).c_str());
}

void ForgetSrtRefusals() {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  SeenCallers().clear();
}

void InstallSrtRefusalLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    const SrtFunctionTable& api = SrtApi();
    if (api.srt_setloghandler == nullptr || api.srt_setloglevel == nullptr || api.srt_setlogflags == nullptr) return;
    api.srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                        SRT_LOGF_DISABLE_EOL);
    api.srt_setloghandler(nullptr, &OnSrtLog);
    // Notices for the listener's invalid requests; libsrt writes a few per
    // connection at that level, none per media packet.
    api.srt_setloglevel(LOG_NOTICE);
  });
}
