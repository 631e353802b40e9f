#pragma once
// AMF0 values as RTMP commands and data messages carry them.
//
// Writers append to a window: cursor is advanced by what was written, end is
// the first byte past the window. A value that does not fit in full fails
// with the cursor unchanged (a single value writes nothing at all; a body of
// several may have filled part of the window); so does a string longer than
// its 16-bit length field can say.
#include <cstddef>
#include <cstdint>
#include <string>

// AMF0 markers.
inline constexpr uint8_t kAmf0Number = 0;
inline constexpr uint8_t kAmf0Boolean = 1;
inline constexpr uint8_t kAmf0String = 2;
inline constexpr uint8_t kAmf0Object = 3;
inline constexpr uint8_t kAmf0Null = 5;
inline constexpr uint8_t kAmf0EcmaArray = 8;
inline constexpr uint8_t kAmf0ObjectEnd = 9;
inline constexpr uint8_t kAmf0StrictArray = 10;

bool rtmp_write_raw(uint8_t*& cursor, const uint8_t* end, const void* bytes, size_t length);
// Marker 2, the 16-bit length (most significant byte first), the bytes.
bool rtmp_write_string(uint8_t*& cursor, const uint8_t* end, const char* text, size_t length);
bool rtmp_write_std_string(uint8_t*& cursor, const uint8_t* end, const std::string& text);
// Marker 0 and the IEEE 754 double, most significant byte first.
bool rtmp_write_number(uint8_t*& cursor, const uint8_t* end, double value);
bool rtmp_write_bool(uint8_t*& cursor, const uint8_t* end, bool value);
bool rtmp_write_null(uint8_t*& cursor, const uint8_t* end);
bool rtmp_write_object_start(uint8_t*& cursor, const uint8_t* end);
// 00 00 09.
bool rtmp_write_object_end(uint8_t*& cursor, const uint8_t* end);
// A property name: the 16-bit length and the bytes, no marker.
bool rtmp_write_property_name(uint8_t*& cursor, const uint8_t* end, const char* name, size_t length);
bool rtmp_write_property_name_string(uint8_t*& cursor, const uint8_t* end, const std::string& name);

// "onMetaData" and an object of width and height, then, by MPEG-TS stream
// type, "videocodecid" ("avc1" for 27, the number 12 for 36, "av01" for 250)
// and "audiocodecid" ("mp4a" for 15, ".mp3" for 4); other types leave the
// codec out.
bool rtmp_write_on_metadata(uint8_t*& cursor, const uint8_t* end, uint64_t width, uint64_t height,
                            uint8_t video_stream_type, uint8_t audio_stream_type);
// "onMetaData" and an object of "StreamTitle" and "StreamUrl".
bool rtmp_write_stream_title(uint8_t*& cursor, const uint8_t* end, const std::string& title, const std::string& url);
