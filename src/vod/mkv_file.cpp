#include "vod/mkv_file.h"

namespace {

constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kCodecId = 0x86;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kVideo = 0xE0;
constexpr uint32_t kPixelWidth = 0xB0;
constexpr uint32_t kPixelHeight = 0xBA;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kTimecode = 0xE7;
constexpr uint32_t kSimpleBlock = 0xA3;

// Reserved bit, and the lacing bits: a laced block holds several frames
// behind a lace header, which the builders would take for one frame.
constexpr uint8_t kRejectedBlockFlags = 0x10 | 0x06;

[[noreturn]] void Malformed() { throw InvalidFileformatMKVLoaderException(); }

// The children of a master element, in order. Each child's header is read
// against the file's end, not the parent's; visit returns false to stop
// reading the parent (its remaining children are then left unread).
template <class Visit>
uint64_t WalkChildren(MkvElement& parent, Visit&& visit) {
  uint64_t child_offset = parent.start + parent.position;
  while (child_offset < parent.limit && parent.position < parent.size) {
    MkvElement child(parent.data, parent.limit, child_offset);
    const bool more = visit(child);
    parent.position += child.size;
    child_offset += child.size;
    if (!more) break;
  }
  return parent.GetSize();
}

}  // namespace

MkvElement::MkvElement(const uint8_t* file_data, uint64_t file_limit, uint64_t offset)
    : data(file_data), limit(file_limit), start(offset) {
  if (start > limit) Malformed();
  id = ReadId();
  const uint64_t payload = ReadVint();
  if (payload > limit - start - position) Malformed();
  size = payload + position;
}

void MkvElement::Require(uint64_t n) const {
  if (size != 0 && (n > size || position > size - n)) Malformed();
  if (start > limit || position > limit - start || n > limit - start - position) Malformed();
}

uint8_t MkvElement::ReadByte() {
  Require(1);
  return data[start + position++];
}

uint64_t MkvElement::ReadBigEndian(uint32_t n) {
  if (n > 8) Malformed();
  Require(n);
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = (value << 8) | data[start + position + i];
  position += n;
  return value;
}

uint32_t MkvElement::ReadId() {
  const uint8_t first = ReadByte();
  uint32_t length = 0;
  if (first & 0x80) {
    length = 1;
  } else if (first & 0x40) {
    length = 2;
  } else if (first & 0x20) {
    length = 3;
  } else if (first & 0x10) {
    length = 4;
  } else {
    Malformed();
  }
  return static_cast<uint32_t>((uint64_t(first) << (8 * (length - 1))) | ReadBigEndian(length - 1));
}

uint64_t MkvElement::ReadVint() {
  const uint8_t first = ReadByte();
  if (first == 0) Malformed();
  uint32_t length = 1;
  while ((first & (0x80u >> (length - 1))) == 0) ++length;
  const uint64_t high = first & (0xFFu >> length);
  return (high << (8 * (length - 1))) | ReadBigEndian(length - 1);
}

uint64_t MkvElement::ReadUInt() {
  if (position >= size) Malformed();
  // Wider than 64 bits cannot be held: refused rather than cut.
  return ReadBigEndian(static_cast<uint32_t>(size - position > 8 ? 9 : size - position));
}

std::string MkvElement::ReadString() {
  if (position >= size) Malformed();
  const uint64_t n = size - position;
  Require(n);
  std::string text(reinterpret_cast<const char*>(data + start + position), n);
  position = size;
  return text;
}

void MkvFile::Load(const uint8_t* file_data, uint64_t file_size) {
  data = file_data;
  size = file_size;
  uint64_t offset = 0;
  while (offset < size) {
    MkvElement element(data, size, offset);
    if (element.GetType() == kSegment) {
      segment.element = element;
      ParseSegment(segment.element);
      offset += segment.element.size;
    } else {
      offset += element.GetSize();
    }
  }
}

void MkvFile::ParseSegment(MkvElement& element) {
  WalkChildren(element, [&](MkvElement& child) {
    switch (child.GetType()) {
      case kInfo:
        segment.info.element = child;
        ParseInfo(segment.info.element);
        break;
      case kTracks:
        segment.tracks.element = child;
        ParseTracks(segment.tracks.element);
        break;
      case kCluster:
        segment.clusters.emplace_back();
        segment.clusters.back().element = child;
        ParseCluster(segment.clusters.back().element, segment.clusters.back());
        break;
      default:
        child.GetSize();
    }
    return true;
  });
}

void MkvFile::ParseInfo(MkvElement& element) {
  WalkChildren(element, [&](MkvElement& child) {
    if (child.GetType() == kTimecodeScale) segment.info.timecode_scale = child.ReadUInt();
    return true;
  });
}

void MkvFile::ParseTracks(MkvElement& element) {
  WalkChildren(element, [&](MkvElement& child) {
    if (child.GetType() != kTrackEntry) return true;
    MkvTrackEntry entry;
    entry.element = child;
    ParseTrackEntry(entry.element, entry);
    if (entry.type == 1) segment.tracks.video_tracks.push_back(std::move(entry));
    else if (entry.type == 2) segment.tracks.audio_tracks.push_back(std::move(entry));
    return true;
  });
}

void MkvFile::ParseTrackEntry(MkvElement& element, MkvTrackEntry& entry) {
  WalkChildren(element, [&](MkvElement& child) {
    switch (child.GetType()) {
      case kTrackNumber:
        entry.track_number = child.ReadUInt();
        break;
      case kTrackType: {
        const uint64_t type = child.ReadUInt();
        // Subtitles, buttons and the like: nothing of them is served.
        if (type != 1 && type != 2) return false;
        entry.type = static_cast<uint32_t>(type);
        break;
      }
      case kCodecId:
        entry.codec_id = child.ReadString();
        break;
      case kCodecPrivate:
        entry.codec_private = child.ReadString();
        break;
      case kVideo:
        entry.video.element = child;
        ParseVideo(entry.video.element, entry.video);
        break;
      default:
        break;
    }
    return true;
  });
}

void MkvFile::ParseVideo(MkvElement& element, MkvVideo& video) {
  WalkChildren(element, [&](MkvElement& child) {
    if (child.GetType() == kPixelWidth) video.pixel_width = child.ReadUInt();
    if (child.GetType() == kPixelHeight) video.pixel_height = child.ReadUInt();
    return true;
  });
}

void MkvFile::ParseCluster(MkvElement& element, MkvCluster& cluster) {
  WalkChildren(element, [&](MkvElement& child) {
    if (child.GetType() == kTimecode) {
      cluster.timecode = child.ReadUInt();
    } else if (child.GetType() == kSimpleBlock) {
      MkvSimpleBlock block;
      ParseSimpleBlock(child, block);
      cluster.blocks.push_back(block);
    }
    return true;
  });
}

void MkvFile::ParseSimpleBlock(MkvElement& element, MkvSimpleBlock& block) {
  block.start = element.start;
  block.track_number = element.ReadVint();
  block.relative_timecode = static_cast<uint16_t>(element.ReadBigEndian(2));
  block.flags = element.ReadByte();
  if (block.flags & kRejectedBlockFlags) Malformed();
  if (element.position < element.size) {
    block.frame_offset = element.position;
    block.frame_size = element.size - element.position;
  }
  element.position = element.size;
}
