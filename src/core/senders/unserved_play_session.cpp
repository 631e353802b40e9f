#include "core/senders/unserved_play_session.h"

#include "core/base/logger.h"

UnservedPlaySession::UnservedPlaySession(OS::ISelector* selector, const char* protocol, int fd, const char* label,
                                         SSL_CTX* ssl_context, SSL* ssl, SslContextCache* cache)
    : BaseSession(selector), socket_(fd, label, ssl_context, ssl, cache), protocol_(protocol) {
  if (socket_.IsTls()) socket_.AttachExData();
  AddSocket(socket_, OS::kEventConnClosed | OS::kEventOut);
}

UnservedPlaySession::~UnservedPlaySession() {
  if (socket_.GetDescriptor() < 0) return;
  RemoveSocket(socket_);
  socket_.Close();
}

void UnservedPlaySession::OnSocketEvent(uint32_t, int64_t) {
  if (closed_) return;
  LogInfo("%s play is not served yet, closing %s s=%d", protocol_, socket_.GetLabel().c_str(),
          socket_.GetDescriptor());
  closed_ = true;
}
