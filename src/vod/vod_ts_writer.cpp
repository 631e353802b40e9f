#include "vod/vod_ts_writer.h"

#include <algorithm>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"

void MakeAdtsHeader(uint32_t object_type, uint32_t frequency_index, uint32_t channels, uint32_t payload,
                    uint8_t header[7]) {
  if (object_type == 0 || object_type > 4) object_type = 2;
  channels = channels == 8 ? 7 : (channels & 7);
  const uint32_t length = payload + 7;
  header[0] = 0xFF;
  header[1] = 0xF1;
  header[2] = uint8_t(((object_type - 1) << 6) | ((frequency_index & 0x0F) << 2) | ((channels >> 2) & 1));
  header[3] = uint8_t(((channels & 3) << 6) | ((length >> 11) & 3));
  header[4] = uint8_t((length >> 3) & 0xFF);
  header[5] = uint8_t(((length & 7) << 5) | 0x1F);
  header[6] = 0xFC;
}

namespace {

constexpr uint32_t kCacheLine = 64;
// Staged bytes beyond this are moved out before the next frame.
constexpr uint32_t kFlushFrom = 32 * 1024;

// Copies size bytes into destination: the whole cache lines of it with
// stores that bypass the CPU caches (a plain store to a line not in the
// caches first reads the line from memory), the partial lines at either
// end plainly. True when any line went the first way (an sfence is then
// owed before others may read them).
bool CopyAroundCaches(uint8_t* destination, const uint8_t* source, uint32_t size) {
#if defined(__SSE2__)
  const uint32_t lead = static_cast<uint32_t>((kCacheLine - reinterpret_cast<uintptr_t>(destination) % kCacheLine) %
                                              kCacheLine);
  if (size < lead + kCacheLine) {
    std::memcpy(destination, source, size);
    return false;
  }
  std::memcpy(destination, source, lead);
  destination += lead;
  source += lead;
  size -= lead;
  for (; size >= kCacheLine; size -= kCacheLine, destination += kCacheLine, source += kCacheLine) {
    auto* out = reinterpret_cast<__m128i*>(destination);
    const auto* in = reinterpret_cast<const __m128i*>(source);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  if (size > 0) std::memcpy(destination, source, size);
  return true;
#else
  std::memcpy(destination, source, size);
  return false;
#endif
}

void StoreFence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

VodTsChunkWriter::VodTsChunkWriter(uint8_t* buffer, uint32_t capacity, uint8_t* staging, uint32_t staging_size)
    : buffer_(buffer), capacity_(capacity) {
  if (staging != nullptr && staging_size >= kMinStaging) {
    staging_ = staging;
    staging_size_ = staging_size;
  }
}

VodTsChunkWriter::~VodTsChunkWriter() {
  // Also when a throw ended the chunk: whoever writes the buffer next must
  // not race lines still on their way.
  if (streamed_) StoreFence();
}

void VodTsChunkWriter::Flush(bool all) {
  if (position_ == staged_from_) return;
  uint32_t end = position_;
  if (!all) {
    end -= static_cast<uint32_t>((reinterpret_cast<uintptr_t>(buffer_) + position_) % kCacheLine);
    if (end <= staged_from_) return;
  }
  if (CopyAroundCaches(buffer_ + staged_from_, staging_, end - staged_from_)) streamed_ = true;
  // The partial line stays staged: it is written whole next time.
  if (end < position_) std::memmove(staging_, staging_ + (end - staged_from_), position_ - end);
  staged_from_ = end;
}

uint32_t VodTsChunkWriter::Finish() {
  if (staging_ != nullptr) Flush(true);
  if (streamed_) StoreFence();
  return position_;
}

template <class WritePes>
void VodTsChunkWriter::Write(uint64_t payload, uint8_t& counter, const WritePes& write) {
  if (staging_ != nullptr) {
    using namespace Mpeg2tsMux;
    // The PES header, an adaptation field and the last packet's filling.
    const uint64_t bound = (payload + 2 * kPayloadRoom) / kPayloadRoom * kPacketSize;
    // Moved out early, the staged bytes stay in the fastest caches; a
    // large frame may still take the whole staging memory.
    if (position_ - staged_from_ >= kFlushFrom || position_ - staged_from_ + bound > staging_size_) Flush(false);
    if (position_ - staged_from_ + bound <= staging_size_) {
      const uint64_t left = uint64_t(capacity_) - staged_from_;
      const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(staging_size_, left));
      uint32_t at = position_ - staged_from_;
      const uint8_t before = counter;
      try {
        write(staging_, room, at, counter);
        position_ = staged_from_ + at;
        return;
      } catch (const BufferTooSmallMPEG2TSException&) {
        // Only the buffer's own end is the caller's failure.
        if (room == left) throw;
        counter = before;
      }
    }
    // Larger than the staging memory: straight into the buffer.
    Flush(true);
  }
  write(buffer_, capacity_, position_, counter);
  staged_from_ = position_;
}

void VodTsChunkWriter::Start(uint8_t video_type, uint8_t audio_type) {
  Mpeg2tsMux::CheckCapacity(capacity_, Mpeg2tsMux::kPatPmtSize);
  static const std::set<uint16_t> kNoKlv;
  // The staging memory is never smaller than the tables.
  Mpeg2tsMux::WritePatPmt(video_type, audio_type, staging_ != nullptr ? staging_ : buffer_, 0, false, nullptr,
                          kNoKlv, nullptr, nullptr);
  position_ = Mpeg2tsMux::kPatPmtSize;
  if (staging_ == nullptr) staged_from_ = position_;
  hevc_ = video_type == 36;
}

void VodTsChunkWriter::WriteVideo(const uint8_t* unit, uint32_t size, bool key, uint64_t decode_90k,
                                  int64_t offset_90k, const std::vector<uint8_t>& prefix) {
  const uint8_t* head = key ? prefix.data() : nullptr;
  const uint32_t head_size = key ? uint32_t(prefix.size()) : 0;
  // Lengths become start codes of the same size; a delimiter or a start
  // code may come first.
  const uint64_t payload = uint64_t(size) + head_size + 8;
  if (hevc_) {
    Write(payload, video_counter_, [&](uint8_t* out, uint32_t capacity, uint32_t& position, uint8_t& counter) {
      Mpeg2tsMux::WriteHevcPes(out, capacity, position, unit, size, counter, Mpeg2tsMux::kVideoPid, key,
                               decode_90k, offset_90k, 90000, head, head_size);
    });
  } else if (Mpeg2tsMux::SizeWithoutAud(unit, size) > 0) {
    Write(payload, video_counter_, [&](uint8_t* out, uint32_t capacity, uint32_t& position, uint8_t& counter) {
      Mpeg2tsMux::WriteAvcPes(out, capacity, position, unit, size, counter, Mpeg2tsMux::kVideoPid, key,
                              decode_90k, offset_90k, 90000, head, head_size);
    });
  }
}

void VodTsChunkWriter::WriteAudio(const uint8_t* frame, uint32_t size, uint64_t decode_90k, bool with_pcr,
                                  const uint8_t* header, uint32_t header_size) {
  if (size == 0) return;
  Write(uint64_t(size) + header_size, audio_counter_,
        [&](uint8_t* out, uint32_t capacity, uint32_t& position, uint8_t& counter) {
          Mpeg2tsMux::WriteAudioPes(out, capacity, position, frame, size, counter, Mpeg2tsMux::kAudioPid, with_pcr,
                                    decode_90k, 0, 90000, header, header_size, nullptr);
        });
}

void VodTsChunkWriter::StartPackedAudio(uint64_t start_90k) {
  // A few frames of audio: nothing to gain from staging.
  if (staging_ != nullptr) Flush(true);
  staging_ = nullptr;
  Mpeg2tsMux::CheckCapacity(capacity_, kId3TimestampTagSize);
  position_ = WriteId3TimestampTag(buffer_);
  position_ += WriteId3TransportStreamTimestamp(buffer_ + position_, start_90k);
}

void VodTsChunkWriter::AppendPacked(const uint8_t* header, uint32_t header_size, const uint8_t* frame,
                                    uint32_t size) {
  Mpeg2tsMux::CheckCapacity(uint64_t(capacity_) - position_, uint64_t(header_size) + size);
  if (header_size > 0) std::memcpy(buffer_ + position_, header, header_size);
  position_ += header_size;
  if (size > 0) std::memcpy(buffer_ + position_, frame, size);
  position_ += size;
}

uint64_t VodTsChunkWriter::SizeBound(uint64_t frames, uint64_t payload) {
  // A PES per frame: its first packet gives up to 27 bytes to an
  // adaptation field with a PCR and a header with PTS and DTS, its last is
  // filled up; the frame gains an access unit delimiter or an ADTS header.
  using namespace Mpeg2tsMux;
  constexpr uint64_t kPerFrame = 27 + 8;
  constexpr uint64_t kParameterSets = 4096;
  const uint64_t bytes = payload + kPerFrame * frames + kParameterSets;
  return kPatPmtSize + kPacketSize * frames + (bytes + kPayloadRoom - 1) / kPayloadRoom * kPacketSize;
}

uint64_t VodTsChunkWriter::PackedSizeBound(uint64_t frames, uint64_t payload) {
  // The ID3 timestamp tag, then each frame after its ADTS header.
  return kId3TimestampTagSize + 64 + 7 * frames + payload;
}
