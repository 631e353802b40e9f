#include "formats/nal_unit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/base/logger.h"

bool ParserDebugEnabled() { return GetLogLevel() >= kLogDebug; }

ParserLogMessage::~ParserLogMessage() {
  if (severity_ == kError) {
    LogError("%s", text_);
  } else {
    LogDebug("%s", text_);
  }
}

ParserLogMessage& ParserLogMessage::operator<<(const char* text) {
  const size_t room = sizeof(text_) - 1 - length_;
  const size_t n = std::min(std::strlen(text), room);
  std::memcpy(text_ + length_, text, n);
  length_ += n;
  text_[length_] = '\0';
  return *this;
}

ParserLogMessage& ParserLogMessage::operator<<(int64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%" PRId64, value);
  return *this << digits;
}

ParserLogMessage& ParserLogMessage::operator<<(uint64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%" PRIu64, value);
  return *this << digits;
}

ParserLogMessage& ParserLogMessage::operator<<(const void* address) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%p", address);
  return *this << digits;
}

ParserLogMessage& ParserLogMessage::Hex(uint64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%" PRIx64, value);
  return *this << digits;
}

// ---- NAL unit headers ----

namespace {

void HeaderMessage(const char* text, int32_t type, uint32_t header, bool with_type) {
  if (!ParserDebugEnabled()) return;
  ParserLogMessage message(ParserLogMessage::kDebug);
  message << text;
  if (with_type) message << type << " ";
  message << "(header 0x";
  message.Hex(header) << ").";
}

}  // namespace

bool NalUnit::Parse(NalUnitCodec codec, const uint8_t* data, uint64_t size) {
  return codec == NalUnitCodec::H264 ? ParseH264(data, size) : ParseH265(data, size);
}

bool NalUnit::ParseH264(const uint8_t* data, uint64_t size) {
  if (size == 0 || data == nullptr) return false;
  const uint8_t h = data[0];
  if (h & 0x80) {
    HeaderMessage("forbidden_zero_bit shall be equal to 0 ", 0, h, false);
    return false;
  }
  *this = NalUnit();
  data_ = data;
  header_size_ = 1;
  payload_size_ = size - 1;
  ref_idc_ = (h >> 5) & 3;
  type_ = h & 0x1F;
  const int32_t t = type_;
  if (t == 0 || t == 17 || t == 18 || t >= 22) {
    HeaderMessage("Unspecified or reserved nal_unit_type ", t, h, true);
  } else if ((t == 5 || t == 7 || t == 8 || t == 13 || t == 15) && ref_idc_ == 0) {
    HeaderMessage("nal_ref_idc shall not be equal to 0 for nalu type ", t, h, true);
    return false;
  } else if ((t == 6 || t == 9 || t == 10 || t == 11 || t == 12) && ref_idc_ != 0) {
    HeaderMessage("nal_ref_idc shall be equal to 0 for nalu type ", t, h, true);
    return false;
  }
  is_access_unit_delimiter_ = t == 9;
  is_vcl_unit_ = t >= 1 && t <= 5;
  is_coded_slice_ = t == 1 || t == 5;
  may_begin_access_unit_ = is_vcl_unit_ || (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
  return true;
}

bool NalUnit::ParseH265(const uint8_t* data, uint64_t size) {
  if (size < 2 || data == nullptr) return false;
  const uint32_t h = (static_cast<uint32_t>(data[0]) << 8) | data[1];
  if (h & 0x8000) {
    HeaderMessage("forbidden_zero_bit shall be equal to 0 ", 0, h, false);
    return false;
  }
  *this = NalUnit();
  data_ = data;
  header_size_ = 2;
  payload_size_ = size - 2;
  type_ = (h >> 9) & 0x3F;
  layer_id_ = (h >> 3) & 0x3F;
  const int32_t t = type_;
  if ((h & 7) == 0) {
    HeaderMessage("nul_temporal_id_plus1 shall not be equal to 0 ", 0, h, false);
    return false;
  }
  temporal_id_ = static_cast<int32_t>(h & 7) - 1;
  if (t == 37 && layer_id_ != 0) {
    HeaderMessage("nuh_layer_id shall be equal to 0 for nalu type ", t, h, true);
    return false;
  }
  if ((t >= 10 && t <= 15) || (t >= 22 && t <= 30) || t >= 41) {
    HeaderMessage("Unspecified or reserved nal_unit_type ", t, h, true);
  } else if (((t >= 16 && t <= 23) || t == 32 || t == 33 || t == 36 || t == 37) && temporal_id_ != 0) {
    HeaderMessage("TemporalId shall be equal to 0 for nalu type ", t, h, true);
    return false;
  } else if ((t == 2 || t == 3 || ((t == 4 || t == 5) && layer_id_ == 0)) && temporal_id_ == 0) {
    HeaderMessage("TemporalId shall not be equal to 0 for nalu type ", t, h, true);
    return false;
  }
  is_access_unit_delimiter_ = t == 35;
  is_vcl_unit_ = t <= 31;
  is_coded_slice_ = is_vcl_unit_;
  may_begin_access_unit_ = layer_id_ == 0 && (is_vcl_unit_ || t == 32 || t == 33 || t == 34 || t == 35 ||
                                              t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55));
  return true;
}
