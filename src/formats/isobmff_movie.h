#pragma once
// The movie and track boxes of an init segment, down to the sample table,
// for the single track (track_ID 1) that every segment of the server holds.
// With entries in their sample tables the same classes make one-sample MP4
// files (thumbnails). Each child's constructor registers it in its parent.
//
// Init segment (ftyp + moov), with the static sizes below:
//   ftyp 'isom' [isom, (avc1|hvc1|av01 for video), dash]
//   moov: mvhd, mvex (mehd 0, trex), trak (tkhd, mdia (mdhd, hdlr,
//         minf (vmhd|smhd, dinf (dref (url)), stbl (stsd, stsz, stsc, stts, stco)))),
//         pssh bytes when protected.
#include <cstdint>
#include <vector>

#include "formats/isobmff_box.h"

namespace Dash::ISOBMFF {

class Mvhd;
class Mehd;
class Trex;
class Tkhd;
class Mdhd;
class Hdlr;
class Vmhd;
class Smhd;
class Dref;
class Stsd;
class TimeToSampleBox;
class SampleToChunkBox;
class SampleSizeBox;
class ChunkOffsetBox;
class SampleEntry;
class Pssh;
class Mvex;
class Trak;
class Edts;
class Elst;
class Mdia;
class Minf;
class Dinf;
class Stbl;

enum class TrackKind { Audio, Video };

inline constexpr uint32_t kMatrixSize = 36;

// ---- containers ----

class Moov final : public Box {
 public:
  Moov() : Box(FourCC("moov")) {}
  uint32_t WritePayload(uint8_t* out) override;

  void SetMvhd(Mvhd* box) { mvhd_ = box; }
  void SetMvex(Mvex* box) { mvex_ = box; }
  void SetTrak(Trak* box) { trak_ = box; }
  void SetPssh(Pssh* box) { pssh_ = box; }

  // Without the sample entry's codec box, an encrypted entry's sinf and the
  // pssh bytes: 549 for audio, 603 for video.
  static uint32_t GetSize(TrackKind kind);

 private:
  Mvhd* mvhd_ = nullptr;
  Mvex* mvex_ = nullptr;
  Trak* trak_ = nullptr;
  Pssh* pssh_ = nullptr;  // optional
};

class Mvex final : public Box {
 public:
  explicit Mvex(Moov& moov) : Box(FourCC("mvex"), &moov) { moov.SetMvex(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetMehd(Mehd* box) { mehd_ = box; }
  void SetTrex(Trex* box) { trex_ = box; }
  static constexpr uint32_t GetSize() { return 60; }

 private:
  Mehd* mehd_ = nullptr;
  Trex* trex_ = nullptr;
};

class Trak final : public Box {
 public:
  explicit Trak(Moov& moov) : Box(FourCC("trak"), &moov) { moov.SetTrak(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetTkhd(Tkhd* box) { tkhd_ = box; }
  void SetEdts(Edts* box) { edts_ = box; }
  void SetMdia(Mdia* box) { mdia_ = box; }
  // Without an edit list.
  static uint32_t GetSize(TrackKind kind);

 private:
  Tkhd* tkhd_ = nullptr;
  Edts* edts_ = nullptr;
  Mdia* mdia_ = nullptr;
};

class Edts final : public Box {
 public:
  explicit Edts(Trak& trak) : Box(FourCC("edts"), &trak) { trak.SetEdts(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetElst(Elst* box) { elst_ = box; }
  // With its one-entry elst.
  static constexpr uint32_t GetSize() { return 36; }

 private:
  Elst* elst_ = nullptr;
};

class Mdia final : public Box {
 public:
  explicit Mdia(Trak& trak) : Box(FourCC("mdia"), &trak) { trak.SetMdia(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetMdhd(Mdhd* box) { mdhd_ = box; }
  void SetHdlr(Hdlr* box) { hdlr_ = box; }
  void SetMinf(Minf* box) { minf_ = box; }
  static uint32_t GetSize(TrackKind kind);

 private:
  Mdhd* mdhd_ = nullptr;
  Hdlr* hdlr_ = nullptr;
  Minf* minf_ = nullptr;
};

class Minf final : public Box {
 public:
  explicit Minf(Mdia& mdia) : Box(FourCC("minf"), &mdia) { mdia.SetMinf(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetVmhd(Vmhd* box) { vmhd_ = box; }
  void SetSmhd(Smhd* box) { smhd_ = box; }
  void SetDinf(Dinf* box) { dinf_ = box; }
  void SetStbl(Stbl* box) { stbl_ = box; }
  static uint32_t GetSize(TrackKind kind);

 private:
  Vmhd* vmhd_ = nullptr;  // optional
  Smhd* smhd_ = nullptr;  // optional
  Dinf* dinf_ = nullptr;
  Stbl* stbl_ = nullptr;
};

class Dinf final : public Box {
 public:
  explicit Dinf(Minf& minf) : Box(FourCC("dinf"), &minf) { minf.SetDinf(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetDref(Dref* box) { dref_ = box; }
  static constexpr uint32_t GetSize() { return 36; }

 private:
  Dref* dref_ = nullptr;
};

// Writes stsd, stsz, stsc, stts, stco: sizes before times.
class Stbl final : public Box {
 public:
  explicit Stbl(Minf& minf) : Box(FourCC("stbl"), &minf) { minf.SetStbl(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetStsd(Stsd* box) { stsd_ = box; }
  void SetStts(TimeToSampleBox* box) { stts_ = box; }
  void SetStsc(SampleToChunkBox* box) { stsc_ = box; }
  void SetStsz(SampleSizeBox* box) { stsz_ = box; }
  void SetStco(ChunkOffsetBox* box) { stco_ = box; }
  // With the four tables empty and without the entry's codec box.
  static uint32_t GetSize(TrackKind kind);

 private:
  Stsd* stsd_ = nullptr;
  TimeToSampleBox* stts_ = nullptr;
  SampleToChunkBox* stsc_ = nullptr;
  SampleSizeBox* stsz_ = nullptr;
  ChunkOffsetBox* stco_ = nullptr;
};

// ---- full boxes ----

class Mvhd final : public FullBox {
 public:
  // matrix: 36 bytes in written order, or null for the identity matrix.
  Mvhd(Moov& moov, uint32_t timescale, const uint8_t* matrix = nullptr);
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 108; }

 private:
  uint32_t timescale_;
  bool has_matrix_ = false;
  uint8_t matrix_[kMatrixSize] = {};
};

class Mehd final : public FullBox {
 public:
  Mehd(Mvex& mvex, uint64_t fragment_duration)
      : FullBox(FourCC("mehd"), 1, 0, &mvex), fragment_duration_(fragment_duration) {
    mvex.SetMehd(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 20; }

 private:
  uint64_t fragment_duration_;
};

// One edit: the whole track (segment_duration 0, as fragments follow)
// presented from media_time, in the track's timescale. A B-frame track
// starts with the first frame's composition offset here, so readers
// present that frame at 0 while decode times and offsets stay as stored.
class Elst final : public FullBox {
 public:
  Elst(Edts& edts, uint32_t media_time) : FullBox(FourCC("elst"), 0, 0, &edts), media_time_(media_time) {
    edts.SetElst(this);
  }
  uint32_t WritePayload(uint8_t* out) override;

 private:
  uint32_t media_time_;
};

// Track 1's defaults: video samples are not sync samples unless a fragment
// says so (first_sample_flags), audio samples all are.
class Trex final : public FullBox {
 public:
  Trex(Mvex& mvex, bool video) : FullBox(FourCC("trex"), 0, 0, &mvex), video_(video) { mvex.SetTrex(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 32; }

 private:
  bool video_;
};

class Tkhd final : public FullBox {
 public:
  // Width and height 0 (audio) give volume 1.0, anything else 0.
  Tkhd(Trak& trak, uint16_t width, uint16_t height, const uint8_t* matrix = nullptr, uint32_t duration = 0);
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 92; }

 private:
  uint16_t width_;
  uint16_t height_;
  uint32_t duration_;
  bool has_matrix_ = false;
  uint8_t matrix_[kMatrixSize] = {};
};

// Language 'eng'.
class Mdhd final : public FullBox {
 public:
  Mdhd(Mdia& mdia, uint32_t timescale, uint32_t duration = 0)
      : FullBox(FourCC("mdhd"), 0, 0, &mdia), timescale_(timescale), duration_(duration) {
    mdia.SetMdhd(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 32; }

 private:
  uint32_t timescale_;
  uint32_t duration_;
};

// 'vide' "VideoHandler" or 'soun' "SoundHandler".
class Hdlr final : public FullBox {
 public:
  Hdlr(Mdia& mdia, bool video) : FullBox(FourCC("hdlr"), 0, 0, &mdia), video_(video) { mdia.SetHdlr(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 45; }

 private:
  bool video_;
};

class Vmhd final : public FullBox {
 public:
  explicit Vmhd(Minf& minf) : FullBox(FourCC("vmhd"), 0, 1, &minf) { minf.SetVmhd(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 20; }
};

class Smhd final : public FullBox {
 public:
  explicit Smhd(Minf& minf) : FullBox(FourCC("smhd"), 0, 0, &minf) { minf.SetSmhd(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 16; }
};

// One self-contained 'url ' entry, made during the dref's own write.
class Dref final : public FullBox {
 public:
  explicit Dref(Dinf& dinf) : FullBox(FourCC("dref"), 0, 0, &dinf) { dinf.SetDref(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 28; }
};

class Url final : public FullBox {
 public:
  explicit Url(Dref& dref) : FullBox(FourCC("url "), 0, 1, &dref) {}
  uint32_t WritePayload(uint8_t*) override { return 0; }
  static constexpr uint32_t GetSize() { return 12; }
};

// One sample entry (isobmff_sample_entries.h).
class Stsd final : public FullBox {
 public:
  explicit Stsd(Stbl& stbl) : FullBox(FourCC("stsd"), 0, 0, &stbl) { stbl.SetStsd(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetEntry(SampleEntry* entry) { entry_ = entry; }
  static constexpr uint32_t GetSize(uint32_t entry_size) { return 16 + entry_size; }

 private:
  SampleEntry* entry_ = nullptr;
};

// The sample tables keep their entries in insertion order; add them before
// the moov is written. An init segment leaves them empty.
class TimeToSampleBox final : public FullBox {
 public:
  explicit TimeToSampleBox(Stbl& stbl) : FullBox(FourCC("stts"), 0, 0, &stbl) { stbl.SetStts(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void AddEntry(uint32_t sample_count, uint32_t sample_delta) { entries_.push_back({sample_count, sample_delta}); }
  static constexpr uint32_t GetSize(uint32_t entries) { return 16 + 8 * entries; }

 private:
  struct Entry {
    uint32_t count;
    uint32_t delta;
  };
  std::vector<Entry> entries_;
};

class SampleToChunkBox final : public FullBox {
 public:
  explicit SampleToChunkBox(Stbl& stbl) : FullBox(FourCC("stsc"), 0, 0, &stbl) { stbl.SetStsc(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void AddEntry(uint32_t first_chunk, uint32_t samples_per_chunk, uint32_t sample_description_index) {
    entries_.push_back({first_chunk, samples_per_chunk, sample_description_index});
  }
  static constexpr uint32_t GetSize(uint32_t entries) { return 16 + 12 * entries; }

 private:
  struct Entry {
    uint32_t first_chunk = 0;
    uint32_t samples_per_chunk = 0;
    uint32_t sample_description_index = 0;
  };
  std::vector<Entry> entries_;
};

class SampleSizeBox final : public FullBox {
 public:
  explicit SampleSizeBox(Stbl& stbl) : FullBox(FourCC("stsz"), 0, 0, &stbl) { stbl.SetStsz(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void AddEntry(uint32_t entry_size) { entries_.push_back(entry_size); }
  static constexpr uint32_t GetSize(uint32_t entries) { return 20 + 4 * entries; }

 private:
  std::vector<uint32_t> entries_;
};

class ChunkOffsetBox final : public FullBox {
 public:
  explicit ChunkOffsetBox(Stbl& stbl) : FullBox(FourCC("stco"), 0, 0, &stbl) { stbl.SetStco(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void AddEntry(uint32_t chunk_offset) { entries_.push_back(chunk_offset); }
  static constexpr uint32_t GetSize(uint32_t entries) { return 16 + 4 * entries; }

 private:
  std::vector<uint32_t> entries_;
};

// The ftyp of an init segment: 'isom' [isom, dash] for audio, 'isom'
// [isom, sample entry type, dash] for video (24 or 28 bytes).
uint32_t WriteInitFtyp(uint8_t* out, TrackKind kind, uint32_t video_entry_type);
uint32_t GetInitFtypSize(TrackKind kind);

}  // namespace Dash::ISOBMFF
