#include "rtmp/amf0/amf0.h"

#include <cstring>

namespace {

bool Fits(const uint8_t* cursor, const uint8_t* end, size_t length) {
  return cursor != nullptr && end >= cursor && static_cast<size_t>(end - cursor) >= length;
}

void Put16(uint8_t*& cursor, size_t value) {
  *cursor++ = static_cast<uint8_t>(value >> 8);
  *cursor++ = static_cast<uint8_t>(value);
}

// A named property with a string or a number value.
bool WriteStringProperty(uint8_t*& cursor, const uint8_t* end, const char* name, const std::string& value) {
  return rtmp_write_property_name(cursor, end, name, std::strlen(name)) &&
         rtmp_write_std_string(cursor, end, value);
}

bool WriteNumberProperty(uint8_t*& cursor, const uint8_t* end, const char* name, double value) {
  return rtmp_write_property_name(cursor, end, name, std::strlen(name)) && rtmp_write_number(cursor, end, value);
}

}  // namespace

bool rtmp_write_raw(uint8_t*& cursor, const uint8_t* end, const void* bytes, size_t length) {
  if (!Fits(cursor, end, length) || (length > 0 && bytes == nullptr)) return false;
  if (length > 0) std::memcpy(cursor, bytes, length);
  cursor += length;
  return true;
}

bool rtmp_write_string(uint8_t*& cursor, const uint8_t* end, const char* text, size_t length) {
  if (length > 0xFFFF || (length > 0 && text == nullptr) || !Fits(cursor, end, 3 + length)) return false;
  *cursor++ = kAmf0String;
  Put16(cursor, length);
  if (length > 0) std::memcpy(cursor, text, length);
  cursor += length;
  return true;
}

bool rtmp_write_std_string(uint8_t*& cursor, const uint8_t* end, const std::string& text) {
  return rtmp_write_string(cursor, end, text.data(), text.size());
}

bool rtmp_write_number(uint8_t*& cursor, const uint8_t* end, double value) {
  if (!Fits(cursor, end, 9)) return false;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  *cursor++ = kAmf0Number;
  for (int shift = 56; shift >= 0; shift -= 8) *cursor++ = static_cast<uint8_t>(bits >> shift);
  return true;
}

bool rtmp_write_bool(uint8_t*& cursor, const uint8_t* end, bool value) {
  if (!Fits(cursor, end, 2)) return false;
  *cursor++ = kAmf0Boolean;
  *cursor++ = value ? 1 : 0;
  return true;
}

bool rtmp_write_null(uint8_t*& cursor, const uint8_t* end) {
  if (!Fits(cursor, end, 1)) return false;
  *cursor++ = kAmf0Null;
  return true;
}

bool rtmp_write_object_start(uint8_t*& cursor, const uint8_t* end) {
  if (!Fits(cursor, end, 1)) return false;
  *cursor++ = kAmf0Object;
  return true;
}

bool rtmp_write_object_end(uint8_t*& cursor, const uint8_t* end) {
  static constexpr uint8_t kEnd[3] = {0, 0, kAmf0ObjectEnd};
  return rtmp_write_raw(cursor, end, kEnd, sizeof(kEnd));
}

bool rtmp_write_property_name(uint8_t*& cursor, const uint8_t* end, const char* name, size_t length) {
  if (length > 0xFFFF || (length > 0 && name == nullptr) || !Fits(cursor, end, 2 + length)) return false;
  Put16(cursor, length);
  if (length > 0) std::memcpy(cursor, name, length);
  cursor += length;
  return true;
}

bool rtmp_write_property_name_string(uint8_t*& cursor, const uint8_t* end, const std::string& name) {
  return rtmp_write_property_name(cursor, end, name.data(), name.size());
}

// The bodies are written through a local cursor: a failure leaves the
// caller's where it was.
bool rtmp_write_on_metadata(uint8_t*& cursor, const uint8_t* end, uint64_t width, uint64_t height,
                            uint8_t video_stream_type, uint8_t audio_stream_type) {
  uint8_t* out = cursor;
  if (!rtmp_write_std_string(out, end, "onMetaData") || !rtmp_write_object_start(out, end) ||
      !WriteNumberProperty(out, end, "width", static_cast<double>(width)) ||
      !WriteNumberProperty(out, end, "height", static_cast<double>(height))) {
    return false;
  }
  bool ok = true;
  switch (video_stream_type) {
    case 27: ok = WriteStringProperty(out, end, "videocodecid", "avc1"); break;
    // The FLV codec id of H.265, as players of enhanced FLV expect it.
    case 36: ok = WriteNumberProperty(out, end, "videocodecid", 12); break;
    case 250: ok = WriteStringProperty(out, end, "videocodecid", "av01"); break;
    default: break;
  }
  if (!ok) return false;
  switch (audio_stream_type) {
    case 15: ok = WriteStringProperty(out, end, "audiocodecid", "mp4a"); break;
    case 4: ok = WriteStringProperty(out, end, "audiocodecid", ".mp3"); break;
    default: break;
  }
  if (!ok || !rtmp_write_object_end(out, end)) return false;
  cursor = out;
  return true;
}

bool rtmp_write_stream_title(uint8_t*& cursor, const uint8_t* end, const std::string& title, const std::string& url) {
  uint8_t* out = cursor;
  if (!rtmp_write_std_string(out, end, "onMetaData") || !rtmp_write_object_start(out, end) ||
      !WriteStringProperty(out, end, "StreamTitle", title) || !WriteStringProperty(out, end, "StreamUrl", url) ||
      !rtmp_write_object_end(out, end)) {
    return false;
  }
  cursor = out;
  return true;
}
