#pragma once
// A media sink that records what an RTP receive session hands on, and
// builders of RTP packets.
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/rtp_media_sink.h"

namespace test {

using Bytes = std::vector<uint8_t>;

struct SinkCall {
  std::string what;  // "avc", "hevc", "vp8", "vp9", "audio", "ac3", "eac3", "g711", "set-..."
  Bytes bytes;
  uint64_t time = 0;       // decode time or timestamp
  uint32_t offset = 0;     // composition offset
  uint32_t flag = 0;       // key flag or frame count
  uint32_t timescale = 0;  // of set-ups
};

class RecordingSink : public RtpMediaSink {
 public:
  bool present = true;
  bool refuse = false;
  std::vector<SinkCall> calls;

  std::vector<SinkCall> Frames() const {
    std::vector<SinkCall> out;
    for (const auto& c : calls) {
      if (c.what.rfind("set-", 0) != 0) out.push_back(c);
    }
    return out;
  }

  bool HasStream() const override { return present; }
  bool SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale) override {
    return Set("set-avc", record, size, timescale);
  }
  bool SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps,
                    uint32_t timescale) override {
    Bytes all;
    for (const auto* list : {&vps, &sps, &pps}) {
      all.push_back(static_cast<uint8_t>(list->size()));
      for (const auto& unit : *list) all.insert(all.end(), unit.Data(), unit.Data() + unit.Size());
    }
    return Set("set-hevc", all.data(), static_cast<uint32_t>(all.size()), timescale);
  }
  bool SetVideoVp8(uint32_t timescale) override { return Set("set-vp8", nullptr, 0, timescale); }
  bool SetVideoVp9(uint32_t timescale) override { return Set("set-vp9", nullptr, 0, timescale); }
  bool SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale) override {
    return Set("set-aac", config, size, timescale);
  }
  void SetAudioMp3(uint32_t rate, uint32_t timescale) override { Set("set-mp3", nullptr, 0, timescale, rate); }
  void SetAudioAc3(uint32_t rate, uint8_t code, uint32_t timescale) override {
    Set("set-ac3", &code, 1, timescale, rate);
  }
  void SetAudioEac3(uint32_t rate, uint8_t code, uint32_t timescale) override {
    Set("set-eac3", &code, 1, timescale, rate);
  }
  void SetAudioMulaw(uint32_t rate, uint32_t channels, uint32_t timescale) override {
    Set("set-mulaw", nullptr, 0, timescale, rate * 10 + channels);
  }
  void SetAudioAlaw(uint32_t rate, uint32_t channels, uint32_t timescale) override {
    Set("set-alaw", nullptr, 0, timescale, rate * 10 + channels);
  }
  bool PushVideoAvc(const uint8_t* f, uint32_t n, uint64_t dts, uint32_t off, uint8_t key) override {
    return Push("avc", f, n, dts, off, key);
  }
  bool PushVideoHevc(const uint8_t* f, uint32_t n, uint64_t dts, uint32_t off, uint8_t key) override {
    return Push("hevc", f, n, dts, off, key);
  }
  bool PushVideoVp8(const uint8_t* f, uint32_t n, uint64_t t, uint8_t key) override {
    return Push("vp8", f, n, t, 0, key);
  }
  bool PushVideoVp9(const uint8_t* f, uint32_t n, uint64_t t, uint8_t key) override {
    return Push("vp9", f, n, t, 0, key);
  }
  bool PushAudio(const uint8_t* f, uint32_t n, uint64_t t) override { return Push("audio", f, n, t, 0, 0); }
  bool PushAudioAc3(const uint8_t* f, uint32_t n, uint64_t t, uint8_t count) override {
    return Push("ac3", f, n, t, 0, count);
  }
  bool PushAudioEac3(const uint8_t* f, uint32_t n, uint64_t t, uint8_t count) override {
    return Push("eac3", f, n, t, 0, count);
  }
  bool PushAudioG711(const uint8_t* f, uint32_t n, uint64_t t) override { return Push("g711", f, n, t, 0, 0); }

 private:
  bool Set(const char* what, const uint8_t* bytes, uint32_t size, uint32_t timescale, uint32_t flag = 0) {
    calls.push_back({what, Bytes(bytes, bytes + size), 0, 0, flag, timescale});
    return !refuse;
  }
  bool Push(const char* what, const uint8_t* f, uint32_t n, uint64_t t, uint32_t off, uint32_t flag) {
    if (refuse) return false;
    calls.push_back({what, Bytes(f, f + n), t, off, flag, 0});
    return true;
  }
};

struct RtpPacket {
  uint8_t payload_type = 96;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  Bytes payload;

  Bytes Build() const {
    Bytes out = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type), static_cast<uint8_t>(sequence >> 8),
                 static_cast<uint8_t>(sequence), static_cast<uint8_t>(timestamp >> 24),
                 static_cast<uint8_t>(timestamp >> 16), static_cast<uint8_t>(timestamp >> 8),
                 static_cast<uint8_t>(timestamp), 0x11, 0x22, 0x33, 0x44};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

}  // namespace test
