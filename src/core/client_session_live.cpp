// ClientSession: requests for live streams (HLS and DASH playlists and
// chunks, HLS keys, thumbnails, continuous MPEG-TS and Icecast). Until live
// delivery over HTTP/1.x is built, each answers 501.
#include "core/client_session.h"

void ClientSession::ProcessLiveStreamRequest() { AnswerNotImplemented("ProcessLiveStreamRequest"); }

void ClientSession::SendHlsKey() { AnswerNotImplemented("SendHlsKey"); }

void ClientSession::SendLiveThumbnail(bool /*jpeg*/) { AnswerNotImplemented("SendLiveThumbnail"); }

void ClientSession::ResumeLivePlaylist() { state_ = kStateFinished; }

void ClientSession::PumpLiveStream() { state_ = kStateFinished; }

void ClientSession::OnStreamChunkAdded(int64_t /*now*/) {
  if (state_ != kStateWaitLiveStream) return;
  switch (static_cast<RouteKind>(route_kind_)) {
    case RouteKind::LiveMpegts:
    case RouteKind::LiveIcecast:
      PumpLiveStream();
      break;
    case RouteKind::LiveHls:
    case RouteKind::LiveDash:
      ResumeLivePlaylist();
      break;
    default:
      state_ = kStateFinished;
      break;
  }
}

void ClientSession::OnStreamUnregistered() {
  stream_unregistered_ = true;
  if (state_ == kStateWaitLiveStream) state_ = kStateFinished;
}
