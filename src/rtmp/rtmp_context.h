#pragma once
// The hand-off record of an RTMP play connection, from the RTMP listener or
// its workers to the rtmp_sender pool. The socket, its TLS objects and the
// peer's chunk streams move to the sender that pops it; the chunk streams
// still point at the connection that made them until the play session
// takes them over (RtmpChunkStream::SetConnection).
#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class SslContextCache;
class RtmpChunkStream;

struct RtmpContext {
  int socket = -1;
  SSL* ssl = nullptr;
  SSL_CTX* ssl_context = nullptr;
  SslContextCache* ssl_context_cache = nullptr;
  std::string app;
  std::string stream;
  std::string authSign;
  std::string flashVer;
  std::string pageUrl;
  std::string tcUrlHost;
  uint32_t ackWindow = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesAtLastAck = 0;
  uint32_t clientBufferMs = 0;
  std::shared_ptr<std::map<uint16_t, std::unique_ptr<RtmpChunkStream>>> chunkStreams;
};
