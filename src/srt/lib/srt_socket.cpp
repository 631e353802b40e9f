#include "srt/lib/srt_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "platform/selector.h"
#include "srt/lib/srt_library.h"

namespace {

// Stream extraction as the settings were always read: leading blanks
// skipped, digits up to the first other character, 0 for no number.
template <typename T>
T ReadNumber(const std::string& text) {
  std::istringstream in(text);
  T value = 0;
  in >> value;
  if (in.fail()) return 0;
  return value;
}

const std::string* Find(const SrtSettings& settings, const char* name) {
  auto it = settings.find(name);
  return it != settings.end() ? &it->second : nullptr;
}

bool SetInt(int socket, SRT_SOCKOPT option, int value) {
  return SrtApi().srt_setsockopt(socket, 0, option, &value, sizeof(value)) != -1;
}

bool SetFlagInt(int socket, SRT_SOCKOPT option, int value) {
  return SrtApi().srt_setsockflag(socket, option, &value, sizeof(value)) != -1;
}

int CreateSocket(const SrtSettings& settings, bool ipv4) {
  const int s = SrtApi().srt_socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  if (s == -1) {
    LogError("socket creation failed (errno=%d)", SrtApi().srt_getlasterror(nullptr));
    return -1;
  }
  LogDebug("socket s %d", s);
  if (!SrtSetNonBlocking(s)) {
    LogError("set non blocking failed, s=%d", s);
    SrtCloseSocket(s);
    return -1;
  }
  if (!SetInt(s, SRTO_TSBPDMODE, 1)) {
    LogError("failed to set tsbpd mode s=%d", s);
    SrtCloseSocket(s);
    return -1;
  }
  if (!SrtApplySocketOptions(s, settings)) {
    SrtCloseSocket(s);
    return -1;
  }
  return s;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

int SrtCreateSocket(const SrtSettings& settings, bool ipv4) { return CreateSocket(settings, ipv4); }

int SrtCreateSenderSocket(const SrtSettings& settings, bool ipv4) {
  const int s = CreateSocket(settings, ipv4);
  if (s == -1) return -1;
  if (!SetFlagInt(s, SRTO_SENDER, 1)) {
    SrtCloseSocket(s);
    return -1;
  }
  return s;
}

int SrtCreateGroupSocket(const SrtSettings& settings) {
  if (!SrtHasGroupSupport()) return -1;
  const std::string* type_text = Find(settings, "srt-group-type");
  if (type_text == nullptr) return -1;
  SRT_GROUP_TYPE type;
  if (*type_text == "broadcast") {
    type = SRT_GTYPE_BROADCAST;
  } else if (*type_text == "backup") {
    type = SRT_GTYPE_BACKUP;
  } else {
    return 0;
  }
  const int group = SrtApi().srt_create_group(type);
  if (group == -1) {
    LogError("srt group creation failed (errno=%d)", SrtApi().srt_getlasterror(nullptr));
    return -1;
  }
  LogDebug("socket s %d", group);
  if (!SrtSetNonBlocking(group)) {
    LogError("set non blocking failed, s=%d", group);
  } else if (!SetInt(group, SRTO_TSBPDMODE, 1)) {
    LogError("failed to set tsbpd mode s=%d", group);
  } else if (SrtApplySocketOptions(group, settings)) {
    return group;
  }
  SrtCloseSocket(group);
  return -1;
}

bool SrtSetNonBlocking(int socket) {
  for (SRT_SOCKOPT option : {SRTO_SNDSYN, SRTO_RCVSYN}) {
    if (!SetInt(socket, option, 0)) {
      LogError("srt_setsockopt failed s=%d: %s", socket, SrtLastErrorText());
      return false;
    }
  }
  return true;
}

bool SrtSetBlocking(int socket, int timeout_ms) {
  const std::pair<SRT_SOCKOPT, int> options[] = {
      {SRTO_SNDSYN, 1}, {SRTO_RCVSYN, 1}, {SRTO_SNDTIMEO, timeout_ms}, {SRTO_RCVTIMEO, timeout_ms}};
  for (const auto& [option, value] : options) {
    if (!SetInt(socket, option, value)) {
      LogError("srt_setsockopt failed s=%d: %s", socket, SrtLastErrorText());
      return false;
    }
  }
  return true;
}

bool SrtApplySocketOptions(int socket, const SrtSettings& settings) {
  const SrtFunctionTable& api = SrtApi();
  if (const std::string* v = Find(settings, "latency")) {
    if (!SetInt(socket, SRTO_LATENCY, ReadNumber<int32_t>(*v))) {
      LogError("failed to set latency s=%d", socket);
      return false;
    }
  }
  if (const std::string* v = Find(settings, "maxbw")) {
    const int64_t value = ReadNumber<int64_t>(*v);
    if (api.srt_setsockopt(socket, 0, SRTO_MAXBW, &value, sizeof(value)) == -1) {
      LogError("failed to set maxbw s=%d", socket);
      return false;
    }
  }
  if (const std::string* passphrase = Find(settings, "passphrase")) {
    const std::string* key_text = Find(settings, "pbkeylen");
    const int key_length = key_text != nullptr ? ReadNumber<int32_t>(*key_text) : 16;
    if (!SetInt(socket, SRTO_PBKEYLEN, key_length)) {
      LogError("failed to set pbkeylen=%d, s=%d", key_length, socket);
      return false;
    }
    if (api.srt_setsockopt(socket, 0, SRTO_PASSPHRASE, passphrase->data(), static_cast<int>(passphrase->size())) ==
        -1) {
      // The passphrase itself never reaches the log.
      LogError("failed to set passphrase, s=%d", socket);
      return false;
    }
  }
  if (const std::string* v = Find(settings, "filter")) {
    if (api.srt_setsockopt(socket, 0, SRTO_PACKETFILTER, v->data(), static_cast<int>(v->size())) == -1) {
      LogError("failed to set filter=%s, s=%d", v->c_str(), socket);
      return false;
    }
  }
  if (const std::string* v = Find(settings, "streamid")) {
    if (api.srt_setsockopt(socket, 0, SRTO_STREAMID, v->data(), static_cast<int>(v->size())) == -1) {
      LogError("failed to set streamid=%s, s=%d", v->c_str(), socket);
      return false;
    }
  }
  if (const std::string* v = Find(settings, "retransmitalgo")) {
    if (!SetInt(socket, SRTO_RETRANSMITALGO, *v == "1" ? 1 : 0)) {
      LogError("failed to set retransmitalgo=%s, s=%d", v->c_str(), socket);
      return false;
    }
  }
  const std::pair<const char*, SRT_SOCKOPT> sizes[] = {{"fc", SRTO_FC}, {"sndbuf", SRTO_SNDBUF}, {"rcvbuf", SRTO_RCVBUF}};
  for (const auto& [name, option] : sizes) {
    if (const std::string* v = Find(settings, name)) {
      if (!SetInt(socket, option, ReadNumber<int32_t>(*v))) {
        LogError("failed to set %s=%s, s=%d", name, v->c_str(), socket);
        return false;
      }
    }
  }
  return true;
}

int SrtBindAddress(int socket, const sockaddr* address, int length) {
  if (!SrtIsNewerThan143()) {
    // Older libraries let a second socket bind the same port by default.
    if (!SetInt(socket, SRTO_REUSEADDR, 0)) LogError("failed to disable reuseaddr mode s=%d", socket);
  }
  return SrtApi().srt_bind(socket, address, length);
}

bool SrtBind(int socket, const std::string& ip, int port, bool ipv4) {
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  int result;
  if (ipv4) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &a4.sin_addr) != 1) {
      LogError("failed to get ip address from %s, s=%d", ip.c_str(), socket);
      return false;
    }
    result = SrtBindAddress(socket, reinterpret_cast<const sockaddr*>(&a4), sizeof(a4));
  } else {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr) != 1) {
      LogError("failed to get ip address from %s, s=%d", ip.c_str(), socket);
      return false;
    }
    result = SrtBindAddress(socket, reinterpret_cast<const sockaddr*>(&a6), sizeof(a6));
  }
  if (result == -1) {
    LogError("srt_bind for %s:%d failed, s=%d: %s", ip.c_str(), port, socket, SrtLastErrorText());
    return false;
  }
  return true;
}

int SrtListen(OS::ISelector* selector, const std::string& ip, int port, const SrtSettings& settings, bool sender,
              bool single) {
  // Read as every listener reads its address: exactly what was written,
  // an IPv6 address IPv6-only, never the wildcard for a word that is none.
  ListenAddress address;
  std::string failure;
  if (port < 0 || port > 65535 ||
      !ListenSocketAddress(ip, static_cast<uint16_t>(port), GetConfig().GetEnableIpv6(), address, failure)) {
    LogError("failed to get ip address from %s: %s", ip.c_str(), failure.empty() ? "port out of range" : failure.c_str());
    return -1;
  }
  const bool ipv4 = address.address.ss_family == AF_INET;
  const int s = sender ? SrtCreateSenderSocket(settings, ipv4) : SrtCreateSocket(settings, ipv4);
  if (s == -1) return -1;
  if (!ipv4 && !SetInt(s, SRTO_IPV6ONLY, address.dual_stack ? 0 : 1)) {
    LogError("failed to set the IPv6-only mode of s=%d", s);
    SrtCloseSocket(s);
    return -1;
  }
  if (SrtHasGroupSupport() && SrtIsBondingEnabled(settings) && !SetFlagInt(s, SRTO_GROUPCONNECT, 1)) {
    SrtCloseSocket(s);
    return -1;
  }
  if (selector == nullptr || !selector->Add(s, 1 | 8)) {
    SrtCloseSocket(s);
    return -1;
  }
  const int bound = SrtBindAddress(s, reinterpret_cast<const sockaddr*>(&address.address),
                                   static_cast<int>(address.length));
  if (bound == -1) {
    // Each caller names the failure once, with what it does about it.
    LogVerbose("failed to bind SRT socket %s:%d: %s", ip.c_str(), port, SrtLastErrorWithSystemText().c_str());
    selector->Remove(s);
    SrtCloseSocket(s);
    return -1;
  }
  if (SrtApi().srt_listen(s, single ? 1 : INT_MAX) == -1) {
    LogError("srt_listen at %s:%d failed, s=%d: %s", ip.c_str(), port, s, SrtLastErrorText());
    selector->Remove(s);
    SrtCloseSocket(s);
    return -1;
  }
  return s;
}

bool SrtCloseSocket(int socket, const char* label) {
  if (SrtApi().srt_close(socket) == -1) {
    if (label != nullptr) {
      LogError("failed to close %s socket s=%d: %s", label, socket, SrtLastErrorText());
    } else {
      LogError("failed to close socket s=%d: %s", socket, SrtLastErrorText());
    }
    return false;
  }
  if (label != nullptr) {
    LogDebug("%s socket s=%d closed", label, socket);
  } else {
    LogDebug("socket s=%d closed", socket);
  }
  return true;
}

std::string SrtGetSockName(int socket, uint16_t* port) {
  alignas(sockaddr_storage) unsigned char buffer[128] = {};
  int length = sizeof(buffer);
  if (SrtApi().srt_getsockname(socket, reinterpret_cast<sockaddr*>(buffer), &length) == -1) {
    LogError("srt_getsockname failed for s=%d: %s", socket, SrtLastErrorText());
    return std::string();
  }
  return GetPeerIp(reinterpret_cast<const sockaddr*>(buffer), port);
}

int SrtGetStats(int socket, SrtStatistics* record, bool clear) {
  return SrtApi().srt_bstats(socket, record, clear ? 1 : 0);
}

int SrtGetStatsInstant(int socket, SrtStatistics* record, bool clear, bool instantaneous) {
  return SrtApi().srt_bistats(socket, record, clear ? 1 : 0, instantaneous ? 1 : 0);
}

bool SrtIsBondingEnabled(const SrtSettings& settings) {
  const std::string* v = Find(settings, "srt-bonding-enabled");
  return v != nullptr && Trim(*v) == "true";
}

const char* SrtSocketStateName(int state) {
  static const char* const kNames[] = {"init",   "opened", "listening", "connecting", "connected",
                                       "broken", "closing", "closed",   "nonexist"};
  if (state < 1 || state > 9) return "unknown";
  return kNames[state - 1];
}
