// fuzz-links: tarvex_workers
// What a worker program can send the server, and what the server sends a
// worker. Input: one message body (type byte and payload) for the packet
// readers (forwarding into recording writers), the log relay and the NDI
// source list; then the whole input as a stream of framed messages through
// the synchronous reader (frames, parameter maps, strings), some of them
// confined to their length fields.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "codecs/codec_libraries.h"
#include "core/base/socket_buffer.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_reader.h"
#include "workers/ndi_source_list.h"
#include "workers/pipe_messages.h"
#include "workers/pkt_pipe_readers.h"

namespace {

class CountingVideoWriter final : public AvcPacketWriter {
 public:
  uint64_t bytes = 0;
  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override {
    for (const NalUnitList* list : {&vps, &sps, &pps}) {
      for (const NalUnitBuffer& item : *list) bytes += item.Size() > 0 ? item.Data()[item.Size() - 1] : 0;
    }
  }
  void SetDecoderConfig(const uint8_t* data, uint32_t length) override { bytes += length > 0 ? data[length - 1] : 0; }
  void SetTimeBase(AVRational time_base) override { bytes += static_cast<uint32_t>(time_base.num); }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    bytes += p->size > 0 ? p->data[p->size - 1] : 0;
    return (p->flags & 2) == 0;
  }
};

class CountingAudioWriter final : public AudioPacketWriter {
 public:
  uint64_t bytes = 0;
  bool SetAudioConfig(const uint8_t* data, uint32_t length) override {
    bytes += length > 0 ? data[0] : 0;
    return length != 3;
  }
  void SetTimeBase(AVRational time_base) override { bytes += static_cast<uint32_t>(time_base.den); }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    bytes += packet->Get()->size > 0 ? packet->Get()->data[0] : 0;
    return true;
  }
  void SetAudioFormat(int32_t code) override { bytes += static_cast<uint32_t>(code); }
  void SetSampleRate(int32_t rate) override { bytes += static_cast<uint32_t>(rate); }
  void SetChannelCount(int32_t channels) override { bytes += static_cast<uint32_t>(channels); }
};

void ReadStream(const uint8_t* data, size_t size) {
  NamedPipeReader reader("tarvex.video.frame.1");
  reader.Attach(MakeMemoryByteSource(data, size));
  SocketBuffer storage(kPipeBodyStep, 64u << 20);
  // Each round reads one message or fails; a failed reader stays failed.
  for (int round = 0; round < 64 && reader.Good(); ++round) {
    uint64_t length = 0;
    uint8_t type = 0;
    if (!reader.ReadHeader(length, type)) break;
    // Every third message is read as the encoder worker reads: confined to
    // its length field, the rest skipped.
    const bool confined = round % 3 == 2;
    if (confined) reader.BeginBody(length > 0 ? length - 1 : 0);
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    AVRational time_base{}, duration{};
    uint8_t key = 0;
    std::map<std::string, std::string> params;
    std::string text;
    uint64_t value = 0;
    switch (static_cast<PipeMessageType>(type)) {
      case PipeMessageType::VideoFrame:
        reader.ReadVideoFrame(frame, time_base, duration, key, (round & 1) != 0 ? &storage : nullptr);
        if ((round & 1) != 0) frame->data[0] = frame->data[1] = frame->data[2] = nullptr;
        break;
      case PipeMessageType::AudioFrame:
        reader.ReadAudioFrame(frame, time_base, (round & 1) != 0 ? &storage : nullptr);
        if ((round & 1) != 0) {
          for (uint8_t*& plane : frame->data) plane = nullptr;
        }
        break;
      case PipeMessageType::EncoderParams:
        reader.ReadEncoderParams(params);
        break;
      case PipeMessageType::SeiTimePoint:
        reader.ReadValue64(value);
        break;
      default:
        reader.ReadString(text);
        break;
    }
    if (confined) reader.SkipBody();
    AvUtilApi().av_frame_free(&frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = InitTranscoding();
  if (!loaded || size > (4u << 20)) return 0;
  const std::string name = "/tmp/tarvex-pipes/fuzz";
  CountingVideoWriter video;
  CountingAudioWriter audio;
  HandleVideoPktMessage(data, size, name, video);
  HandleAudioPktMessage(data, size, name, audio);
  LogPipeReader::RelogBody(data, size);
  NDISourceListPipeReader list(1, nullptr);
  list.ParseBody(data, size);
  ReadStream(data, size);
  return static_cast<int>((video.bytes + audio.bytes) & 0);
}
