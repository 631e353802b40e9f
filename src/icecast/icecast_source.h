#pragma once
// One connection on an Icecast listen interface of the "icecast" thread.
// Either a source (SOURCE, or PUT as newer clients send it) that becomes a
// live stream of protocol ICECAST, its MP3 or ADTS AAC bytes cut into
// frames for the stream's ring, so that every output of an audio-only
// stream works on it; or a metadata update of Icecast's admin interface
// (GET /admin/metadata?mode=updinfo&mount=...&song=...), which titles the
// stream's Icecast listeners. Both are authorised as RTMP publishers are:
// the application's publish login and password (HTTP Basic), and the
// pay-per-publish signature "publishsign" of the mount's query.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "core/live/icecast_stream_info.h"
#include "core/live/live_stream_interfaces.h"

class LiveStreamInfo;
class LiveStreamManager;

class IcecastSource final : public PayPerPublishAuthInterface {
 public:
  // A request head longer than this is refused (431).
  static constexpr size_t kMaxHeadBytes = 16384;
  // Bytes of audio without a frame sync before the source is given up.
  static constexpr size_t kMaxUnsyncedBytes = 65536;
  // The longest "app/stream" a mount may name.
  static constexpr size_t kMaxMountBytes = 256;
  // Checks without a byte from the source before it is closed, as RTMP
  // publishers are after three idle ticks.
  static constexpr int kIdleChecks = 3;

  enum class Codec { kMp3, kAac };

  // socket: accepted and non-blocking; owned from here on.
  IcecastSource(int socket, std::string peer_ip, LiveStreamManager* registry);
  ~IcecastSource();
  IcecastSource(const IcecastSource&) = delete;
  IcecastSource& operator=(const IcecastSource&) = delete;

  int GetSocket() const { return socket_; }
  // Reads what arrived; false once the connection is over.
  bool OnReadable();
  // The periodic check; false when the connection is to end (idle).
  bool OnIdleCheck();
  // Applies a pay-per-publish decision that came meanwhile; false once the
  // connection is over.
  bool ApplyPublishAuthOutcome();
  bool IsPublishing() const { return state_ == State::kStreaming; }

  void OnPublishAuthSuccess() override;
  void OnPublishAuthFail() override;
  void OnPublishAuthRequestFailed() override;

  // What a request head says; public for the parser's tests.
  struct Head {
    std::string method;
    std::string target;  // as sent, query included
    std::string app;
    std::string stream;
    std::string user;
    std::string password;
    bool has_authorization = false;
    // Basic credentials that are not Base64 of "user:password".
    bool bad_authorization = false;
    std::string content_type;
    bool expect_continue = false;
    // Framing of the body (RFC 9112 6.3): chunked, or a Content-Length
    // that must be a plain number; bad_length when it is not.
    bool chunked = false;
    bool has_length = false;
    bool bad_length = false;
    bool bad_encoding = false;  // a transfer coding other than chunked
    uint64_t content_length = 0;
    IcecastStreamInfo info;
  };
  // False for a head that is no request at all.
  static bool ParseHead(std::string_view head, Head& out);
  // The codec of a content type; false for one that is not MP3 or AAC.
  static bool CodecOfContentType(std::string_view type, Codec& codec);

 private:
  // kLinger: answered with a refusal, the sending side shut, what the
  // client still sends read and dropped, so that a client busy sending its
  // body reads the answer instead of a reset.
  enum class State { kHead, kWaitPublishAuth, kStreaming, kLinger, kDone };
  static constexpr uint64_t kMaxLingerBytes = 64 << 20;

  bool ReadSome();
  // Drops what came while lingering; false once the connection is to end.
  bool Linger();
  bool HandleHead(std::string_view head);
  bool HandleMetadataUpdate();
  // The methods allowed, and the connection ends.
  bool AnswerOptions();
  // Login, password and publish sign of head_; false when refused (the
  // answer is sent) or still pending.
  bool CheckCredentials(bool check_sign);
  bool Admit();
  bool FeedAudio(const uint8_t* data, size_t size);
  // Takes the chunked framing off size bytes at data into pending_; false
  // (answered or closed) on a malformed chunk.
  bool Dechunk(const uint8_t* data, size_t size);
  // The body cannot go on: the answer when it is still held, else a log
  // line; the connection ends.
  bool FailBody(int status, const std::string& reason);
  // Two frames in a row of the codec not announced start at p.
  bool IsOtherCodecChain(const uint8_t* p, uint32_t left) const;
  bool PushFrames();
  void ApplySourceHeaders();
  // Sends the whole of text (a status line and headers); the connection is
  // a source's, so a full socket here means a broken peer.
  bool SendText(const std::string& text);
  // "app/stream" of the request as a log line may show it, "-" before one.
  std::string Who() const;
  const char* CodecName() const { return codec_ == Codec::kMp3 ? "MP3" : "ADTS AAC"; }
  // The status answer with a log line; the connection ends.
  bool Refuse(int status, const std::string& reason);
  // Sends answer and reads what the client still sends until it closes;
  // false.
  bool AnswerAndLinger(const std::string& answer);

  const int socket_;
  const std::string peer_ip_;
  LiveStreamManager* registry_;
  State state_ = State::kHead;
  Head head_;
  std::string head_text_;
  Codec codec_ = Codec::kMp3;
  LiveStreamInfoPtr registered_;
  std::shared_ptr<LiveStreamInfo> stream_;
  std::vector<uint8_t> pending_;
  // A source that sent audio with its request is answered once its first
  // frame is found, so that a body that is not the type announced gets
  // its 415 instead of a 200.
  bool answer_held_ = false;
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer, kDone };
  ChunkState chunk_state_ = ChunkState::kSize;
  std::string chunk_line_;
  uint64_t chunk_left_ = 0;
  size_t unsynced_ = 0;
  bool resync_logged_ = false;
  // Bytes of an ID3 tag still to pass over.
  uint64_t skip_ = 0;
  // The audio clock: 90 kHz time at the last rate change, and the samples
  // at the present rate since.
  uint64_t base_90k_ = 0;
  uint64_t samples_ = 0;
  uint32_t sample_rate_ = 0;
  uint8_t aac_config_[2] = {0, 0};
  bool codec_configured_ = false;
  uint64_t bytes_in_ = 0;
  uint64_t lingered_ = 0;
  int idle_checks_ = 0;
  std::shared_ptr<PayPerPublishAuthInfo> publish_auth_;
  // PayPerPublishManager::Outcome, or -1 while none came.
  std::atomic<int> publish_outcome_{-1};
};
