#include "rtmp/rtmp_message_writer.h"

#include <algorithm>

#include "rtmp/amf0/byte_order.h"

namespace {

constexpr uint32_t kExtended = 0xFFFFFF;

uint8_t ChunkStreamFor(uint8_t message_type) {
  switch (message_type) {
    case 8: return 6;
    case 9: return 5;
    default: return 4;
  }
}

}  // namespace

RtmpChunkHeaderState::RtmpChunkHeaderState(uint8_t message_type)
    : messageType(message_type), chunkStreamId(ChunkStreamFor(message_type)) {}

void RtmpChunkHeaderState::MakeHeader(uint32_t length, uint32_t timestamp, RtmpChunkHeader& header) {
  int32_t form;
  if (lastForm < 0 || timestamp < lastTimestamp) {
    form = 0;
    lastDelta = timestamp;
    lastLength = length;
  } else if (length != lastLength) {
    form = 1;
    lastDelta = timestamp - lastTimestamp;
    lastLength = length;
  } else if (timestamp - lastTimestamp == lastDelta) {
    form = 3;
  } else {
    form = 2;
    lastDelta = timestamp - lastTimestamp;
  }
  lastTimestamp = timestamp;
  lastForm = form;

  // Form 0 carries the absolute timestamp, the others the delta.
  const uint32_t value = form == 0 ? timestamp : lastDelta;
  const bool extended = value >= kExtended;
  uint8_t* p = header.bytes;
  *p++ = static_cast<uint8_t>(form << 6 | chunkStreamId);
  if (form <= 2) {
    WriteUInt24BE(p, extended ? kExtended : value);
    p += 3;
  }
  if (form <= 1) {
    WriteUInt24BE(p, length);
    p += 3;
    *p++ = messageType;
  }
  if (form == 0) {
    WriteUInt32LE(p, messageStreamId);
    p += 4;
  }
  if (extended) {
    WriteUInt32BE(p, value);
    p += 4;
  }
  header.length = static_cast<uint32_t>(p - header.bytes);
  header.sent = 0;
  header.continuation[0] = static_cast<uint8_t>(0xC0 | chunkStreamId);
  header.continuationLength = 1;
  if (extended) {
    WriteUInt32BE(header.continuation + 1, value);
    header.continuationLength = 5;
  }
}

int RtmpItemHeaderStateIndex(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::Metadata: return 0;
    case RtmpBufferItemType::AacSequenceHeader:
    case RtmpBufferItemType::AudioFrame: return 1;
    case RtmpBufferItemType::AvcSequenceHeader:
    case RtmpBufferItemType::HevcSequenceHeader:
    case RtmpBufferItemType::Av1SequenceHeader:
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::AvcInterFrame:
    case RtmpBufferItemType::HevcInterFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Vp6KeyFrame:
    case RtmpBufferItemType::Vp6InterFrame:
    case RtmpBufferItemType::Av1InterFrame:
    case RtmpBufferItemType::Av1KeyFrame: return 2;
    default: return -1;
  }
}

uint64_t RtmpItemWireSize(const RtmpChunkHeader& header, uint32_t size, uint32_t chunk_size) {
  uint64_t chunks = 1;
  if (chunk_size > 0 && size > chunk_size) chunks = (uint64_t{size} + chunk_size - 1) / chunk_size;
  return header.length + uint64_t{size} + (chunks - 1) * header.continuationLength;
}

size_t RtmpItemWireSegments(const RtmpChunkHeader& header, const uint8_t* data, uint32_t size, uint32_t chunk_size,
                            uint64_t offset, iovec* out, size_t max) {
  size_t count = 0;
  auto add = [&](const uint8_t* from, uint64_t length) {
    if (length == 0 || count >= max) return;
    out[count].iov_base = const_cast<uint8_t*>(from);
    out[count].iov_len = static_cast<size_t>(length);
    ++count;
  };
  if (offset < header.length) {
    add(header.bytes + offset, header.length - offset);
    offset = header.length;
  }
  const uint64_t chunk = chunk_size > 0 && size > chunk_size ? chunk_size : (size > 0 ? size : 1);
  const uint64_t first = std::min<uint64_t>(chunk, size);
  uint64_t at = offset - header.length;
  // Payload bytes before `at`, and where `at` falls within its chunk.
  uint64_t payload;
  if (at < first) {
    add(data + at, first - at);
    payload = first;
  } else {
    at -= first;
    const uint64_t stride = header.continuationLength + chunk;
    const uint64_t index = at / stride;
    const uint64_t within = at % stride;
    payload = first + index * chunk;
    if (payload >= size) return count;
    if (within < header.continuationLength) {
      add(header.continuation + within, header.continuationLength - within);
      const uint64_t length = std::min<uint64_t>(chunk, size - payload);
      add(data + payload, length);
      payload += length;
    } else {
      const uint64_t skip = within - header.continuationLength;
      const uint64_t length = std::min<uint64_t>(chunk, size - payload);
      if (skip < length) add(data + payload + skip, length - skip);
      payload += length;
    }
  }
  while (payload < size && count + 2 <= max) {
    add(header.continuation, header.continuationLength);
    const uint64_t length = std::min<uint64_t>(chunk, size - payload);
    add(data + payload, length);
    payload += length;
  }
  return count;
}
