#pragma once
// The receiving end of one RTP track of an RTSP publish or pull: parses the
// fixed header in place, filters the track's payload type, strips padding
// and extensions, maps RTP time onto a per-track timeline in ticks of the
// track clock (anchored by sender reports when they come) and hands the
// payload to the track's depacketiser, which sets the codec and pushes
// whole frames into the stream.
//
// Results of ProcessRtp, ProcessRtcp and the depacketisers: 0 used or
// ignored, 1 malformed (dropped, the track carries on), 2 fatal for the
// track (the stream is gone or refused a frame).
//
// One thread (the connection's) uses a session; nothing is locked. After
// warm-up no packet allocates: fragments are assembled in buffers that keep
// their storage, access units in frame blocks the thread keeps for reuse.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/pts_reorder_window.h"
#include "core/base/socket_buffer.h"
#include "core/live/frame_builder.h"
#include "formats/latm_parser.h"
#include "rtsp/rtp_drop_log.h"
#include "rtsp/rtp_media_sink.h"
#include "rtsp/rtsp_parser.h"

class LiveStreamInfo;

enum class RtpCodecKind : uint8_t {
  kNone = 0,
  kH264 = 1,
  kAacHbr = 2,
  kMpegAudio = 3,
  kH265 = 4,
  kMp4aLatm = 5,
  kVp8 = 6,
  kVp9 = 7,
  kAc3 = 8,
  kEac3 = 9,
  kPcmu = 10,
  kPcma = 11,
  kOnvifMetadata = 12,
  // A track its owner keeps set up but does not read (its format could not
  // be taken): its packets are passed over.
  kUnread = 13,
};

struct RtpHeader {
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  uint8_t csrcCount = 0;
  bool marker = false;
  uint8_t payloadType = 0;
  uint8_t secondOctet = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t headerLength = 0;
  // The first csrcCount entries only: left unset past them, as filling
  // the whole list cost every packet more than its parsing.
  uint32_t csrc[15];
};

struct RtcpHeader {
  uint8_t version = 0;
  bool padding = false;
  uint8_t count = 0;
  uint8_t packetType = 0;
  uint32_t length = 0;  // bytes
};

// False when fewer than 12 bytes, a version other than 2 or a CSRC list
// longer than the packet.
bool ParseRtpHeader(const uint8_t* bytes, uint32_t length, RtpHeader& header);

class RtpReceiveSession {
 public:
  // In-band parameter sets larger than this are not taken: the stream's
  // transport-stream header that holds them all is 16 KiB, and no encoder
  // writes one of even 1 KiB.
  static constexpr uint32_t kParameterSetMax = 4096;

  // The server's and pull client's form: frames go to the owner's stream
  // handle, which may be emptied while the session lives.
  RtpReceiveSession(const std::shared_ptr<LiveStreamInfo>& stream, const std::string& stream_url,
                    int* silence_counter, uint32_t frame_buffer_max = 0);
  // Frames go to the given sink (kept by reference). frame_buffer_max 0:
  // rtsp_frame_buffer_max_size.
  RtpReceiveSession(RtpMediaSink& sink, const std::string& stream_url, int* silence_counter,
                    uint32_t frame_buffer_max = 0);
  RtpReceiveSession(const RtpReceiveSession&) = delete;
  RtpReceiveSession& operator=(const RtpReceiveSession&) = delete;

  // False when the track's format is not taken; GetRefusal() then says why
  // (also when an error line said it already) and the control URL is kept,
  // so that the owner may keep the track with KeepUnread().
  bool Configure(SdpMediaTrack& track);
  const std::string& GetRefusal() const { return refusal; }
  void KeepUnread() { codecKind = RtpCodecKind::kUnread; }
  std::string GetControlUrl() const;
  uint32_t ProcessRtp(const uint8_t* bytes, uint32_t length);
  uint32_t ProcessRtcp(const uint8_t* bytes, uint32_t length);

  void SetRtpSocket(int socket) { rtpSocket = socket; }
  void SetRtcpSocket(int socket) { rtcpSocket = socket; }
  int GetRtpSocket() const { return rtpSocket; }
  int GetRtcpSocket() const { return rtcpSocket; }

  RtpCodecKind GetCodecKind() const { return codecKind; }
  int32_t GetClockRate() const { return clockRate; }
  uint8_t GetPayloadType() const { return payloadType; }
  uint32_t GetReorderDepth() const { return reorderWindow.Depth(); }

  int64_t MapTimestamp(uint32_t rtp_time);
  static bool IsNextSequence(uint16_t previous, uint16_t next) { return static_cast<uint16_t>(previous + 1) == next; }
  // Pushes accessUnit, which its ring item may take over (it is empty then).
  bool PushVideoAccessUnit(uint32_t rtp_time, uint8_t frame_type);
  void ResetAccessUnit();
  void OnFrameDelivered() {
    if (silenceCounter) *silenceCounter = 0;
  }

 private:
  uint32_t DispatchPayload(const RtpHeader& h, const uint8_t* payload, uint32_t length);
  uint32_t OnSenderReport(const uint8_t* bytes, uint32_t length);
  void ApplySenderReport(uint32_t rtp_time, uint64_t ntp_time);

  // Set-ups and depacketisers, one pair per format.
  bool ConfigureH264(const SdpMediaTrack& track);
  bool ConfigureH265(const SdpMediaTrack& track);
  bool ConfigureAacHbr(const SdpMediaTrack& track);
  bool ConfigureMpegAudio(const SdpMediaTrack& track);
  bool ConfigureMp4aLatm(const SdpMediaTrack& track);
  bool ConfigureAc3(const SdpMediaTrack& track);
  bool ConfigureEac3(const SdpMediaTrack& track);
  bool ConfigurePcmu(const SdpMediaTrack& track);
  bool ConfigurePcma(const SdpMediaTrack& track);
  bool ConfigureVp8(const SdpMediaTrack& track);
  bool ConfigureVp9(const SdpMediaTrack& track);
  uint32_t DepacketizeH264(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeH264StapA(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeH264FuA(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeH265(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeH265Ap(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeH265Fu(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeAacHbr(const RtpHeader& h, const uint8_t* p, uint32_t n);
  // One malformed audio packet dropped: a warning line when one is due.
  void DropMalformedAudio(const std::string& why);
  uint32_t AssembleAacFragment(const RtpHeader& h, const uint8_t* p, uint32_t n, uint32_t announced);
  uint32_t DepacketizeMpegAudio(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeMp4aLatm(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeAc3(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeEac3(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeG711(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeVp8(const RtpHeader& h, const uint8_t* p, uint32_t n);
  uint32_t DepacketizeVp9(const RtpHeader& h, const uint8_t* p, uint32_t n);

  // Shared by the NAL formats.
  bool SetH264ParameterSets(const std::string& sps_bytes, const std::string& pps_bytes, int32_t clock);
  bool SetH265ParameterSets(const std::string& vps_bytes, const std::string& sps_bytes, const std::string& pps_bytes,
                            int32_t clock);
  uint32_t AddH264Nal(const RtpHeader& h, const uint8_t* bytes, uint32_t n);
  uint32_t AddH265Nal(const RtpHeader& h, const uint8_t* bytes, uint32_t n);
  uint32_t AddNal(const RtpHeader& h, const uint8_t* bytes, uint32_t n, bool hevc);
  // False when the unit is left out (forbidden bit: the access unit so far
  // goes with it).
  bool NoteNal(const uint8_t* nal, uint32_t size, bool hevc);
  uint32_t EmitAccessUnit(bool hevc);
  // fragment: the FU's reconstructed NAL header bytes and payload.
  uint32_t OnFragment(const RtpHeader& h, bool start, bool end, const uint8_t* nal_header, uint32_t header_size,
                      const uint8_t* payload, uint32_t n, bool hevc);
  uint32_t FinishFragment(bool hevc);
  void DropFragment();
  uint32_t FlushFragment(bool hevc);
  bool AppendAccessUnit(const uint8_t* bytes, uint32_t n);
  // A piece of the fragmented unit open at fragmentStart, noting a zero
  // pair among its bytes.
  bool AppendFragmentBytes(const uint8_t* bytes, uint32_t n);
  uint32_t PushMpegAudioFrame(const RtpHeader& h, const uint8_t* p, uint32_t n);

  std::unique_ptr<LiveStreamSink> ownSink;
  RtpMediaSink& sink;
  RtpCodecKind codecKind = RtpCodecKind::kNone;
  std::string streamUrl;
  std::string control;
  std::string refusal;
  int32_t clockRate = -1;
  uint8_t payloadType = 0;
  int rtpSocket = -1;
  int rtcpSocket = -1;
  int* silenceCounter = nullptr;

  int64_t timelineBase = INT64_MIN;
  uint32_t lastRtpTimestamp = 0;
  uint32_t srRtpTimestamp = 0;
  uint64_t firstSrNtp = 0;
  int64_t srOffset = 0;
  uint64_t lastSrNtp = 0;

  // Assembled in the block its ring item keeps (H.264/H.265 into a live
  // stream), so that a frame's bytes are copied once on their way in.
  FrameBuilder accessUnit;
  uint32_t accessUnitTimestamp = 0;
  uint8_t frameType = 2;
  bool recoveryPointSeen = false;
  uint16_t lastSequence = 0;
  // H.264/H.265: a fragmented unit is assembled in place at the end of
  // accessUnit, from fragmentStart on, behind a length prefix written when
  // it ends, so its bytes are copied once. fragmentBuffer only holds one
  // that has start codes inside and goes the long way (split like any
  // other packet), or one kept after that failed.
  SocketBuffer fragmentBuffer;
  uint32_t fragmentStart = 0;
  bool fragmentInProgress = false;
  // Two zero bytes in a row were among the fragment's bytes as they were
  // copied (a start code inside is possible).
  bool fragmentHasZeroPair = false;
  // Of the fragment's last packet: all that is read back of its headers
  // (copying a whole header per packet waited on the parser's stores).
  uint32_t fragmentTimestamp = 0;
  uint16_t fragmentSequence = 0;
  bool codecConfigured = false;
  // Frames dropped before the codec could be set from in-band parameter
  // sets.
  RtpDropLog unconfiguredFrames;
  // Audio packets whose framing is malformed (a peer's mistake, per
  // packet).
  RtpDropLog malformedAudio;
  std::string sps;
  std::string pps;
  std::string vps;
  PtsReorderWindow reorderWindow;
  uint64_t lastDecodeTime = 0;
  // Ticks the video timeline moved on at its start to give the frames
  // before the first PTS decode times (reorder depth ticks at most).
  uint64_t videoLead = 0;

  SocketBuffer aacFragment{1024, 8192};
  uint32_t aacFragmentTimestamp = 0;
  uint32_t aacFragmentSize = 0;
  LatmParser latmParser;
  uint8_t latmCpresent = 1;
  std::vector<uint8_t> latmConfig;
  std::vector<uint8_t> latmScratch;
  bool audioFormatKnown = false;
  int32_t audioSampleRate = 48000;
  uint8_t audioChannelCode = 4;
};

// A recovery point SEI message (type 6) in an SEI NAL unit (with header).
bool HasRecoveryPointSei(const uint8_t* nal, uint32_t size);
