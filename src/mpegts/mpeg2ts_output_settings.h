#pragma once
// One MPEG-TS output target of the "UDPSenderSettings" section, copied by
// value between the output manager, the sender threads and the senders.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Bits: a sender thread asks for the outputs in its mask. Nothing asks for
// RIST; such outputs are only kept and written back.
enum Mpeg2tsOutputProtocol : uint8_t {
  kMpeg2tsOutputUdp = 1,
  kMpeg2tsOutputSrt = 2,
  kMpeg2tsOutputRist = 4,
};

enum Mpeg2tsOutputSendMode : uint8_t {
  kMpeg2tsSendPush = 0,
  kMpeg2tsSendListen = 1,
  kMpeg2tsSendRendezvous = 2,
};

struct Mpeg2tsOutputSource {
  std::string app;
  std::string stream;
  uint16_t pmt_pid = 0;
  uint16_t v_pid = 0;
  uint16_t a_pid = 0;
  uint16_t program_number = 0;  // 0: the sender assigns one
  uint8_t service_type = 0;
  std::string provider_name;
  std::string service_name;

  bool IsValid() const;
  bool Equals(const Mpeg2tsOutputSource& other) const;
};

struct Mpeg2tsOutputSettings {
  std::string id;
  std::string rid;
  std::string ip;
  int32_t port = 0;
  Mpeg2tsOutputProtocol protocol = kMpeg2tsOutputUdp;
  uint8_t ttl = 1;
  int64_t mux_rate = -1;  // kbit/s; -1 when not set
  uint64_t mux_delay = 0;
  uint64_t max_mux_delay = 0;
  std::vector<Mpeg2tsOutputSource> src;
  Mpeg2tsOutputSendMode send_mode = kMpeg2tsSendPush;
  std::string rendezvous_ip;
  int32_t rendezvous_port = 0;
  std::map<std::string, std::string> parameters;
  std::string local_ip;
  uint16_t local_port = 0;
  uint16_t transport_stream_id = 0;
  uint16_t original_network_id = 0;
  uint64_t max_cbr_buffer = 0;
  uint64_t start_cbr_buffer = 0;
  std::string cam;  // set: forward this camera's raw stream, src ignored

  bool IsValid() const;
};

// By exact text: anything unknown is udp / push.
Mpeg2tsOutputProtocol Mpeg2tsOutputProtocolFromText(const std::string& text);
Mpeg2tsOutputSendMode Mpeg2tsOutputSendModeFromText(const std::string& text);
