#pragma once
// A strict reader of the ISO BMFF boxes the server writes, for tests: every
// box must fit its parent exactly, and the containers (sample entries
// included) are opened. Header-only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

struct Mp4Box {
  std::string type;
  size_t offset = 0;  // of the size field, from the start of the parsed bytes
  size_t size = 0;
  const uint8_t* payload = nullptr;  // after the 8-byte header
  size_t payload_size = 0;
  std::vector<Mp4Box> children;

  // The first child of a type, or null.
  const Mp4Box* Child(const std::string& name) const {
    for (const Mp4Box& child : children) {
      if (child.type == name) return &child;
    }
    return nullptr;
  }
  // A descendant by a path of types ("trak/mdia/minf"), or null.
  const Mp4Box* Find(const std::string& path) const {
    const Mp4Box* box = this;
    size_t start = 0;
    while (box != nullptr && start <= path.size()) {
      const size_t slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      box = box->Child(name);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return box;
  }
  std::vector<std::string> ChildTypes() const {
    std::vector<std::string> types;
    for (const Mp4Box& child : children) types.push_back(child.type);
    return types;
  }
  // Full boxes: version, flags and what follows them.
  uint8_t Version() const { return payload[0]; }
  uint32_t Flags() const { return Be32(payload) & 0xFFFFFF; }
  const uint8_t* Body() const { return payload + 4; }
  std::vector<uint8_t> PayloadBytes() const { return std::vector<uint8_t>(payload, payload + payload_size); }
};

// Where a container's children start inside its payload; -1 for a leaf.
inline int ChildrenStart(const std::string& type) {
  static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex",
                                            "moof", "traf", "sinf", "schi", "edts"};
  for (const char* name : kContainers) {
    if (type == name) return 0;
  }
  if (type == "stsd" || type == "dref") return 8;
  static const char* const kAudioEntries[] = {"mp4a", "enca", "ac-3", "ec-3", ".mp3"};
  for (const char* name : kAudioEntries) {
    if (type == name) return 28;
  }
  static const char* const kVisualEntries[] = {"avc1", "avc3", "hvc1", "hev1", "av01", "encv"};
  for (const char* name : kVisualEntries) {
    if (type == name) return 78;
  }
  return -1;
}

// The boxes of data[0, size), which they must fill exactly (a failure is
// reported and the walk stops there). Offsets count from base.
inline std::vector<Mp4Box> ParseBoxes(const uint8_t* data, size_t size, size_t base = 0) {
  std::vector<Mp4Box> boxes;
  size_t position = 0;
  while (position < size) {
    if (size - position < 8) {
      ADD_FAILURE() << "a box header is cut at offset " << base + position;
      break;
    }
    Mp4Box box;
    box.offset = base + position;
    box.size = Be32(data + position);
    box.type.assign(reinterpret_cast<const char*>(data + position + 4), 4);
    if (box.size < 8 || box.size > size - position) {
      ADD_FAILURE() << "box '" << box.type << "' at offset " << box.offset << " has size " << box.size << " with "
                    << size - position << " bytes left";
      break;
    }
    box.payload = data + position + 8;
    box.payload_size = box.size - 8;
    const int start = ChildrenStart(box.type);
    if (start >= 0) {
      if (static_cast<size_t>(start) > box.payload_size) {
        ADD_FAILURE() << "box '" << box.type << "' is too short for its fields";
        break;
      }
      box.children = ParseBoxes(box.payload + start, box.payload_size - start, box.offset + 8 + start);
    }
    position += box.size;
    boxes.push_back(std::move(box));
  }
  return boxes;
}

// The boxes point into bytes, which must outlive them.
inline std::vector<Mp4Box> ParseBoxes(const std::vector<uint8_t>& bytes) { return ParseBoxes(bytes.data(), bytes.size()); }
std::vector<Mp4Box> ParseBoxes(std::vector<uint8_t>&& bytes) = delete;

inline std::vector<std::string> TypesOf(const std::vector<Mp4Box>& boxes) {
  std::vector<std::string> types;
  for (const Mp4Box& box : boxes) types.push_back(box.type);
  return types;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

}  // namespace test
