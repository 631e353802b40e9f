#pragma once
// The server's TLS contexts: one per configured TLS server block, lent to
// connections with a reference count and chosen by the client's SNI name.
// A reload builds a whole new set; contexts still used by open connections
// move to an outdated list and are freed when their last connection gives
// them back.
#include <openssl/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

struct SslServerSettings;
struct SSLCtx;

class SslContextCache {
 public:
  SslContextCache();
  ~SslContextCache();
  SslContextCache(const SslContextCache&) = delete;
  SslContextCache& operator=(const SslContextCache&) = delete;

  // (Re)builds the contexts from the configured blocks. On any failure the
  // contexts in use stay as they are and the result is false; a
  // configuration without certificates changes nothing and gives true.
  // Server::Prepare calls it with log false, the management API with true.
  bool Reload(bool log);
  // A context for one block, or null (logged).
  static std::unique_ptr<SSLCtx> CreateContext(bool is_default, const SslServerSettings& block);

  // Acquire of the default context.
  SSL_CTX* GetDefault();
  // The first context whose names match server_name (the default one for
  // an empty name), its count raised; null when none matches.
  SSL_CTX* Acquire(const char* server_name);
  // Gives back one reference; false when the context is not known.
  bool Release(SSL_CTX* context);

  size_t ContextCount();
  size_t OutdatedCount();

 private:
  std::mutex contexts_mutex_;
  std::list<std::unique_ptr<SSLCtx>> contexts_;
  std::mutex outdated_mutex_;
  std::list<std::unique_ptr<SSLCtx>> outdated_;
};

// OpenSSL callbacks, installed by the cache's contexts.
int OnTlsServerName(SSL* ssl, int* alert, void* arg);
int OnTlsAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void* arg);
int OnTlsKeyPassword(char* buffer, int size, int rwflag, void* user_data);
