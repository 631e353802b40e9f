// The status object of one archive (management API and panel reports).
#include <sstream>

#include "core/base/json_writer.h"
#include "dvr/dvr_archive.h"

std::string DvrArchive::GetTimelineJson(bool space_available, bool timeline, uint64_t since,
                                        uint32_t timeline_entries) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  const uint64_t seconds = GetDuration() / 1000;
  out << "{";
  JsonWriteStringField(out, "stream", app_ + "/" + stream_);
  // Clients poll with the time of their last answer: an unchanged archive
  // costs them its name only.
  if (since != 0 && static_cast<int64_t>(timeline_reset_time_) < static_cast<int64_t>(since) &&
      static_cast<int64_t>(timeline_change_time_) < static_cast<int64_t>(since)) {
    out << "}";
    return out.str();
  }
  out << ",";
  JsonWriteNumberField(out, "size", total_bytes_, false);
  out << ",";
  JsonWriteNumberField(out, "duration", seconds, false);
  out << ",";
  JsonWriteNumberField(out, "periods", periods_.size(), false);
  out << ",";
  JsonWriteStringField(out, "path", path_);
  if (space_available) {
    std::shared_ptr<IDvrDiskSpace> space = disk_space_ ? disk_space_ : MakeStatvfsDiskSpace();
    uint64_t capacity = 0, free = 0, available = 0;
    std::error_code error;
    if (space->GetSpace(path_, capacity, free, available, error) && !error) {
      out << ",";
      JsonWriteNumberField(out, "space_available", available, false);
    }
  }
  if (!periods_.empty()) {
    const DvrArchivePeriod& first = periods_.begin()->second;
    if (first.video_init) {
      out << ",";
      JsonWriteStringField(out, "vcodec", first.GetVideoCodec(false));
      const auto& props = first.video_init->props;
      if (props && props->width != 0 && props->height != 0) {
        out << ",";
        JsonWriteStringField(out, "resolution", std::to_string(props->width) + "x" + std::to_string(props->height));
      }
    }
    if (first.audio_init) {
      out << ",";
      JsonWriteStringField(out, "acodec", first.GetAudioCodec());
    }
    const uint64_t bytes = audio_bytes_ + video_bytes_;
    if (bytes != 0 && seconds != 0) {
      out << ",";
      JsonWriteNumberField(out, "bandwidth", bytes / seconds * 8, false);
    }
    if (timeline) {
      std::vector<DvrTimelineEntry> entries;
      GetTimeline(entries);
      size_t begin = 0;
      if (timeline_entries != 0 && timeline_entries < entries.size()) begin = entries.size() - timeline_entries;
      out << ",\"timeline\":[";
      for (size_t i = begin; i < entries.size(); ++i) {
        if (i != begin) out << ",";
        out << "{";
        JsonWriteNumberField(out, "start", entries[i].start, false);
        out << ",";
        JsonWriteNumberField(out, "end", entries[i].end, false);
        out << ",";
        JsonWriteNumberField(out, "duration", entries[i].duration, false);
        out << "}";
      }
      out << "]";
    }
  }
  out << "}";
  return out.str();
}
