// Muxes an H.264 + AAC FLV file into a transport stream with the server's
// writers, the way its outputs do:
//
//   flv_to_ts segment IN.flv OUT.ts EVENT_ID SPLICE_PTS
//     segment tables (PAT/PMT with SCTE-35) every 2 s, 90 kHz PES writers, one
//     splice_insert (30 s break at SPLICE_PTS) on PID 0x102 after the first
//     tables; prints the section in hexadecimal.
//   flv_to_ts sender IN.flv OUT.ts
//     the senders' PAT/PMT/SDT (provider "Tarvex", service "s1") every 500 ms
//     and the 27 MHz PES writers at 2000 kbit/s.
//
// FLV timestamps are milliseconds; the sender form shifts them by 1 s so that
// its PCR can run half a second behind the DTS from the start.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/string_utils.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "formats/scte35.h"
#include "support/flv_reader.h"

namespace {

constexpr uint64_t k30Seconds90kHz = 30 * 90000;
constexpr uint32_t kBitrateKbps = 2000;
constexpr uint64_t kPcrInterval = 27000000 / 25;  // 40 ms
constexpr uint32_t kSenderOffsetMs = 1000;

int Usage() {
  std::fprintf(stderr, "usage: flv_to_ts segment IN.flv OUT.ts EVENT_ID SPLICE_PTS | sender IN.flv OUT.ts\n");
  return 2;
}

class Muxer {
 public:
  explicit Muxer(bool sender) : sender_(sender) {}

  bool Run(const std::vector<test::FlvTag>& tags, uint32_t event_id, uint64_t splice_pts) {
    event_id_ = event_id;
    splice_pts_ = splice_pts;
    for (const auto& tag : tags) {
      if (tag.type == test::kFlvTagVideo && !Video(tag)) return false;
      if (tag.type == test::kFlvTagAudio && !Audio(tag)) return false;
    }
    return true;
  }

  const std::string& output() const { return output_; }
  const std::vector<uint8_t>& section() const { return section_; }

 private:
  uint8_t* Reserve(uint32_t bytes) {
    if (buffer_.size() < bytes) buffer_.resize(bytes);
    return buffer_.data();
  }

  void Commit(uint32_t bytes) { output_.append(reinterpret_cast<const char*>(buffer_.data()), bytes); }

  static uint32_t RoomFor(size_t payload) { return static_cast<uint32_t>((payload / 160 + 3) * 188); }

  void Tables(uint32_t timestamp) {
    if (timestamp < next_tables_ms_) return;
    const uint32_t interval = sender_ ? 500 : 2000;
    while (next_tables_ms_ <= timestamp) next_tables_ms_ += interval;
    if (!sender_) {
      uint8_t* out = Reserve(Mpeg2tsMux::kPatPmtSize);
      Mpeg2tsMux::WritePatPmt(0x1B, 0x0F, out, table_counter_, true, nullptr, {}, nullptr, nullptr);
      table_counter_ = static_cast<uint8_t>((table_counter_ + 1) & 0x0F);
      Commit(Mpeg2tsMux::kPatPmtSize);
      if (section_.empty()) Splice();
      return;
    }
    Mpeg2tsSenderProgram program;
    program.pmt_pid = 0x1000;
    program.program_number = 1;
    program.video.push_back({0x1B, Mpeg2tsMux::kVideoPid, 0});
    program.audio.push_back({0x0F, Mpeg2tsMux::kAudioPid, {}, 0, {}});
    Mpeg2tsSdtServices services;
    services[1] = {0x01, "Tarvex", "s1"};
    uint8_t* out = Reserve(3 * Mpeg2tsMux::kPacketSize);
    uint32_t size = Mpeg2tsMux::WritePat(out, 3 * Mpeg2tsMux::kPacketSize, pat_counter_, 1, pat_version_, false,
                                         {program});
    size += Mpeg2tsMux::WritePmts(out + size, 3 * Mpeg2tsMux::kPacketSize - size, table_counter_, 0, program);
    table_counter_ = static_cast<uint8_t>((table_counter_ + 1) & 0x0F);
    size += Mpeg2tsMux::WriteSdt(out + size, 3 * Mpeg2tsMux::kPacketSize - size, sdt_counter_, 1, sdt_version_,
                                 false, 1, services);
    Commit(size);
  }

  void Splice() {
    section_.resize(kMaxSpliceInsertSectionSize);
    const uint32_t length = WriteSpliceInfoSection(section_.data(), kMaxSpliceInsertSectionSize, event_id_, true,
                                                   false, k30Seconds90kHz, splice_pts_);
    section_.resize(length);
    uint32_t position = 0;
    uint8_t* out = Reserve(Mpeg2tsMux::kPacketSize);
    Mpeg2tsMux::WriteSpliceInfo(out, Mpeg2tsMux::kPacketSize, position, section_.data(), length, scte35_counter_,
                                Mpeg2tsMux::kScte35Pid);
    Commit(position);
  }

  bool Video(const test::FlvTag& tag) {
    test::FlvVideoTag video;
    if (!test::ParseFlvVideoTag(tag.body, video) || video.codec_id != 7) return Fail("not an AVC video tag");
    if (video.packet_type == 0) {
      test::AvcDecoderConfig config;
      if (!test::ParseAvcDecoderConfig(video.data, video.size, config) || config.nal_length_size != 4) {
        return Fail("unusable AVC sequence header");
      }
      prefix_ = test::AvcKeyFramePrefix(config);
      return true;
    }
    if (video.packet_type != 1) return true;
    if (prefix_.empty()) return Fail("video before its sequence header");
    const uint32_t timestamp = tag.timestamp + (sender_ ? kSenderOffsetMs : 0);
    Tables(tag.timestamp);
    const uint32_t capacity = RoomFor(video.size + prefix_.size());
    uint8_t* out = Reserve(capacity);
    uint32_t position = 0;
    if (sender_) {
      AdvancePcr(timestamp);
      Mpeg2tsMux::WriteAvcPes27MHz(out, capacity, position, video.data, static_cast<uint32_t>(video.size),
                                   video_counter_, Mpeg2tsMux::kVideoPid, video.key_frame(), timestamp,
                                   video.composition_time, 1000, prefix_.data(),
                                   static_cast<uint32_t>(prefix_.size()), pcr_, kPcrInterval, kBitrateKbps);
    } else {
      Mpeg2tsMux::WriteAvcPes(out, capacity, position, video.data, static_cast<uint32_t>(video.size),
                              video_counter_, Mpeg2tsMux::kVideoPid, video.key_frame(), timestamp,
                              video.composition_time, 1000, prefix_.data(), static_cast<uint32_t>(prefix_.size()));
    }
    Commit(position);
    return true;
  }

  bool Audio(const test::FlvTag& tag) {
    test::FlvAudioTag audio;
    if (!test::ParseFlvAudioTag(tag.body, audio) || audio.sound_format != 10) return Fail("not an AAC audio tag");
    if (audio.packet_type == 0) {
      if (!test::ParseAacConfig(audio.data, audio.size, aac_)) return Fail("unusable AAC sequence header");
      has_aac_ = true;
      return true;
    }
    if (!has_aac_) return Fail("audio before its sequence header");
    uint8_t adts[7];
    test::MakeAdtsHeader(aac_, audio.size, adts);
    const uint32_t timestamp = tag.timestamp + (sender_ ? kSenderOffsetMs : 0);
    Tables(tag.timestamp);
    const uint32_t capacity = RoomFor(audio.size + sizeof(adts));
    uint8_t* out = Reserve(capacity);
    uint32_t position = 0;
    if (sender_) {
      AdvancePcr(timestamp);
      frame_.assign(adts, adts + sizeof(adts));
      frame_.insert(frame_.end(), audio.data, audio.data + audio.size);
      const uint64_t pts = static_cast<uint64_t>(timestamp) * 90;
      Mpeg2tsMux::WritePes27MHz(out, capacity, position, frame_.data(), static_cast<uint32_t>(frame_.size()),
                                audio_counter_, Mpeg2tsMux::kAudioPid, false, true, pts, pts, pcr_, kPcrInterval,
                                kBitrateKbps);
    } else {
      Mpeg2tsMux::WriteAudioPes(out, capacity, position, audio.data, static_cast<uint32_t>(audio.size),
                                audio_counter_, Mpeg2tsMux::kAudioPid, false, timestamp, 0, 1000, adts,
                                sizeof(adts), nullptr);
    }
    Commit(position);
    return true;
  }

  // The PCR runs 500 ms behind the DTS and never goes back.
  void AdvancePcr(uint32_t timestamp_ms) {
    const uint64_t wanted = (static_cast<uint64_t>(timestamp_ms) - 500) * 27000;
    if (wanted > pcr_) pcr_ = wanted;
  }

  bool Fail(const char* message) {
    std::fprintf(stderr, "flv_to_ts: %s\n", message);
    return false;
  }

  bool sender_;
  uint32_t event_id_ = 0;
  uint64_t splice_pts_ = 0;
  std::vector<uint8_t> prefix_;
  test::AacConfig aac_;
  bool has_aac_ = false;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> section_;
  std::string output_;
  uint32_t next_tables_ms_ = 0;
  uint8_t table_counter_ = 0, pat_counter_ = 0, sdt_counter_ = 0;
  uint8_t pat_version_ = 0, sdt_version_ = 0;
  uint8_t video_counter_ = 0, audio_counter_ = 0, scte35_counter_ = 0;
  uint64_t pcr_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  const bool sender = mode == "sender";
  if (!sender && (mode != "segment" || argc < 6)) return Usage();

  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(argv[2]) || !reader.ReadAll(tags)) {
    std::fprintf(stderr, "flv_to_ts: %s\n", reader.error().c_str());
    return 1;
  }
  Muxer muxer(sender);
  try {
    const uint32_t event_id = sender ? 0 : static_cast<uint32_t>(std::stoul(argv[4]));
    const uint64_t splice_pts = sender ? 0 : std::stoull(argv[5]);
    if (!muxer.Run(tags, event_id, splice_pts)) return 1;
  } catch (const BufferTooSmallMPEG2TSException& e) {
    std::fprintf(stderr, "flv_to_ts: buffer too small (%u < %u)\n", e.available, e.needed);
    return 1;
  } catch (const BaseMPEG2TSException&) {
    std::fprintf(stderr, "flv_to_ts: invalid writer use\n");
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << muxer.output();
  if (!out) return 1;
  if (!sender) {
    Utils::WriteHex(std::cout, muxer.section().data(), muxer.section().size());
    std::cout << '\n';
  }
  return 0;
}
