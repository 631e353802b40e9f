#include "support/flv_reader.h"

#include <fstream>
#include <sstream>

namespace test {

namespace {

uint32_t Be24(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2]; }

uint32_t Be32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | Be24(p + 1); }

void PutBe24(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  PutBe24(out, v);
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kAud[6] = {0, 0, 0, 1, 0x09, 0xF0};

}  // namespace

bool FlvReader::Fail(const std::string& message) {
  error_ = message;
  position_ = data_.size();
  return false;
}

bool FlvReader::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "cannot open " + path;
    return false;
  }
  std::stringstream content;
  content << in.rdbuf();
  return OpenBuffer(content.str());
}

bool FlvReader::OpenBuffer(std::string data) {
  data_ = std::move(data);
  position_ = 0;
  error_.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data());
  if (data_.size() < 9 || data_.compare(0, 3, "FLV") != 0) return Fail("not an FLV file");
  has_audio_ = (p[4] & 0x04) != 0;
  has_video_ = (p[4] & 0x01) != 0;
  const uint32_t header_size = Be32(p + 5);
  // The header, then PreviousTagSize0.
  if (header_size < 9 || static_cast<uint64_t>(header_size) + 4 > data_.size()) return Fail("bad FLV header size");
  position_ = header_size + 4;
  return true;
}

bool FlvReader::Next(FlvTag& tag) {
  if (position_ >= data_.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + position_;
  const size_t left = data_.size() - position_;
  if (left < 11) return Fail("cut tag header");
  const uint32_t body_size = Be24(p + 1);
  if (static_cast<uint64_t>(body_size) + 11 > left) return Fail("tag body runs past the end");
  tag.type = p[0] & 0x1F;
  if ((p[0] & 0x20) != 0) return Fail("encrypted tag");
  tag.timestamp = Be24(p + 4) | (static_cast<uint32_t>(p[7]) << 24);
  tag.stream_id = Be24(p + 8);
  tag.body.assign(p + 11, p + 11 + body_size);
  position_ += 11 + body_size;
  // PreviousTagSize; a file that ends right after the last body is accepted.
  if (position_ == data_.size()) return true;
  if (data_.size() - position_ < 4) return Fail("cut PreviousTagSize");
  const uint32_t previous = Be32(reinterpret_cast<const uint8_t*>(data_.data()) + position_);
  if (previous != body_size + 11) return Fail("PreviousTagSize does not match");
  position_ += 4;
  return true;
}

bool FlvReader::ReadAll(std::vector<FlvTag>& tags) {
  FlvTag tag;
  while (Next(tag)) tags.push_back(tag);
  return error_.empty();
}

bool ParseFlvVideoTag(const std::vector<uint8_t>& body, FlvVideoTag& tag) {
  if (body.empty()) return false;
  const uint8_t first = body[0];
  if ((first & 0x80) != 0) {
    // Enhanced header: packet type in the low bits, then a FourCC.
    tag.frame_type = (first >> 4) & 0x07;
    tag.packet_type = first & 0x0F;
    tag.codec_id = 0;
    if (body.size() < 5) return false;
    size_t offset = 5;
    tag.composition_time = 0;
    if (tag.packet_type == 1) {  // coded frames with a composition time
      if (body.size() < 8) return false;
      const uint32_t cts = Be24(body.data() + 5);
      tag.composition_time = static_cast<int32_t>(cts << 8) >> 8;
      offset = 8;
    }
    tag.data = body.data() + offset;
    tag.size = body.size() - offset;
    return true;
  }
  tag.frame_type = first >> 4;
  tag.codec_id = first & 0x0F;
  tag.packet_type = 0;
  tag.composition_time = 0;
  size_t offset = 1;
  if (tag.codec_id == 7 || tag.codec_id == 12) {
    if (body.size() < 5) return false;
    tag.packet_type = body[1];
    const uint32_t cts = Be24(body.data() + 2);
    tag.composition_time = static_cast<int32_t>(cts << 8) >> 8;
    offset = 5;
  }
  tag.data = body.data() + offset;
  tag.size = body.size() - offset;
  return true;
}

bool ParseFlvAudioTag(const std::vector<uint8_t>& body, FlvAudioTag& tag) {
  if (body.empty()) return false;
  tag.sound_format = body[0] >> 4;
  size_t offset = 1;
  tag.packet_type = 0;
  if (tag.sound_format == 10) {
    if (body.size() < 2) return false;
    tag.packet_type = body[1];
    offset = 2;
  }
  tag.data = body.data() + offset;
  tag.size = body.size() - offset;
  return true;
}

bool ParseAvcDecoderConfig(const uint8_t* data, size_t size, AvcDecoderConfig& config) {
  if (size < 6 || data[0] != 1) return false;
  config.profile = data[1];
  config.level = data[3];
  config.nal_length_size = static_cast<uint8_t>((data[4] & 0x03) + 1);
  config.sps.clear();
  config.pps.clear();
  size_t at = 5;
  auto read_sets = [&](size_t count, std::vector<std::vector<uint8_t>>& sets) {
    for (size_t i = 0; i < count; ++i) {
      if (at + 2 > size) return false;
      const size_t length = (data[at] << 8) | data[at + 1];
      at += 2;
      if (length > size - at) return false;
      sets.emplace_back(data + at, data + at + length);
      at += length;
    }
    return true;
  };
  if (!read_sets(data[at++] & 0x1F, config.sps)) return false;
  if (at >= size) return false;
  const size_t pps_count = data[at++];
  return read_sets(pps_count, config.pps);
}

std::vector<uint8_t> AvcKeyFramePrefix(const AvcDecoderConfig& config) {
  std::vector<uint8_t> prefix(kAud, kAud + sizeof(kAud));
  prefix.insert(prefix.end(), kStartCode, kStartCode + 4);
  for (const auto* sets : {&config.sps, &config.pps}) {
    for (const auto& set : *sets) {
      prefix.insert(prefix.end(), set.begin(), set.end());
      prefix.insert(prefix.end(), kStartCode, kStartCode + 4);
    }
  }
  return prefix;
}

bool ParseAacConfig(const uint8_t* data, size_t size, AacConfig& config) {
  if (size < 2) return false;
  config.object_type = data[0] >> 3;
  config.sample_rate_index = static_cast<uint8_t>(((data[0] & 0x07) << 1) | (data[1] >> 7));
  config.channels = (data[1] >> 3) & 0x0F;
  // Explicit sample rates (index 15) and extended object types have no ADTS form.
  return config.object_type > 0 && config.object_type < 31 && config.sample_rate_index < 13;
}

void MakeAdtsHeader(const AacConfig& config, size_t frame_size, uint8_t header[7]) {
  const size_t length = frame_size + 7;
  const uint8_t profile = static_cast<uint8_t>((config.object_type - 1) & 0x03);
  header[0] = 0xFF;
  header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  header[2] = static_cast<uint8_t>((profile << 6) | (config.sample_rate_index << 2) | ((config.channels >> 2) & 1));
  header[3] = static_cast<uint8_t>(((config.channels & 3) << 6) | ((length >> 11) & 0x03));
  header[4] = static_cast<uint8_t>(length >> 3);
  header[5] = static_cast<uint8_t>(((length & 0x07) << 5) | 0x1F);
  header[6] = 0xFC;
}

void AppendFlvHeader(std::string& out, bool audio, bool video) {
  out.append("FLV\x01", 4);
  out.push_back(static_cast<char>((audio ? 0x04 : 0) | (video ? 0x01 : 0)));
  PutBe32(out, 9);
  PutBe32(out, 0);
}

void AppendFlvTag(std::string& out, uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size) {
  out.push_back(static_cast<char>(type));
  PutBe24(out, static_cast<uint32_t>(size));
  PutBe24(out, timestamp & 0xFFFFFF);
  out.push_back(static_cast<char>(timestamp >> 24));
  PutBe24(out, 0);
  out.append(reinterpret_cast<const char*>(body), size);
  PutBe32(out, static_cast<uint32_t>(size + 11));
}

}  // namespace test
