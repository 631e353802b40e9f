#include "rtmp/rtmp_chunk_stream.h"

#include <algorithm>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_connection.h"

namespace {

constexpr uint32_t kMaxPeerChunkSize = 16777215;

size_t BasicHeaderLength(uint8_t first) {
  switch (first & 0x3F) {
    case 0: return 2;
    case 1: return 3;
    default: return 1;
  }
}

constexpr size_t kMessageHeaderLength[4] = {11, 7, 3, 0};

}  // namespace

RtmpChunkStream::RtmpChunkStream(RTMPBaseClass* connection, uint16_t chunk_stream_id)
    : connection(connection), chunkStreamId(chunk_stream_id) {}

std::unique_ptr<RtmpChunkStream> RtmpChunkStream::CopyFor(RTMPBaseClass* owner) const {
  auto copy = std::make_unique<RtmpChunkStream>(owner, chunkStreamId);
  copy->timestamp = timestamp;
  copy->timestampField = timestampField;
  copy->messageLength = messageLength;
  copy->messageType = messageType;
  copy->messageStreamId = messageStreamId;
  copy->chunkPayloadSize = chunkPayloadSize;
  copy->chunkPayloadReceived = chunkPayloadReceived;
  copy->expectHeader = expectHeader;
  copy->closeAfterReply = closeAfterReply;
  copy->messageComplete = messageComplete;
  copy->partialDelta = partialDelta;
  if (BodySize() > 0) {
    // Room as the original had: its growth was accounted for already.
    copy->body = std::make_unique<SocketBuffer>(1, kRtmpMaxMessageLength);
    if (!copy->body->Reserve(body->Capacity()) || !copy->body->Append(body->Data(), body->Size())) return nullptr;
  }
  return copy;
}

RtmpChunkStream::~RtmpChunkStream() {
  if (body && connection != nullptr) connection->ReleaseBodyBytes(body->Capacity());
}

bool RtmpChunkStream::PrepareBody(uint64_t needed) {
  if (messageLength > kRtmpMaxMessageLength || needed > messageLength) return false;
  const uint32_t have = GetBodyCapacity();
  if (have >= needed) return true;
  // Doubling with the bytes that arrive, never past the announced length:
  // a peer holds only about twice what it actually sent.
  const uint32_t grown_size =
      static_cast<uint32_t>(std::min<uint64_t>(messageLength, std::max<uint64_t>({needed, 2ull * have, 4096})));
  if (connection == nullptr || !connection->ReserveBodyBytes(grown_size - have)) return false;
  auto grown = std::make_unique<SocketBuffer>(1, kRtmpMaxMessageLength);
  if (!grown->Reserve(grown_size)) {
    connection->ReleaseBodyBytes(grown_size - have);
    return false;
  }
  if (body && body->Size() > 0) grown->Append(body->Data(), body->Size());
  // The accounting counted the growth only; the old storage goes now.
  body = std::move(grown);
  return true;
}

uint32_t RtmpChunkStream::ParseChunk(const uint8_t* input, size_t count, size_t& consumed) {
  partialDelta = 0;
  consumed = 0;
  size_t at = 0;
  if (expectHeader) {
    if (count == 0) return kRtmpChunkNeedMore;
    const uint8_t format = input[0] >> 6;
    const size_t basic = BasicHeaderLength(input[0]);
    const size_t header = basic + kMessageHeaderLength[format];
    if (count < header) return kRtmpChunkNeedMore;
    const uint8_t* p = input + basic;
    at = header;
    if (format <= 2) {
      uint32_t field = ReadUInt24BE(p);
      if (field == 0xFFFFFF) {
        if (count < header + 4) return kRtmpChunkNeedMore;
        field = ReadUInt32BE(input + header);
        at += 4;
      }
      timestampField = field;
      if (format == 0) {
        timestamp = field;
      } else {
        timestamp += field;
      }
      if (format <= 1) {
        messageLength = ReadUInt24BE(p + 3);
        messageType = p[6];
        if (format == 0) messageStreamId = ReadUInt32LE(p + 7);
        if (body) body->Clear();
        if (messageLength > kRtmpMaxMessageLength) {
          LogError("RTMP message of %u bytes on chunk stream %u is too long", messageLength, chunkStreamId);
          return kRtmpChunkError;
        }
      }
    } else {
      if (timestampField >= 0xFFFFFF) {
        if (count < header + 4) return kRtmpChunkNeedMore;
        timestampField = ReadUInt32BE(input + header);
        at += 4;
      }
      if (BodySize() == 0) timestamp += timestampField;
    }
    const uint32_t have = BodySize();
    const uint32_t left = messageLength > have ? messageLength - have : 0;
    const uint32_t chunk_size = static_cast<uint32_t>(std::max<int32_t>(1, connection->GetPeerChunkSize()));
    chunkPayloadSize = std::min(left, chunk_size);
    consumed = at;
    if (chunkPayloadSize == 0) return kRtmpChunkDone;
    chunkPayloadReceived = 0;
    expectHeader = false;
  }
  const size_t available = count - at;
  const size_t take = std::min<size_t>(available, chunkPayloadSize - chunkPayloadReceived);
  if (take == 0) {
    consumed = at;
    return kRtmpChunkNeedMore;
  }
  // Storage follows the bytes that arrived, not the header's word.
  const uint32_t held = BodySize();
  if (uint64_t{held} + take > GetBodyCapacity() && !PrepareBody(uint64_t{held} + take)) {
    LogError("RTMP connection s=%d holds too many partly received message bytes (%llu), closing",
             connection->GetSocket(), static_cast<unsigned long long>(connection->GetBodyBytes()));
    return kRtmpChunkError | kRtmpChunkNoMemory;
  }
  if (!body || uint64_t{held} + take > messageLength) return kRtmpChunkError;
  std::memcpy(body->Data() + held, input + at, take);
  body->SetSize(held + static_cast<uint32_t>(take));
  at += take;
  consumed = at;
  chunkPayloadReceived += static_cast<uint32_t>(take);
  if (chunkPayloadReceived < chunkPayloadSize) return kRtmpChunkNeedMore;

  expectHeader = true;
  if (body->Size() >= messageLength) {
    bool reply = false;
    const bool ok = OnMessage(reply);
    if (!ok) return kRtmpChunkError;
    if (!messageComplete) {
      partialDelta = -1;
      messageComplete = true;
    }
    if (reply) {
      uint32_t result = kRtmpChunkReplyQueued | kRtmpChunkDone;
      if (closeAfterReply) result |= kRtmpChunkCloseAfterReply;
      return result;
    }
    return kRtmpChunkDone;
  }
  if (messageComplete) {
    messageComplete = false;
    partialDelta = 1;
  }
  return kRtmpChunkDone;
}

bool RtmpChunkStream::OnMessage(bool& reply) {
  reply = false;
  const Config& config = GetConfig();
  const uint8_t* data = body->Data();
  const uint32_t length = messageLength;
  bool ok = true;
  if (connection->GetMessageObserver()) connection->GetMessageObserver()(*this, data, length);
  if (chunkStreamId == 2) {
    if (messageStreamId != 0 && config.GetRtmpCheckStreamIdForProtocolControlMessages()) {
      if (messageType == 1) {
        LogError("Encoder violates the standard and sends msg_id=%d for RTMP_CHUNK_SIZE_TYPE.add "
                 "'rtmp_check_stream_id_for_protocol_control_messages = false' to tarvex.conf to FIX issue",
                 static_cast<int>(messageStreamId));
      } else if (messageType == 5) {
        LogError("Encoder violates the standard and sends msg_id=%d for RTMP_CHUNK_WINDOW_ACK_SIZE_TYPE.add "
                 "'rtmp_check_stream_id_for_protocol_control_messages = false' to tarvex.conf to FIX issue",
                 static_cast<int>(messageStreamId));
      }
    } else {
      switch (messageType) {
        case 1: ok = OnSetChunkSize(); break;
        case 2: ok = false; break;
        case 4: ok = OnUserControl(reply); break;
        case 5: ok = OnWindowAckSize(); break;
        default: break;
      }
    }
  } else {
    const bool check = config.GetRtmpCheckChunkIdForProtocolControlMessages();
    const char* control = messageType == 1   ? "RTMP_CHUNK_SIZE_TYPE"
                          : messageType == 4 ? "RTMP_CHUNK_USER_CONTROL_MESSAGE_TYPE"
                                             : "RTMP_CHUNK_WINDOW_ACK_SIZE_TYPE";
    switch (messageType) {
      case 1:
      case 4:
      case 5:
        if (check) {
          LogError("Encoder violates the standard and sends cs_id=%d msg_id=%d for %s. Add "
                   "'rtmp_check_chunk_id_for_protocol_control_messages = false' to tarvex.conf to FIX the issue",
                   chunkStreamId, static_cast<int>(messageStreamId), control);
        } else if (messageType == 1) {
          ok = OnSetChunkSize();
        } else if (messageType == 4) {
          ok = OnUserControl(reply);
        } else {
          ok = OnWindowAckSize();
        }
        break;
      case 8: ok = OnAudioMessage(data, length, timestamp); break;
      case 9: ok = OnVideoMessage(data, length, timestamp); break;
      case 17: ok = OnAmf3Command(reply, data, length); break;
      case 18: ok = OnDataMessage(data, length); break;
      case 20: ok = OnCommand(reply, data, length); break;
      case 22: ok = OnAggregateMessage(reply); break;
      default: break;
    }
  }
  body->Clear();
  return ok;
}

bool RtmpChunkStream::OnSetChunkSize() {
  if (messageLength != 4) return false;
  uint32_t value = ReadUInt32BE(body->Data());
  // A chunk size of 0 could never carry a byte of the next message, and
  // one with the top bit set is none (RTMP's sizes run from 1 to 2^31-1):
  // the stream cannot go on.
  if (value == 0 || (value & 0x80000000u) != 0) {
    LogError("RTMP connection s=%d sent Set Chunk Size %u, closing", connection->GetSocket(), value);
    return false;
  }
  if (value > kMaxPeerChunkSize) value = kMaxPeerChunkSize;
  connection->SetPeerChunkSize(static_cast<int32_t>(value));
  return true;
}

bool RtmpChunkStream::OnWindowAckSize() {
  if (messageLength != 4) return false;
  connection->SetAckWindow(ReadUInt32BE(body->Data()));
  return true;
}

bool RtmpChunkStream::OnUserControl(bool& reply) {
  if (messageLength < 2) return true;
  const uint8_t* data = body->Data();
  const uint8_t event = data[1];
  if (event == 6 && messageLength == 6) {
    uint8_t message[18] = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0x00, 0x07};
    std::memcpy(message + 14, data + 2, 4);
    if (!connection->GetSendBuffer().Append(message, sizeof(message))) return false;
    reply = true;
  } else if (event == 3 && messageLength == 10) {
    const uint32_t stream_id = ReadUInt32BE(data + 2);
    if (stream_id != 0 && connection->FindMessageStream(static_cast<uint16_t>(stream_id))) {
      connection->SetClientBufferMs(ReadUInt32BE(data + 6));
    }
  }
  return true;
}

