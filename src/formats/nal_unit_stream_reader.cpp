#include "formats/nal_unit_stream_reader.h"

namespace nal_stream {

bool ScanForStartCode(const uint8_t* data, uint64_t size, uint64_t* offset, uint8_t* start_code_size) {
  for (uint64_t i = 0; i + 3 <= size; ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // no start code can end at i + 2 or earlier past this byte
      continue;
    }
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (i > 0 && data[i - 1] == 0) {
        *offset = i - 1;
        *start_code_size = 4;
      } else {
        *offset = i;
        *start_code_size = 3;
      }
      return true;
    }
  }
  *offset = size < 2 ? 0 : size - 2;
  *start_code_size = 0;
  return false;
}

bool ScanClearRangesForStartCode(const uint8_t* data, uint64_t size, const std::vector<SubsampleRange>& list,
                                 uint64_t* offset, uint8_t* start_code_size) {
  if (list.empty()) return ScanForStartCode(data, size, offset, start_code_size);
  uint64_t p = 0;
  for (const SubsampleRange& range : list) {
    uint64_t clear = range.clear_bytes;
    if (p + clear > size) {
      if (ParserDebugEnabled()) {
        ParserLogMessage(ParserLogMessage::kDebug) << "The sum of subsample sizes is greater than data_size.";
      }
      clear = size - p;
    }
    uint64_t found = 0;
    if (ScanForStartCode(data + p, clear, &found, start_code_size)) {
      *offset = found + p;
      return true;
    }
    p += static_cast<uint64_t>(range.clear_bytes) + range.cipher_bytes;
    if (p > size) {
      p = size;
      if (ParserDebugEnabled()) {
        ParserLogMessage(ParserLogMessage::kDebug) << "The sum of subsamples is greater than data_size.";
      }
      break;
    }
  }
  if (p < size) {
    uint64_t found = 0;
    const bool ok = ScanForStartCode(data + p, size - p, &found, start_code_size);
    *offset = found + p;
    return ok;
  }
  *offset = p;
  *start_code_size = 0;
  return false;
}

void ConsumeSubsampleBytes(uint64_t n, std::vector<SubsampleRange>& list) {
  if (n == 0 || list.empty()) return;
  size_t done = 0;
  for (; done < list.size(); ++done) {
    SubsampleRange& range = list[done];
    if (n < range.clear_bytes) {
      range.clear_bytes = static_cast<uint16_t>(range.clear_bytes - n);
      n = 0;
      break;
    }
    n -= range.clear_bytes;
    range.clear_bytes = 0;
    if (n < range.cipher_bytes) {
      range.cipher_bytes -= static_cast<uint32_t>(n);
      n = 0;
      break;
    }
    n -= range.cipher_bytes;
    range.cipher_bytes = 0;
    if (n == 0) {
      ++done;
      break;
    }
  }
  // Drop the entries used up at the front.
  size_t used = 0;
  while (used < list.size() && list[used].clear_bytes == 0 && list[used].cipher_bytes == 0) ++used;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(used));
}

bool IsLengthPrefixProtected(uint64_t prefix_size, const std::vector<SubsampleRange>& list) {
  for (const SubsampleRange& range : list) {
    if (range.clear_bytes >= prefix_size) return false;
    prefix_size -= range.clear_bytes;
    if (range.cipher_bytes > 0) return true;
  }
  return false;
}

}  // namespace nal_stream

using namespace nal_stream;

bool HasLeadingStartCode(const uint8_t* data, uint64_t size) {
  if (data == nullptr) return false;
  if (size > 2 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
  return size > 3 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

NalUnitStreamReader::NalUnitStreamReader(NalUnitCodec codec, uint8_t nal_length_size, const uint8_t* data,
                                         uint64_t size, const std::vector<SubsampleRange>& subsamples)
    : stream_(data),
      bytes_left_(data == nullptr ? 0 : size),
      codec_(codec),
      nal_length_size_(nal_length_size),
      subsamples_(subsamples) {}

NalReadStatus NalUnitStreamReader::ReadNext(NalUnit* nalu) {
  if (bytes_left_ == 0) return NalReadStatus::EndOfData;
  uint64_t prefix = 0, size = 0;
  if (nal_length_size_ != 0) {
    if (IsLengthPrefixProtected(nal_length_size_, subsamples_)) {
      ParserLogMessage(ParserLogMessage::kError) << "NALU length is encrypted.";
      return NalReadStatus::Malformed;
    }
    if (bytes_left_ < nal_length_size_) return NalReadStatus::Malformed;
    uint64_t length = 0;
    for (uint8_t i = 0; i < nal_length_size_; ++i) length = (length << 8) | stream_[i];
    if (length + nal_length_size_ > bytes_left_) {
      ParserLogMessage(ParserLogMessage::kError) << "NALU length exceeds stream size: " << bytes_left_ << " < "
                                                 << length;
      return NalReadStatus::Malformed;
    }
    if (length == 0) {
      ParserLogMessage(ParserLogMessage::kError) << "NALU size 0";
      return NalReadStatus::Malformed;
    }
    prefix = nal_length_size_;
    size = length;
  } else {
    uint64_t total = 0, start_code = 0;
    if (!LocateNextNalUnit(&total, &start_code)) {
      ParserLogMessage(ParserLogMessage::kError) << "Could not find next NALU, bytes left in stream: " << bytes_left_;
      return NalReadStatus::Malformed;
    }
    prefix = start_code;
    size = total - start_code;
  }
  if (!nalu->Parse(codec_, stream_ + prefix, size)) return NalReadStatus::Malformed;
  stream_ += prefix + size;
  bytes_left_ -= prefix + size;
  ConsumeSubsampleBytes(prefix + size, subsamples_);
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "NALU type: " << nalu->type()
                                               << " at: " << static_cast<const void*>(nalu->data())
                                               << " data size: " << nalu->payload_size();
  }
  return NalReadStatus::Ok;
}

bool NalUnitStreamReader::LocateNextNalUnit(uint64_t* nalu_size, uint64_t* start_code_size) {
  uint64_t offset = 0;
  uint8_t code_size = 0;
  if (!ScanClearRangesForStartCode(stream_, bytes_left_, subsamples_, &offset, &code_size)) {
    if (ParserDebugEnabled()) {
      ParserLogMessage(ParserLogMessage::kDebug) << "Could not find start code, end of stream?";
    }
    return false;
  }
  stream_ += offset;
  bytes_left_ -= offset;
  ConsumeSubsampleBytes(offset, subsamples_);

  std::vector<SubsampleRange> working = subsamples_;
  ConsumeSubsampleBytes(code_size, working);
  const uint8_t* data = stream_ + code_size;
  uint64_t room = bytes_left_ - code_size;
  if (room == 0) {
    if (ParserDebugEnabled()) ParserLogMessage(ParserLogMessage::kDebug) << "End of stream";
    return false;
  }
  // The search steps past each start code; the unit ends before the first
  // one that a valid NAL header follows.
  const uint8_t* const unit_start = data;
  uint64_t end = bytes_left_;  // from stream_
  for (;;) {
    uint64_t next = 0;
    uint8_t next_size = 0;
    if (!ScanClearRangesForStartCode(data, room, working, &next, &next_size)) break;
    data += next + next_size;
    room -= next + next_size;
    ConsumeSubsampleBytes(next + next_size, working);
    NalUnit probe;
    if (probe.Parse(codec_, data, room)) {
      end = static_cast<uint64_t>(data - next_size - stream_);
      break;
    }
    if (ParserDebugEnabled()) {
      ParserLogMessage(ParserLogMessage::kDebug)
          << "Seeing invalid NAL unit. Emulation prevention may not have been applied properly. Assuming it is "
             "part of the previous NAL unit.";
    }
  }
  (void)unit_start;
  *nalu_size = end;
  *start_code_size = code_size;
  return true;
}
