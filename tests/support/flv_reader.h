#pragma once
// FLV files for tests, tools and benchmarks: a bounds-checked tag reader,
// the video and audio tag headers, AVC and AAC sequence headers, ADTS
// headers, and a small writer to put tags back into a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

inline constexpr uint8_t kFlvTagAudio = 8;
inline constexpr uint8_t kFlvTagVideo = 9;
inline constexpr uint8_t kFlvTagScript = 18;

struct FlvTag {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // milliseconds, extension byte included
  uint32_t stream_id = 0;
  std::vector<uint8_t> body;
};

// Reads a whole FLV file or buffer, tag by tag. Every length is checked
// against the bytes present; a cut or malformed file ends the reading with
// an error text.
class FlvReader {
 public:
  bool Open(const std::string& path);
  bool OpenBuffer(std::string data);
  // False at the end of the file or on a malformed tag (then error() is set).
  bool Next(FlvTag& tag);
  // Every remaining tag; false when one is malformed.
  bool ReadAll(std::vector<FlvTag>& tags);

  bool has_audio() const { return has_audio_; }
  bool has_video() const { return has_video_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& message);

  std::string data_;
  size_t position_ = 0;
  bool has_audio_ = false;
  bool has_video_ = false;
  std::string error_;
};

// Video tag header; for AVC and HEVC ("legacy" codec ids 7 and 12) also the
// packet type and composition time.
struct FlvVideoTag {
  uint8_t frame_type = 0;  // 1 key frame, 2 inter frame
  uint8_t codec_id = 0;    // 7 AVC
  uint8_t packet_type = 0; // 0 sequence header, 1 NAL units, 2 end of sequence
  int32_t composition_time = 0;
  const uint8_t* data = nullptr;  // after the header, inside the tag body
  size_t size = 0;
  bool key_frame() const { return frame_type == 1; }
};
bool ParseFlvVideoTag(const std::vector<uint8_t>& body, FlvVideoTag& tag);

struct FlvAudioTag {
  uint8_t sound_format = 0;  // 10 AAC
  uint8_t packet_type = 0;   // AAC: 0 sequence header, 1 raw frame
  const uint8_t* data = nullptr;
  size_t size = 0;
};
bool ParseFlvAudioTag(const std::vector<uint8_t>& body, FlvAudioTag& tag);

// AVCDecoderConfigurationRecord.
struct AvcDecoderConfig {
  uint8_t profile = 0;
  uint8_t level = 0;
  uint8_t nal_length_size = 4;
  std::vector<std::vector<uint8_t>> sps;
  std::vector<std::vector<uint8_t>> pps;
};
bool ParseAvcDecoderConfig(const uint8_t* data, size_t size, AvcDecoderConfig& config);
// Access unit delimiter and start code, then each SPS and PPS followed by a
// start code: what a transport stream opens a key frame with.
std::vector<uint8_t> AvcKeyFramePrefix(const AvcDecoderConfig& config);

// AudioSpecificConfig, the fields an ADTS header needs.
struct AacConfig {
  uint8_t object_type = 0;
  uint8_t sample_rate_index = 0;
  uint8_t channels = 0;
};
bool ParseAacConfig(const uint8_t* data, size_t size, AacConfig& config);
// The 7-byte ADTS header (no CRC) of a raw frame of frame_size bytes.
void MakeAdtsHeader(const AacConfig& config, size_t frame_size, uint8_t header[7]);

// Writing FLV: the file header, then tags (each followed by its previous tag
// size).
void AppendFlvHeader(std::string& out, bool audio, bool video);
void AppendFlvTag(std::string& out, uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size);

}  // namespace test
