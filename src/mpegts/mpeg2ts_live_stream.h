#pragma once
// One live stream fed from MPEG-TS inputs: its video from one elementary
// stream of one input, its audio from one of the same or another input. It
// picks its PIDs from each program list, registers app/stream (protocol 3)
// with the first payload that reaches the packager, and turns the PES
// payloads into codec configurations and frames of its LiveStreamInfo.
// SCTE-35 sections, cue markers, DVB subtitles, KLV, the audio language
// descriptor and ID3 tags are passed on.
//
// Called on the thread of each input that feeds it; with two different
// inputs every entry point takes the input lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/live/frame_builder.h"
#include "core/live/interleaved_stream.h"
#include "core/live/live_stream_interfaces.h"
#include "formats/audio_frames.h"
#include "formats/audio_sample_counter.h"
#include "formats/latm_parser.h"
#include "mpegts/mpeg2ts_transport_stream.h"
#include "mpegts/timestamp_overrun_processor.h"

class LiveStreamInfo;
class LiveStreamManager;
class Mpeg2tsDescriptor;

// One entry of the "Streams" settings.
struct Mpeg2tsStreamSettings {
  std::string id;
  std::string app;
  std::string stream;
  std::string video_cam;  // the transport stream name
  int16_t video_pid = 0;  // 0: chosen from the program list
  int32_t video_index = -1;
  std::string audio_cam;
  int16_t audio_pid = 0;
  int32_t audio_index = -1;
  // Raw restream source: the whole transport stream of this camera is
  // republished as app/stream, and no live stream object is made.
  std::string cam;
};

class MPEG2TSLiveStream final : public IInterleavedFrameWriter {
 public:
  class MPEG2TSLiveStreamRegistrationException : public std::runtime_error {
   public:
    MPEG2TSLiveStreamRegistrationException() : std::runtime_error("live stream registration refused") {}
  };

  // registry: where the stream registers (the process-wide one when null).
  explicit MPEG2TSLiveStream(const Mpeg2tsStreamSettings& settings, LiveStreamManager* registry = nullptr);
  ~MPEG2TSLiveStream();
  MPEG2TSLiveStream(const MPEG2TSLiveStream&) = delete;
  MPEG2TSLiveStream& operator=(const MPEG2TSLiveStream&) = delete;

  void updateAvailable(const std::string& input, uint16_t default_video_pid, uint16_t default_audio_pid,
                       const std::vector<uint16_t>& video_pids, const std::vector<uint16_t>& audio_pids,
                       uint16_t scte35_pid, uint16_t subtitle_pid, const std::set<uint16_t>& klv_pids,
                       const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codec_descriptors,
                       const Mpeg2tsDescriptorMap& language_descriptors,
                       const Mpeg2tsExtraDescriptorMap& extra_descriptors, Mpeg2tsPidSet& selected);
  void OnPesPacket(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                   int64_t dts, bool random_access);
  void OnPesEnd(const std::string& input, uint16_t pid);
  void OnSpliceInfoSection(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size);
  void OnCueMarker(const std::string& input, bool is_in, uint64_t duration);
  bool OnVideoFrame(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                    int64_t dts);
  bool OnAudioFrame(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts);

  bool WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time,
                       uint64_t decode_time) override;
  bool WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time) override;

  void SetPublisherAddress(const std::string& address);
  bool CheckAlive();
  bool HasSameSources(const Mpeg2tsStreamSettings& settings) const;
  const Mpeg2tsStreamSettings& GetSettings() const { return settings_; }

  // For tests and tools.
  uint16_t GetVideoPid() const { return video_pid_; }
  uint16_t GetAudioPid() const { return audio_pid_; }
  uint8_t GetVideoType() const { return video_type_; }
  uint8_t GetAudioType() const { return audio_type_; }
  uint8_t GetLatmInnerType() const { return latm_inner_type_; }
  uint16_t GetScte35Pid() const { return scte35_pid_; }
  uint16_t GetSubtitlePid() const { return subtitle_pid_; }
  const std::map<uint16_t, uint8_t>& GetKlvStreams() const { return klv_streams_; }
  uint32_t GetRegistrationState() const { return registration_state_; }
  const std::shared_ptr<LiveStreamInfo>& GetLiveStream() const { return live_; }

  // The per-codec paths (public for the tests of their edge cases). Each
  // returns false on a failure, after which its side is reset.
  bool processAnnexBVideoMessage(const uint8_t* data, uint32_t size);
  bool processAVCVideoMessage(const uint8_t* data, uint32_t size);
  bool processHEVCVideoMessageInternal(const uint8_t* data, uint32_t size);
  bool processMpeg2VideoUnit(const uint8_t* data, uint32_t size);
  bool processAdtsAudioMessage(const uint8_t* data, uint32_t size);
  bool processLatmAudioMessage(const uint8_t* data, uint32_t size);
  bool processMpegAudioMessage(const uint8_t* data, uint32_t size);
  bool processAc3AudioMessage(const uint8_t* data, uint32_t size);
  bool processEac3AudioMessage(const uint8_t* data, uint32_t size);
  bool processOpusAudioMessage(const uint8_t* data, uint32_t size);
  uint8_t probeLatm(const uint8_t* data, uint32_t size) const;

 private:
  struct AdtsHeader {
    uint32_t header_size = 0;
    uint32_t frame_length = 0;
    uint8_t raw_blocks = 1;
    uint8_t sampling_index = 0;
  };

  LiveStreamInfo& registerLiveStream(bool media);
  void ResetVideo();
  void ResetAudio();
  void ResetAll();
  void SetAudioType(uint8_t type);
  void DropAudio();
  void DropVideo();
  void HandlePes(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                 int64_t dts, bool random_access);
  void SelectVideo(const std::string& input, uint16_t default_pid, const std::vector<uint16_t>& pids,
                   const Mpeg2tsTypeMap& types, Mpeg2tsPidSet& selected);
  void SelectAudio(const std::string& input, uint16_t default_pid, const std::vector<uint16_t>& pids,
                   const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codec_descriptors,
                   const Mpeg2tsDescriptorMap& language_descriptors,
                   const Mpeg2tsExtraDescriptorMap& extra_descriptors, Mpeg2tsPidSet& selected);
  void TakeAudioDescriptors(const Mpeg2tsDescriptorMap& codec_descriptors,
                            const Mpeg2tsDescriptorMap& language_descriptors,
                            const Mpeg2tsExtraDescriptorMap& extra_descriptors);
  void Overrun(uint32_t track, int64_t& pts, int64_t& dts);
  bool FinishAccessUnit();
  bool AppendToAccessUnit(const uint8_t* data, uint32_t size);
  bool ParseAdtsHeader(const uint8_t* data, uint32_t size, AdtsHeader& header);
  bool pushMpegAudioFrame(const uint8_t* data, uint32_t size, uint64_t timestamp);
  bool pushAc3Frames(uint64_t timestamp, uint32_t sample_rate, uint8_t channel_code, const uint8_t* data,
                     uint32_t size, uint32_t frame_count);
  bool pushEac3Frames(uint64_t timestamp, uint32_t sample_rate, uint8_t channel_code, const uint8_t* data,
                      uint32_t size, uint32_t frame_count);
  bool pushLatmFrames(uint64_t& timestamp);
  // Audio that comes before the first video key frame of a program with
  // video is held, so the lists start with both tracks; held audio older
  // than the payload that key frame falls in is dropped. The wait is bounded in audio time: a
  // program whose video never starts still plays its audio.
  bool AwaitsVideo() const;
  void HoldAudio(const uint8_t* data, uint32_t size, int64_t pts);
  void NoteVideoKeyFrame(int64_t dts);
  // from_dts < 0: every held payload.
  void ReleaseHeldAudio(int64_t from_dts);
  void HandleAudioPes(const uint8_t* data, uint32_t size, int64_t pts);
  // Tops the partial frame up from data to want bytes; returns the bytes
  // taken.
  uint32_t TopUpPartial(const uint8_t* data, uint32_t size, uint32_t want);

  Mpeg2tsStreamSettings settings_;
  LiveStreamManager* registry_;
  LiveStreamInfoPtr info_;
  std::shared_ptr<LiveStreamInfo> live_;
  uint32_t registration_state_ = 0;
  uint32_t idle_ticks_ = 0;
  std::atomic_flag publisher_lock_ = ATOMIC_FLAG_INIT;
  std::string publisher_address_;
  std::atomic<bool> publisher_changed_{false};
  std::unique_ptr<std::mutex> input_lock_;

  uint16_t video_pid_ = 0;
  uint8_t video_type_ = 0;
  uint16_t audio_pid_ = 0;
  uint8_t audio_type_ = 0;
  uint8_t latm_inner_type_ = 0;
  uint16_t scte35_pid_ = 0;
  uint16_t subtitle_pid_ = 0;
  std::set<uint8_t> free_klv_indexes_;
  std::map<uint16_t, uint8_t> klv_streams_;
  std::shared_ptr<Mpeg2tsDescriptor> subtitle_descriptor_;
  std::shared_ptr<Mpeg2tsDescriptor> audio_codec_descriptor_;
  std::shared_ptr<Mpeg2tsDescriptor> audio_language_descriptor_;
  std::shared_ptr<SocketBuffer> id3_buffer_;
  std::unique_ptr<TimestampOverrunProcessor> overrun_;
  std::unique_ptr<InterleavedStream> interleaver_;

  // Video.
  int64_t pes_pts_ = -1;
  int64_t pes_dts_ = -1;
  int64_t last_decode_time_ = -1;
  bool au_open_ = false;
  int64_t au_pts_ = -1;
  int64_t au_dts_ = -1;
  SocketBuffer assembly_{102400, 0xA00000};
  // The access unit in length-prefixed form, assembled in the block its
  // ring item keeps (FrameBuilder): copied once from the PES bytes.
  FrameBuilder frame_{0xA00000, 102400};
  std::vector<uint8_t> parameter_sets_[3];  // current unit's (VPS,) SPS, PPS
  std::vector<uint8_t> stored_sets_[3];
  std::vector<uint8_t> record_;
  bool config_sent_ = false;
  bool mpeg2_configured_ = false;

  // Video start (see AwaitsVideo).
  struct HeldAudioPes {
    std::vector<uint8_t> data;
    int64_t pts;
  };
  bool video_started_ = false;
  bool video_wait_over_ = false;
  int64_t video_start_dts_ = -1;
  int64_t audio_wait_start_ = -1;
  size_t held_audio_bytes_ = 0;
  std::deque<HeldAudioPes> held_audio_;

  // Audio.
  bool audio_configured_ = false;
  std::vector<uint8_t> audio_config_;
  bool partial_pending_ = false;
  uint32_t partial_want_ = 0;  // bytes the pending frame needs in all
  uint64_t partial_timestamp_ = 0;
  SocketBuffer partial_{1024, 0x100000};
  uint64_t audio_time_ = 0;
  bool pes_had_pts_ = false;
  AudioSampleCounter sample_counter_;
  LatmParser latm_;
  uint32_t mpeg_frame_duration_ = 0;
  uint32_t mp3_rate_ = 48000;
  uint32_t ac3_rate_ = 48000;
  uint8_t ac3_channels_ = 4;
  Eac3FrameInfo eac3_info_;
  uint32_t eac3_rate_ = 48000;
  uint8_t eac3_channels_ = 4;
  std::vector<Ac3FrameInfo> ac3_frames_;
  std::vector<uint8_t> scratch_;
};
