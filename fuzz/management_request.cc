// fuzz-links: tarvex_panel
// Requests to the management API as its connection reads them: the bytes
// arrive in slices (cut where the input says) on a real socket, are parsed,
// checked against the salted hash (when the input asks for a token),
// routed to owners that answer from the input (JSON bodies, cue numbers,
// session ids), and a cleanup request is handed to an archive cleanup
// session that parses its numbers. Any input must give an answer or a
// closed connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/data_cache.h"
#include "core/net/peer_socket.h"
#include "panel/http_management_client.h"
#include "panel/management_owners.h"
#include "platform/selector.h"
#include "dvr/dvr_archive_cleanup_session.h"

namespace {

class FuzzOwners : public IManagementOwners {
 public:
  explicit FuzzOwners(uint8_t answers) : answers_(answers) {}
  void GetTotals(uint32_t* connections, uint64_t* out_rate) override {
    *connections = answers_;
    *out_rate = ~0ull / 8;
  }
  void GetCacheSizes(DataCacheStats* sizes) override { sizes->ram_limit = ~0ull; }
  std::string SystemStatsJson() override { return "{}"; }
  void WriteLiveStatusJson(std::string& out) override { out = "{}"; }
  void WriteRtmpSettingsJson(std::ostream& out) override { out << "\"RtmpSettings\":{}"; }
  void WriteLivePullStatsJson(std::string& out) override { out.clear(); }
  bool WriteMpegtsStatusJson(std::string& out, int64_t) override {
    out.clear();
    return (answers_ & 1) != 0;
  }
  bool WriteMpegtsSettingsJson(std::ostream&) override { return (answers_ & 2) != 0; }
  bool WriteSrtReceiversJson(std::ostream&) override { return (answers_ & 4) != 0; }
  void WriteSrtSendersJson(std::ostream&) override {}
  void WriteDvrStreamsJson(std::string& out, bool, const std::set<std::string>& keys) override {
    out = keys.empty() ? std::string() : "[{\"stream\":\"" + *keys.begin() + "\"}]";
  }
  int GetIcecastStreamSettings(const std::string& key, IcecastStreamInfo& info) override {
    info.name = key;
    info.stream_title = key;
    return (answers_ & 8) != 0 ? 1 : 0;
  }
  void WriteSessionsJson(std::ostream& out, bool, const std::string& app, const std::string& stream,
                         const std::string& client_ip) override {
    out << "[\"" << app << stream << client_ip << "\"]";
  }
  void DeleteSessions(const std::set<uint32_t>&) override {}
  bool ReloadSslCertificates() override { return (answers_ & 16) != 0; }
  bool ReloadConfig(bool, RulesLoadReport&) override { return (answers_ & 32) != 0; }
  bool SyncPanelSettings() override { return (answers_ & 64) != 0; }
  int QueueSplice(const std::string&, const SpliceRequest&) override { return answers_ & 1; }
  int SetIcecastMetadata(const std::string&, const std::string&, const std::string&) override { return answers_ & 2; }
  bool PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                             std::shared_ptr<AccessLogEntry> entry) override {
    if ((answers_ & 128) == 0) return false;
    // What a "manage_dvr" thread does with it, on a selector of its own.
    OS::SelectBasedSelector selector;
    DvrArchiveCleanup session(selector, std::move(socket), stream, url, std::move(entry),
                              [this](const std::string&, uint64_t, uint64_t, uint64_t) { return answers_ % 3; });
    session.ParseRequest();
    return true;
  }
  SslContextCache* GetSslContextCache() override { return nullptr; }

 private:
  uint8_t answers_;
};

void Configure(bool token) {
  static int current = -1;
  if (current == static_cast<int>(token)) return;
  current = token;
  std::istringstream in(std::string("scte35_processing_enabled = true\n") +
                        (token ? "management_token = s3cret\n" : ""));
  LoadConfigFile(in, GetConfig());
}

void Drain(int fd) {
  char buffer[65536];
  for (int i = 0; i < 64 && recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: token on/off (bit 7) and the size of the slices it is sent in; byte 1:
  // the owners' answers. The rest is what the client sends.
  if (size < 2 || size > 20000) return 0;
  Configure((data[0] & 0x80) != 0);
  const size_t slice = 1 + (data[0] & 0x7f) * 64;
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  {
    OS::SelectBasedSelector selector;
    FuzzOwners owners(data[1]);
    std::unique_ptr<HttpManagementClient> client;
    try {
      client = std::make_unique<HttpManagementClient>(&selector, -1, fds[0], owners, 0);
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      return 0;
    }
    size_t at = 2;
    for (int round = 0; round < 64; ++round) {
      const int state = client->GetState();
      if (state == HttpManagementClient::kFinished || state == HttpManagementClient::kClosing) break;
      if (state == HttpManagementClient::kSending) {
        client->OnEvent(OS::kEventOut, 0);
        Drain(fds[1]);
        continue;
      }
      if (at >= size) break;
      const size_t length = std::min(slice, size - at);
      const ssize_t sent = send(fds[1], data + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
      client->OnEvent(OS::kEventIn, 0);
    }
    Drain(fds[1]);
  }
  close(fds[1]);
  return 0;
}
