// Video access units of an MPEG-TS live stream: assembly from PES payloads,
// then H.264 and H.265 from Annex B to length-prefixed NAL units with their
// parameter sets sent whenever they change, and MPEG-2 video as it is.
#include <algorithm>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/annexb.h"
#include "formats/bit_access.h"
#include "formats/video_headers.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream.h"

namespace {

constexpr uint32_t kMaxParameterSetBlock = 4096;

// One NAL unit behind its 4-byte big-endian length; false when the frame's
// maximum does not leave room for both.
bool AppendLengthPrefixed(FrameBuilder& frame, const uint8_t* nal, uint32_t length) {
  const uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return frame.Reserve(uint64_t{frame.Size()} + sizeof(prefix) + length) && frame.Append(prefix, sizeof(prefix)) &&
         frame.Append(nal, length);
}

// Zero bytes, then 00 00 01.
bool BeginsWithStartCode(const uint8_t* data, uint32_t size) {
  uint32_t i = 0;
  while (i < size && data[i] == 0) ++i;
  return i >= 2 && i < size && data[i] == 1;
}

// Calls visit(nal, length) for each NAL unit: each ends at the next start
// code with the zero bytes before it removed; the last runs to the end.
// Every byte of every frame passes here.
template <typename Visit>
bool ForEachNalUnit(const uint8_t* data, uint32_t size, Visit&& visit) {
  uint32_t i = 0;
  int64_t start = -1;
  while (i + 2 < size) {
    // Pairs whose third byte is still inside the data.
    i = FindZeroBytePair(data, size - 1, i);
    if (i + 2 >= size) break;
    if (data[i + 2] != 1) {
      ++i;
      continue;
    }
    if (start >= 0) {
      uint32_t end = i;
      while (end > static_cast<uint32_t>(start) && data[end - 1] == 0) --end;
      if (!visit(data + start, end - static_cast<uint32_t>(start))) return false;
    }
    i += 3;
    start = i;
  }
  if (start >= 0 && static_cast<uint32_t>(start) < size) {
    return visit(data + start, size - static_cast<uint32_t>(start));
  }
  return true;
}

// The first bytes of an escaped NAL unit payload, unescaped, for reading a
// few header fields.
uint32_t UnescapeHead(const uint8_t* nal, uint32_t size, uint8_t* out, uint32_t capacity) {
  uint32_t n = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < size && n < capacity; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out[n++] = nal[i];
  }
  return n;
}

// slice_type of an H.264 slice NAL unit (header byte included); -1 unread.
int AvcSliceType(const uint8_t* nal, uint32_t size) {
  uint8_t head[16];
  const uint32_t n = UnescapeHead(nal + 1, size - 1, head, sizeof(head));
  BitReader reader(head, n);
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;
  if (!reader.ReadUE(first_mb) || !reader.ReadUE(slice_type)) return -1;
  return static_cast<int>(slice_type);
}

// A recovery point SEI message (payloadType 6) among the messages.
bool HasRecoveryPoint(const uint8_t* nal, uint32_t size) {
  uint8_t body[64];
  const uint32_t n = UnescapeHead(nal + 1, size - 1, body, sizeof(body));
  uint32_t at = 0;
  while (at < n && body[at] != 0x80) {
    uint32_t type = 0;
    while (at < n && body[at] == 0xFF) type += body[at++];
    if (at >= n) return false;
    type += body[at++];
    uint32_t length = 0;
    while (at < n && body[at] == 0xFF) length += body[at++];
    if (at >= n) return false;
    length += body[at++];
    if (type == 6) return true;
    at += length;
  }
  return false;
}

bool AppendBlock16(std::vector<uint8_t>& block, const uint8_t* nal, uint32_t size) {
  if (block.size() + 2 + size > kMaxParameterSetBlock) return false;
  block.push_back(static_cast<uint8_t>(size >> 8));
  block.push_back(static_cast<uint8_t>(size));
  block.insert(block.end(), nal, nal + size);
  return true;
}

bool AppendBlockAnnexB(std::vector<uint8_t>& block, const uint8_t* nal, uint32_t size) {
  if (block.size() + 4 + size > kMaxParameterSetBlock) return false;
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  block.insert(block.end(), kStartCode, kStartCode + 4);
  block.insert(block.end(), nal, nal + size);
  return true;
}

uint32_t CompositionOffset(int64_t pts, int64_t dts) {
  return pts > dts ? static_cast<uint32_t>(pts - dts) : 0;
}

}  // namespace

bool MPEG2TSLiveStream::AppendToAccessUnit(const uint8_t* data, uint32_t size) {
  const uint64_t need = uint64_t{assembly_.Size()} + size;
  if (need > assembly_.Capacity() && need <= assembly_.MaxSize()) {
    assembly_.Reserve(std::min<uint64_t>(assembly_.MaxSize(), std::max<uint64_t>(need, uint64_t{assembly_.Capacity()} * 2)));
  }
  if (!assembly_.Append(data, size)) {
    LogError("MPEG2TSLiveStream::processAnnexBVideoMessage frame buffer too small");
    return false;
  }
  return true;
}

bool MPEG2TSLiveStream::FinishAccessUnit() {
  switch (video_type_) {
    case Mpeg2tsType::kAvc:
      return processAVCVideoMessage(assembly_.Data(), assembly_.Size());
    case Mpeg2tsType::kHevc:
      return processHEVCVideoMessageInternal(assembly_.Data(), assembly_.Size());
    case Mpeg2tsType::kMpeg2Video:
      return processMpeg2VideoUnit(assembly_.Data(), assembly_.Size());
    default:
      return true;
  }
}

bool MPEG2TSLiveStream::processAnnexBVideoMessage(const uint8_t* data, uint32_t size) {
  const bool starts = BeginsWithStartCode(data, size);
  if (au_open_) {
    const bool joined = GetConfig().GetMpegtsJoinTimestampsEnabled() && pes_pts_ == au_pts_ &&
                        (pes_dts_ < 0 || pes_dts_ == au_dts_);
    if (pes_pts_ < 0 || joined) return AppendToAccessUnit(data, size);
    if (!starts) {
      au_open_ = false;
      assembly_.Clear();
      return true;
    }
    if (!FinishAccessUnit()) return false;
  } else if (pes_pts_ < 0 || !starts) {
    return true;
  }
  au_open_ = true;
  au_pts_ = pes_pts_;
  au_dts_ = pes_dts_ < 0 ? pes_pts_ : pes_dts_;
  assembly_.Clear();
  return AppendToAccessUnit(data, size);
}

bool MPEG2TSLiveStream::processMpeg2VideoUnit(const uint8_t* data, uint32_t size) {
  LiveStreamInfo& live = registerLiveStream(true);
  if (!mpeg2_configured_) {
    if (!live.SetVideoMpeg2(Mpeg2tsType::kMpeg2Video)) return false;
    mpeg2_configured_ = true;
  }
  const uint8_t key = IsMpeg2VideoKeyFrame(data, size) ? 1 : 2;
  const auto dts = static_cast<uint64_t>(std::max<int64_t>(au_dts_, 0));
  if (key == 1) NoteVideoKeyFrame(au_dts_);
  return live.PushVideoMpeg2(data, size, dts, dts, static_cast<uint64_t>(std::max<int64_t>(au_pts_, 0)), key);
}

bool MPEG2TSLiveStream::processAVCVideoMessage(const uint8_t* data, uint32_t size) {
  frame_.Clear();
  std::vector<uint8_t>& sps = parameter_sets_[1];
  std::vector<uint8_t>& pps = parameter_sets_[2];
  sps.clear();
  pps.clear();
  uint32_t sps_count = 0;
  uint32_t pps_count = 0;
  uint8_t profile = 0xFF;
  uint8_t constraints = 0xFF;
  uint8_t level = 0;
  bool idr = false;
  bool recovery = false;
  bool intra = false;
  bool too_small = false;
  const bool parsed = ForEachNalUnit(data, size, [&](const uint8_t* nal, uint32_t length) {
    if (length == 0) return true;
    const uint8_t type = nal[0] & 0x1F;
    if (type == 7) {
      if (length < 4) return false;
      if (++sps_count > 31) return true;
      profile = std::min(profile, nal[1]);
      constraints &= nal[2];
      level = std::max(level, nal[3]);
      if (!AppendBlock16(sps, nal, length)) return false;
    } else if (type == 8) {
      if (++pps_count >= 256) return false;
      if (!AppendBlock16(pps, nal, length)) return false;
    } else if (type == 5) {
      idr = true;
    } else if (type == 6) {
      recovery = recovery || HasRecoveryPoint(nal, length);
    } else if (type == 1) {
      const int slice_type = AvcSliceType(nal, length);
      intra = intra || slice_type == 2 || slice_type == 7;
    }
    if (!AppendLengthPrefixed(frame_, nal, length)) {
      too_small = true;
      return false;
    }
    return true;
  });
  if (too_small) {
    LogError("MPEG2TSLiveStream::processAVCVideoMessage frame buffer too small");
    return false;
  }
  if (!parsed) return false;
  // Parameter sets alone do not make a key frame (encoders repeat them before
  // P frames): an IDR, a recovery point or an I slice with them does.
  const bool with_sets = sps_count > 0 && pps_count > 0;
  const bool key = idr || recovery || (with_sets && intra);
  if (key && with_sets && (sps != stored_sets_[1] || pps != stored_sets_[2])) {
    stored_sets_[1] = sps;
    stored_sets_[2] = pps;
    record_.clear();
    record_.insert(record_.end(), {1, profile, constraints, level, 0xFF,
                                   static_cast<uint8_t>(0xE0 | std::min<uint32_t>(sps_count, 31))});
    record_.insert(record_.end(), sps.begin(), sps.end());
    record_.push_back(static_cast<uint8_t>(pps_count));
    record_.insert(record_.end(), pps.begin(), pps.end());
    if (!registerLiveStream(true).SetVideoAvc(record_.data(), static_cast<uint32_t>(record_.size()), 90000)) {
      return false;
    }
  }
  if (key && !stored_sets_[1].empty()) config_sent_ = true;
  if (!config_sent_ || frame_.Size() == 0) return true;
  if (key) NoteVideoKeyFrame(au_dts_);
  return registerLiveStream(true).PushVideoAvc(frame_, static_cast<uint64_t>(au_dts_),
                                               CompositionOffset(au_pts_, au_dts_), key ? 1 : 2);
}

bool MPEG2TSLiveStream::processHEVCVideoMessageInternal(const uint8_t* data, uint32_t size) {
  frame_.Clear();
  for (auto& block : parameter_sets_) block.clear();
  uint32_t counts[3] = {0, 0, 0};
  static constexpr uint32_t kLimits[3] = {15, 31, 255};
  bool key = false;
  bool too_small = false;
  const bool parsed = ForEachNalUnit(data, size, [&](const uint8_t* nal, uint32_t length) {
    if (length == 0) return true;
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    if (type >= 32 && type <= 34) {
      const int slot = type - 32;
      if (++counts[slot] > kLimits[slot]) return false;
      return AppendBlockAnnexB(parameter_sets_[slot], nal, length);
    }
    if (type >= 16 && type <= 21) key = true;
    if (!AppendLengthPrefixed(frame_, nal, length)) {
      too_small = true;
      return false;
    }
    return true;
  });
  if (too_small) {
    LogError("MPEG2TSLiveStream::processHEVCVideoMessageInternal frame buffer too small");
    return false;
  }
  if (!parsed) return false;
  if (counts[0] + counts[1] + counts[2] > 0) {
    bool changed = false;
    for (int slot = 0; slot < 3; ++slot) {
      if (!parameter_sets_[slot].empty() && parameter_sets_[slot] != stored_sets_[slot]) {
        stored_sets_[slot] = parameter_sets_[slot];
        changed = true;
      }
    }
    const bool complete = !stored_sets_[0].empty() && !stored_sets_[1].empty() && !stored_sets_[2].empty();
    if (changed && complete) {
      NalUnitList lists[3];
      for (int slot = 0; slot < 3; ++slot) {
        if (!SplitAnnexB(stored_sets_[slot].data(), static_cast<uint32_t>(stored_sets_[slot].size()), lists[slot],
                         kLimits[slot])) {
          return false;
        }
      }
      if (!registerLiveStream(true).SetVideoHevc(lists[0], lists[1], lists[2], 90000)) {
        LogError("MPEG2TSLiveStream::processHEVCVideoMessageInternal, set_video_codec_hevc failed");
        return false;
      }
    }
    if (complete) config_sent_ = true;
  }
  if (!config_sent_ || frame_.Size() == 0) return true;
  if (key) NoteVideoKeyFrame(au_dts_);
  return registerLiveStream(true).PushVideoHevc(frame_, static_cast<uint64_t>(au_dts_),
                                                CompositionOffset(au_pts_, au_dts_), key ? 1 : 2);
}
