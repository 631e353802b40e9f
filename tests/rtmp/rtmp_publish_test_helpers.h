#pragma once
// Commands and media for the publish tests: AMF0 bodies, a seam camera
// with the registry making real packager streams, and reading the replies
// back.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp_test_seam.h"

namespace test {

// An AMF0 body built value by value.
struct Amf {
  Amf& S(const std::string& text) {
    Room(text.size() + 3);
    uint8_t* at = bytes.data() + used;
    uint8_t* cursor = at;
    rtmp_write_std_string(cursor, bytes.data() + bytes.size(), text);
    used += cursor - at;
    return *this;
  }
  Amf& N(double value) {
    Room(9);
    uint8_t* cursor = bytes.data() + used;
    rtmp_write_number(cursor, bytes.data() + bytes.size(), value);
    used += 9;
    return *this;
  }
  Amf& Null() { return Raw({kAmf0Null}); }
  Amf& Obj() { return Raw({kAmf0Object}); }
  Amf& Ecma(uint32_t count) { return Raw({kAmf0EcmaArray, 0, 0, 0, static_cast<uint8_t>(count)}); }
  Amf& End() { return Raw({0, 0, 9}); }
  Amf& Key(const std::string& name) {
    Raw({static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())});
    return Raw(Bytes(name.begin(), name.end()));
  }
  Amf& Raw(const Bytes& raw) {
    Room(raw.size());
    std::memcpy(bytes.data() + used, raw.data(), raw.size());
    used += raw.size();
    return *this;
  }
  Bytes Body() const { return Bytes(bytes.begin(), bytes.begin() + used); }
  void Room(size_t n) {
    if (bytes.size() < used + n) bytes.resize(used + n + 256);
  }
  Bytes bytes;
  size_t used = 0;
};

inline Bytes Command(const Bytes& body, uint32_t stream_id = 0) { return Chunked(3, 20, 0, body, 128, stream_id); }

inline Bytes ConnectBody(const std::string& app, const std::string& flash_ver = "FMLE/3.0 (compatible; FMSc/1.0)",
                         double transaction = 1, int object_encoding = -1) {
  Amf amf;
  amf.S("connect").N(transaction).Obj().Key("app").S(app);
  if (!flash_ver.empty()) amf.Key("flashVer").S(flash_ver);
  amf.Key("tcUrl").S("rtmp://127.0.0.1:1935/" + app);
  if (object_encoding >= 0) amf.Key("objectEncoding").N(object_encoding);
  amf.End();
  return amf.Body();
}

inline Bytes StreamCommand(const std::string& name, double transaction, double id) {
  return Amf().S(name).N(transaction).Null().N(id).Body();
}

inline Bytes PublishBody(const std::string& stream, const std::string& command = "publish") {
  return Amf().S(command).N(5).Null().S(stream).S("live").Body();
}

// True when the bytes of part (an AMF value, a whole message) occur in
// output: enough to see which replies went out.
inline bool Contains(const Bytes& output, const Bytes& part) {
  return std::search(output.begin(), output.end(), part.begin(), part.end()) != output.end();
}

// The registry makes real packager streams; connections use the process
// registry.
inline void UsePackagerStreams(const std::string& login = std::string(), const std::string& password = std::string()) {
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamSettings global;
  global.login = login;
  global.password = password;
  global.protocols = LiveProtocolFlags::kRtmp;  // a publish needs somewhere to go
  registry.SetRtmpSettings("h", RtmpInterfaceList(), global, {}, AbrSettings());
}

inline LiveStreamInfo* Live(const std::string& name) {
  LiveStreamInfoPtr info = LiveStreamManager::GetInstance().FindStream(name);
  return dynamic_cast<LiveStreamInfo*>(info.get());
}

// A handshaken seam camera that has connected to app and made message
// stream 1.
struct Publisher : SeamCamera {
  explicit Publisher(const std::string& app = "live", const std::string& flash_ver = "FMLE/3.0") {
    Handshake();
    Feed(Command(ConnectBody(app, flash_ver)));
    Feed(Command(Amf().S("createStream").N(2).Null().Body()));
  }
  void Send(uint8_t type, const Bytes& body, uint32_t timestamp = 0, uint32_t stream_id = 1) {
    Feed(Chunked(type == 20 ? 3 : 4, type, timestamp, body, 128, stream_id));
  }
};

}  // namespace test
