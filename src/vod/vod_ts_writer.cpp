#include "vod/vod_ts_writer.h"

#include <cstring>
#include <set>

#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"

namespace {

uint64_t Shifted(uint64_t time_90k) { return (time_90k + kVodTsTimeOffset90k) & ((uint64_t(1) << 33) - 1); }

}  // namespace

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

void VodTsChunkWriter::Start(uint8_t video_type, uint8_t audio_type) {
  Mpeg2tsMux::CheckCapacity(capacity_, Mpeg2tsMux::kPatPmtSize);
  static const std::set<uint16_t> kNoKlv;
  Mpeg2tsMux::WritePatPmt(video_type, audio_type, buffer_, 0, false, nullptr, kNoKlv, nullptr, nullptr);
  position_ = Mpeg2tsMux::kPatPmtSize;
  hevc_ = video_type == 36;
}

void VodTsChunkWriter::WriteVideo(const uint8_t* unit, uint32_t size, bool key, uint64_t decode_90k,
                                  int64_t offset_90k, const std::vector<uint8_t>& prefix) {
  const uint8_t* head = key ? prefix.data() : nullptr;
  const uint32_t head_size = key ? uint32_t(prefix.size()) : 0;
  if (hevc_) {
    Mpeg2tsMux::WriteHevcPes(buffer_, capacity_, position_, unit, size, video_counter_, Mpeg2tsMux::kVideoPid, key,
                             Shifted(decode_90k), offset_90k, 90000, head, head_size);
  } else if (Mpeg2tsMux::SizeWithoutAud(unit, size) > 0) {
    Mpeg2tsMux::WriteAvcPes(buffer_, capacity_, position_, unit, size, video_counter_, Mpeg2tsMux::kVideoPid, key,
                            Shifted(decode_90k), offset_90k, 90000, head, head_size);
  }
}

void VodTsChunkWriter::WriteAudio(const uint8_t* frame, uint32_t size, uint64_t decode_90k, bool with_pcr,
                                  const uint8_t* header, uint32_t header_size) {
  if (size == 0) return;
  Mpeg2tsMux::WriteAudioPes(buffer_, capacity_, position_, frame, size, audio_counter_, Mpeg2tsMux::kAudioPid,
                            with_pcr, Shifted(decode_90k), 0, 90000, header, header_size, nullptr);
}

void VodTsChunkWriter::StartPackedAudio(uint64_t start_90k) {
  Mpeg2tsMux::CheckCapacity(capacity_, kId3TimestampTagSize);
  position_ = WriteId3TimestampTag(buffer_);
  position_ += WriteId3TransportStreamTimestamp(buffer_ + position_, Shifted(start_90k));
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
