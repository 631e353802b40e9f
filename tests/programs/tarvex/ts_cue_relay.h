#pragma once
// A UDP relay between an MPEG-TS encoder and the server that adds what
// ffmpeg cannot make: an SCTE-35 stream (announced in the PMT, sections
// written by the project's own splice_insert writer at times given in the
// video's clock). It reads the video PTS from the PES headers, so a cue is
// sent when the video it belongs to passes. Datagrams of whole 188-byte
// packets only (ffmpeg's pkt_size=1316).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "formats/mpeg2_crc32.h"
#include "formats/scte35.h"

namespace test {

class TsCueRelay {
 public:
  static constexpr uint16_t kCuePid = 0x1F0;

  // One splice_insert: sent once the video PTS reaches send_at (90 kHz, on
  // the relay's own count of the video clock from its first PTS), splicing
  // lead ticks later.
  struct Cue {
    uint64_t send_at = 0;
    uint64_t lead = 90000;
    uint32_t event_id = 0;
    bool out = true;
    uint64_t duration = 0;
    bool sent = false;
  };

  TsCueRelay(int listen_port, int target_port) {
    in_ = socket(AF_INET, SOCK_DGRAM, 0);
    out_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listen_port));
    bound_ = bind(in_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    target_ = address;
    target_.sin_port = htons(static_cast<uint16_t>(target_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~TsCueRelay() {
    stop_ = true;
    thread_.join();
    close(in_);
    close(out_);
  }
  TsCueRelay(const TsCueRelay&) = delete;
  TsCueRelay& operator=(const TsCueRelay&) = delete;

  bool Bound() const { return bound_; }
  void Add(const Cue& cue) {
    std::lock_guard<std::mutex> guard(mutex_);
    cues_.push_back(cue);
  }
  size_t Sent() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const Cue& cue : cues_) n += cue.sent ? 1 : 0;
    return n;
  }

 private:
  void Run() {
    std::vector<uint8_t> datagram(65536);
    while (!stop_) {
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(in_, datagram.data(), datagram.size(), 0);
      if (n <= 0 || n % 188 != 0) continue;
      std::vector<uint8_t> out;
      for (ssize_t at = 0; at < n; at += 188) Relay(datagram.data() + at, out);
      for (size_t at = 0; at < out.size(); at += 1316) {
        const size_t size = std::min<size_t>(1316, out.size() - at);
        sendto(out_, out.data() + at, size, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_));
      }
    }
  }

  static uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
  static bool Pusi(const uint8_t* p) { return (p[1] & 0x40) != 0; }
  // The payload offset, 188 when the packet has none.
  static size_t PayloadAt(const uint8_t* p) {
    const uint8_t control = (p[3] >> 4) & 3;
    if ((control & 1) == 0) return 188;
    return control == 3 ? 5 + p[4] : 4;
  }

  void Relay(const uint8_t* packet, std::vector<uint8_t>& out) {
    if (packet[0] != 0x47) return;
    const uint16_t pid = Pid(packet);
    const size_t at = PayloadAt(packet);
    if (pid == 0 && Pusi(packet) && at + 1 < 188) {
      // PAT: the first program's PMT PID.
      const uint8_t* section = packet + at + 1 + packet[at];
      if (section + 16 <= packet + 188) pmt_pid_ = static_cast<uint16_t>(((section[10] & 0x1F) << 8) | section[11]);
    } else if (pmt_pid_ != 0 && pid == pmt_pid_ && Pusi(packet) && at + 1 < 188) {
      out.insert(out.end(), packet, packet + 188);
      AnnounceCues(out.data() + out.size() - 188, at);
      return;
    } else if (pid == 0x100 && Pusi(packet) && at + 14 <= 188) {
      const uint8_t* pes = packet + at;
      if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80) != 0) {
        const uint64_t pts = (static_cast<uint64_t>(pes[9] & 0x0E) << 29) | (static_cast<uint64_t>(pes[10]) << 22) |
                             (static_cast<uint64_t>(pes[11] & 0xFE) << 14) | (static_cast<uint64_t>(pes[12]) << 7) |
                             (pes[13] >> 1);
        if (!first_pts_known_) {
          first_pts_known_ = true;
          first_pts_ = pts;
        }
        const uint64_t elapsed = (pts - first_pts_) & ((1ULL << 33) - 1);
        std::lock_guard<std::mutex> guard(mutex_);
        for (Cue& cue : cues_) {
          if (cue.sent || elapsed < cue.send_at) continue;
          cue.sent = true;
          WriteCue(cue, (pts + cue.lead) & ((1ULL << 33) - 1), out);
        }
      }
    }
    out.insert(out.end(), packet, packet + 188);
  }

  // Adds the cue stream (stream type 0x86) to a PMT that fits its packet.
  void AnnounceCues(uint8_t* packet, size_t at) {
    uint8_t* section = packet + at + 1 + packet[at];
    const size_t room = static_cast<size_t>(packet + 188 - section);
    if (room < 12 || section[0] != 0x02) return;
    const size_t length = static_cast<size_t>(((section[1] & 0x0F) << 8) | section[2]);
    if (3 + length + 5 > room) return;
    uint8_t* crc = section + 3 + length - 4;
    const uint8_t entry[5] = {0x86, static_cast<uint8_t>(0xE0 | (kCuePid >> 8)), static_cast<uint8_t>(kCuePid & 0xFF),
                              0xF0, 0x00};
    std::memmove(crc + 5, crc, 4);
    std::memcpy(crc, entry, 5);
    const size_t grown = length + 5;
    section[1] = static_cast<uint8_t>((section[1] & 0xF0) | (grown >> 8));
    section[2] = static_cast<uint8_t>(grown);
    const uint32_t value = Mpeg2Crc32(section, 3 + grown - 4);
    uint8_t* c = section + 3 + grown - 4;
    for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }

  void WriteCue(const Cue& cue, uint64_t pts, std::vector<uint8_t>& out) {
    uint8_t section[kMaxSpliceInsertSectionSize];
    const uint32_t size =
        WriteSpliceInfoSection(section, sizeof(section), cue.event_id, cue.out, false, cue.duration, pts);
    if (size == 0) return;
    uint8_t packet[188];
    std::memset(packet, 0xFF, sizeof(packet));
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(0x40 | (kCuePid >> 8));
    packet[2] = static_cast<uint8_t>(kCuePid & 0xFF);
    packet[3] = static_cast<uint8_t>(0x10 | (cue_counter_++ & 0x0F));
    packet[4] = 0;  // pointer_field
    std::memcpy(packet + 5, section, size);
    out.insert(out.end(), packet, packet + 188);
  }

  int in_ = -1;
  int out_ = -1;
  bool bound_ = false;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Cue> cues_;
  uint16_t pmt_pid_ = 0;
  bool first_pts_known_ = false;
  uint64_t first_pts_ = 0;
  uint8_t cue_counter_ = 0;
  std::thread thread_;
};

}  // namespace test
