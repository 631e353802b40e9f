#include "mpegts/mpeg2ts_program_classes.h"

#include "core/base/config.h"
#include "core/base/logger.h"

void ClassifyMpeg2tsPrograms(const Mpeg2tsTypeMap& types, Mpeg2tsProgramClasses& out) {
  out = Mpeg2tsProgramClasses();
  const bool scte35 = GetConfig().GetScte35ProcessingEnabled();
  for (const auto& [pid, type] : types) {
    LogDebug("strm pid=%d type=%d", pid, type);
    switch (type) {
      case Mpeg2tsType::kMpeg1Video:
      case Mpeg2tsType::kMpeg2Video:
        out.video_pids.push_back(pid);
        if (out.video_pid == 0) {
          out.video_pid = pid;
          out.video_type = type;
        }
        break;
      case Mpeg2tsType::kAvc:
        out.video_pids.push_back(pid);
        if (out.video_type != Mpeg2tsType::kAvc) {
          out.video_pid = pid;
          out.video_type = type;
        }
        break;
      case Mpeg2tsType::kHevc:
        out.video_pids.push_back(pid);
        if (out.video_type != Mpeg2tsType::kAvc && out.video_type != Mpeg2tsType::kHevc) {
          out.video_pid = pid;
          out.video_type = type;
        }
        break;
      case Mpeg2tsType::kMpeg1Audio:
      case Mpeg2tsType::kMpeg2Audio:
      case Mpeg2tsType::kAdts:
      case Mpeg2tsType::kLatm:
      case Mpeg2tsType::kAc3:
      case Mpeg2tsType::kEac3Atsc:
      case Mpeg2tsType::kEac3:
      case Mpeg2tsType::kOpus:
        out.audio_pids.push_back(pid);
        if (out.audio_pid == 0) out.audio_pid = pid;
        break;
      case Mpeg2tsType::kDvbSubtitles:
        if (out.subtitle_pid == 0) out.subtitle_pid = pid;
        break;
      case Mpeg2tsType::kKlv:
        out.klv_pids.insert(pid);
        break;
      case Mpeg2tsType::kScte35:
        if (scte35 && out.scte35_pid == 0) out.scte35_pid = pid;
        break;
      default:
        break;
    }
  }
}
