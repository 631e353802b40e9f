#include "mpegts/mpeg2ts_pull_player.h"

#include "core/base/logger.h"

Mpeg2tsPullPlayer::Mpeg2tsPullPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const char* socket_label,
                                     IMpeg2TSTransportListener* listener,
                                     IMpeg2TSTransportListener* publish_listener)
    : Mpeg2TSBaseCamera(settings, selector, "", listener, "", publish_listener),
      io_(selector),
      socket_(-1, socket_label) {}

bool Mpeg2tsPullPlayer::Connect(const PullUrlParts& url) {
  if (socket_.Connect(url.host, static_cast<uint16_t>(url.port)) != -1 || !socket_.IsConnectInProgress()) {
    socket_.Close();
    return false;
  }
  if (url.tls && !socket_.InitClientTls()) {
    LogError("failed to init ssl for %s s=%d", url.host.c_str(), socket_.GetDescriptor());
    socket_.Close();
    return false;
  }
  SetSocket(socket_.GetDescriptor());
  try {
    io_.AddSocket(socket_, OS::kEventConnClosed | OS::kEventOut);
  } catch (const FatalSessionErrorException&) {
    socket_.Close();
    SetSocket(-1);
    return false;
  }
  return true;
}

void Mpeg2tsPullPlayer::CloseSocket() {
  if (socket_.GetDescriptor() == -1) return;
  io_.RemoveSocket(socket_);
  socket_.Close();
  SetSocket(-1);
}

bool Mpeg2tsPullPlayer::IsActive() {
  if (++inactivity_count_ < 3) return true;
  state_ = kClosed;
  return false;
}

void Mpeg2tsPullPlayer::Shutdown() {
  if (socket_.GetDescriptor() == -1) {
    state_ = kClosed;
    return;
  }
  if (state_ == kClosed || state_ == kShuttingDown) return;
  state_ = socket_.Shutdown() ? kShuttingDown : kClosed;
}

bool Mpeg2tsPullPlayer::DispatchSocketEvent(uint32_t events) {
  inactivity_count_ = 0;
  if (state_ == kClosed) return false;
  if ((events & OS::kEventConnHup) != 0 || (events & OS::kEventError) != 0) {
    if ((events & OS::kEventConnHup) != 0) {
      LogDebug("kEventConnHup received for s=%d", GetSocket());
    } else {
      LogDebug("kEventError received for s=%d", GetSocket());
    }
    state_ = kClosed;
    return false;
  }
  try {
    if (socket_.IsTls()) {
      if ((events & (OS::kEventIn | OS::kEventOut)) == 0) {
        LogError("unknown event for s=%d ev=0x%x", GetSocket(), events);
      } else if (socket_.IsReadPending()) {
        OnReadable();
      } else {
        OnWritable();
      }
    } else if ((events & OS::kEventOut) != 0) {
      OnWritable();
    } else if ((events & OS::kEventIn) != 0) {
      OnReadable();
    } else if ((events & OS::kEventConnClosed) != 0) {
      state_ = kClosed;
    }
  } catch (const FatalSessionErrorException&) {
    Shutdown();
  }
  return state_ != kClosed && state_ != kShuttingDown;
}
