#include "core/net/tls_setup.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "core/base/logger.h"

int kTarvexSSLPeerSocketIndex = -1;

namespace Utils {

void InitSslExDataIndex() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // A failure (-1) shows later, when a connection cannot store itself.
    kTarvexSSLPeerSocketIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace Utils

namespace {

SSL_CTX* BuildClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    LogError("failed to create client TLS context e='%s'", TakeTlsErrorText().c_str());
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // SendFileRange repeats a write from a fresh buffer holding the same bytes.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    LogError("failed to load the system CA store e='%s'", TakeTlsErrorText().c_str());
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace

SSL_CTX* GetClientTlsContext() {
  // Never freed: connections of any thread may hold it until the end.
  static SSL_CTX* context = BuildClientContext();
  return context;
}

bool SetTlsPeerIdentity(SSL* ssl, const std::string& name) {
  std::string literal = name;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, literal.c_str(), address) == 1 || inet_pton(AF_INET6, literal.c_str(), address) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.c_str()) == 1;
  }
  if (name.empty()) return false;
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    LogVerbose("SSL_set_tlsext_host_name failed for %s", name.c_str());
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, name.c_str()) == 1;
}

bool ReportTlsVerifyFailure(SSL* ssl, const char* label, int fd, const std::string& name) {
  if (ssl == nullptr || SSL_is_server(ssl)) return false;
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return false;
  LogError("certificate verification failed for %s s=%d host='%s' (%ld: %s)", label, fd, name.c_str(), verify,
           X509_verify_cert_error_string(verify));
  ERR_clear_error();
  return true;
}

std::string TakeTlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}
