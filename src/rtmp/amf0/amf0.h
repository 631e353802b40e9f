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
#include <vector>

// Readers take values from a received message: buffer, its size and a
// position that advances on success and stays where it was on failure.

// AMF0 markers.
inline constexpr uint8_t kAmf0Number = 0;
inline constexpr uint8_t kAmf0Boolean = 1;
inline constexpr uint8_t kAmf0String = 2;
inline constexpr uint8_t kAmf0Object = 3;
inline constexpr uint8_t kAmf0Null = 5;
inline constexpr uint8_t kAmf0Undefined = 6;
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

// Readers. Each fails without moving the position; those that say so log
// what was wrong.

// Marker 2, 16-bit length, the bytes.
bool rtmp_read_string(const uint8_t* buffer, size_t size, size_t& position, std::string& out);
// Marker 0 and the 8-byte double.
bool rtmp_read_number(const uint8_t* buffer, size_t size, size_t& position, double& out);
// A number, or a string holding a decimal number (encoders send some
// properties either way). A string that is no number leaves out unchanged
// and still succeeds.
bool rtmp_read_value(const uint8_t* buffer, size_t size, size_t& position, double& out);
bool rtmp_read_bool(const uint8_t* buffer, size_t size, size_t& position, uint8_t& out);
// One raw byte.
bool rtmp_read_byte(const uint8_t* buffer, size_t size, size_t& position, uint8_t& out);
bool rtmp_read_null(const uint8_t* buffer, size_t size, size_t& position);
// The next byte is marker; consumed unless peek.
bool rtmp_check_marker(const uint8_t* buffer, size_t size, size_t& position, uint8_t marker, bool peek);
bool rtmp_read_object_start(const uint8_t* buffer, size_t size, size_t& position);
// The single byte 9.
bool rtmp_read_object_end(const uint8_t* buffer, size_t size, size_t& position);
// Marker 8 and the 32-bit count.
bool rtmp_read_ecma_array_start(const uint8_t* buffer, size_t size, size_t& position, uint32_t& count);
// 4 bytes, most significant first.
bool rtmp_read_raw_be_32bits(const uint8_t* buffer, size_t size, size_t& position, uint32_t& value);
// A property name; the bytes 00 00 09 instead set end (consumed).
bool rtmp_read_property_name(const uint8_t* buffer, size_t size, size_t& position, std::string& name, bool& end);
// Steps over any one value of the markers above. Nesting deeper than 10,
// arrays announcing more than 10000 entries and walks of more than 100000
// values and names fail, so hostile bodies cost bounded time and stack.
bool rtmp_skip_value(const uint8_t* buffer, size_t size, size_t& position);
// "onMetaData"-style body: the handler name, then an object or ECMA array
// whose "StreamTitle" and "StreamUrl" strings are read (other values
// skipped). True when at least one of the two was found.
bool rtmp_read_stream_title(const uint8_t* buffer, size_t size, std::string& title, std::string& url);

// An RTMP URL split at "/" into its non-empty parts ("rtmp:", host[:port],
// application, stream parts...): host and port (default_port when none),
// the application (with the fourth part appended after "/" when there are
// five parts or more and the fourth does not begin with "mp4:") and the
// stream (the remaining parts joined by "/"). Parts the URL does not reach
// stay empty.
void ParseRtmpUrl(const std::vector<std::string>& parts, std::string& host, uint32_t& port, std::string& app,
                  std::string& stream, uint32_t default_port);
