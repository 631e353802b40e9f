// What reaches a stream besides its frames: operator splice commands and
// Icecast titles (handed over from other threads), the thumbnails and the
// Icecast output (DASH: live_stream_dash.cpp; fMP4 HLS:
// live_stream_hls_fmp4.cpp).
//
// The commands and titles are kept for the feeding thread; the thumbnail
// and Icecast paths take nothing yet.
#include <utility>

#include "live/live_stream_info.h"

void LiveStreamInfo::QueueSpliceCommand(std::shared_ptr<SpliceCommand> command) {
  if (!command) return;
  std::lock_guard<std::mutex> guard(splice_mutex_);
  queued_splices_.push_back(std::move(command));
}

std::vector<std::shared_ptr<SpliceCommand>> LiveStreamInfo::TakeSpliceCommands() {
  std::lock_guard<std::mutex> guard(splice_mutex_);
  return std::exchange(queued_splices_, {});
}

void LiveStreamInfo::ApplyPendingSplices() {}

void LiveStreamInfo::FillIcecastMetadata(const std::string& title, const std::string& url) {
  std::lock_guard<std::mutex> guard(icecast_metadata_mutex_);
  pending_icecast_title_ = title;
  pending_icecast_url_ = url;
  icecast_metadata_pending_ = true;
}

bool LiveStreamInfo::GetIcecastMetadata(std::string& title, std::string& url) const {
  std::lock_guard<std::mutex> guard(icecast_metadata_mutex_);
  if (!icecast_metadata_pending_) return false;
  title = pending_icecast_title_;
  url = pending_icecast_url_;
  return true;
}

void LiveStreamInfo::ApplyPendingIcecastMetadata() {}

void LiveStreamInfo::CutIcecastChunk(const uint8_t*, uint32_t, uint64_t) {}

LiveThumbnail LiveStreamInfo::GetThumbnail(int kind) const {
  if (kind == LiveThumbnailKind::kMp4) {
    std::lock_guard<std::mutex> guard(mp4_thumbnail_mutex_);
    return mp4_thumbnail_;
  }
  if (kind == LiveThumbnailKind::kJpeg) {
    std::lock_guard<std::mutex> guard(jpeg_thumbnail_mutex_);
    return jpeg_thumbnail_;
  }
  return nullptr;
}

void LiveStreamInfo::SetJpegThumbnail(LiveThumbnail jpeg) {
  std::lock_guard<std::mutex> guard(jpeg_thumbnail_mutex_);
  jpeg_thumbnail_.swap(jpeg);
}

void LiveStreamInfo::SetMp4Thumbnail(LiveThumbnail mp4) {
  std::lock_guard<std::mutex> guard(mp4_thumbnail_mutex_);
  mp4_thumbnail_.swap(mp4);
}

void LiveStreamInfo::TakeAvcThumbnail(uint64_t, const uint8_t*, uint32_t) {}

void LiveStreamInfo::TakeHevcThumbnail(uint64_t, const uint8_t*, uint32_t) {}

void LiveStreamInfo::SetIcecastMetadata(const uint8_t* body, uint32_t size) {
  if (IsStopped() || body == nullptr || size == 0) return;
  need_metadata_ = false;
  ring_->setMetadata(body, size, false);
}

bool LiveStreamInfo::SetId3Metadata(const Id3Tag& tag) {
  if (IsStopped()) return false;
  pending_id3_.Clear();
  if (!tag.AppendTo(pending_id3_)) return false;
  ring_->SetId3Data(pending_id3_);
  return true;
}
