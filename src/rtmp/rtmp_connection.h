#pragma once
// One RTMP connection over TCP or TLS, whatever its role (accepted by the
// listener, pull client, push client, play session). It owns the socket,
// the receive and send buffers, the peer's chunk streams and the message
// streams, turns selector events into reads, writes and state steps, and
// leaves the state-dependent steps to the role. One thread at a time uses
// a connection (the one whose selector holds its socket); nothing here
// locks.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <sys/uio.h>

#include "core/base/socket_buffer.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_context.h"
#include "rtmp/rtmp_message_stream.h"

namespace OS {
class ISelector;
}
class PeerSocket;
class SslContextCache;

// The values of an Adobe "needauth" rejection, answered on the next
// connection of a push client.
struct RtmpAuthChallenge {
  std::string user;
  std::string salt;
  std::string challenge;
  std::string opaque;
};

enum class RtmpConnectionState : uint32_t {
  Created = 0,
  Closed = 1,
  ShuttingDown = 2,
  ClientStart = 3,
  ClientAwaitingS0S1S2 = 4,
  ClientSendingC2 = 5,
  ClientSendingConnect = 7,
  ClientConnectSent = 8,
  ClientSendingCreateStream = 9,
  ClientCreateStreamSent = 10,
  ClientSendingPlay = 11,
  ClientPlaySent = 12,
  ClientSendingPublish = 13,
  ClientPublishSent = 14,
  ServerAwaitingC0C1 = 15,
  ServerSendingS0S1S2 = 16,
  ServerAwaitingC2 = 17,
  Streaming = 18,
  Established = 19,
  Sending = 20,
  PublishAuthPending = 21,
};

// Where a connection reads and writes instead of its socket: tests and the
// fuzz targets drive a connection without a network.
class RtmpIoSeam {
 public:
  enum Result { kData = 0, kWouldBlock = 1, kClosed = 2, kError = 3 };
  virtual ~RtmpIoSeam() = default;
  virtual Result Read(uint8_t* out, size_t room, size_t& got) = 0;
  virtual Result Write(const uint8_t* bytes, size_t length, size_t& sent) = 0;
};

// Caps that keep what a peer can make a connection hold bounded before any
// authentication: chunk streams, and the body storage of its messages (two
// messages of the longest length under way, and room for the small ones).
inline constexpr size_t kRtmpMaxChunkStreams = 64;
inline constexpr uint64_t kRtmpMaxBodyBytes = 2ull * kRtmpMaxMessageLength + 1048576;

class RTMPBaseClass {
 public:
  RTMPBaseClass(OS::ISelector* selector, int socket);
  virtual ~RTMPBaseClass();
  RTMPBaseClass(const RTMPBaseClass&) = delete;
  RTMPBaseClass& operator=(const RTMPBaseClass&) = delete;

  virtual bool ArmRead() = 0;
  virtual bool ArmWrite() = 0;
  // True when the role logged the failure itself.
  virtual bool ReportConnectionError(bool send_failed);
  virtual void publishAuth();
  virtual void OnWritable() = 0;
  virtual void OnReadable() = 0;
  virtual bool AdvanceIoState() = 0;
  virtual int MatchTransaction(double transaction_id);
  virtual int GetRole() const = 0;
  virtual void OnCommandResult(double transaction_id, double value);
  virtual void OnCommandError(double transaction_id);
  virtual std::string GetUrl() const;

  void OnSocketEvent(uint32_t events, int64_t now);
  void ReceiveChunks();
  void FlushSendQueue();
  void Shutdown();
  // Ends the sending side only, once a refusal went out: the peer reads it
  // and the end of the stream, and what it still sends (an encoder answers
  // the connect's control messages) is read and dropped until it closes.
  void EndAfterSend();
  // Ends the connection without the graceful shutdown: nothing more is read.
  void CloseAtOnce();
  void DrainInput();
  bool OnTimer();

  RTMPMessageStreamPtr CreateMessageStream(uint16_t id);
  RTMPMessageStreamPtr FindMessageStream(uint16_t id) const;
  void DeleteMessageStream(uint16_t id);
  // The publish's stream was taken over by a newer publisher or stopped:
  // the publish ends (its line at info) and its media has nowhere to go.
  void EndStoppedPublish(uint16_t id);
  bool RegisterStream(const RTMPMessageStreamPtr& message_stream, const std::string& stream_name,
                      const std::string& query);
  // "ip:port" of the peer, read once while the socket is open (log lines
  // at the end of a publish come after the close).
  const std::string& PeerText();
  // A publish waiting for its pay-per-publish decision: registered, and
  // its media replayed, only when the owning thread applies a success.
  void SetPendingPublish(uint16_t message_stream_id, const std::string& name, const std::string& query);
  bool HasPendingPublish() const { return pendingPublishId != 0; }
  // On success: registration, held media, StreamBegin and "onStatus".
  bool CompletePendingPublish();
  // The refusal line and the error "onStatus" with reason; the connection
  // ends once that is sent. False when it could not be queued.
  bool RefusePublish(uint32_t message_stream_id, const std::string& name, const char* code,
                     const std::string& reason);
  // The stream path a pay-per-publish admission was given for; a publish of
  // another name is checked again.
  const std::string& GetAdmittedStream() const { return admittedStream; }
  void SetAdmittedStream(const std::string& value) { admittedStream = value; }

  // Client side: the first writable report of a non-blocking connect. The
  // selector took the connect's error (SO_ERROR) for us; a failure is
  // logged and closes the connection.
  bool ConnectSucceeded();
  // Client side: C0 and a plain C1 queued; S0S1S2 read and C2 queued.
  bool SendC0C1();
  void ClientHandshake();
  bool SendConnect(const std::string& host, uint32_t port, const std::string& app, uint32_t chunk_size,
                   bool publisher);
  bool SendCreateStream();

  // The play hand-off record; the socket, its TLS state and the chunk
  // streams move into it. The caller marks the connection handed off.
  RtmpContext GetContext();
  bool InitServerTls(SslContextCache* cache);
  // TLS write of a byte range: code 0 done, 1 error, 2 retry.
  int TlsSendRaw(const uint8_t* bytes, size_t length, int& code);

  RtmpConnectionState GetState() const { return state; }
  void SetState(RtmpConnectionState value) { state = value; }
  bool IsClosed() const { return state == RtmpConnectionState::Closed; }
  int GetSocket() const { return socket; }
  SocketBuffer& GetSendBuffer() { return sendBuffer; }
  SocketBuffer& GetRecvBuffer() { return recvBuffer; }
  PeerSocket* GetPeerSocket() const { return peerSocket.get(); }
  OS::ISelector* GetSelector() const { return selector; }
  void SetIoSeam(RtmpIoSeam* seam) { ioSeam = seam; }
  // Sees every complete message before its handler (tests, benchmarks).
  using MessageObserver = std::function<void(const RtmpChunkStream&, const uint8_t* body, uint32_t length)>;
  void SetMessageObserver(MessageObserver observer) { messageObserver = std::move(observer); }
  const MessageObserver& GetMessageObserver() const { return messageObserver; }

  int32_t GetPeerChunkSize() const { return peerChunkSize; }
  void SetPeerChunkSize(int32_t value) { peerChunkSize = value; }
  uint32_t GetOutChunkSize() const { return outChunkSize; }
  uint32_t GetAckWindow() const { return ackWindow; }
  void SetAckWindow(uint32_t value) { ackWindow = value; }
  uint64_t GetBytesReceived() const { return bytesReceived; }
  uint64_t GetBytesReceivedTotal() const { return bytesReceivedTotal; }
  uint64_t GetBytesSentTotal() const { return bytesSentTotal; }
  const std::string& GetApp() const { return app; }
  void SetApp(const std::string& value) { app = value; }
  const std::string& GetStream() const { return stream; }
  void SetStream(const std::string& value) { stream = value; }
  const std::string& GetFlashVer() const { return flashVer; }
  void SetFlashVer(const std::string& value) { flashVer = value; }
  // The page the player is embedded in (connect's "pageUrl"): RTMP's
  // referer, checked against the access rules' referer groups.
  const std::string& GetPageUrl() const { return pageUrl; }
  void SetPageUrl(const std::string& value) { pageUrl = value; }
  const std::string& GetTcUrlHost() const { return tcUrlHost; }
  void SetTcUrlHost(const std::string& value) { tcUrlHost = value; }
  const std::string& GetAuthSign() const { return authSign; }
  void SetAuthSign(const std::string& value) { authSign = value; }
  const std::string& GetPublishSign() const { return publishSign; }
  void SetPublishSign(const std::string& value) { publishSign = value; }
  int32_t GetPublishAuthResult() const { return publishAuthResult; }
  void SetPublishAuthResult(int32_t value) { publishAuthResult = value; }
  int32_t GetAuthScheme() const { return authScheme; }
  void SetAuthScheme(int32_t value) { authScheme = value; }
  bool IsConnectReceived() const { return connectReceived; }
  void SetConnectReceived(bool value) { connectReceived = value; }
  bool IsPlayRequested() const { return playRequested; }
  void RequestPlayHandOff() { playRequested = true; }
  bool IsLongIdleTimeout() const { return longIdleTimeout; }
  void SetLongIdleTimeout(bool value) { longIdleTimeout = value; }
  bool IsHandedOff() const { return handedOff; }
  void SetHandedOff(bool value) { handedOff = value; }
  uint32_t GetClientBufferMs() const { return clientBufferMs; }
  void SetClientBufferMs(uint32_t value) { clientBufferMs = value; }
  const std::string& GetLogin() const { return login; }
  void SetLogin(const std::string& value) { login = value; }
  const std::string& GetPassword() const { return password; }
  void SetPassword(const std::string& value) { password = value; }
  const std::string& GetAkamaiStreamId() const { return akamaiStreamId; }
  void SetAkamaiStreamId(const std::string& value) { akamaiStreamId = value; }
  // Client authentication steps: 0 not used, 1 first connection, 2
  // challenged (the close that follows is expected), 3 second connection.
  int32_t GetLlnwAuthState() const { return llnwAuthState; }
  void SetLlnwAuthState(int32_t value) { llnwAuthState = value; }
  const std::string& GetLlnwNonce() const { return llnwNonce; }
  void SetLlnwNonce(const std::string& value) { llnwNonce = value; }
  int32_t GetAdobeAuthState() const { return adobeAuthState; }
  void SetAdobeAuthState(int32_t value) { adobeAuthState = value; }
  const RtmpAuthChallenge& GetAuthChallenge() const { return authChallenge; }
  void SetAuthChallenge(const RtmpAuthChallenge& value) { authChallenge = value; }
  int32_t GetIdleTicks() const { return idleTicks; }
  size_t GetChunkStreamCount() const { return chunkStreams.size(); }
  int32_t GetPartialMessages() const { return partialMessages; }

  // Body storage bookkeeping of the chunk streams (the per-connection cap).
  bool ReserveBodyBytes(uint64_t grow);
  void ReleaseBodyBytes(uint64_t shrink);
  uint64_t GetBodyBytes() const { return bodyBytes; }

 protected:
  enum class ReadResult { kData, kWouldBlock, kClosed, kError };
  // One read into the room behind recvBuffer's held bytes, at most limit
  // bytes on plain TCP (0: all the room).
  ReadResult ReadInput(uint32_t limit, uint32_t& count);
  // One read of a handshake message (plain TCP: at most limit bytes): true
  // when bytes arrived; a closed peer or an error closes the connection.
  bool ReadHandshakeInput(uint32_t limit, uint32_t& count);
  // Parses the held input from the front (chunks, then the end-of-input
  // steps: acknowledgement, state step).
  void ProcessInput();
  void SendAcknowledgementIfDue();
  bool SendAcknowledgement();
  bool TlsSendBuffer(bool& retry);
  void LogTlsSendFailure() const;
  // Writes segments in order: the bytes written, -1 on an error; blocked
  // when the socket took less than all of them (write interest armed).
  // peer_gone, when given, tells whether an error was the peer going away
  // (a reset or closed connection) rather than a fault of ours.
  int64_t WriteSegments(const iovec* segments, size_t count, bool& blocked, bool* peer_gone = nullptr);
  bool IsTls() const { return peerSocket != nullptr; }
  // Unix seconds for handshake clocks.
  static uint32_t NowSeconds();

  RtmpConnectionState state = RtmpConnectionState::Created;
  OS::ISelector* selector;
  int socket;
  SocketBuffer recvBuffer;
  SocketBuffer sendBuffer;
  int32_t peerChunkSize = 128;
  uint32_t outChunkSize = 128;
  RtmpChunkStream* currentChunkStream = nullptr;
  RtmpChunkStreamMap chunkStreams;
  // The chunk streams of the one-byte basic header form, found without a
  // map walk per chunk (the map owns them).
  std::array<RtmpChunkStream*, 64> shortChunkStreams{};
  int32_t partialMessages = 0;
  // A read filled the room: the peer sends media, reads take the large room.
  bool fullReadRoom = false;
  bool atChunkStart = true;
  bool outputPending = false;
  bool connectReceived = false;
  int32_t lastMessageStreamId = 0;
  bool handedOff = false;
  std::map<uint16_t, RTMPMessageStreamPtr> messageStreams;
  std::string app;
  int32_t publishAuthResult = 0;
  std::string publishSign;
  // A refusal is queued: the connection ends once it is sent (librtmp
  // clients wait for more after an error status otherwise), or at the
  // peer's next input.
  bool closeAfterSend = false;
  uint32_t ackWindow = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesAtLastAck = 0;
  int32_t idleTicks = 0;
  int32_t authScheme = 0;
  std::string flashVer;
  std::string pageUrl;
  std::string tcUrlHost;
  std::string stream;
  std::string authSign;
  bool playRequested = false;
  bool longIdleTimeout = false;
  std::string login;
  std::string password;
  std::string akamaiStreamId;
  int32_t llnwAuthState = 0;
  std::string llnwNonce;
  int32_t adobeAuthState = 0;
  RtmpAuthChallenge authChallenge;
  uint32_t clientBufferMs = 0;
  int64_t lastEventTime = 0;
  std::shared_ptr<PeerSocket> peerSocket;
  uint64_t bytesReceivedTotal = 0;
  uint64_t bytesSentTotal = 0;
  uint64_t bodyBytes = 0;
  RtmpIoSeam* ioSeam = nullptr;
  MessageObserver messageObserver;
  uint16_t pendingPublishId = 0;
  std::string pendingPublishName;
  std::string pendingPublishQuery;
  std::string admittedStream;
  std::string peerText;
  // An encoder's publish on the RTMP listener (role 0), noted when it
  // registers: the destructor can no longer ask the role.
  bool ingestPublish = false;
  // Unregisters the live stream of a publish, with its end line.
  void EndPublish(const RTMPMessageStreamPtr& message_stream, const char* why);
};
