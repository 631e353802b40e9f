#pragma once
// The receive side of one RTMP chunk stream: parses the chunks the
// connection hands it (in place, from the connection's receive buffer),
// assembles message bodies across chunks and dispatches each complete
// message by its type. Protocol control is answered here; commands, media
// and data go to the handlers of the connection's role.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/socket_buffer.h"

class RTMPBaseClass;
class RTMPMessageStream;

// Result bits of ParseChunk.
enum : uint32_t {
  kRtmpChunkNeedMore = 1,
  kRtmpChunkError = 2,
  kRtmpChunkReplyQueued = 4,
  kRtmpChunkDone = 8,
  kRtmpChunkCloseAfterReply = 0x10,
  // With kRtmpChunkError: the message's storage could not be had.
  kRtmpChunkNoMemory = 0x20,
};

inline constexpr uint32_t kRtmpMaxMessageLength = 10485760;

class RtmpChunkStream {
 public:
  RtmpChunkStream(RTMPBaseClass* connection, uint16_t chunk_stream_id);
  ~RtmpChunkStream();
  RtmpChunkStream(const RtmpChunkStream&) = delete;
  RtmpChunkStream& operator=(const RtmpChunkStream&) = delete;

  // input starts at a basic header when a chunk starts, else inside the
  // payload; consumed receives what was used.
  uint32_t ParseChunk(const uint8_t* input, size_t count, size_t& consumed);
  int32_t GetPartialDelta() const { return partialDelta; }
  uint16_t GetChunkStreamId() const { return chunkStreamId; }
  bool IsMessageComplete() const { return messageComplete; }
  // Bytes of body storage this chunk stream holds.
  uint32_t GetBodyCapacity() const { return body ? body->Capacity() : 0; }
  // A play session takes the chunk streams over; they then answer to it.
  void SetConnection(RTMPBaseClass* connection) { this->connection = connection; }
  // A copy for connection, with storage of the calling thread's own: a
  // connection handed to another thread keeps nothing allocated by the
  // thread that parsed its first messages (those scattered leftovers kept
  // whole pages of that thread's heap). A body under way is copied, an
  // idle one is not.
  std::unique_ptr<RtmpChunkStream> CopyFor(RTMPBaseClass* connection) const;
  void SetCloseAfterReply(bool value) { closeAfterReply = value; }
  bool IsCloseAfterReply() const { return closeAfterReply; }

  // Dispatch of the complete message in body.
  bool OnMessage(bool& reply);
  bool OnSetChunkSize();
  bool OnWindowAckSize();
  bool OnUserControl(bool& reply);
  // Handlers of the role's messages: media and data go to the processor of
  // their message stream (rtmp_message_routing.cpp), commands to the
  // role's table (rtmp_commands.cpp).
  bool OnAudioMessage(const uint8_t* body, uint32_t length, uint32_t timestamp);
  bool OnVideoMessage(const uint8_t* body, uint32_t length, uint32_t timestamp);
  bool OnDataMessage(const uint8_t* body, uint32_t length);
  bool OnCommand(bool& reply, const uint8_t* body, uint32_t length);
  bool OnAmf3Command(bool& reply, const uint8_t* body, uint32_t length);
  bool OnAggregateMessage(bool& reply);

  // Server-role commands; each reads its command from the start of body.
  bool OnConnect(const uint8_t* body, uint32_t length);
  bool OnCreateStream(const uint8_t* body, uint32_t length);
  bool OnInitStream(const uint8_t* body, uint32_t length);
  bool OnPublish(const uint8_t* body, uint32_t length);
  bool OnFCPublish(const uint8_t* body, uint32_t length);
  bool OnDeleteStream(const uint8_t* body, uint32_t length);
  // Play commands (rtmp_play_command.cpp): "play" on listener connections
  // and play sessions, "closeStream" and "pause" on play sessions.
  bool OnPlay(const uint8_t* body, uint32_t length);
  bool OnCloseStream(const uint8_t* body, uint32_t length);
  bool OnPause(const uint8_t* body, uint32_t length);
  // Client roles (pull 1, push 2): the remote server's replies
  // (rtmp_client_replies.cpp).
  bool OnClientCommand(const std::string& name, const uint8_t* body, uint32_t length);
  bool OnConnectResult(const uint8_t* body, uint32_t length);
  bool OnCreateStreamResult(const uint8_t* body, uint32_t length);
  bool OnPlayStatus(const uint8_t* body, uint32_t length);
  bool IsStreamNotFoundStatus(const uint8_t* body, uint32_t length);
  bool OnPublishStatus(const uint8_t* body, uint32_t length);
  // Both: the onStatus of a play or publish request; start_code answers it,
  // the ignored codes (play only) leave it waiting, anything else fails it.
  bool OnStreamStatus(const uint8_t* body, uint32_t length, const char* what, const char* start_code, bool play);
  bool OnSetChallenge(const uint8_t* body, uint32_t length);
  void OnLlnwAuthError(const uint8_t* body, uint32_t length);
  void OnAdobeAuthError(const uint8_t* body, uint32_t length);
  // The credential check of "connect" (raw: the application as sent).
  bool AuthenticateConnect(const std::string& raw_app, double object_encoding);
  bool SendConnectResult(double object_encoding);
  bool SendAuthRequired();
  bool SendAuthChallenge(const std::string& user);
  bool SendAuthFailed();

  // The message being received (tests and handlers).
  uint32_t GetTimestamp() const { return timestamp; }
  uint32_t GetMessageLength() const { return messageLength; }
  uint8_t GetMessageType() const { return messageType; }
  uint32_t GetMessageStreamId() const { return messageStreamId; }

 private:
  // The message stream of the message's id; none: logged in the words of
  // command ("unknown message stream id for <command> command, ...").
  std::shared_ptr<RTMPMessageStream> FindCommandMessageStream(const char* command) const;
  // Makes room for needed bytes of the message (at most messageLength),
  // within the connection's cap on body storage.
  bool PrepareBody(uint64_t needed);
  uint32_t BodySize() const { return body ? body->Size() : 0; }

  RTMPBaseClass* connection;
  uint32_t timestamp = 0;
  uint32_t timestampField = 0;
  uint32_t messageLength = 0;
  uint8_t messageType = 0;
  uint32_t messageStreamId = 0;
  // Grows with the bytes received, at most to the announced length of the
  // message, so a header alone reserves nothing; kept for the next message.
  std::unique_ptr<SocketBuffer> body;
  uint32_t chunkPayloadSize = 0;
  uint32_t chunkPayloadReceived = 0;
  bool expectHeader = true;
  uint16_t chunkStreamId;
  bool closeAfterReply = false;
  bool messageComplete = true;
  int32_t partialDelta = 0;
};

using RtmpChunkStreamMap = std::map<uint16_t, std::unique_ptr<RtmpChunkStream>>;
