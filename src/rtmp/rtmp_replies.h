#pragma once
// Replies of the server role, each queued whole as one format-0 chunk (the
// peer was told a chunk size of at least 1 MB before any of them).
#include <cstddef>
#include <cstdint>
#include <string>

class SocketBuffer;

// The 12-byte header and the body, as two appends.
bool QueueRtmpMessage(SocketBuffer& out, uint8_t chunk_stream, uint8_t type, uint32_t message_stream_id,
                      const uint8_t* body, size_t length);
// User Control StreamBegin for message_stream_id.
bool QueueStreamBegin(SocketBuffer& out, uint32_t message_stream_id);
// "onStatus", 0, null, {level, code, description, clientid [, details]}:
// NetStream.Play.Start (found) or NetStream.Play.StreamNotFound (level
// "error") for stream on message_stream_id.
bool QueuePlayStatus(SocketBuffer& out, uint32_t message_stream_id, bool found, const std::string& stream,
                     double client_id);
// "onStatus" NetStream.Publish.Start for name on message_stream_id.
bool QueuePublishStart(SocketBuffer& out, uint32_t message_stream_id, const std::string& name);
// "onStatus" of level "error" with code (kPublishDenied, or
// "NetStream.Publish.BadName") and description on message_stream_id: a
// refused publish, which the peers show by its description.
bool QueuePublishRefusal(SocketBuffer& out, uint32_t message_stream_id, const char* code,
                         const std::string& description);
inline constexpr const char* kPublishDenied = "NetStream.Publish.Denied";
inline constexpr const char* kPublishSignRefused = "the publish sign was refused";
// The command name (skipped), the transaction id, a null and then the
// stream name (name set) or a number (id set) of a stream command, each
// failure logged in the words of command ("publish", "play", ...).
bool ReadStreamCommand(const uint8_t* body, uint32_t length, const char* command, std::string* name, double* id);
// "clientid": a fresh random number, 3735928559 when none can be had.
double RtmpClientId();
// A setChallenge session id as the "ClientLogin" answer writes it: at most
// six significant digits, exponent form for larger numbers.
std::string RtmpSetChallengeSessionText(double session_id);
