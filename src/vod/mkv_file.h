#pragma once
// The Matroska (EBML) records of one mapped file: the timecode scale, the
// video and audio track entries and every cluster's simple blocks, each
// block kept as where its frame bytes lie in the mapping. Nothing of the
// frames is copied: the mapping must outlive the records. Only the elements
// the VOD builders need are read; every other element is skipped by its
// size, so a file is walked once, element headers only, outside the blocks.
#include <cstdint>
#include <string>
#include <vector>

// The reader's failures, thrown by value; like the MP4 loader's they derive
// from no standard exception, so each request guard names them.
struct BaseMKVLoaderException {};
// The bytes do not have the shape the reader accepts.
struct InvalidFileformatMKVLoaderException : BaseMKVLoaderException {};

// A cursor over one element: its header is read on construction, then its
// payload by the Read calls. Offsets count from the first byte of the file.
class MkvElement {
 public:
  MkvElement() = default;
  // Reads the header at offset; throws when it, or the element's declared
  // size, runs past limit.
  MkvElement(const uint8_t* file_data, uint64_t file_limit, uint64_t offset);

  uint32_t GetType() const { return id; }
  // Moves the cursor to the element's end; returns the element's size
  // (header included).
  uint64_t GetSize() {
    position = size;
    return size;
  }

  // Throws unless n more bytes lie inside the element (or, while the header
  // is read, inside the file).
  void Require(uint64_t n) const;
  uint8_t ReadByte();
  uint64_t ReadBigEndian(uint32_t n);
  // An element ID, length marker kept (0x1A45DFA3): at most four bytes.
  uint32_t ReadId();
  // An EBML size or track-number vint: 1 to 8 bytes, the length marker
  // cleared. All ones is an ordinary value here, so an element of unknown
  // size fails the bounds test of its header.
  uint64_t ReadVint();
  // The rest of the element as an unsigned integer (1 to 8 bytes).
  uint64_t ReadUInt();
  // The rest of the element as bytes.
  std::string ReadString();

  const uint8_t* data = nullptr;
  uint64_t limit = 0;
  uint64_t start = 0;
  uint64_t position = 0;
  uint64_t size = 0;
  uint32_t id = 0;
};

struct MkvInfo {
  MkvElement element;
  uint64_t timecode_scale = 1000000;  // nanoseconds per timecode tick
};

struct MkvVideo {
  MkvElement element;
  uint64_t pixel_height = 0;
  uint64_t pixel_width = 0;
};

struct MkvTrackEntry {
  MkvElement element;
  uint64_t track_number = 0;
  uint32_t type = 0;  // 1 video, 2 audio
  std::string codec_id;
  std::string codec_private;
  MkvVideo video;
};

struct MkvTracks {
  MkvElement element;
  std::vector<MkvTrackEntry> video_tracks;
  std::vector<MkvTrackEntry> audio_tracks;
};

// One block: kept small, a long film holds hundreds of thousands.
struct MkvSimpleBlock {
  uint64_t start = 0;  // file offset of the block element
  uint64_t track_number = 0;
  uint64_t frame_offset = 0;  // from start; 0 without frame bytes
  uint64_t frame_size = 0;
  uint16_t relative_timecode = 0;  // the two bytes as written
  uint8_t flags = 0;

  // Matroska's relative timecode is signed.
  int16_t SignedTimecode() const { return static_cast<int16_t>(relative_timecode); }
  bool IsKey() const { return (flags & 0x80) != 0; }
};

struct MkvCluster {
  MkvElement element;
  uint64_t timecode = 0;
  std::vector<MkvSimpleBlock> blocks;
};

struct MkvSegment {
  MkvElement element;
  MkvInfo info;
  MkvTracks tracks;
  std::vector<MkvCluster> clusters;
};

class MkvFile {
 public:
  // Parses the whole buffer. Throws InvalidFileformatMKVLoaderException on
  // malformed input; what was read before the fault stays.
  void Load(const uint8_t* file_data, uint64_t file_size);

  const uint8_t* data = nullptr;
  uint64_t size = 0;
  MkvSegment segment;

 private:
  void ParseSegment(MkvElement& element);
  void ParseInfo(MkvElement& element);
  void ParseTracks(MkvElement& element);
  void ParseTrackEntry(MkvElement& element, MkvTrackEntry& entry);
  void ParseVideo(MkvElement& element, MkvVideo& video);
  void ParseCluster(MkvElement& element, MkvCluster& cluster);
  void ParseSimpleBlock(MkvElement& element, MkvSimpleBlock& block);
};
