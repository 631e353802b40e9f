#pragma once
// The 'moov' of an exported progressive MP4: a tree of boxes that know
// their own sizes and can be written out piece by piece into a bounded
// buffer, so a 'moov' of any size goes through the export's 1 MiB send
// buffer. The tables grow while the media is sent; the tree is written
// once, after the 'mdat'. Every multi-byte field is big-endian.
#include <cstdint>
#include <memory>
#include <vector>

namespace IsobmffFile {

constexpr uint32_t Code(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}

uint32_t WriteU16(uint8_t* out, uint16_t value);
uint32_t WriteU32(uint8_t* out, uint32_t value);
uint32_t WriteU64(uint8_t* out, uint64_t value);
uint32_t WriteBytes(uint8_t* out, const void* data, uint32_t length);

// Children are not owned: a box lives as a member of its builder, which
// constructs parents before children, so the written order is the order of
// construction. Boxes never move once made.
class Box {
 public:
  Box(uint32_t type, Box* parent);
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  virtual uint32_t HeaderSize() const { return 8; }
  // room is what the caller has left at out; BoxTreeWriter only calls the
  // writers when the whole header (payload, row) fits.
  virtual uint32_t WriteHeader(uint8_t* out, uint32_t room) const;
  virtual uint32_t PayloadSize() const { return 0; }
  virtual uint32_t WritePayload(uint8_t* /*out*/, uint32_t /*room*/) const { return 0; }
  virtual uint32_t EntryCount() const { return 0; }
  virtual uint32_t EntrySize() const { return 0; }
  virtual uint32_t WriteEntry(uint32_t /*i*/, uint8_t* /*out*/, uint32_t /*room*/) const { return 0; }

  // Header, payload, rows and every child, as the tables are now.
  uint64_t GetSize() const;
  uint32_t GetType() const { return type_; }
  Box* GetParent() const { return parent_; }
  const std::vector<Box*>& GetChildren() const { return children_; }
  // The place of this box in its parent's list (0 for the root).
  size_t GetIndexInParent() const { return index_in_parent_; }

 protected:
  ~Box() = default;

 private:
  uint32_t type_;
  Box* parent_;
  size_t index_in_parent_ = 0;
  std::vector<Box*> children_;
};

class FullBox : public Box {
 public:
  FullBox(uint32_t type, uint8_t version, uint32_t flags, Box* parent)
      : Box(type, parent), version_(version), flags_(flags & 0xFFFFFF) {}
  uint32_t HeaderSize() const override { return 12; }
  uint32_t WriteHeader(uint8_t* out, uint32_t room) const override;
  virtual uint8_t GetVersion() const { return version_; }

 protected:
  ~FullBox() = default;

 private:
  uint8_t version_;
  uint32_t flags_;
};

// 'moov', 'trak', 'edts', 'mdia', 'minf', 'dinf', 'stbl'.
class ContainerBox final : public Box {
 public:
  ContainerBox(uint32_t type, Box* parent) : Box(type, parent) {}
};

class MovieHeaderBox final : public FullBox {
 public:
  MovieHeaderBox(Box* parent, uint32_t timescale) : FullBox(Code("mvhd"), 1, 0, parent), timescale_(timescale) {}
  uint32_t PayloadSize() const override { return 108; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  void SetDuration(uint64_t duration) { duration_ = duration; }
  void SetNextTrackId(uint32_t id) { next_track_id_ = id; }

 private:
  uint32_t timescale_;
  uint64_t duration_ = 0;
  uint32_t next_track_id_ = 2;
};

class TrackHeaderBoxV1 final : public FullBox {
 public:
  TrackHeaderBoxV1(Box* parent, uint32_t track_id, uint16_t width, uint16_t height)
      : FullBox(Code("tkhd"), 1, 7, parent), track_id_(track_id), width_(width), height_(height) {}
  uint32_t PayloadSize() const override { return 92; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  void SetDuration(uint64_t duration) { duration_ = duration; }

 private:
  uint32_t track_id_;
  uint16_t width_;
  uint16_t height_;
  uint64_t duration_ = 0;
};

class EditListBox final : public FullBox {
 public:
  explicit EditListBox(Box* parent) : FullBox(Code("elst"), 1, 0, parent) {}
  uint32_t PayloadSize() const override { return empty_edit_ != 0 ? 44 : 24; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  void SetEmptyEdit(uint64_t duration) { empty_edit_ = duration; }
  void SetSegmentDuration(uint64_t duration) { segment_duration_ = duration; }
  void SetMediaTime(uint64_t time) { media_time_ = time; }

 private:
  uint64_t empty_edit_ = 0;
  uint64_t segment_duration_ = 0;
  uint64_t media_time_ = 0;
};

class MediaHeaderBoxV1 final : public FullBox {
 public:
  MediaHeaderBoxV1(Box* parent, uint32_t timescale) : FullBox(Code("mdhd"), 1, 0, parent), timescale_(timescale) {}
  uint32_t PayloadSize() const override { return 32; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  void SetDuration(uint64_t duration) { duration_ = duration; }

 private:
  uint32_t timescale_;
  uint64_t duration_ = 0;
};

class HandlerBox : public FullBox {
 public:
  uint32_t PayloadSize() const override { return 33; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;

 protected:
  HandlerBox(Box* parent, uint32_t handler, const char* name)
      : FullBox(Code("hdlr"), 0, 0, parent), handler_(handler), name_(name) {}
  ~HandlerBox() = default;

 private:
  uint32_t handler_;
  const char* name_;  // 12 characters
};

class VideoHandlerBox final : public HandlerBox {
 public:
  explicit VideoHandlerBox(Box* parent) : HandlerBox(parent, Code("vide"), "VideoHandler") {}
};

class AudioHandlerBox final : public HandlerBox {
 public:
  explicit AudioHandlerBox(Box* parent) : HandlerBox(parent, Code("soun"), "SoundHandler") {}
};

class Smhd final : public FullBox {
 public:
  explicit Smhd(Box* parent) : FullBox(Code("smhd"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
};

class Vmhd final : public FullBox {
 public:
  explicit Vmhd(Box* parent) : FullBox(Code("vmhd"), 0, 1, parent) {}
  uint32_t PayloadSize() const override { return 8; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
};

// 'dref' and 'stsd': a payload that counts the children.
class CountingBox final : public FullBox {
 public:
  CountingBox(uint32_t type, Box* parent) : FullBox(type, 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
};
using DataReferenceBox = CountingBox;
using SampleDescriptionBox = CountingBox;

class DataEntryUrlBox final : public FullBox {
 public:
  // Flag 1: the media is in this file.
  explicit DataEntryUrlBox(Box* parent) : FullBox(Code("url "), 0, 1, parent) {}
};

class SampleEntry : public Box {
 public:
  uint32_t PayloadSize() const override { return 8; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;

 protected:
  SampleEntry(uint32_t type, Box* parent) : Box(type, parent) {}
  ~SampleEntry() = default;
};

class Esds final : public FullBox {
 public:
  static constexpr uint32_t kMaxConfig = 128;
  Esds(Box* parent, uint16_t es_id, uint8_t object_type, const uint8_t* config, uint32_t length);
  uint32_t PayloadSize() const override { return length_ > 0 ? 37 + length_ : 32; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;

 private:
  uint16_t es_id_;
  uint8_t object_type_;
  uint8_t config_[kMaxConfig] = {};
  uint32_t length_;
};

// 'mp4a' with its 'esds'. Channel count and rate are fixed: players take
// both from the decoder configuration.
class AudioSampleEntry final : public SampleEntry {
 public:
  AudioSampleEntry(Box* parent, uint16_t es_id, uint8_t object_type, const uint8_t* config, uint32_t length)
      : SampleEntry(Code("mp4a"), parent), esds_(this, es_id, object_type, config, length) {}
  virtual ~AudioSampleEntry() = default;
  uint32_t PayloadSize() const override { return 28; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;

 private:
  Esds esds_;
};

// 'avc1', 'hvc1' or another code; the configuration record goes into an
// 'hvcC' for 'hvc1' and an 'avcC' for everything else.
class VisualSampleEntry final : public SampleEntry {
 public:
  VisualSampleEntry(Box* parent, uint32_t type, uint16_t width, uint16_t height, std::shared_ptr<const uint8_t[]> config,
                    uint32_t length)
      : SampleEntry(type, parent), width_(width), height_(height), config_(std::move(config)), length_(length) {}
  virtual ~VisualSampleEntry() = default;
  uint32_t PayloadSize() const override { return 78 + 8 + length_; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;

 private:
  uint16_t width_;
  uint16_t height_;
  std::shared_ptr<const uint8_t[]> config_;
  uint32_t length_;
};

class TimeToSampleBox final : public FullBox {
 public:
  explicit TimeToSampleBox(Box* parent) : FullBox(Code("stts"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(deltas_.size()); }
  uint32_t EntrySize() const override { return 8; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  // One row per sample, never merged.
  void Add(uint32_t delta) { deltas_.push_back(delta); }

 private:
  std::vector<uint32_t> deltas_;
};

// Version 1 (signed offsets) as soon as one offset is negative; the size
// is the same either way, so an announced length stays true.
class CompositionOffsetBox final : public FullBox {
 public:
  explicit CompositionOffsetBox(Box* parent) : FullBox(Code("ctts"), 0, 0, parent) {}
  uint8_t GetVersion() const override { return has_negative_ ? 1 : 0; }
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(offsets_.size()); }
  uint32_t EntrySize() const override { return 8; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  void Add(int32_t offset) {
    offsets_.push_back(offset);
    if (offset < 0) has_negative_ = true;
  }

 private:
  std::vector<int32_t> offsets_;
  bool has_negative_ = false;
};

class SampleToChunkBox final : public FullBox {
 public:
  explicit SampleToChunkBox(Box* parent) : FullBox(Code("stsc"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(rows_.size()); }
  uint32_t EntrySize() const override { return 12; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  void Add(uint32_t first_chunk, uint32_t samples, uint32_t description_index) {
    rows_.push_back({first_chunk, samples, description_index});
  }

 private:
  struct Row {
    uint32_t first_chunk, samples, description_index;
  };
  std::vector<Row> rows_;
};

class SampleSizeBox final : public FullBox {
 public:
  explicit SampleSizeBox(Box* parent) : FullBox(Code("stsz"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 8; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(sizes_.size()); }
  uint32_t EntrySize() const override { return 4; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  void Add(uint32_t size) { sizes_.push_back(size); }

 private:
  std::vector<uint32_t> sizes_;
};

class ChunkLargeOffsetBox final : public FullBox {
 public:
  explicit ChunkLargeOffsetBox(Box* parent) : FullBox(Code("co64"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(offsets_.size()); }
  uint32_t EntrySize() const override { return 8; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  void Add(uint64_t offset) { offsets_.push_back(offset); }

 private:
  std::vector<uint64_t> offsets_;
};

class SyncSampleBox final : public FullBox {
 public:
  explicit SyncSampleBox(Box* parent) : FullBox(Code("stss"), 0, 0, parent) {}
  uint32_t PayloadSize() const override { return 4; }
  uint32_t WritePayload(uint8_t* out, uint32_t room) const override;
  uint32_t EntryCount() const override { return static_cast<uint32_t>(numbers_.size()); }
  uint32_t EntrySize() const override { return 4; }
  uint32_t WriteEntry(uint32_t i, uint8_t* out, uint32_t room) const override;
  void Add(uint32_t sample_number) { numbers_.push_back(sample_number); }

 private:
  std::vector<uint32_t> numbers_;
};

}  // namespace IsobmffFile

// Writes a box tree in pre-order across as many calls as the buffer needs.
// A header with its fixed payload, and each row, is never split; sizes are
// taken when a header is written.
class BoxTreeWriter {
 public:
  explicit BoxTreeWriter(const IsobmffFile::Box* root) : current_(root) {}
  // Bytes written; 0 once the walk is over (or when capacity cannot hold
  // the next header with its payload, which a caller must not let happen).
  uint32_t Write(uint8_t* buffer, uint32_t capacity);
  bool IsDone() const { return current_ == nullptr; }

 private:
  static const IsobmffFile::Box* NextBox(const IsobmffFile::Box* box);

  const IsobmffFile::Box* current_;
  int phase_ = 0;
  uint32_t row_ = 0;
};

class VideoTrak {
 public:
  VideoTrak(IsobmffFile::Box* moov, uint32_t track_id, uint32_t timescale, uint16_t width, uint16_t height);
  VideoTrak(const VideoTrak&) = delete;
  VideoTrak& operator=(const VideoTrak&) = delete;

  // Entries go in ascending index order: index k is the k-th entry.
  void AddSampleEntry(uint16_t index, uint16_t width, uint16_t height, uint32_t type,
                      std::shared_ptr<const uint8_t[]> config, uint32_t length);
  void AddSample(uint32_t size, uint32_t duration, int32_t composition_offset, bool sync);
  void AddChunk(uint64_t offset, uint32_t samples, uint32_t description_index);
  static uint64_t EstimateTableSize(uint64_t chunks, uint64_t samples) {
    return samples * (8 + 8 + 4) + chunks * (8 + 12 + 4);
  }
  void SetMediaTime(uint64_t time) { elst_.SetMediaTime(time); }
  void SetDuration(uint64_t duration);
  uint32_t GetSampleCount() const { return samples_; }
  uint32_t GetChunkCount() const { return chunks_; }

 private:
  IsobmffFile::ContainerBox trak_;
  IsobmffFile::TrackHeaderBoxV1 tkhd_;
  IsobmffFile::ContainerBox edts_;
  IsobmffFile::EditListBox elst_;
  IsobmffFile::ContainerBox mdia_;
  IsobmffFile::MediaHeaderBoxV1 mdhd_;
  IsobmffFile::VideoHandlerBox hdlr_;
  IsobmffFile::ContainerBox minf_;
  IsobmffFile::Vmhd vmhd_;
  IsobmffFile::ContainerBox dinf_;
  IsobmffFile::DataReferenceBox dref_;
  IsobmffFile::DataEntryUrlBox url_;
  IsobmffFile::ContainerBox stbl_;
  IsobmffFile::SampleDescriptionBox stsd_;
  IsobmffFile::TimeToSampleBox stts_;
  IsobmffFile::CompositionOffsetBox ctts_;
  IsobmffFile::SampleToChunkBox stsc_;
  IsobmffFile::SampleSizeBox stsz_;
  IsobmffFile::ChunkLargeOffsetBox co64_;
  IsobmffFile::SyncSampleBox stss_;
  std::vector<std::shared_ptr<IsobmffFile::VisualSampleEntry>> entries_;
  uint32_t chunks_ = 0;
  uint32_t samples_ = 0;
};

class AudioTrak {
 public:
  static constexpr uint8_t kCodecMp3 = 4;
  AudioTrak(IsobmffFile::Box* moov, uint32_t track_id, uint32_t timescale);
  AudioTrak(const AudioTrak&) = delete;
  AudioTrak& operator=(const AudioTrak&) = delete;

  // config: 0 to 128 bytes (more are cut).
  void AddSampleEntry(uint16_t index, uint8_t codec, const uint8_t* config, uint32_t length);
  void AddSample(uint32_t size, uint32_t duration);
  void AddChunk(uint64_t offset, uint32_t samples, uint32_t description_index);
  static uint64_t EstimateTableSize(uint64_t chunks, uint64_t samples) {
    return samples * (8 + 4) + chunks * (8 + 12);
  }
  void SetEmptyEdit(uint64_t duration) { elst_.SetEmptyEdit(duration); }
  void SetDurations(uint64_t movie_duration, uint64_t media_duration);
  uint32_t GetSampleCount() const { return samples_; }
  uint32_t GetChunkCount() const { return chunks_; }

 private:
  uint32_t track_id_;
  IsobmffFile::ContainerBox trak_;
  IsobmffFile::TrackHeaderBoxV1 tkhd_;
  IsobmffFile::ContainerBox edts_;
  IsobmffFile::EditListBox elst_;
  IsobmffFile::ContainerBox mdia_;
  IsobmffFile::MediaHeaderBoxV1 mdhd_;
  IsobmffFile::AudioHandlerBox hdlr_;
  IsobmffFile::ContainerBox minf_;
  IsobmffFile::Smhd smhd_;
  IsobmffFile::ContainerBox dinf_;
  IsobmffFile::DataReferenceBox dref_;
  IsobmffFile::DataEntryUrlBox url_;
  IsobmffFile::ContainerBox stbl_;
  IsobmffFile::SampleDescriptionBox stsd_;
  IsobmffFile::TimeToSampleBox stts_;
  IsobmffFile::SampleToChunkBox stsc_;
  IsobmffFile::SampleSizeBox stsz_;
  IsobmffFile::ChunkLargeOffsetBox co64_;
  std::vector<std::shared_ptr<IsobmffFile::AudioSampleEntry>> entries_;
  uint32_t chunks_ = 0;
  uint32_t samples_ = 0;
};

class MoovBuilder {
 public:
  explicit MoovBuilder(uint32_t timescale);
  MoovBuilder(const MoovBuilder&) = delete;
  MoovBuilder& operator=(const MoovBuilder&) = delete;

  // The caller keeps the trak alive as long as the builder is used.
  std::shared_ptr<VideoTrak> AddVideoTrak(uint32_t timescale, uint16_t width, uint16_t height);
  std::shared_ptr<AudioTrak> AddAudioTrak(uint32_t timescale);
  uint64_t GetSize() const { return moov_.GetSize(); }
  void SetDuration(uint64_t duration) { mvhd_.SetDuration(duration); }
  uint32_t Write(uint8_t* buffer, uint32_t capacity) { return writer_.Write(buffer, capacity); }

 private:
  IsobmffFile::ContainerBox moov_;
  IsobmffFile::MovieHeaderBox mvhd_;
  uint32_t track_counter_ = 1;
  BoxTreeWriter writer_;
};
