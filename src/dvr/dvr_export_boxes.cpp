#include "dvr/dvr_export_boxes.h"

#include <cstring>

namespace IsobmffFile {

namespace {

// The unity matrix of 'mvhd' and 'tkhd'.
uint32_t WriteMatrix(uint8_t* out) {
  static constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  uint32_t n = 0;
  for (uint32_t value : kMatrix) n += WriteU32(out + n, value);
  return n;
}

// The four-byte length form: only the last byte carries the length.
uint32_t WriteDescriptorHeader(uint8_t* out, uint8_t tag, uint32_t length) {
  out[0] = tag;
  out[1] = 0x80;
  out[2] = 0x80;
  out[3] = 0x80;
  out[4] = static_cast<uint8_t>(length);
  return 5;
}

}  // namespace

uint32_t WriteU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
  return 2;
}

uint32_t WriteU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
  return 4;
}

uint32_t WriteU64(uint8_t* out, uint64_t value) {
  WriteU32(out, static_cast<uint32_t>(value >> 32));
  WriteU32(out + 4, static_cast<uint32_t>(value));
  return 8;
}

uint32_t WriteBytes(uint8_t* out, const void* data, uint32_t length) {
  if (length != 0) std::memcpy(out, data, length);
  return length;
}

Box::Box(uint32_t type, Box* parent) : type_(type), parent_(parent) {
  if (parent_ != nullptr) {
    index_in_parent_ = parent_->children_.size();
    parent_->children_.push_back(this);
  }
}

uint32_t Box::WriteHeader(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, static_cast<uint32_t>(GetSize()));
  return n + WriteU32(out + n, type_);
}

uint64_t Box::GetSize() const {
  uint64_t size = HeaderSize() + PayloadSize() + uint64_t(EntryCount()) * EntrySize();
  for (const Box* child : children_) size += child->GetSize();
  return size;
}

uint32_t FullBox::WriteHeader(uint8_t* out, uint32_t room) const {
  uint32_t n = Box::WriteHeader(out, room);
  return n + WriteU32(out + n, (uint32_t(GetVersion()) << 24) | flags_);
}

uint32_t MovieHeaderBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU64(out, 0);
  n += WriteU64(out + n, 0);
  n += WriteU32(out + n, timescale_);
  n += WriteU64(out + n, duration_);
  n += WriteU32(out + n, 0x00010000);
  n += WriteU16(out + n, 0x0100);
  n += WriteU16(out + n, 0);
  n += WriteU64(out + n, 0);
  n += WriteMatrix(out + n);
  for (int i = 0; i < 6; ++i) n += WriteU32(out + n, 0);
  return n + WriteU32(out + n, next_track_id_);
}

uint32_t TrackHeaderBoxV1::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU64(out, 0);
  n += WriteU64(out + n, 0);
  n += WriteU32(out + n, track_id_);
  n += WriteU32(out + n, 0);
  n += WriteU64(out + n, duration_);
  n += WriteU64(out + n, 0);
  n += WriteU16(out + n, 0);
  n += WriteU16(out + n, 0);
  n += WriteU16(out + n, width_ == 0 && height_ == 0 ? 0x0100 : 0);
  n += WriteU16(out + n, 0);
  n += WriteMatrix(out + n);
  n += WriteU16(out + n, width_);
  n += WriteU16(out + n, 0);
  n += WriteU16(out + n, height_);
  return n + WriteU16(out + n, 0);
}

uint32_t EditListBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, empty_edit_ != 0 ? 2 : 1);
  if (empty_edit_ != 0) {
    n += WriteU64(out + n, empty_edit_);
    n += WriteU64(out + n, ~uint64_t(0));
    n += WriteU16(out + n, 1);
    n += WriteU16(out + n, 0);
  }
  n += WriteU64(out + n, segment_duration_);
  n += WriteU64(out + n, media_time_);
  n += WriteU16(out + n, 1);
  return n + WriteU16(out + n, 0);
}

uint32_t MediaHeaderBoxV1::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU64(out, 0);
  n += WriteU64(out + n, 0);
  n += WriteU32(out + n, timescale_);
  n += WriteU64(out + n, duration_);
  n += WriteU16(out + n, 0x15C7);  // 'und'
  return n + WriteU16(out + n, 0);
}

uint32_t HandlerBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, 0);
  n += WriteU32(out + n, handler_);
  for (int i = 0; i < 3; ++i) n += WriteU32(out + n, 0);
  return n + WriteBytes(out + n, name_, 13);
}

uint32_t Smhd::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU16(out, 0);
  return n + WriteU16(out + n, 0);
}

uint32_t Vmhd::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n += WriteU16(out + n, 0);
  return n;
}

uint32_t CountingBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  return WriteU32(out, static_cast<uint32_t>(GetChildren().size()));
}

uint32_t SampleEntry::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  std::memset(out, 0, 6);
  return 6 + WriteU16(out + 6, 1);
}

Esds::Esds(Box* parent, uint16_t es_id, uint8_t object_type, const uint8_t* config, uint32_t length)
    : FullBox(Code("esds"), 0, 0, parent), es_id_(es_id), object_type_(object_type),
      length_(config != nullptr ? (length < kMaxConfig ? length : kMaxConfig) : 0) {
  if (length_ != 0) std::memcpy(config_, config, length_);
}

uint32_t Esds::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  const uint32_t extra = length_ > 0 ? length_ + 5 : 0;
  uint32_t n = WriteDescriptorHeader(out, 0x03, 27 + extra);
  n += WriteU16(out + n, es_id_);
  out[n++] = 0;
  n += WriteDescriptorHeader(out + n, 0x04, 13 + extra);
  out[n++] = object_type_;
  out[n++] = 0x15;
  out[n++] = 0;
  out[n++] = 0;
  out[n++] = 0;
  n += WriteU32(out + n, 0);
  n += WriteU32(out + n, 0);
  if (length_ > 0) {
    n += WriteDescriptorHeader(out + n, 0x05, length_);
    n += WriteBytes(out + n, config_, length_);
  }
  n += WriteDescriptorHeader(out + n, 0x06, 1);
  out[n++] = 0x02;
  return n;
}

uint32_t AudioSampleEntry::WritePayload(uint8_t* out, uint32_t room) const {
  uint32_t n = SampleEntry::WritePayload(out, room);
  n += WriteU32(out + n, 0);
  n += WriteU32(out + n, 0);
  n += WriteU16(out + n, 2);
  n += WriteU16(out + n, 16);
  n += WriteU16(out + n, 0);
  n += WriteU16(out + n, 0);
  return n + WriteU32(out + n, 0xBB800000);
}

uint32_t VisualSampleEntry::WritePayload(uint8_t* out, uint32_t room) const {
  uint32_t n = SampleEntry::WritePayload(out, room);
  n += WriteU16(out + n, 0);
  n += WriteU16(out + n, 0);
  for (int i = 0; i < 3; ++i) n += WriteU32(out + n, 0);
  n += WriteU16(out + n, width_);
  n += WriteU16(out + n, height_);
  n += WriteU32(out + n, 0x00480000);
  n += WriteU32(out + n, 0x00480000);
  n += WriteU32(out + n, 0);
  n += WriteU16(out + n, 1);
  out[n++] = 12;
  n += WriteBytes(out + n, "VideoHandler", 12);
  std::memset(out + n, 0, 19);
  n += 19;
  n += WriteU16(out + n, 0x0018);
  n += WriteU16(out + n, 0xFFFF);
  n += WriteU32(out + n, 8 + length_);
  n += WriteU32(out + n, GetType() == Code("hvc1") ? Code("hvcC") : Code("avcC"));
  return n + WriteBytes(out + n, config_.get(), config_ ? length_ : 0);
}

uint32_t TimeToSampleBox::WritePayload(uint8_t* out, uint32_t /*room*/) const { return WriteU32(out, EntryCount()); }

uint32_t TimeToSampleBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, 1);
  return n + WriteU32(out + n, deltas_[i]);
}

uint32_t CompositionOffsetBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  return WriteU32(out, EntryCount());
}

uint32_t CompositionOffsetBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, 1);
  return n + WriteU32(out + n, static_cast<uint32_t>(offsets_[i]));
}

uint32_t SampleToChunkBox::WritePayload(uint8_t* out, uint32_t /*room*/) const { return WriteU32(out, EntryCount()); }

uint32_t SampleToChunkBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, rows_[i].first_chunk);
  n += WriteU32(out + n, rows_[i].samples);
  return n + WriteU32(out + n, rows_[i].description_index);
}

uint32_t SampleSizeBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  uint32_t n = WriteU32(out, 0);
  return n + WriteU32(out + n, EntryCount());
}

uint32_t SampleSizeBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  return WriteU32(out, sizes_[i]);
}

uint32_t ChunkLargeOffsetBox::WritePayload(uint8_t* out, uint32_t /*room*/) const {
  return WriteU32(out, EntryCount());
}

uint32_t ChunkLargeOffsetBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  return WriteU64(out, offsets_[i]);
}

uint32_t SyncSampleBox::WritePayload(uint8_t* out, uint32_t /*room*/) const { return WriteU32(out, EntryCount()); }

uint32_t SyncSampleBox::WriteEntry(uint32_t i, uint8_t* out, uint32_t /*room*/) const {
  return WriteU32(out, numbers_[i]);
}

}  // namespace IsobmffFile

using namespace IsobmffFile;

uint32_t BoxTreeWriter::Write(uint8_t* buffer, uint32_t capacity) {
  uint32_t written = 0;
  while (current_ != nullptr) {
    if (phase_ == 0) {
      const uint64_t need = uint64_t(current_->HeaderSize()) + current_->PayloadSize();
      if (capacity - written < need) return written;
      written += current_->WriteHeader(buffer + written, capacity - written);
      written += current_->WritePayload(buffer + written, capacity - written);
      phase_ = 1;
      row_ = 0;
    }
    const uint32_t rows = current_->EntryCount();
    const uint32_t row_size = current_->EntrySize();
    while (row_ < rows) {
      if (capacity - written < row_size) return written;
      written += current_->WriteEntry(row_, buffer + written, capacity - written);
      ++row_;
    }
    phase_ = 0;
    current_ = NextBox(current_);
  }
  return written;
}

const Box* BoxTreeWriter::NextBox(const Box* box) {
  if (!box->GetChildren().empty()) return box->GetChildren().front();
  while (box != nullptr) {
    const Box* parent = box->GetParent();
    if (parent == nullptr) return nullptr;
    const size_t next = box->GetIndexInParent() + 1;
    if (next < parent->GetChildren().size()) return parent->GetChildren()[next];
    box = parent;
  }
  return nullptr;
}

VideoTrak::VideoTrak(Box* moov, uint32_t track_id, uint32_t timescale, uint16_t width, uint16_t height)
    : trak_(Code("trak"), moov),
      tkhd_(&trak_, track_id, width, height),
      edts_(Code("edts"), &trak_),
      elst_(&edts_),
      mdia_(Code("mdia"), &trak_),
      mdhd_(&mdia_, timescale),
      hdlr_(&mdia_),
      minf_(Code("minf"), &mdia_),
      vmhd_(&minf_),
      dinf_(Code("dinf"), &minf_),
      dref_(Code("dref"), &dinf_),
      url_(&dref_),
      stbl_(Code("stbl"), &minf_),
      stsd_(Code("stsd"), &stbl_),
      stts_(&stbl_),
      ctts_(&stbl_),
      stsc_(&stbl_),
      stsz_(&stbl_),
      co64_(&stbl_),
      stss_(&stbl_) {}

void VideoTrak::AddSampleEntry(uint16_t /*index*/, uint16_t width, uint16_t height, uint32_t type,
                               std::shared_ptr<const uint8_t[]> config, uint32_t length) {
  entries_.push_back(std::make_shared<VisualSampleEntry>(&stsd_, type, width, height, std::move(config), length));
}

void VideoTrak::AddSample(uint32_t size, uint32_t duration, int32_t composition_offset, bool sync) {
  ++samples_;
  stsz_.Add(size);
  stts_.Add(duration);
  ctts_.Add(composition_offset);
  if (sync) stss_.Add(samples_);
}

void VideoTrak::AddChunk(uint64_t offset, uint32_t samples, uint32_t description_index) {
  ++chunks_;
  co64_.Add(offset);
  stsc_.Add(chunks_, samples, description_index);
}

void VideoTrak::SetDuration(uint64_t duration) {
  tkhd_.SetDuration(duration);
  elst_.SetSegmentDuration(duration);
  mdhd_.SetDuration(duration);
}

AudioTrak::AudioTrak(Box* moov, uint32_t track_id, uint32_t timescale)
    : track_id_(track_id),
      trak_(Code("trak"), moov),
      tkhd_(&trak_, track_id, 0, 0),
      edts_(Code("edts"), &trak_),
      elst_(&edts_),
      mdia_(Code("mdia"), &trak_),
      mdhd_(&mdia_, timescale),
      hdlr_(&mdia_),
      minf_(Code("minf"), &mdia_),
      smhd_(&minf_),
      dinf_(Code("dinf"), &minf_),
      dref_(Code("dref"), &dinf_),
      url_(&dref_),
      stbl_(Code("stbl"), &minf_),
      stsd_(Code("stsd"), &stbl_),
      stts_(&stbl_),
      stsc_(&stbl_),
      stsz_(&stbl_),
      co64_(&stbl_) {}

void AudioTrak::AddSampleEntry(uint16_t /*index*/, uint8_t codec, const uint8_t* config, uint32_t length) {
  entries_.push_back(std::make_shared<AudioSampleEntry>(&stsd_, static_cast<uint16_t>(track_id_),
                                                        codec == kCodecMp3 ? 0x6B : 0x40, config, length));
}

void AudioTrak::AddSample(uint32_t size, uint32_t duration) {
  ++samples_;
  stsz_.Add(size);
  stts_.Add(duration);
}

void AudioTrak::AddChunk(uint64_t offset, uint32_t samples, uint32_t description_index) {
  ++chunks_;
  co64_.Add(offset);
  stsc_.Add(chunks_, samples, description_index);
}

void AudioTrak::SetDurations(uint64_t movie_duration, uint64_t media_duration) {
  tkhd_.SetDuration(movie_duration);
  elst_.SetSegmentDuration(movie_duration);
  mdhd_.SetDuration(media_duration);
}

MoovBuilder::MoovBuilder(uint32_t timescale)
    : moov_(Code("moov"), nullptr), mvhd_(&moov_, timescale), writer_(&moov_) {}

std::shared_ptr<VideoTrak> MoovBuilder::AddVideoTrak(uint32_t timescale, uint16_t width, uint16_t height) {
  auto trak = std::make_shared<VideoTrak>(&moov_, track_counter_, timescale, width, height);
  mvhd_.SetNextTrackId(++track_counter_);
  return trak;
}

std::shared_ptr<AudioTrak> MoovBuilder::AddAudioTrak(uint32_t timescale) {
  auto trak = std::make_shared<AudioTrak>(&moov_, track_counter_, timescale);
  mvhd_.SetNextTrackId(++track_counter_);
  return trak;
}
