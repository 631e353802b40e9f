#pragma once
// What the video adapter tests share: FFmpeg and x264 loaded the way the
// server loads them, fixtures made by ffmpeg, frames made in memory, a
// packet writer that keeps what an encoder hands out and writes it into a
// Matroska file for ffprobe, and ffprobe itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/codec_libraries.h"
#include "codecs/codec_library_fixture.h"
#include "support/test_support.h"

namespace test {

// Loads the codec libraries once per test process (each case runs alone).
class CodecLibraries {
 public:
  CodecLibraries() : dir_(true) { loaded_ = dir_.Init(); }
  bool loaded() const { return loaded_; }

 private:
  TranscoderDir dir_;
  bool loaded_ = false;
};

// ffmpeg with the given arguments, the last one the output, made once for
// every case (FfmpegFixtureCommand). True when ffmpeg succeeded.
inline bool MakeVideoFixture(const std::vector<std::string>& args) { return FfmpegFixtureCommand(args); }

inline std::string Probe(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return Run("/usr/bin/ffprobe", all, std::chrono::seconds(120)).output;
}

// A frame of the given format with a moving pattern, on time base.
inline AVFrameWrapperPtr MakeFrame(int width, int height, AVPixelFormat format, int64_t pts, AVRational time_base,
                                   AVRational duration = AVRational{1, 25}) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  EXPECT_GE(AvUtilApi().av_frame_get_buffer(frame, 0), 0);
  // Rows are copied out of a pattern made once per plane: the sanitizer
  // build compiles tests unoptimised and instrumented, where filling 720p
  // frames a byte at a time cost seconds per test.
  std::vector<uint8_t> pattern;
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->data[plane] != nullptr; ++plane) {
    const int rows = plane == 0 ? height : (format == AV_PIX_FMT_YUV422P ? height : height / 2);
    const size_t line = static_cast<size_t>(frame->linesize[plane]);
    if (plane == 0) {
      // Luma: byte x of row y is x + y + 3 pts (mod 256), so row y is the
      // ramp started y bytes in.
      pattern.resize(line + 256);
      const uint8_t base = static_cast<uint8_t>(static_cast<uint64_t>(pts) * 3);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(base + i);
      for (int y = 0; y < rows; ++y) std::memcpy(frame->data[plane] + y * line, pattern.data() + (y & 255), line);
    } else {
      // Chroma: a checkerboard of 8x8 squares, two row kinds.
      pattern.resize(2 * line);
      for (size_t x = 0; x < line; ++x) {
        pattern[x] = static_cast<uint8_t>(128 + ((x / 8) % 2) * 16);
        pattern[line + x] = static_cast<uint8_t>(128 + ((x / 8 + 1) % 2) * 16);
      }
      for (int y = 0; y < rows; ++y) {
        std::memcpy(frame->data[plane] + y * line, pattern.data() + ((y / 8) % 2) * line, line);
      }
    }
  }
  frame->pts = pts;
  return std::make_shared<AVFrameWrapper>(frame, time_base, duration, nullptr);
}

struct KeptPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
};

// Walks 4-byte length-prefixed units; false when a length runs past the end.
template <typename Callback>
bool ForEachUnit(const std::vector<uint8_t>& data, Callback&& callback) {
  size_t offset = 0;
  while (offset + 4 <= data.size()) {
    const uint32_t length = (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
                            (uint32_t{data[offset + 2]} << 8) | data[offset + 3];
    if (length == 0 || length > data.size() - offset - 4) return false;
    callback(data.data() + offset + 4, length);
    offset += 4 + length;
  }
  return offset == data.size();
}

// The SEI payload types and sizes of one unit (emulation bytes counted
// out), in order.
inline std::vector<std::pair<int, int>> SeiPayloads(const uint8_t* unit, uint32_t size) {
  std::vector<uint8_t> body;
  int zeros = 0;
  for (uint32_t i = 1; i < size; ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    body.push_back(unit[i]);
    zeros = unit[i] == 0 ? zeros + 1 : 0;
  }
  std::vector<std::pair<int, int>> payloads;
  size_t i = 0;
  while (i < body.size() && body[i] != 0x80) {
    int type = 0, length = 0;
    while (i < body.size() && body[i] == 0xFF) type += body[i++];
    if (i >= body.size()) break;
    type += body[i++];
    while (i < body.size() && body[i] == 0xFF) length += body[i++];
    if (i >= body.size()) break;
    length += body[i++];
    payloads.emplace_back(type, length);
    i += static_cast<size_t>(length);
  }
  return payloads;
}

// Keeps the time base, the avcC record and a copy of every packet.
class KeepingPacketWriter : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override {
    config.assign(bytes, bytes + length);
    ++config_calls;
  }
  void SetTimeBase(AVRational base) override {
    time_base = base;
    ++time_base_calls;
  }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    KeptPacket kept;
    kept.data.assign(p->data, p->data + p->size);
    kept.pts = p->pts;
    kept.dts = p->dts;
    kept.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    packets.push_back(std::move(kept));
    return true;
  }

  // A Matroska file of the kept stream, muxed by the libavformat the
  // server already loaded (reached by name, as the server never muxes).
  bool WriteMatroska(const std::string& path, int width, int height, AVRational frame_rate) const;

  AVRational time_base{0, 0};
  std::vector<uint8_t> config;
  int config_calls = 0;
  int time_base_calls = 0;
  std::vector<KeptPacket> packets;
};

inline bool KeepingPacketWriter::WriteMatroska(const std::string& path, int width, int height,
                                               AVRational frame_rate) const {
  void* library = dlopen("libavformat.so.59", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) library = dlopen("libavformat.so.59", RTLD_NOW);
  if (library == nullptr) return false;
#define TARVEX_MUX_FUNCTION(name) auto name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name))
  TARVEX_MUX_FUNCTION(avformat_alloc_output_context2);
  TARVEX_MUX_FUNCTION(avformat_new_stream);
  TARVEX_MUX_FUNCTION(avio_open);
  TARVEX_MUX_FUNCTION(avformat_write_header);
  TARVEX_MUX_FUNCTION(av_write_frame);
  TARVEX_MUX_FUNCTION(av_write_trailer);
  TARVEX_MUX_FUNCTION(avio_closep);
  TARVEX_MUX_FUNCTION(avformat_free_context);
#undef TARVEX_MUX_FUNCTION
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "matroska", path.c_str()) < 0) return false;
  AVStream* stream = avformat_new_stream(format, nullptr);
  stream->time_base = time_base;
  stream->avg_frame_rate = frame_rate;
  stream->r_frame_rate = frame_rate;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_H264;
  parameters->width = width;
  parameters->height = height;
  parameters->extradata = static_cast<uint8_t*>(AvUtilApi().av_mallocz(config.size() + 64));
  std::memcpy(parameters->extradata, config.data(), config.size());
  parameters->extradata_size = static_cast<int>(config.size());
  bool ok = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(format, nullptr) >= 0;
  for (size_t i = 0; ok && i < packets.size(); ++i) {
    AVPacket packet;
    InitPacket(&packet, static_cast<int>(packets[i].data.size()));
    std::memcpy(packet.data, packets[i].data.data(), packets[i].data.size());
    packet.pts = AvUtilApi().av_rescale_q(packets[i].pts, time_base, stream->time_base);
    packet.dts = AvUtilApi().av_rescale_q(packets[i].dts, time_base, stream->time_base);
    packet.flags = packets[i].key ? AV_PKT_FLAG_KEY : 0;
    packet.stream_index = 0;
    ok = av_write_frame(format, &packet) >= 0;
    UnrefPacket(&packet);
  }
  if (ok) ok = av_write_trailer(format) >= 0;
  avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

// Passes frames on and counts them.
class CountingFrameWriter : public FrameWriter {
 public:
  explicit CountingFrameWriter(std::shared_ptr<FrameWriter> next = nullptr) : next_(std::move(next)) {}
  bool Write(const AVFrameWrapperPtr& frame) override {
    frames.push_back(frame);
    return next_ == nullptr || next_->Write(frame);
  }
  std::vector<AVFrameWrapperPtr> frames;

 private:
  std::shared_ptr<FrameWriter> next_;
};

// Lines of "key=value" output whose key is key, as values in order.
inline std::vector<std::string> ProbeValues(const std::string& output, const std::string& key) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    start = end + 1;
  }
  return values;
}

inline int ProcessThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace test
