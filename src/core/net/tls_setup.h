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

// The text of the oldest queued library error (empty when there is none);
// the queue is cleared.
std::string TakeTlsErrorText();
