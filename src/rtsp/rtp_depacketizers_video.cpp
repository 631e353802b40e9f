// The video halves of the RTP receive session: H.264 (RFC 6184, modes 0
// and 1), H.265 (RFC 7798, no DONL), VP8 (RFC 7741) and VP9 (flags byte
// only).
#include <cstring>

#include "core/base/base64.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "formats/annexb.h"
#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "rtsp/rtp_receive_session.h"

namespace {

std::string Param(const SdpMediaTrack& track, const char* key) {
  auto it = track.format_parameters.find(key);
  return it == track.format_parameters.end() ? std::string() : it->second;
}

int32_t Decimal(const std::string& text) {
  int64_t value = 0;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) break;
  }
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(negative ? -value : value);
}

// Where the next Annex B start code begins at or after from, and where the
// unit behind it starts; false without one. Only buffers of 5 bytes or more
// are searched, and only codes that begin before the last 3 bytes. Every
// byte of every video frame passes here.
bool FindStartCode(const uint8_t* p, uint32_t n, uint32_t from, uint32_t& at, uint32_t& next) {
  if (n < 5) return false;
  uint32_t k = from;
  while (true) {
    // Pairs whose third byte is still inside the buffer.
    k = FindZeroBytePair(p, n - 1, k);
    if (static_cast<uint64_t>(k) + 2 >= n) return false;
    if (p[k + 2] == 1) break;
    ++k;
  }
  const uint32_t j = k + 2;
  if (j >= from + 3 && p[j - 3] == 0) {
    at = j - 3;
    next = j + 1;
    return true;
  }
  if (j - 2 + 3 < n) {
    at = j - 2;
    next = j + 1;
    return true;
  }
  return false;
}

// A parameter-set buffer as NAL units: split at start codes, or whole.
bool ToNalUnits(const std::string& bytes, uint32_t max_units, NalUnitList& units) {
  units.clear();
  if (bytes.empty()) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  bool has_start_code = false;
  for (uint32_t i = 0; i + 2 < size && !has_start_code; ++i) {
    has_start_code = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
  }
  if (!has_start_code) {
    units.emplace_back(data, size);
    return true;
  }
  return SplitAnnexB(data, size, units, max_units) && !units.empty() && units.size() <= max_units;
}

}  // namespace

bool HasRecoveryPointSei(const uint8_t* nal, uint32_t size) {
  uint32_t i = 1;
  while (size > i && (size - i) * 8 > 15) {
    uint32_t type = 0;
    while (true) {
      if (i >= size) return false;
      const uint8_t b = nal[i++];
      type += b;
      if (b != 255) break;
    }
    if (type == 6) return true;
    uint32_t length = 0;
    while (true) {
      if (i >= size) return false;
      const uint8_t b = nal[i++];
      length += b;
      if (b != 255) break;
    }
    if (length > size - i) return false;
    i += length;
  }
  return false;
}

// ---- H.264 ----

bool RtpReceiveSession::ConfigureH264(const SdpMediaTrack& track) {
  const std::string mode_text = Param(track, "PACKETIZATION-MODE");
  const int32_t mode = Decimal(mode_text);
  if (mode != 0 && mode != 1) {
    LogError("H264: unsupported packetization-mode=%d", mode);
    if (mode == 2) return false;
  }
  const std::string sprop = Param(track, "SPROP-PARAMETER-SETS");
  const size_t comma = sprop.find(',');
  if (Param(track, "PROFILE-LEVEL-ID").empty() || comma == std::string::npos || comma + 1 >= sprop.size()) {
    codecKind = RtpCodecKind::kH264;
    return true;
  }
  const std::string sps_bytes = Utils::Base64Decode(std::string_view(sprop).substr(0, comma));
  if (sps_bytes.size() < 4) {
    LogError("H264: unable to parse(< 4 bytes) sprop-parameter-sets=%s\n", sprop.c_str());
    return false;
  }
  const std::string pps_bytes = Utils::Base64Decode(std::string_view(sprop).substr(comma + 1));
  if (!SetH264ParameterSets(sps_bytes, pps_bytes, track.clock_rate)) return false;
  codecKind = RtpCodecKind::kH264;
  return true;
}

bool RtpReceiveSession::SetH264ParameterSets(const std::string& sps_bytes, const std::string& pps_bytes,
                                             int32_t clock) {
  if (sps_bytes.size() < 4) {
    LogError("sps must be at least 4 bytes long");
    return false;
  }
  if (sps_bytes.size() > 0xFFFF || pps_bytes.size() > 0xFFFF) {
    LogError("H264: unable to set codec params");
    return false;
  }
  AvcSpsInfo info;
  if (ParseAvcSps(reinterpret_cast<const uint8_t*>(sps_bytes.data()), static_cast<uint32_t>(sps_bytes.size()),
                  info) &&
      info.max_num_reorder_frames >= 0 && info.max_num_reorder_frames <= 16) {
    reorderWindow.Reset(static_cast<uint32_t>(info.max_num_reorder_frames));
  }
  std::string record;
  record.reserve(11 + sps_bytes.size() + pps_bytes.size());
  record.push_back(1);
  record.push_back(sps_bytes[1]);
  record.push_back(sps_bytes[2]);
  record.push_back(sps_bytes[3]);
  record.push_back(static_cast<char>(0xFF));
  record.push_back(static_cast<char>(0xE1));
  record.push_back(static_cast<char>(sps_bytes.size() >> 8));
  record.push_back(static_cast<char>(sps_bytes.size() & 0xFF));
  record += sps_bytes;
  record.push_back(1);
  record.push_back(static_cast<char>(pps_bytes.size() >> 8));
  record.push_back(static_cast<char>(pps_bytes.size() & 0xFF));
  record += pps_bytes;
  if (!sink.HasStream()) {
    LogError("H264: unregistered stream");
    return false;
  }
  if (!sink.SetVideoAvc(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()),
                        static_cast<uint32_t>(clock))) {
    LogError("H264: unable to set codec params");
    return false;
  }
  codecConfigured = true;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeH264(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (p[0] & 0x80) return 0;
  const uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) return AddH264Nal(h, p, n);
  if (type == 24) return DepacketizeH264StapA(h, p, n);
  if (type == 28) return DepacketizeH264FuA(h, p, n);
  return 1;
}

uint32_t RtpReceiveSession::DepacketizeH264StapA(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  uint32_t i = 1;
  uint32_t units = 0;
  while (i < n) {
    if (n - i < 2) return 1;
    const uint32_t size = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    i += 2;
    if (size > n - i) return 1;
    const uint32_t result = AddH264Nal(h, p + i, size);
    if (result != 0) return result;
    i += size;
    ++units;
  }
  return units == 0 ? 1 : 0;
}

uint32_t RtpReceiveSession::DepacketizeH264FuA(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n < 2) return 1;
  const uint8_t fu = p[1];
  const uint8_t header = static_cast<uint8_t>((p[0] & 0x60) | (fu & 0x1F));
  return OnFragment(h, (fu & 0x80) != 0, (fu & 0x40) != 0, &header, 1, p + 2, n - 2, false);
}

uint32_t RtpReceiveSession::AddH264Nal(const RtpHeader& h, const uint8_t* bytes, uint32_t n) {
  return AddNal(h, bytes, n, false);
}

uint32_t RtpReceiveSession::AddH265Nal(const RtpHeader& h, const uint8_t* bytes, uint32_t n) {
  return AddNal(h, bytes, n, true);
}

bool RtpReceiveSession::AppendAccessUnit(const uint8_t* bytes, uint32_t n) {
  if (static_cast<uint64_t>(accessUnit.Size()) + n > accessUnit.MaxSize()) return false;
  return accessUnit.Append(bytes, n);
}

uint32_t RtpReceiveSession::AddNal(const RtpHeader& h, const uint8_t* bytes, uint32_t n, bool hevc) {
  // Another packet between a fragment's own breaks its sequence: that unit
  // is lost either way, and this one goes behind what came before it.
  if (fragmentInProgress) DropFragment();
  if (h.timestamp != accessUnitTimestamp) {
    const uint32_t result = EmitAccessUnit(hevc);
    if (result != 0) {
      ResetAccessUnit();
      return result;
    }
  }
  uint32_t start = 0;
  while (true) {
    uint32_t at = n;
    uint32_t next = n;
    const bool found = FindStartCode(bytes, n, start, at, next);
    const uint8_t* nal = bytes + start;
    const uint32_t size = (found ? at : n) - start;
    const uint32_t header_size = hevc ? 2 : 1;
    uint8_t prefix[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                         static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (!AppendAccessUnit(prefix, 4)) {
      ResetAccessUnit();
      return 1;
    }
    if (size < header_size) {
      ResetAccessUnit();
      return 1;
    }
    if (NoteNal(nal, size, hevc) && !AppendAccessUnit(nal, size)) {
      ResetAccessUnit();
      return 1;
    }
    if (!found) break;
    start = next;
  }
  accessUnitTimestamp = h.timestamp;
  return 0;
}

bool RtpReceiveSession::NoteNal(const uint8_t* nal, uint32_t size, bool hevc) {
  if (!hevc) {
    const uint8_t type = nal[0] & 0x1F;
    if (nal[0] & 0x80) {
      ResetAccessUnit();
      return false;
    }
    if (type == 5) frameType = 1;
    if (type == 6 && HasRecoveryPointSei(nal, size)) recoveryPointSeen = true;
    if (type == 1 && recoveryPointSeen) frameType = 1;
    if (!codecConfigured && size <= kParameterSetMax) {
      if (type == 7 && sps.empty()) sps.assign(reinterpret_cast<const char*>(nal), size);
      if (type == 8 && pps.empty()) pps.assign(reinterpret_cast<const char*>(nal), size);
    }
    return true;
  }
  const uint8_t type = (nal[0] >> 1) & 0x3F;
  if (type >= 16 && type <= 21) frameType = 1;
  if (!codecConfigured && size <= kParameterSetMax) {
    if (type == 32 && vps.empty()) vps.assign(reinterpret_cast<const char*>(nal), size);
    if (type == 33 && sps.empty()) sps.assign(reinterpret_cast<const char*>(nal), size);
    if (type == 34 && pps.empty()) pps.assign(reinterpret_cast<const char*>(nal), size);
  }
  return true;
}

uint32_t RtpReceiveSession::EmitAccessUnit(bool hevc) {
  if (accessUnit.Size() == 0) {
    ResetAccessUnit();
    return 0;
  }
  if (!codecConfigured) {
    // Until parameter sets that the stream takes came in band, frames have
    // nothing to be decoded with: they are dropped, and the publish goes
    // on, since a datagram anybody could send must not end it.
    const bool complete = !sps.empty() && !pps.empty() && (!hevc || !vps.empty());
    const bool ok = complete && (hevc ? SetH265ParameterSets(vps, sps, pps, clockRate)
                                      : SetH264ParameterSets(sps, pps, clockRate));
    if (!ok) {
      if (!sink.HasStream()) return 2;
      uint64_t since = 0;
      if (unconfiguredFrames.Count(since)) {
        LogWarning("video of '%s': frame dropped, %s %s", Utils::MaskUrlSecrets(streamUrl).c_str(),
                   complete ? "its parameter sets were refused" : "no parameter sets yet",
                   unconfiguredFrames.Tally(since).c_str());
      }
      // Refused ones make room for the next that come.
      if (complete) {
        sps.clear();
        pps.clear();
        vps.clear();
      }
      // The packet that closed the frame still counts: it may begin the
      // next one with its parameter sets.
      ResetAccessUnit();
      return 0;
    }
    codecConfigured = true;
  }
  const bool pushed = PushVideoAccessUnit(accessUnitTimestamp, frameType);
  ResetAccessUnit();
  return pushed ? 0 : 2;
}

uint32_t RtpReceiveSession::OnFragment(const RtpHeader& h, bool start, bool end, const uint8_t* nal_header,
                                       uint32_t header_size, const uint8_t* payload, uint32_t n, bool hevc) {
  if (start && end) return 1;
  if (start) {
    // A unit whose end never came ends here.
    if (fragmentInProgress) {
      const uint32_t result = FinishFragment(hevc);
      if (result == 2) return result;
    }
    if (fragmentBuffer.Size() != 0) {
      const uint32_t result = FlushFragment(hevc);
      if (result == 2) return result;
    }
    fragmentBuffer.Clear();
    if (h.timestamp != accessUnitTimestamp) {
      const uint32_t result = EmitAccessUnit(hevc);
      if (result != 0) {
        ResetAccessUnit();
        return result;
      }
    }
    static constexpr uint8_t kSizeLater[4] = {};
    if (static_cast<uint64_t>(accessUnit.Size()) + sizeof(kSizeLater) + header_size + n > accessUnit.MaxSize()) {
      ResetAccessUnit();
      return 1;
    }
    fragmentStart = accessUnit.Size();
    if (!accessUnit.Append(kSizeLater, sizeof(kSizeLater)) || !accessUnit.Append(nal_header, header_size)) {
      ResetAccessUnit();
      return 1;
    }
    // A pair inside the reconstructed header counts too.
    fragmentHasZeroPair = header_size >= 2 && nal_header[0] == 0 && nal_header[1] == 0;
    if (!AppendFragmentBytes(payload, n)) {
      ResetAccessUnit();
      return 1;
    }
    accessUnitTimestamp = h.timestamp;
    fragmentTimestamp = h.timestamp;
    fragmentSequence = h.sequence;
    fragmentInProgress = true;
    return 0;
  }
  if (!fragmentInProgress) return 0;
  if (h.timestamp != fragmentTimestamp || !IsNextSequence(fragmentSequence, h.sequence)) {
    DropFragment();
    return 0;
  }
  if (!AppendFragmentBytes(payload, n)) {
    ResetAccessUnit();
    return 1;
  }
  fragmentSequence = h.sequence;
  if (!end) return 0;
  return FinishFragment(hevc);
}

bool RtpReceiveSession::AppendFragmentBytes(const uint8_t* bytes, uint32_t n) {
  const uint32_t size = accessUnit.Size();
  if (static_cast<uint64_t>(size) + n > accessUnit.MaxSize() || !accessUnit.Reserve(uint64_t{size} + n)) return false;
  // The unit so far holds its header at least: its last byte may begin a
  // pair with this piece's first.
  const bool zero_before = size > fragmentStart + 4 && accessUnit.Data()[size - 1] == 0;
  if (CopyFindingZeroBytePair(accessUnit.Data() + size, bytes, n, zero_before)) fragmentHasZeroPair = true;
  accessUnit.SetSize(size + n);
  return true;
}

uint32_t RtpReceiveSession::FinishFragment(bool hevc) {
  fragmentInProgress = false;
  const uint32_t begin = fragmentStart + 4;
  uint8_t* nal = accessUnit.Data() + begin;
  const uint32_t size = accessUnit.Size() - begin;
  uint32_t at = 0;
  uint32_t next = 0;
  // Every start code holds two zero bytes in a row: a unit whose pieces
  // showed none while they were copied has none.
  if (fragmentHasZeroPair && FindStartCode(nal, size, 0, at, next)) {
    // Start codes inside (an encoder fragmenting a byte stream): the unit
    // is split like a packet holding them.
    fragmentBuffer.Clear();
    const bool copied = fragmentBuffer.Append(nal, size);
    accessUnit.SetSize(fragmentStart);
    if (!copied) return 1;
    return FlushFragment(hevc);
  }
  uint8_t* prefix = accessUnit.Data() + fragmentStart;
  prefix[0] = static_cast<uint8_t>(size >> 24);
  prefix[1] = static_cast<uint8_t>(size >> 16);
  prefix[2] = static_cast<uint8_t>(size >> 8);
  prefix[3] = static_cast<uint8_t>(size);
  NoteNal(nal, size, hevc);
  accessUnitTimestamp = fragmentTimestamp;
  return 0;
}

void RtpReceiveSession::DropFragment() {
  fragmentInProgress = false;
  accessUnit.SetSize(fragmentStart);
}

uint32_t RtpReceiveSession::FlushFragment(bool hevc) {
  RtpHeader last;
  last.timestamp = fragmentTimestamp;
  last.sequence = fragmentSequence;
  const uint32_t result = AddNal(last, fragmentBuffer.Data(), fragmentBuffer.Size(), hevc);
  if (result != 0) LogError("failed to add assembled nal unit");
  if (hevc || result == 0) fragmentBuffer.Clear();
  return result;
}

// ---- H.265 ----

bool RtpReceiveSession::ConfigureH265(const SdpMediaTrack& track) {
  const std::string vps_text = Param(track, "SPROP-VPS");
  const std::string sps_text = Param(track, "SPROP-SPS");
  const std::string pps_text = Param(track, "SPROP-PPS");
  if (vps_text.empty() || sps_text.empty() || pps_text.empty()) {
    codecKind = RtpCodecKind::kH265;
    return true;
  }
  if (!SetH265ParameterSets(Utils::Base64Decode(vps_text), Utils::Base64Decode(sps_text),
                            Utils::Base64Decode(pps_text), track.clock_rate)) {
    return false;
  }
  codecKind = RtpCodecKind::kH265;
  return true;
}

bool RtpReceiveSession::SetH265ParameterSets(const std::string& vps_bytes, const std::string& sps_bytes,
                                             const std::string& pps_bytes, int32_t clock) {
  if (!sink.HasStream()) {
    LogError("H265: unregistered stream");
    return false;
  }
  NalUnitList vps_list;
  NalUnitList sps_list;
  NalUnitList pps_list;
  if (!ToNalUnits(vps_bytes, 16, vps_list)) {
    LogError("H265: vps processing failed");
    return false;
  }
  if (!ToNalUnits(sps_bytes, 32, sps_list)) {
    LogError("H265: sps processing failed");
    return false;
  }
  if (!ToNalUnits(pps_bytes, 256, pps_list)) {
    LogError("H265: pps processing failed");
    return false;
  }
  HevcSpsInfo info;
  if (ParseHevcSps(sps_list[0].Data(), sps_list[0].Size(), info) && info.max_num_reorder_pics >= 0 &&
      info.max_num_reorder_pics <= 16) {
    reorderWindow.Reset(static_cast<uint32_t>(info.max_num_reorder_pics));
  }
  if (!sink.SetVideoHevc(vps_list, sps_list, pps_list, static_cast<uint32_t>(clock))) {
    LogError("H265: unable to set codec params");
    return false;
  }
  codecConfigured = true;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeH265(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n < 2) return 1;
  if (p[0] & 0x80) return 0;
  const uint8_t type = (p[0] >> 1) & 0x3F;
  if (type < 48) return AddH265Nal(h, p, n);
  if (type == 48) return DepacketizeH265Ap(h, p, n);
  if (type == 49) return DepacketizeH265Fu(h, p, n);
  return 0;
}

uint32_t RtpReceiveSession::DepacketizeH265Ap(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  uint32_t i = 2;
  uint32_t units = 0;
  while (n - i > 2) {
    const uint32_t size = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
    i += 2;
    if (size > n - i) return 1;
    const uint32_t result = AddH265Nal(h, p + i, size);
    if (result != 0) return result;
    i += size;
    ++units;
  }
  return units == 0 ? 1 : 0;
}

uint32_t RtpReceiveSession::DepacketizeH265Fu(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n < 3) return 1;
  const uint8_t fu = p[2];
  const uint8_t header[2] = {static_cast<uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1]};
  return OnFragment(h, (fu & 0x80) != 0, (fu & 0x40) != 0, header, 2, p + 3, n - 3, true);
}

// ---- VP8 ----

bool RtpReceiveSession::ConfigureVp8(const SdpMediaTrack& track) {
  if (!sink.HasStream()) {
    LogError("vp8: unregistered stream");
    return false;
  }
  if (!sink.SetVideoVp8(static_cast<uint32_t>(track.clock_rate))) {
    LogError("vp8: unable to set codec params");
    return false;
  }
  codecKind = RtpCodecKind::kVp8;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeVp8(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  // Payload descriptor.
  uint32_t i = 1;
  const uint8_t first = p[0];
  bool ok = true;
  if (first & 0x80) {
    if (i >= n) {
      ok = false;
    } else {
      const uint8_t ext = p[i++];
      if (ok && (ext & 0x80)) {
        if (i >= n) {
          ok = false;
        } else {
          i += (p[i] & 0x80) ? 2 : 1;
        }
      }
      if (ok && (ext & 0x40)) ++i;
      if (ok && (ext & 0x30)) ++i;
      if (i > n) ok = false;
    }
  }
  if (!ok) {
    fragmentInProgress = false;
    return 1;
  }
  const uint8_t* data = p + i;
  const uint32_t size = n - i;
  if ((first & 0x10) && (first & 0x07) == 0) {
    if (size < 3) {
      fragmentInProgress = false;
      return 1;
    }
    frameType = (data[0] & 0x01) == 0 ? 1 : 2;
    accessUnit.Clear();
    accessUnitTimestamp = h.timestamp;
    lastSequence = h.sequence;
    fragmentInProgress = true;
  } else {
    if (!fragmentInProgress) return 0;
    if (h.timestamp != accessUnitTimestamp || !IsNextSequence(lastSequence, h.sequence)) {
      fragmentInProgress = false;
      return 0;
    }
    lastSequence = h.sequence;
  }
  if (!AppendAccessUnit(data, size)) {
    fragmentInProgress = false;
    return 1;
  }
  if (!h.marker) return 0;
  fragmentInProgress = false;
  const int64_t t = MapTimestamp(accessUnitTimestamp);
  if (!sink.HasStream() ||
      !sink.PushVideoVp8(accessUnit.Data(), accessUnit.Size(), t < 0 ? 0 : static_cast<uint64_t>(t), frameType)) {
    return 2;
  }
  OnFrameDelivered();
  return 0;
}

// ---- VP9 ----

bool RtpReceiveSession::ConfigureVp9(const SdpMediaTrack& track) {
  if (!sink.HasStream()) {
    LogError("vp9: unregistered stream");
    return false;
  }
  if (!sink.SetVideoVp9(static_cast<uint32_t>(track.clock_rate))) {
    LogError("vp9: unable to set codec params");
    return false;
  }
  codecKind = RtpCodecKind::kVp9;
  return true;
}

namespace {

// 1 key, 2 inter, 0 not a readable uncompressed header.
uint8_t ParseVp9FrameType(const uint8_t* data, uint32_t size) {
  uint64_t bit = 0;
  const uint64_t total = static_cast<uint64_t>(size) * 8;
  auto read = [&](uint32_t count, uint32_t& value) {
    if (bit + count > total) return false;
    value = 0;
    for (uint32_t k = 0; k < count; ++k, ++bit) {
      value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return true;
  };
  uint32_t v = 0;
  if (!read(2, v) || v != 2) return 0;
  uint32_t low = 0;
  uint32_t high = 0;
  if (!read(1, low) || !read(1, high)) return 0;
  if (((high << 1) | low) == 3 && !read(1, v)) return 0;
  uint32_t show_existing = 0;
  if (!read(1, show_existing)) return 0;
  if (show_existing && !read(3, v)) return 0;
  uint32_t frame_type = 0;
  if (!read(1, frame_type) || !read(2, v)) return 0;
  if (frame_type == 1) return 2;
  if (!read(24, v) || v != 0x498342) return 0;
  return 1;
}

}  // namespace

uint32_t RtpReceiveSession::DepacketizeVp9(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  const uint8_t flags = p[0];
  if (flags & (0x80 | 0x40 | 0x20 | 0x10 | 0x02)) {
    fragmentInProgress = false;
    return 1;
  }
  if (flags & 0x08) {
    accessUnit.Clear();
    accessUnitTimestamp = h.timestamp;
    lastSequence = h.sequence;
    fragmentInProgress = true;
  } else {
    if (!fragmentInProgress) return 0;
    if (h.timestamp != accessUnitTimestamp || !IsNextSequence(lastSequence, h.sequence)) {
      fragmentInProgress = false;
      return 0;
    }
  }
  lastSequence = h.sequence;
  if (n > 1 && !AppendAccessUnit(p + 1, n - 1)) {
    fragmentInProgress = false;
    return 1;
  }
  if (!(flags & 0x04)) return 0;
  fragmentInProgress = false;
  const int64_t t = MapTimestamp(accessUnitTimestamp);
  const uint8_t type = ParseVp9FrameType(accessUnit.Data(), accessUnit.Size());
  if (type == 0) return 1;
  if (!sink.HasStream() ||
      !sink.PushVideoVp9(accessUnit.Data(), accessUnit.Size(), t < 0 ? 0 : static_cast<uint64_t>(t), type)) {
    return 2;
  }
  OnFrameDelivered();
  return 0;
}
