#pragma once
// The sending half of the RTSP module, shared by the play session and the
// push client: the SDP of a live stream, its ring read from a position of
// our own, RTP packets in interleaved frames ("$", channel, length) and
// RTCP sender reports on the same TCP connection. Video is payload type 96
// on "streamid=1", audio 97 on "streamid=2". Used on its owner's thread only.
#include <cstdint>
#include <string>

#include "core/live/rtmp_stream_buffer.h"
#include "rtsp/rtsp_base_connection.h"

// Parameter sets of a sequence header, as the SDP carries them.
struct AvcSdpParameters {
  std::string sps;  // every SPS, joined by 00 00 00 01
  std::string pps;
  std::string profile_level_id;  // six lowercase hex digits
};
// False when the record is too short or a length runs past it, or when the
// first SPS has fewer than four bytes (no profile-level-id to give).
bool GetAvcParameterSets(const uint8_t* item, uint32_t size, AvcSdpParameters& out);

struct AacSdpParameters {
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::string config_hex;
};
// False when the item is shorter than 4 bytes or the sampling index names no
// rate (13 to 15): a clock rate of 0 would break the report arithmetic.
bool GetAacParameters(const RtmpBufferItem& item, AacSdpParameters& out);

class RTSPBaseSender : public RTSPBaseClass {
 public:
  // What RFC 4566 asks before the media sections (version, origin, session
  // name, connection, time); players that check it refuse a description
  // without them.
  static constexpr const char* kSdpSessionLines =
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=Tarvex Streamer\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
  static constexpr uint32_t kMaxFrame = 20000;
  static constexpr uint32_t kMaxWholeNal = 19984;
  static constexpr uint32_t kMaxNalPiece = 19982;
  static constexpr uint8_t kVideoPayloadType = 96;
  static constexpr uint8_t kAudioPayloadType = 97;

  RTSPBaseSender(OS::ISelector* selector, int socket);

  // The description of the stream; empty with true while the stream has no
  // codec information yet. Sets the clock rates and the control URLs.
  bool BuildSdp(std::string& out);
  // Sends what the ring holds until it is drained or the socket pushes
  // back; false ends the session.
  bool SendStreamData();
  // Lock-free.
  bool HasNewItems() const { return buffer && buffer->HasNext(position); }
  bool IsWaitingForData() const { return drained; }

  // Where a play starts, fixed before the first packet: the start's
  // instant in each track's RTP clock (RTP-Info's rtptime, RFC 2326 12.33).
  // None while the ring holds no frame yet.
  struct StartTimes {
    bool video = false;
    uint32_t videoRtp = 0;
    bool audio = false;
    uint32_t audioRtp = 0;
  };
  StartTimes PinStart();

  // The RTP timestamp of an item (exposed for the unit tables).
  uint32_t GetVideoRtpTimestamp(const RtmpBufferItem& item) const;
  uint32_t GetAudioRtpTimestamp(const RtmpBufferItem& item) const;

  void SetChannels(int video_rtp, int video_rtcp, int audio_rtp, int audio_rtcp) {
    video.rtp = video_rtp;
    video.rtcp = video_rtcp;
    audio.rtp = audio_rtp;
    audio.rtcp = audio_rtcp;
  }
  void SetStreamBuffer(RtmpStreamBufferPtr ring) { buffer = std::move(ring); }
  const std::string& GetVideoControlUrl() const { return videoControlUrl; }
  const std::string& GetAudioControlUrl() const { return audioControlUrl; }
  uint32_t GetVideoSsrc() const { return video.ssrc; }
  uint32_t GetAudioSsrc() const { return audio.ssrc; }

 protected:
  struct Track {
    int rtp = -1;
    int rtcp = -1;
    uint16_t sequence = 0;
    int32_t clockRate = -1;
    uint64_t reportNtp = kNoReport;
    uint32_t reportRtp = 0xFFFFFFFFu;
    uint32_t ssrc = 0;
    uint32_t lastRtp = 0xFFFFFFFFu;
    bool hasLast = false;
    uint32_t step = 0;
  };
  static constexpr uint64_t kNoReport = ~uint64_t{0};

  // Wall clock in NTP format; tests replace it.
  virtual uint64_t GetNtpTime() const;
  virtual void OnReaderOverrun();

  bool SendItem(const RtmpBufferItem& item);
  bool SendH264Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendH265Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendVp8Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendVp9Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendAacFrame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendMp3Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendAc3Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendEac3Frame(const RtmpBufferItem& item, uint32_t timestamp);
  bool SendG711Frame(const RtmpBufferItem& item, uint32_t timestamp);

  // One RTP packet: interleaved and RTP headers, the codec's payload header,
  // the payload. False (nothing written) when the output buffer is full.
  bool AppendRtp(Track& track, uint8_t payload_type, bool marker, uint32_t timestamp, const uint8_t* header,
                 uint32_t header_size, const uint8_t* payload, uint32_t payload_size);
  void SendSenderReport(Track& track, uint64_t ntp, uint32_t rtp);
  // The report rules of a track for an item at ts; first: the item may make
  // the session's (or the track's) first report.
  void ApplyReportRules(bool is_video, uint32_t ts, bool first);

  RtmpStreamBufferPtr buffer;
  int64_t position = -1;
  // PinStart chose the start: position -1 is then the ring's first item,
  // not "where a new reader starts".
  bool startPinned = false;
  bool waitingForKeyFrame = true;
  bool drained = false;
  Track video;
  Track audio;
  std::string peerAddress;
  std::string baseUrl;
  std::string videoControlUrl;
  std::string audioControlUrl;
  uint8_t vp8PictureId = 0;
  // What the description named: items of other kinds are passed over.
  bool videoDescribed = false;
  bool audioDescribed = false;
};
