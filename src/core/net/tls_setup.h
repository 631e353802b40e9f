#pragma once
// Process-wide TLS set-up: the library's initialisation, the application
// data slot under which a TLS connection keeps its PeerSocket, and the one
// client context every outgoing TLS connection shares.
#include <openssl/types.h>

#include <string>

// The slot of SSL objects that holds their PeerSocket; -1 until
// InitSslExDataIndex ran. Written once before the threads start.
extern int kTarvexSSLPeerSocketIndex;

namespace Utils {

// Loads the library's error strings, registers every cipher and digest and
// allocates the PeerSocket slot. Server::Prepare calls it once before the
// TLS contexts are built; later calls change nothing.
void InitSslExDataIndex();

}  // namespace Utils

// The client context of outgoing connections, built on first use: TLS 1.2 or
// newer, peer verification against the system CA store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured). Null when it cannot be built (logged). The
// caller takes its own reference with SSL_CTX_up_ref.
SSL_CTX* GetClientTlsContext();

// Makes a client TLS connection check who it talks to. A host name is sent
// as SNI (a failure there is only logged at verbose level) and must match
// the certificate, without partial wildcards; a literal address (IPv4, or
// IPv6 with or without brackets) is not sent and must be one of the
// certificate's addresses. False when the check cannot be set up.
bool SetTlsPeerIdentity(SSL* ssl, const std::string& name);

// After a failed client handshake: logs "certificate verification failed
// for <label> s=<fd> host='<name>' (<code>: <text>)" at error level when
// the peer's certificate was refused, and says whether it was.
bool ReportTlsVerifyFailure(SSL* ssl, const char* label, int fd, const std::string& name);

// The text of the oldest queued library error (empty when there is none);
// the queue is cleared.
std::string TakeTlsErrorText();
