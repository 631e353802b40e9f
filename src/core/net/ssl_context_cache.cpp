#include "core/net/ssl_context_cache.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <boost/regex.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/net/peer_socket.h"
#include "core/net/tls_setup.h"

// One context of the cache and the names that select it.
struct SSLCtx {
  uint32_t ref_count = 0;
  std::vector<std::string> exact_names;
  std::vector<std::string> wildcard_suffixes;  // with the leading dot
  std::vector<boost::regex> name_patterns;     // whole-name matches
  SSL_CTX* context = nullptr;
  std::string pass_phrase;

  SSLCtx() = default;
  SSLCtx(const SSLCtx&) = delete;
  SSLCtx& operator=(const SSLCtx&) = delete;
  ~SSLCtx() {
    if (context != nullptr) SSL_CTX_free(context);
    if (!pass_phrase.empty()) OPENSSL_cleanse(pass_phrase.data(), pass_phrase.size());
  }

  // DNS names are case-blind: exact and wildcard words compare without
  // case; a pattern sees the name as the client sent it.
  bool Matches(const char* name, size_t length) const {
    for (const std::string& exact : exact_names) {
      if (exact.size() == length && strncasecmp(exact.c_str(), name, length) == 0) return true;
    }
    for (const std::string& suffix : wildcard_suffixes) {
      if (length > suffix.size() &&
          strncasecmp(name + length - suffix.size(), suffix.c_str(), suffix.size()) == 0) {
        return true;
      }
    }
    for (const boost::regex& pattern : name_patterns) {
      try {
        if (boost::regex_match(name, name + length, pattern)) return true;
      } catch (const std::exception&) {
        // A name that makes the matcher give up (complexity limit) does not
        // match; nothing may unwind into the TLS library's callback.
      }
    }
    return false;
  }
};

namespace {

// Protocol bits of the disabled-protocols mask; TLS 1.3 lies outside it.
constexpr uint64_t kProtocolMaskBits = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
// The mask of a block without ssl_protocols: only SSLv3 off.
constexpr uint32_t kDefaultDisabledProtocols = 0x02000000;

const unsigned char kAlpnH2[] = {2, 'h', '2'};

// The TLS 1.2 suites of a block without ssl_ciphers: forward-secret key
// exchange with AEAD only (Mozilla's "intermediate" list). OpenSSL's own
// default still offers static RSA and CBC with SHA-1, which a passive
// recorder of traffic can later decrypt with the key or attack through
// padding. TLS 1.3 has its own suites, all of them of this kind.
constexpr char kDefaultCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

}  // namespace

SslContextCache::SslContextCache() = default;

SslContextCache::~SslContextCache() {
  for (auto* list : {&contexts_, &outdated_}) {
    for (const auto& ctx : *list) {
      if (ctx->ref_count != 0) {
        LogError("deleting SSL ctx=%p ref_count=%lld", static_cast<void*>(ctx->context),
                 static_cast<long long>(ctx->ref_count));
      }
    }
    list->clear();
  }
}

std::unique_ptr<SSLCtx> SslContextCache::CreateContext(bool is_default, const SslServerSettings& block) {
  auto ctx = std::make_unique<SSLCtx>();
  std::vector<std::string> words;
  Utils::Split(block.server_names, ' ', words, true);
  for (const std::string& word : words) {
    if (word.size() > 2 && word[0] == '~') {
      const std::string pattern = word.substr(1);
      try {
        ctx->name_patterns.emplace_back(pattern, boost::regex::perl);
      } catch (const std::exception& e) {
        LogError("exception caught while processing server_name regexp='%s' what()='%s'", pattern.c_str(), e.what());
        return nullptr;
      }
    } else if (word.size() > 3 && word.compare(0, 2, "*.") == 0) {
      ctx->wildcard_suffixes.push_back(word.substr(1));
    } else {
      ctx->exact_names.push_back(word);
    }
  }
  if (!is_default && ctx->exact_names.empty() && ctx->wildcard_suffixes.empty() && ctx->name_patterns.empty()) {
    LogError("server_name shall not be empty for cert='%s'", block.certificate_file.c_str());
    return nullptr;
  }

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  ctx->context = context;
  ctx->pass_phrase = block.key_pass_phrase;

  SSL_CTX_set_options(context, block.disabled_protocols & kProtocolMaskBits);
  // Without ssl_protocols TLS 1.0 and 1.1 stay off; a block that names
  // them keeps them (the security level may still refuse them). Set here
  // rather than left to the system's openssl.cnf.
  SSL_CTX_set_min_proto_version(
      context, block.disabled_protocols == kDefaultDisabledProtocols ? TLS1_2_VERSION : TLS1_VERSION);

  if (!block.certificate_file.empty() &&
      SSL_CTX_use_certificate_chain_file(context, block.certificate_file.c_str()) != 1) {
    LogError("failed to use SSL cert file='%s' e='%s'", block.certificate_file.c_str(), TakeTlsErrorText().c_str());
    return nullptr;
  }
  SSL_CTX_set_default_passwd_cb(context, &OnTlsKeyPassword);
  SSL_CTX_set_default_passwd_cb_userdata(context, ctx.get());
  if (!block.key_file.empty()) {
    if (SSL_CTX_use_PrivateKey_file(context, block.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      LogError("failed to use SSL cert key file='%s' e='%s'", block.key_file.c_str(), TakeTlsErrorText().c_str());
      return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
      LogError("private key does not match the certificate public key e='%s'", TakeTlsErrorText().c_str());
      return nullptr;
    }
  }
  // The key is loaded: the pass phrase is not needed any more.
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (!ctx->pass_phrase.empty()) {
    OPENSSL_cleanse(ctx->pass_phrase.data(), ctx->pass_phrase.size());
    ctx->pass_phrase.clear();
  }

  long mode = SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
  if (GetConfig().GetSslPartialWriteEnabled()) mode |= SSL_MODE_ENABLE_PARTIAL_WRITE;
  SSL_CTX_set_mode(context, mode);

  const char* ciphers = block.cipher_list.empty() ? kDefaultCipherList : block.cipher_list.c_str();
  if (SSL_CTX_set_cipher_list(context, ciphers) != 1) {
    LogError("failed to set SSL cipher list s='%s' e='%s'", ciphers, TakeTlsErrorText().c_str());
    return nullptr;
  }
  if (block.prefer_server_ciphers) SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Ephemeral Diffie-Hellman parameters matching the certificate's
  // strength, not a fixed 1024-bit prime.
  SSL_CTX_set_dh_auto(context, 1);

  if (!block.ecdh_curve.empty()) {
    if (OBJ_sn2nid(block.ecdh_curve.c_str()) == NID_undef) {
      LogError("unknown ECDH curve name='%s'", block.ecdh_curve.c_str());
      return nullptr;
    }
    if (SSL_CTX_set1_groups_list(context, block.ecdh_curve.c_str()) != 1) {
      LogError("unable to create ECDH curve name='%s'", block.ecdh_curve.c_str());
      TakeTlsErrorText();
      return nullptr;
    }
  }
  if (block.http2) SSL_CTX_set_alpn_select_cb(context, &OnTlsAlpnSelect, nullptr);
  return ctx;
}

bool SslContextCache::Reload(bool log) {
  if (log) LogInfo("reloading SSL certificates");
  std::list<std::unique_ptr<SSLCtx>> fresh;
  for (const SslServerSettings& block : GetConfig().GetSslServers()) {
    const bool first = fresh.empty();
    if (first && block.certificate_file.empty()) continue;
    std::unique_ptr<SSLCtx> ctx = CreateContext(first, block);
    if (!ctx) return false;  // the new list is freed; the current one stays
    fresh.push_back(std::move(ctx));
  }
  if (fresh.empty()) return true;
  if (fresh.size() >= 2 &&
      SSL_CTX_set_tlsext_servername_callback(fresh.front()->context, &OnTlsServerName) != 1) {
    LogError("SSL_CTX_set_tlsext_servername_callback() failed");
  }
  std::lock_guard<std::mutex> contexts_lock(contexts_mutex_);
  std::lock_guard<std::mutex> outdated_lock(outdated_mutex_);
  for (auto& ctx : contexts_) {
    if (ctx->ref_count != 0) outdated_.push_back(std::move(ctx));
  }
  contexts_ = std::move(fresh);
  return true;
}

SSL_CTX* SslContextCache::GetDefault() { return Acquire(""); }

SSL_CTX* SslContextCache::Acquire(const char* server_name) {
  std::lock_guard<std::mutex> lock(contexts_mutex_);
  if (contexts_.empty()) return nullptr;
  if (server_name == nullptr || server_name[0] == '\0') {
    ++contexts_.front()->ref_count;
    return contexts_.front()->context;
  }
  const size_t length = std::strlen(server_name);
  for (auto& ctx : contexts_) {
    if (ctx->Matches(server_name, length)) {
      ++ctx->ref_count;
      return ctx->context;
    }
  }
  return nullptr;
}

bool SslContextCache::Release(SSL_CTX* context) {
  {
    std::lock_guard<std::mutex> lock(contexts_mutex_);
    for (auto& ctx : contexts_) {
      if (ctx->context != context) continue;
      if (ctx->ref_count == 0) {
        LogError("releasing SSLCtx p=%p ref_count=%u", static_cast<void*>(context), ctx->ref_count);
      } else {
        --ctx->ref_count;
      }
      return true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(outdated_mutex_);
    for (auto it = outdated_.begin(); it != outdated_.end(); ++it) {
      if ((*it)->context != context) continue;
      if ((*it)->ref_count == 0) {
        LogError("releasing outdated SSLCtx p=%p ref_count=%u", static_cast<void*>(context), (*it)->ref_count);
      } else {
        --(*it)->ref_count;
      }
      if ((*it)->ref_count == 0) outdated_.erase(it);
      return true;
    }
  }
  LogError("SSL_ctx p=%p is not found in cache", static_cast<void*>(context));
  return false;
}

size_t SslContextCache::ContextCount() {
  std::lock_guard<std::mutex> lock(contexts_mutex_);
  return contexts_.size();
}

size_t SslContextCache::OutdatedCount() {
  std::lock_guard<std::mutex> lock(outdated_mutex_);
  return outdated_.size();
}

int OnTlsServerName(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  LogDebug("SNICb sni='%s'", name != nullptr ? name : "NULL");
  if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  auto* socket = static_cast<PeerSocket*>(SSL_get_ex_data(ssl, kTarvexSSLPeerSocketIndex));
  if (socket == nullptr) return SSL_TLSEXT_ERR_NOACK;
  try {
    if (socket->SelectServerContext(name)) return SSL_TLSEXT_ERR_OK;
  } catch (...) {
    // Never unwind through the TLS library: the handshake goes on with
    // the default context.
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int OnTlsAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void*) {
  auto* socket = static_cast<PeerSocket*>(SSL_get_ex_data(ssl, kTarvexSSLPeerSocketIndex));
  if (socket == nullptr || !socket->IsHttp2Allowed()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  unsigned char selected_length = 0;
  if (SSL_select_next_proto(&selected, &selected_length, kAlpnH2, sizeof(kAlpnH2), in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  *out_length = selected_length;
  socket->MarkHttp2Selected();
  return SSL_TLSEXT_ERR_OK;
}

int OnTlsKeyPassword(char* buffer, int size, int, void* user_data) {
  const auto* ctx = static_cast<const SSLCtx*>(user_data);
  if (ctx == nullptr || ctx->pass_phrase.empty() || size <= 0) return 0;
  const size_t length = ctx->pass_phrase.size();
  if (length < static_cast<size_t>(size)) {
    std::memcpy(buffer, ctx->pass_phrase.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
  }
  LogError("ssl key pass length=%llu is bigger than buffer size=%d", static_cast<unsigned long long>(length), size);
  return 0;
}
