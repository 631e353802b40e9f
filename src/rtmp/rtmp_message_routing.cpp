// Media, data and aggregate messages of a chunk stream, handed to the
// processor of their message stream.
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "core/base/socket_buffer.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_connection.h"

namespace {

RTMPMessageStreamPtr FindProcessor(RTMPBaseClass& connection, uint32_t id) {
  return id <= 65535 ? connection.FindMessageStream(static_cast<uint16_t>(id)) : nullptr;
}

// The parser's own line says what it refused; this one says whose media it
// was, so an operator can find the encoder.
void LogRefusedMedia(const RTMPBaseClass& connection, const RTMPMessageStream& processor, const char* kind) {
  uint16_t port = 0;
  const std::string ip = GetSocketPeerIp(connection.GetSocket(), &port);
  const std::string& name = processor.GetStreamName();
  const std::string stream = name.empty() ? connection.GetApp() + "/" + connection.GetStream() : name;
  LogWarning("refused RTMP %s message from client=%s:%u stream='%s', closing s=%d", kind, ip.c_str(),
           static_cast<unsigned>(port), Utils::EscapeLogBytes(Utils::MaskUrlSecrets(stream)).c_str(),
           connection.GetSocket());
}

}  // namespace

bool RtmpChunkStream::OnAudioMessage(const uint8_t* body, uint32_t length, uint32_t timestamp) {
  RTMPMessageStreamPtr processor = FindProcessor(*connection, messageStreamId);
  if (!processor) {
    LogError("unknown message stream id for AudioMessage, msg_id=%d", static_cast<int>(messageStreamId));
    return false;
  }
  // Taken over by a newer publisher: this one ends without a fault.
  if (processor->IsStreamStopped()) {
    connection->EndStoppedPublish(static_cast<uint16_t>(messageStreamId));
    return false;
  }
  if (processor->OnAudioMessage(body, length, timestamp)) return true;
  LogRefusedMedia(*connection, *processor, "audio");
  return false;
}

bool RtmpChunkStream::OnVideoMessage(const uint8_t* body, uint32_t length, uint32_t timestamp) {
  RTMPMessageStreamPtr processor = FindProcessor(*connection, messageStreamId);
  if (!processor) {
    LogError("unknown message stream id for VideoMessage, msg_id=%d", static_cast<int>(messageStreamId));
    return false;
  }
  // Taken over by a newer publisher: this one ends without a fault.
  if (processor->IsStreamStopped()) {
    connection->EndStoppedPublish(static_cast<uint16_t>(messageStreamId));
    return false;
  }
  if (processor->OnVideoMessage(body, length, timestamp)) return true;
  LogRefusedMedia(*connection, *processor, "video");
  return false;
}

bool RtmpChunkStream::OnDataMessage(const uint8_t* body, uint32_t length) {
  RTMPMessageStreamPtr processor = FindProcessor(*connection, messageStreamId);
  if (!processor) {
    LogError("unknown message stream id for DataMessageAMF0, msg_id=%d", static_cast<int>(messageStreamId));
    return true;
  }
  // Data never ends the connection.
  processor->OnDataMessage(body, length);
  return true;
}

bool RtmpChunkStream::OnAggregateMessage(bool& reply) {
  const uint8_t* data = body->Data();
  const uint32_t length = messageLength;
  const uint32_t aggregate_time = timestamp;
  uint32_t base = 0;
  bool first = true;
  size_t position = 0;
  while (position < length) {
    if (length - position < 15) {
      LogError("failed to process aggregated message. Format is wrong");
      return false;
    }
    const uint8_t* tag = data + position;
    const uint32_t size = ReadUInt24BE(tag + 1);
    if (uint64_t{position} + size + 15 > length) {
      LogError("failed to process aggregated message. Submessage payload size invalid");
      return false;
    }
    const uint32_t tag_time = ReadUInt24BE(tag + 4) | (uint32_t{tag[7]} << 24);
    if (first) {
      base = tag_time;
      first = false;
    }
    const uint32_t time = aggregate_time + tag_time - base;
    const uint8_t* payload = tag + 11;
    bool ok = true;
    switch (tag[0]) {
      case 8: ok = OnAudioMessage(payload, size, time); break;
      case 9: ok = OnVideoMessage(payload, size, time); break;
      case 18: ok = OnDataMessage(payload, size); break;
      case 20: {
        bool queued = false;
        ok = OnCommand(queued, payload, size);
        reply = reply || queued;
        break;
      }
      case 17: {
        bool queued = false;
        ok = OnAmf3Command(queued, payload, size);
        reply = reply || queued;
        break;
      }
      case 22:
        LogError("failed to process aggregated message. Don't support aggregated submessages");
        return false;
      default: break;
    }
    if (!ok) return false;
    position += 11 + size + 4;
  }
  return true;
}
