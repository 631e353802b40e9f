#pragma once
// The connection object of the RTSP module: one non-blocking socket in the
// owning thread's selector, an input and an output buffer (4 MiB each at
// most), orderly shutdown and idle expiry. Derived classes consume whole
// messages from the buffered input (OnData) and queue replies with Send.
//
// States: 0 open; 2 shut down (both directions shut, input drained until
// the peer closes); 1 closed, the owner destroys the object. Used only by
// the thread that owns the selector.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/rate_limited_log.h"
#include "core/base/socket_buffer.h"
#include "platform/selector.h"
#include "rtsp/rtsp_parser.h"

// The Transport header of a SETUP checked as a server takes it: RTP/AVP/TCP
// with interleaved channels, and where the caller takes it (a publisher's
// tracks) RTP/AVP or RTP/AVP/UDP unicast to client ports.
struct TransportChoice {
  std::string transport;
  int rtp = -1;   // channels; -1 when the client named none
  int rtcp = -1;
  // RTP over UDP: the client's ports (RTCP one above RTP when it named one).
  bool udp = false;
  int clientRtp = -1;
  int clientRtcp = -1;
  // 0 taken; 400 malformed (not of the protocol/profile[/lower] form, a
  // port or channel out of range); 461 well-formed but not served
  // (multicast, UDP where it is not taken, another profile).
  int Check(const RTSPParser& parser, bool allow_udp = false);
};

class RTSPBaseClass {
 public:
  static constexpr int kOpen = 0;
  static constexpr int kClosed = 1;
  static constexpr int kShutDown = 2;
  static constexpr uint32_t kInputStep = 0x10000;
  static constexpr uint32_t kBufferMax = 0x400000;
  static constexpr uint32_t kOutputStep = 10240;

  RTSPBaseClass(OS::ISelector* selector, int socket);
  virtual bool IsDatagram() const { return false; }
  virtual ~RTSPBaseClass();
  RTSPBaseClass(const RTSPBaseClass&) = delete;
  RTSPBaseClass& operator=(const RTSPBaseClass&) = delete;

  virtual void Shutdown();
  // Consumes whole messages from the front of data; used: bytes taken.
  virtual void OnData(const uint8_t* data, size_t length, size_t& used) = 0;
  // After the output went out completely; false shuts the connection down.
  virtual bool OnWritable() { return true; }
  // One idle strike; true when it has just closed the connection.
  virtual bool OnIdleCheck();

  void OnSocketEvent(uint32_t events, int64_t now);
  void Send(const uint8_t* bytes, size_t length);
  void SendString(const std::string& text);
  bool Append(const uint8_t* bytes, size_t length);
  bool Flush();
  bool EnableWriteEvents();
  bool DisableWriteEvents();
  void PauseReading();
  void ResumeReading();

  bool IsWritePending() const { return writePending != 0; }
  int GetState() const { return state; }
  bool IsClosed() const { return state == kClosed; }
  void SetKeepSocket(int value) { keepSocket = value; }
  int GetSocket() const { return socket; }
  uint64_t GetBytesSent() const { return bytesSent; }
  uint64_t GetBytesReceived() const { return bytesReceived; }

  void SendOk(const std::string& session_id, const std::string& cseq);
  void SendNotImplemented(const std::string& session_id, const std::string& cseq);
  // record: a publisher's track (mode=record echoed); a player's has none.
  void SendSetupOk(const std::string& session_id, const std::string& cseq, const std::string& transport, int first,
                   int second, bool record);
  void SendUnsupportedTransport(const std::string& session_id, const std::string& cseq);
  // The Transport of a SETUP into choice, or false once answered: 461 for
  // one the server does not take (the client may try another on this
  // connection, RFC 2326 11.3.10: ffmpeg and GStreamer go on over TCP), 400
  // for a malformed one.
  bool AcceptTransport(const RTSPParser& parser, const std::string& cseq, const std::string& session_id,
                       TransportChoice& choice, bool allow_udp = false);

 protected:
  // Takes whole messages and interleaved frames from the front of data while
  // the connection stays open and MayParseMore() holds; each complete
  // message goes to HandleMessage(). A parse failure shuts the connection.
  void ParseMessages(RTSPParser& parser, const InterleavedKindMap& kinds, const InterleavedSessionMap& sessions,
                     const uint8_t* data, size_t length, size_t& used);
  virtual void HandleMessage() {}
  // The parser refused a message's framing (its line, its size, its
  // Content-Length). Server roles answer 400 with the CSeq when there is
  // one and close; the clients' default just closes.
  virtual void OnRefusedMessage(const RTSPParser& parser);
  virtual bool MayParseMore() const { return true; }
  // "<status line>", CSeq (when any), Server, the extra lines, Session
  // (when any).
  void SendReply(const char* status_line, const std::string& cseq, const std::string& extra_lines,
                 const std::string& session_id);
  // The reply, flushed, then the connection shut: the stream cannot go on.
  void SendReplyAndClose(const char* status_line, const std::string& cseq, const std::string& extra_lines,
                         const std::string& session_id);
  // The request's CSeq when it is a number (RFC 2326 12.17), else empty.
  static std::string RequestCseq(const RTSPParser& parser);
  // What the server roles do with a refused request: 400, then close.
  void AnswerRefusedRequest(const RTSPParser& parser, const std::string& session_id);
  // A request the server roles cannot take whatever its method: another
  // version than 1.0 (505, RFC 7826 15.1), no numeric CSeq or more than one
  // (400 without one: RFC 2326 12.17). True when it was answered so; the
  // connection stays open for the next request.
  bool AnswerUnusableRequest(const RTSPParser& parser, const std::string& session_id);
  virtual void ReadInput();
  void DrainInput();
  // The peer ended its sending side: the answers to what it sent before
  // go out, then the connection is shut.
  void EndOfInput();
  // "ip:port" of the peer, as the other protocols name a client.
  const std::string& PeerText();
  // The record of this connection's mistakes (LogRateLimitedWarning): a
  // client that repeats one costs a line per interval, as RTP drops do.
  RateLimitedLines& Mistakes();

  int socket = -1;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  int state = kOpen;
  OS::ISelector* selector = nullptr;
  SocketBuffer input{kInputStep, kBufferMax};
  SocketBuffer output{kOutputStep, kBufferMax};
  int idleStrikes = 0;
  int keepSocket = 0;
  uint8_t writePending = 0;
  bool readingPaused = false;

 private:
  std::string peerText;
  std::unique_ptr<RateLimitedLines> mistakes;
};
