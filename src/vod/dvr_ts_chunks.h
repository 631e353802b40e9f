#pragma once
// HLS chunks of time-shifted playback made from the fMP4 segments the DVR
// archive stores: MPEG-TS with video and audio, video-only MPEG-TS, and
// packed audio (an ID3 timestamp tag, then the frames).
//
// The makers are stateless and take no lock: several dvrtmux threads call
// them at once. A chunk covers exactly one stored media segment; the
// continuity counters it starts from are the ones the DVR writer stored with
// each segment, and timestamps are the archive's own, so consecutive chunks
// form one continuous transport stream without any state kept here.
//
// Segment bytes come from disk and may be damaged: every sample and packet is
// checked against the bytes its segment or blob holds before it is read, and
// a chunk whose data does not add up fails (false, with a log line).
#include <cstdint>
#include <memory>
#include <vector>

class Mpeg2tsDescriptor;
class SocketBuffer;

// Which audio a stored segment holds (from the period's audio object type).
enum AudioSegmentCodec : uint32_t {
  kAudioSegmentAac = 0,
  kAudioSegmentMp3 = 1,
  kAudioSegmentAc3 = 2,
  kAudioSegmentEac3 = 3,
};

// One stored video media segment with its period's init segment. Owns
// nothing: the caller keeps the bytes (usually mapped files) for the call.
struct VideoSegmentRef {
  const uint8_t* segment_data = nullptr;
  uint64_t segment_size = 0;
  // Low four bits of the segment's sequence number: the PAT and PMT of
  // consecutive chunks then count up by one.
  uint8_t psi_continuity_counter = 0;
  // The counter of PID 0x100 the DVR writer stored with the segment.
  uint8_t video_continuity_counter = 0;
  const uint8_t* init_data = nullptr;
  uint64_t init_size = 0;

  bool IsValid() const;
};

// One stored audio media segment. Only AAC needs its init segment (for the
// ADTS headers); the other codecs are carried as the frames stand and must
// come without one.
struct AudioSegmentRef {
  const uint8_t* segment_data = nullptr;
  uint64_t segment_size = 0;
  // The counter of PID 0x101 the DVR writer stored with the segment.
  uint8_t audio_continuity_counter = 0;
  const uint8_t* init_data = nullptr;
  uint64_t init_size = 0;
  uint32_t codec = kAudioSegmentAac;  // AudioSegmentCodec
  // ID3 bytes stored with the segment (packed audio copies them after the
  // timestamp tag); null/0 when none.
  const uint8_t* id3_data = nullptr;
  uint64_t id3_size = 0;

  bool IsValid() const;
};

// One stored DVB subtitles segment blob (the layout DvbSubtitlesSample
// reads).
struct SubtitleSegmentRef {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Sizes of the AVC header buffers: the video-only makers keep the header in
// one TS packet's worth, the audio-and-video makers allow large parameter
// sets.
inline constexpr uint32_t kAvcTsHeaderSmall = 188;
inline constexpr uint32_t kAvcTsHeaderLarge = 4136;
inline constexpr uint32_t kHevcTsHeaderMax = 4096;
// Access unit delimiter (primary_pic_type 7) and a start code: the first ten
// bytes of every AVC header buffer.
inline constexpr uint8_t kAvcTsHeaderStart[10] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01};

// ---------------------------------------------------------------------------
// Codec headers from the init segment.

// Appends every SPS then every PPS of the init segment's first video track,
// each followed by a start code, at buffer + position (which the caller has
// begun with kAvcTsHeaderStart); each write must end strictly before length.
// False, logged, for a missing video track, a header that does not fit or an
// init segment that does not load.
bool MakeAvcTsHeader(const VideoSegmentRef& video, uint8_t* buffer, uint32_t length, uint32_t& position);
// Appends start code + unit for every VPS, SPS and PPS of the hvcC (other
// arrays left out) and a closing start code. False, logged, when the header
// passes the buffer's maximum or the record does not split.
bool MakeHevcTsHeader(const VideoSegmentRef& video, SocketBuffer& header);
// Object type (SBR's 5 announced as its AAC-LC core 2), sampling frequency
// index (15, an explicit rate, refused) and channel configuration of the
// audio init segment's AudioSpecificConfig.
bool ReadAacAdtsParameters(const AudioSegmentRef& audio, uint8_t& object_type, uint8_t& frequency_index,
                           uint8_t& channel_configuration);
// The 7-byte ADTS header (no CRC, one raw data block, fullness 0x7FF) of a
// frame whose length with the header is frame_length (at most 8191: callers
// refuse longer frames before asking).
void WriteDvrAdtsHeader(uint8_t* out, uint8_t object_type, uint8_t frequency_index, uint8_t channel_configuration,
                        uint32_t frame_length);

// ---------------------------------------------------------------------------
// Shared helpers of the makers.

// -1, 0 or 1 as time (in timescale) lies before, inside or after the video
// window [first, last] (in video_timescale). Equal timescales compare the raw
// values; different ones compare after conversion to 90 kHz.
int CompareToVideoWindow(uint64_t time, uint32_t timescale, uint64_t first, uint64_t last, uint32_t video_timescale);
// Whether a length-prefixed access unit holds an IDR slice with nal_ref_idc
// set (AVC) or an IRAP picture, types 16 to 21 (HEVC). A length running past
// the unit ends the walk with false.
bool IsAvcIdrSample(const uint8_t* data, uint32_t size);
bool IsHevcIrapSample(const uint8_t* data, uint32_t size);

// ---------------------------------------------------------------------------
// The makers. Each writes the whole chunk into output from byte 0 (output is
// empty at entry; the dvrtmux thread reuses one with a 1 MiB step and the
// "vod_transmuxing_buffer" maximum) and answers true, or false after a log
// line; on false the output is to be discarded.

// Video with the audio segments overlapping it (at least one), and DVB
// subtitles on PID 0x103. The subtitling descriptor is the period's (null for
// none); the first subtitle segment's own replaces it. A first audio segment
// that is no media segment throws the loader's exception to the caller.
bool MakeAvcAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video, const std::vector<AudioSegmentRef>& audio,
                         std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                         const std::vector<SubtitleSegmentRef>& subtitles);
bool MakeHevcAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video, const std::vector<AudioSegmentRef>& audio,
                          std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                          const std::vector<SubtitleSegmentRef>& subtitles);
bool MakeMpeg2VideoAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                                const std::vector<AudioSegmentRef>& audio,
                                std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                                const std::vector<SubtitleSegmentRef>& subtitles);

// Video without audio; subtitles as above.
bool MakeAvcTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                    std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                    const std::vector<SubtitleSegmentRef>& subtitles);
bool MakeHevcTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                     std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                     const std::vector<SubtitleSegmentRef>& subtitles);
bool MakeMpeg2VideoTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                           std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                           const std::vector<SubtitleSegmentRef>& subtitles);

// Audio without video: the 73-byte ID3 timestamp tag (AAC at timescale 1000
// aligned to whole frames), the segment's stored ID3 bytes, then every frame
// (AAC with its ADTS header).
bool MakeFmp4PackedAudioChunk(SocketBuffer& output, const AudioSegmentRef& audio);
