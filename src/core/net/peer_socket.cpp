#include "core/net/peer_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/config.h"
#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "core/base/system_info.h"
#include "core/net/socket_utils.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"

namespace {

constexpr size_t kMaxTlsChunk = 0x8000000;   // 128 MiB per TLS read or write
constexpr size_t kMaxPlainRead = 0x20000;    // 128 KiB per plain read
constexpr size_t kFileChunk = 0x20000;       // 128 KiB per TLS file send
// A plain send hands the kernel up to 2 MiB of the file at once: it copies
// what the socket takes, and fewer calls and readiness waits cost less
// than the copy they would split.
constexpr size_t kPlainFileChunk = 0x200000;

// One per thread rather than on the stack: a TLS file send reads into it.
thread_local unsigned char t_file_chunk[kFileChunk];

}  // namespace

PeerSocket::PeerSocket(int fd, std::string label, SSL_CTX* context, SSL* ssl, SslContextCache* cache, int error)
    : fd_(fd), last_error_(error), context_(context), ssl_(ssl), cache_(cache), label_(std::move(label)) {}

PeerSocket::~PeerSocket() {
  Close();
  if (ssl_ != nullptr || context_ != nullptr) FreeTls();
}

bool PeerSocket::Close() {
  if (fd_ < 0) return false;
  CloseSocket(fd_, label_.c_str());
  fd_ = -1;
  if (ssl_ != nullptr) FreeTls();
  return true;
}

void PeerSocket::Detach() {
  fd_ = -1;
  context_ = nullptr;
  ssl_ = nullptr;
  gather_ = nullptr;
}

void PeerSocket::TakeOver(PeerSocket& other) {
  if (fd_ >= 0 || ssl_ != nullptr || context_ != nullptr) {
    Close();
    FreeTls();
  }
  fd_ = other.fd_;
  last_error_ = other.last_error_;
  peer_gone_ = other.peer_gone_;
  context_ = other.context_;
  ssl_ = other.ssl_;
  gather_ = other.gather_;
  cache_ = other.cache_;
  read_pending_ = other.read_pending_;
  label_ = other.label_;
  peer_host_.swap(other.peer_host_);
  peer_address_.swap(other.peer_address_);
  http2_selected_ = other.http2_selected_;
  http2_allowed_ = other.http2_allowed_;
  verify_failure_reported_ = other.verify_failure_reported_;
  other.Detach();
  other.cache_ = nullptr;
  other.last_error_ = 0;
  other.peer_gone_ = false;
  other.read_pending_ = false;
  other.peer_host_.clear();
  other.peer_address_.clear();
  other.http2_selected_ = false;
  other.verify_failure_reported_ = false;
  if (ssl_ != nullptr) AttachExData();
}

void PeerSocket::FreeTls() {
  gather_ = nullptr;
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    if (cache_ != nullptr) {
      cache_->Release(context_);
    } else {
      SSL_CTX_free(context_);
    }
    context_ = nullptr;
  }
}

bool PeerSocket::Create(bool ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    last_error_ = GetSocketLastError();
    LogError("%s socket creation failed (errno=%d)", label_.c_str(), last_error_);
    return false;
  }
  LogDebug("created %s socket s=%d", label_.c_str(), fd_);
  return true;
}

int PeerSocket::ConnectAddress(const sockaddr* address, socklen_t length) {
  const int result = connect(fd_, address, length);
  if (result != 0) last_error_ = GetSocketLastError();
  return result;
}

int PeerSocket::ConnectTo(int family, const sockaddr* address, socklen_t length) {
  Close();
  if (!Create(family == AF_INET6)) return -1;
  return ConnectAddress(address, length);
}

int PeerSocket::Connect(const std::string& host, uint16_t port) {
  last_error_ = 0;
  peer_host_.clear();
  peer_address_.clear();
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    peer_address_ = host;
    return ConnectTo(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  if (!GetConfig().GetEnableIpv6()) {
    std::vector<uint32_t> addresses;
    if (!Utils::ResolveHostIpv4(host, addresses, 1) || addresses.empty()) return -1;
    v4.sin_addr.s_addr = addresses[0];
    if (GetLogLevel() >= kLogDebug) {
      LogDebug("resolved %s='%s' -> '%s'", label_.c_str(), host.c_str(), Utils::Ipv4ToString(addresses[0]).c_str());
    }
    peer_host_ = host;
    return ConnectTo(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  const int parsed = inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr);
  if (parsed == 1) {
    peer_address_ = literal;
    return ConnectTo(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  }
  LogDebug("inet_pton failed for host='%s' ret=%d errno=%d", host.c_str(), parsed, errno);
  sockaddr_storage address{};
  socklen_t length = 0;
  int code = 0;
  if (!Utils::ResolveFirstAddress(host, address, length, code)) {
    LogError("failed to resolve host='%s' ret=%d err='%s'", host.c_str(), code, Utils::GetSystemErrorText(code).c_str());
    return -1;
  }
  const int family = address.ss_family;
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  }
  if (GetLogLevel() >= kLogDebug) {
    LogDebug("resolved %s='%s' -> '%s'", label_.c_str(), host.c_str(),
             GetPeerIp(reinterpret_cast<const sockaddr*>(&address)).c_str());
  }
  peer_host_ = host;
  return ConnectTo(family, reinterpret_cast<const sockaddr*>(&address), length);
}

bool PeerSocket::GetSocketError(int& error) {
  if (!Platform::ReadSocketError(fd_, &error)) {
    LogError("getsockopt failed for %s s=%d errno=%d", label_.c_str(), fd_, GetSocketLastError());
    error = -1;
    return false;
  }
  return true;
}

bool PeerSocket::InitClientTls() {
  SSL_CTX* context = GetClientTlsContext();
  if (context == nullptr || SSL_CTX_up_ref(context) != 1) return false;
  if (ssl_ != nullptr || context_ != nullptr) FreeTls();
  context_ = context;
  cache_ = nullptr;
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr) {
    FreeTls();
    return false;
  }
  verify_failure_reported_ = false;
  if (!peer_host_.empty()) {
    if (!SetTlsPeerIdentity(ssl_, peer_host_)) {
      LogError("failed to set the host to verify for %s host='%s'", label_.c_str(), peer_host_.c_str());
      FreeTls();
      return false;
    }
  } else {
    // A literal address (or a socket connected elsewhere): its certificate
    // must name that address.
    std::string address = peer_address_.empty() ? GetSocketPeerIp(fd_) : peer_address_;
    if (address.empty() || !SetTlsPeerIdentity(ssl_, address)) {
      LogError("failed to set the address to verify for %s s=%d address='%s'", label_.c_str(), fd_, address.c_str());
      FreeTls();
      return false;
    }
  }
  SSL_set_connect_state(ssl_);
  if (SSL_set_fd(ssl_, fd_) != 1) {
    FreeTls();
    return false;
  }
  read_pending_ = false;
  return true;
}

bool PeerSocket::InitServerTls(SslContextCache* cache) {
  if (cache == nullptr) return false;
  if (ssl_ != nullptr || context_ != nullptr) FreeTls();
  cache_ = cache;
  context_ = cache->GetDefault();
  ssl_ = context_ != nullptr ? SSL_new(context_) : nullptr;
  if (ssl_ == nullptr) {
    LogError("ssl_ == NULL");
    FreeTls();
    return false;
  }
  AttachExData();
  if (SSL_set_fd(ssl_, fd_) != 1) {
    LogError("SSL_set_fd failed for ssl_=%p %s s=%d", static_cast<void*>(ssl_), label_.c_str(), fd_);
    FreeTls();
    return false;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

void PeerSocket::AttachExData() {
  if (SSL_set_ex_data(ssl_, kTarvexSSLPeerSocketIndex, this) != 1) {
    LogError("SSL_set_ex_data(kTarvexSSLPeerSocketIndex) failed ssl_=%p s=%d", static_cast<void*>(ssl_), fd_);
  }
}

bool PeerSocket::SelectServerContext(const char* host_name) {
  if (host_name == nullptr) return false;
  if (cache_ == nullptr) return true;
  SSL_CTX* next = cache_->Acquire(host_name);
  if (next == nullptr) return false;
  if (next == context_) {
    cache_->Release(next);
    return true;
  }
  if (context_ != nullptr) cache_->Release(context_);
  context_ = next;
  SSL_set_SSL_CTX(ssl_, next);
  // The connection took its options from the default context; follow the
  // chosen block's (server cipher preference and the like).
  SSL_clear_options(ssl_, SSL_get_options(ssl_) & ~SSL_CTX_get_options(next));
  SSL_set_options(ssl_, SSL_CTX_get_options(next));
  return true;
}

void PeerSocket::ReportTlsFailure(const char* operation, size_t length) {
  if (!verify_failure_reported_ &&
      ReportTlsVerifyFailure(ssl_, label_.c_str(), fd_, peer_host_.empty() ? peer_address_ : peer_host_)) {
    verify_failure_reported_ = true;
    return;
  }
  if (GetLogLevel() < kLogDebug) {
    ERR_clear_error();
    return;
  }
  if (length == 0) {
    LogDebug("failed to read from %s ssl=%p s=%d (errno=%d e='%s')", label_.c_str(), static_cast<void*>(ssl_), fd_,
             last_error_, TakeTlsErrorText().c_str());
    return;
  }
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  LogDebug("failed to %s %s ssl=%p s=%d len=%u (errno=%d e='%s')", operation, label_.c_str(),
           static_cast<void*>(ssl_), fd_, static_cast<unsigned>(length), last_error_, text);
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, text, sizeof(text));
    LogDebug("E: ssl=%p s=%d (ssl_e=%lu e='%s')", static_cast<void*>(ssl_), fd_, code, text);
  }
}

int PeerSocket::Recv(void* buffer, size_t length) {
  last_error_ = 0;
  if (ssl_ != nullptr) {
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min(length, kMaxTlsChunk)));
    if (result > 0) return result;
    const int error = SSL_get_error(ssl_, result);
    if (result == 0) {
      // The connection ended (close notify, or a failed handshake).
      if (error == SSL_ERROR_SSL) ReportTlsFailure("read from", 0);
      return 0;
    }
    last_error_ = error;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ReportTlsFailure("read from", 0);
    return -1;
  }
  const ssize_t result = recv(fd_, buffer, std::min(length, kMaxPlainRead), 0);
  if (result < 0) {
    last_error_ = GetSocketLastError();
    LogDebug("failed to recv from %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    return -1;
  }
  return static_cast<int>(result);
}

int PeerSocket::Send(const void* bytes, size_t length) {
  last_error_ = 0;
  peer_gone_ = false;
  if (ssl_ != nullptr) {
    ERR_clear_error();
    const size_t chunk = std::min(length, kMaxTlsChunk);
    const int result = SSL_write(ssl_, bytes, static_cast<int>(chunk));
    if (result > 0) return result;
    const int system_error = errno;
    last_error_ = SSL_get_error(ssl_, result);
    peer_gone_ = last_error_ == SSL_ERROR_ZERO_RETURN ||
                 (last_error_ == SSL_ERROR_SYSCALL && (system_error == EPIPE || system_error == ECONNRESET));
    if (last_error_ != SSL_ERROR_WANT_READ && last_error_ != SSL_ERROR_WANT_WRITE) ReportTlsFailure("send to", chunk);
    return -1;
  }
  const ssize_t result = send(fd_, bytes, length, MSG_NOSIGNAL);
  if (result < 0) {
    last_error_ = GetSocketLastError();
    peer_gone_ = last_error_ == EPIPE || last_error_ == ECONNRESET;
    LogDebug("failed to send to %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    return -1;
  }
  // One call sends at most INT_MAX bytes, so the count fits.
  return static_cast<int>(result);
}

int PeerSocket::SendPair(const void* first, size_t first_length, const void* second, size_t second_length) {
  if (ssl_ != nullptr || second == nullptr || second_length == 0) return Send(first, first_length);
  last_error_ = 0;
  iovec parts[2] = {{const_cast<void*>(first), first_length}, {const_cast<void*>(second), second_length}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t result = sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (result < 0) {
    last_error_ = GetSocketLastError();
    LogDebug("failed to send to %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    return -1;
  }
  return static_cast<int>(std::min<ssize_t>(result, INT_MAX));
}

int PeerSocket::SendBeforeFile(const void* bytes, size_t length) {
  if (ssl_ != nullptr) return Send(bytes, length);
  last_error_ = 0;
  peer_gone_ = false;
  const ssize_t result = send(fd_, bytes, length, MSG_NOSIGNAL | MSG_MORE);
  if (result < 0) {
    last_error_ = GetSocketLastError();
    peer_gone_ = last_error_ == EPIPE || last_error_ == ECONNRESET;
    LogDebug("failed to send to %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    return -1;
  }
  return static_cast<int>(std::min<ssize_t>(result, INT_MAX));
}

int PeerSocket::SendFileRange(int file_fd, int64_t& offset, uint64_t length) {
  last_error_ = 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(length, ssl_ == nullptr ? kPlainFileChunk : kFileChunk));
  if (ssl_ == nullptr) {
    off_t position = static_cast<off_t>(offset);
    const ssize_t sent = sendfile(fd_, file_fd, &position, count);
    if (sent < 0) {
      last_error_ = GetSocketLastError();
      if (last_error_ == EBADF || last_error_ == EINVAL || last_error_ == ESPIPE || last_error_ == EIO) {
        LogError("failed to read %u bytes from fd=%d offset=%lld read=%d errno=%d", static_cast<unsigned>(count),
                 file_fd, static_cast<long long>(offset), -1, last_error_);
      } else {
        LogDebug("failed to send to %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
      }
      return -1;
    }
    if (sent == 0 && count > 0) {
      // The file ends before the range does.
      LogError("failed to read %u bytes from fd=%d offset=%lld read=%d errno=%d", static_cast<unsigned>(count), file_fd,
               static_cast<long long>(offset), 0, 0);
      last_error_ = EINVAL;
      return -1;
    }
    LogDebug("read %u bytes from fd=%d offset=%lld", static_cast<unsigned>(sent), file_fd,
             static_cast<long long>(offset));
    offset = position;
    return static_cast<int>(sent);
  }
  const ssize_t read = pread(file_fd, t_file_chunk, count, static_cast<off_t>(offset));
  if (read < 0 || static_cast<size_t>(read) != count) {
    LogError("failed to read %llu bytes from fd=%d offset=%ld errno=%d read=%lld",
             static_cast<unsigned long long>(count), file_fd, static_cast<long>(offset), read < 0 ? errno : 0,
             static_cast<long long>(read));
    last_error_ = EINVAL;
    return -1;
  }
  LogDebug("read %lluB fd=%d off=%ld", static_cast<unsigned long long>(count), file_fd, static_cast<long>(offset));
  ERR_clear_error();
  const int written = SSL_write(ssl_, t_file_chunk, static_cast<int>(count));
  LogDebug("SSL_write %lldB to %s s=%d", static_cast<long long>(written), label_.c_str(), fd_);
  if (written <= 0) {
    last_error_ = SSL_get_error(ssl_, written);
    if (last_error_ != SSL_ERROR_WANT_READ && last_error_ != SSL_ERROR_WANT_WRITE) ReportTlsFailure("send to", count);
    return -1;
  }
  offset += written;
  return written;
}

bool PeerSocket::Shutdown() {
  last_error_ = 0;
  if (ssl_ == nullptr) {
    if (shutdown(fd_, SHUT_RDWR) == 0) {
      LogDebug("shutdown %s s=%d", label_.c_str(), fd_);
      return true;
    }
    last_error_ = GetSocketLastError();
    if (IsNotConnectedError(last_error_)) {
      LogDebug("failed to shutdown %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    } else {
      LogError("failed to shutdown %s s=%d (errno=%d)", label_.c_str(), fd_, last_error_);
    }
    return false;
  }
  ERR_clear_error();
  // A peer that left during the handshake (a probe, a client refusing the
  // certificate) leaves no session to close: OpenSSL would only answer
  // "shutdown while in init".
  if (SSL_in_init(ssl_) != 0) {
    LogDebug("no SSL_shutdown %s s=%d: the handshake did not finish", label_.c_str(), fd_);
    if (shutdown(fd_, SHUT_RDWR) != 0) last_error_ = GetSocketLastError();
    return false;
  }
  const int result = SSL_shutdown(ssl_);
  if (result != -1) {
    LogDebug("SSL_shutdown %s ssl=%p s=%d", label_.c_str(), static_cast<void*>(ssl_), fd_);
    // Gathered records and the close_notify behind them go now: nothing
    // writes to this connection after it.
    FlushTlsWrites();
    return true;
  }
  const int system_error = errno;
  last_error_ = SSL_get_error(ssl_, result);
  // The peer closed first: its close_notify came in (ZERO_RETURN) or its
  // socket is gone (EPIPE) before ours could go out. Nothing failed.
  if (last_error_ == SSL_ERROR_ZERO_RETURN || (last_error_ == SSL_ERROR_SYSCALL && system_error == EPIPE)) {
    LogDebug("failed to SSL_shutdown %s s=%d (SSL_errno=%d errno=%d)", label_.c_str(), fd_, last_error_, system_error);
  } else if (last_error_ == SSL_ERROR_SYSCALL) {
    LogError("failed to SSL_shutdown %s s=%d (SSL_errno=%d errno=%d e='%s')", label_.c_str(), fd_, last_error_,
             system_error, TakeTlsErrorText().c_str());
  } else if (last_error_ == SSL_ERROR_WANT_READ || last_error_ == SSL_ERROR_WANT_WRITE) {
    LogDebug("SSL_shutdown s=%d ret=%d errno=%d", fd_, result, last_error_);
  } else {
    LogError("failed to SSL_shutdown %s s=%d (SSL_errno=%d e='%s')", label_.c_str(), fd_, last_error_,
             TakeTlsErrorText().c_str());
  }
  ERR_clear_error();
  return false;
}

bool PeerSocket::GatherTlsWrites(int bytes) {
  if (ssl_ == nullptr || gather_ != nullptr || bytes <= 0) return false;
  BIO* socket_bio = SSL_get_wbio(ssl_);
  if (socket_bio == nullptr) return false;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr) return false;
  if (BIO_set_write_buffer_size(buffer, bytes) != 1 || BIO_up_ref(socket_bio) != 1) {
    BIO_free(buffer);
    return false;
  }
  // The socket BIO stays the read side; the chain holds a reference of its
  // own, so freeing the connection releases it once per side.
  BIO_push(buffer, socket_bio);
  SSL_set0_wbio(ssl_, buffer);
  gather_ = buffer;
  return true;
}

int PeerSocket::FlushTlsWrites() {
  if (gather_ == nullptr || BIO_wpending(gather_) <= 0) return 1;
  errno = 0;
  if (BIO_flush(gather_) > 0) return 1;
  if (BIO_should_retry(gather_)) {
    last_error_ = SSL_ERROR_WANT_WRITE;
    return 0;
  }
  const int system_error = errno;
  last_error_ = SSL_ERROR_SYSCALL;
  peer_gone_ = system_error == EPIPE || system_error == ECONNRESET;
  LogDebug("failed to send to %s s=%d (errno=%d)", label_.c_str(), fd_, system_error);
  return -1;
}

bool PeerSocket::HoldsTlsWrites() const { return gather_ != nullptr && BIO_wpending(gather_) > 0; }

bool PeerSocket::TlsWantsRead() const { return ssl_ != nullptr && last_error_ == SSL_ERROR_WANT_READ; }
bool PeerSocket::TlsWantsWrite() const { return ssl_ != nullptr && last_error_ == SSL_ERROR_WANT_WRITE; }
bool PeerSocket::IsConnectInProgress() const { return IsConnectInProgressError(last_error_); }
bool PeerSocket::IsWouldBlock() const { return IsWouldBlockError(last_error_); }
