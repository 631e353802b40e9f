#pragma once
// Stored-audio fixtures the loader and reader tests share: files that ffmpeg
// cannot make directly are edited from the ones it makes (a CRC-protected
// ADTS copy, an MP3 file between an ID3v2.4 tag and an ID3v1 trailer).
// Header-only; nothing here is committed media.
#include <cstdint>
#include <string>
#include <vector>

#include "media_fixtures.h"

namespace test {

// The ADTS frames of a file: (offset, length).
inline std::vector<std::pair<size_t, size_t>> AdtsFrameSpans(const std::vector<uint8_t>& file) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t pos = 0;
  while (pos + 7 <= file.size()) {
    const size_t length = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
    if (file[pos] != 0xFF || length < 7 || pos + length > file.size()) break;
    spans.emplace_back(pos, length);
    pos += length;
  }
  return spans;
}

// The same frames with 9-byte headers: protection_absent cleared, two CRC
// bytes behind the fixed and variable header (their value is not checked
// by the code under test), frame_length grown by 2.
inline std::vector<uint8_t> WithAdtsCrc(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> out;
  for (const auto& [pos, length] : AdtsFrameSpans(file)) {
    std::vector<uint8_t> header(file.begin() + pos, file.begin() + pos + 7);
    const size_t grown = length + 2;
    header[1] &= 0xFE;
    header[3] = static_cast<uint8_t>((header[3] & 0xFC) | ((grown >> 11) & 3));
    header[4] = static_cast<uint8_t>(grown >> 3);
    header[5] = static_cast<uint8_t>((header[5] & 0x1F) | ((grown & 7) << 5));
    out.insert(out.end(), header.begin(), header.end());
    out.push_back(0x5A);
    out.push_back(0xA5);
    out.insert(out.end(), file.begin() + pos + 7, file.begin() + pos + length);
  }
  return out;
}

// ffmpeg's ADTS AAC of a sine tone.
inline std::vector<uint8_t> MakeAdts(const TempDir& dir, const std::string& name, int rate, double seconds,
                                     int channels = 1) {
  return MakeFixtureWithFfmpeg(dir,
                               "-f lavfi -i sine=r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
                                   " -ac " + std::to_string(channels) + " -c:a aac -f adts",
                               name);
}

// Plain MPEG audio frames from libmp3lame: no Xing frame, no ID3 tag.
inline std::vector<uint8_t> MakeMp3(const TempDir& dir, const std::string& name, int rate, double seconds,
                                    const std::string& bitrate = "64k") {
  return MakeFixtureWithFfmpeg(dir,
                               "-f lavfi -i sine=r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
                                   " -c:a libmp3lame -b:a " + bitrate + " -write_xing 0 -id3v2_version 0 -f mp3",
                               name);
}

// An ID3v2.4 tag with the size field tag_size (the whole tag is 10 bytes
// more): a TIT2 frame, then zero padding.
inline std::vector<uint8_t> Id3v2Tag(uint32_t tag_size, const std::string& title = "Stored") {
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, static_cast<uint8_t>((tag_size >> 21) & 0x7F),
                              static_cast<uint8_t>((tag_size >> 14) & 0x7F),
                              static_cast<uint8_t>((tag_size >> 7) & 0x7F), static_cast<uint8_t>(tag_size & 0x7F)};
  const uint32_t body = static_cast<uint32_t>(title.size() + 2);
  const std::vector<uint8_t> frame = {'T', 'I', 'T', '2', 0, 0, 0, static_cast<uint8_t>(body), 0, 0, 3};
  tag.insert(tag.end(), frame.begin(), frame.end());
  tag.insert(tag.end(), title.begin(), title.end());
  tag.push_back(0);
  tag.resize(10 + tag_size, 0);
  return tag;
}

// A 128-byte ID3v1 trailer.
inline std::vector<uint8_t> Id3v1Trailer(const std::string& title = "Stored") {
  std::vector<uint8_t> tag(128, 0);
  tag[0] = 'T';
  tag[1] = 'A';
  tag[2] = 'G';
  std::copy(title.begin(), title.end(), tag.begin() + 3);
  return tag;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
}

}  // namespace test
