#pragma once
// Authorisation of SRT publishers that name their stream in the SRT stream
// id ("app/stream?srtauth=..." or "...?publishsign=..."): the stream id
// split, the signature and "srtauth" decision, the publishers' password file
// with its IP rules and per-user SRT options, and the listen callback that
// libsrt runs during each caller's handshake.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "mpegts/mpeg2ts_camera_info.h"

class Mpeg2TsSrtCamera;
struct json_object;

// The camera parameter naming the password file ("none": no file).
inline constexpr char kSrtPasswordPathParameter[] = "tarvex-srt-password-path";

struct SrtStreamId {
  std::string application;
  std::string stream;
  std::string publishsign;
  std::string srtauth;
};

// False for a text with fewer than two "/"-separated parts.
bool ParseSrtStreamId(const std::string& stream_id, SrtStreamId& out);

// camera null: a synchronous check (no pending answer). pending and user
// may be null.
bool SrtUrlAuth(const std::string& application, const std::string& stream, const std::string& ip,
                const std::string& publishsign, const std::string& srtauth, Mpeg2TsSrtCamera* camera, bool* pending,
                std::string* user, bool srtauth_required);

// The password file's decision for one caller; on acceptance the user's
// SRT options are applied to socket (not when socket is -1).
bool CheckSrtPasswordFile(const std::string& path, const std::string& text, int socket, const std::string& ip,
                          const std::string& user, const std::string& application, const std::string& stream);
void CollectSrtIpRules(json_object* object, std::string& deny, std::string& allow);
bool CheckSrtDenyList(const std::string& path, const std::string& ip, const std::string& list);
bool CheckSrtAllowList(const std::string& path, const std::string& ip, const std::string& list);
bool ApplySrtUserOptions(int socket, json_object* user);

// The listen camera's settings, handed to libsrt as the callback's opaque
// value; never changed while installed.
struct SrtListenCallbackContext {
  UDPCameraInfo settings;
};

// srt_listen_callback's hook: 0 accepts the caller, -1 refuses it.
int SrtListenCallback(void* context, int socket, int handshake_version, const sockaddr* peer,
                      const char* stream_id);
