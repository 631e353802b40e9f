#pragma once
// The message parser of every RTSP connection. One byte stream carries
// interleaved RTP/RTCP frames ("$"), RTSP requests and responses, and the
// HTTP reply of a tunnelled session; the parser takes what it can from the
// front of the owner's buffer and says how much it used. Interleaved
// payloads are never stored: each goes straight to the receive session that
// owns its channel. Bodies are kept only as parsed SDP tracks.
//
// Strict parsers (server connections, play and push sessions) return a
// frame handler's failure to the owner, which closes the connection; the
// lenient pull client's parser skips a byte and resynchronises instead.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class RtpReceiveSession;

// One media description of an SDP body.
struct SdpMediaTrack {
  uint8_t payload_type = 0;  // of the rtpmap line
  std::string media;         // video, audio, application ...
  std::string encoding;      // rtpmap encoding name as written
  int32_t transport = 0;     // 1 RTP/AVP, 2 RTP/AVP/UDP, 3 RTP/AVP/TCP, 0 other
  std::map<std::string, std::string> format_parameters;  // fmtp, keys upper-cased
  std::string control;
  int32_t clock_rate = 0;
  int32_t channels = 0;
  int32_t format = 0;  // the payload type of the m= line
};

// What an interleaved channel carries.
enum InterleavedChannelKind : int { kInterleavedRtcp = 1, kInterleavedRtp = 2 };

using InterleavedKindMap = std::map<int, int>;
using InterleavedSessionMap = std::map<int, RtpReceiveSession*>;
using RtspHeaderMap = std::map<std::string, std::map<std::string, std::string>>;

class RTSPParser {
 public:
  enum class State { kStart, kRequestLine, kRtspStatusLine, kHttpStatusLine, kHeaders, kBody, kBodyToBlankLine };
  // Why the parser itself refused a message (a frame handler's failure is
  // none of these): the owner answers a request with 400 and closes, since
  // the framing of what follows cannot be trusted.
  enum class Refusal { kNone, kMalformedLine, kTooLarge, kBadContentLength };
  // One line and the whole head of a message at most; a body at most
  // (an SDP description is a few hundred bytes).
  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kMaxHead = 65536;
  static constexpr size_t kMaxBody = 1 << 20;

  explicit RTSPParser(bool lenient);

  // 0: a message completed or more bytes are needed; 1: a malformed first
  // or header line (back at Start); strict parsers also return a frame
  // handler's non-zero result. consumed: bytes taken from the front.
  int Parse(const InterleavedKindMap& kinds, const InterleavedSessionMap& sessions, const uint8_t* data,
            size_t length, size_t& consumed);

  bool IsComplete() const { return complete_; }
  // Set with a result of 1; cleared when the next message starts.
  Refusal GetRefusal() const { return refusal_; }
  uint32_t GetStatusCode() const { return status_; }
  const std::string& GetReason() const { return reason_; }
  const std::string& GetMethod() const { return method_; }
  const std::string& GetUrl() const { return url_; }
  const std::vector<SdpMediaTrack>& GetTracks() const { return tracks_; }
  const std::string& GetContentType() const { return content_type_; }
  int32_t GetContentLength() const { return content_length_; }
  State GetState() const { return state_; }
  const RtspHeaderMap& GetHeaders() const { return headers_; }
  // The request's version is not 1.0 (RTSP/2.0, say): its message is read
  // whole, as the framing is the same, and answered 505.
  bool IsOtherVersion() const { return otherVersion_; }
  // The message has more than one CSeq header: none of them can be trusted
  // to match the answer to it.
  bool HasRepeatedCseq() const { return repeatedCseq_; }
  // Empty when the upper-case header name or the parameter key is absent;
  // key "" is the header's plain value.
  std::string GetHeader(const std::string& name, const std::string& key) const;
  void SetStreamName(const std::string& app, const std::string& stream);
  const std::string& GetName() const { return name_; }

  // The first "<digits>-<digits>" anywhere in text.
  static bool ParseRange(std::string_view text, int& first, int& second);

  // Splits "main;key=value;flag" as header parameters are stored.
  static void SplitParameters(std::string_view value, std::map<std::string, std::string>& out);
  // Appends the tracks an SDP body describes.
  static void ParseSdp(std::string_view body, std::vector<SdpMediaTrack>& tracks);

 private:
  // 0: used or dropped; otherwise the handler's failure. used = 0 and
  // result 0 when the frame is not complete yet.
  int ParseInterleaved(const InterleavedKindMap& kinds, const InterleavedSessionMap& sessions, const uint8_t* data,
                       size_t n, size_t& used);
  bool ParseHeaderLine(std::string_view line);
  // Logs, goes back to Start with the refusal set; returns 1.
  int Refuse(Refusal why, const char* what);
  void ResetMessage();

  State state_ = State::kStart;
  std::string method_;
  std::string url_;
  uint32_t status_ = 0;
  std::string reason_;
  RtspHeaderMap headers_;
  int32_t content_length_ = 0;
  std::string content_type_;
  std::vector<SdpMediaTrack> tracks_;
  bool complete_ = false;
  bool lenient_ = false;
  Refusal refusal_ = Refusal::kNone;
  bool otherVersion_ = false;
  bool repeatedCseq_ = false;
  size_t headBytes_ = 0;
  std::string name_ = "UNKNOWN";
};

// MD5 hex of (MD5 hex of user:realm:password, ":", nonce, ":", MD5 hex of
// method:uri): the Digest response of RFC 2617 without qop.
std::string MakeDigestResponse(const std::string& realm, const std::string& user, const std::string& password,
                               const std::string& nonce, const std::string& method, const std::string& uri);

// The Public header of the last message lists GET_PARAMETER.
bool IsGetParameterSupported(const RTSPParser& parser);
