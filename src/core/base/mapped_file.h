#pragma once
// Files and file ranges mapped into memory: cache item data, DVR segments
// and advertisement content are served straight from these mappings.
#include <cstdint>
#include <memory>
#include <string>

// A whole file mapped read-only or read-write. The holder keeps it in its
// own record and releases it with MappedFile::Close.
struct MappedFile {
  int file = -1;            // -1: none
  uint8_t* view = nullptr;  // null: no view
  uint64_t size = 0;

  bool IsMapped() const { return view != nullptr; }

  // Maps all of an existing file. On failure the view stays null and the
  // failure is logged; a file that opened but could not be mapped (an empty
  // file, for one) stays open in out.file for Close.
  static bool Open(const std::string& path, bool read_only, MappedFile& out);
  static bool OpenReadOnly(const std::string& path, MappedFile& out) { return Open(path, true, out); }
  // Releases view and file (each failure logged, the next step still runs)
  // and resets the fields, so a second Close does nothing.
  static void Close(MappedFile& file);
};

// Creates (or truncates) the file at size bytes, all of them allocated on
// the filesystem before the view is made, and maps it read-write: writes
// through the view never fault on a full filesystem. Sizes of 2 GiB and more
// work. False with the reason in errno, unlogged (a full cache directory
// refuses every file, and its owner logs that once); a file that was created
// stays open in out.file for Close.
bool CreateMappedFile(const std::string& path, uint64_t size, MappedFile& out);

// MapFileRegion takes a length and an offset, both 64-bit: distinct types
// make a swapped call fail to compile.
struct MapLength {
  explicit constexpr MapLength(uint64_t bytes) : value(bytes) {}
  uint64_t value;
};
struct MapOffset {
  explicit constexpr MapOffset(uint64_t bytes) : value(bytes) {}
  uint64_t value;
};

// A read-only view of one byte range of a file, made by MapFileRegion and
// released by its destruction. The view starts at the range's offset rounded
// down to the allocation granularity; only that widened range is mapped.
class MappedRegion {
 public:
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion();

  const uint8_t* Data() const { return view_ + offset_in_view_; }
  uint64_t Size() const { return view_length_ - offset_in_view_; }
  uint64_t OffsetInView() const { return offset_in_view_; }
  uint64_t ViewLength() const { return view_length_; }
  const uint8_t* View() const { return view_; }

 private:
  friend std::unique_ptr<MappedRegion> MapFileRegion(const std::string&, MapLength, MapOffset,
                                                     uint64_t);
  MappedRegion() = default;

  uint64_t offset_in_view_ = 0;
  uint8_t* view_ = nullptr;
  uint64_t view_length_ = 0;
};

// Maps length bytes at offset of the file; a length of 0 maps to the end of
// the file (Size then tells how much that is). Null, with the failure logged,
// when the file cannot be opened, is empty, or the range does not lie within
// it. granularity 0 means the system's (the page size); any other value must
// be a multiple of it.
std::unique_ptr<MappedRegion> MapFileRegion(const std::string& path, MapLength length,
                                            MapOffset offset, uint64_t granularity = 0);
