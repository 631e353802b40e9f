#pragma once
// The MPEG-TS inputs a camera thread drives: the base every input shares
// (settings, socket, transport stream, packet cutter, bitrate counters) and
// the UDP camera (unicast, any-source or source-specific multicast, plain
// or RTP-framed datagrams).
#include <cstdint>
#include <memory>
#include <string>

#include "mpegts/mpeg2ts_camera_info.h"
#include "mpegts/mpeg2ts_packet_cutter.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace OS {
class ISelector;
}

class Mpeg2TSBaseCamera {
 public:
  // stream_key: the transport stream's name instead of the id (transient
  // inputs). probe_listener: the camera only probes and publishes nothing
  // until StopProbing. publish_listener: who gets the programs once the
  // camera publishes; null is the process-wide MPEG2TSLiveStreamManager.
  Mpeg2TSBaseCamera(const UDPCameraInfo& settings, OS::ISelector* selector, const std::string& stream_key = "",
                    IMpeg2TSTransportListener* probe_listener = nullptr, const std::string& publisher_address = "",
                    IMpeg2TSTransportListener* publish_listener = nullptr);
  virtual ~Mpeg2TSBaseCamera();
  Mpeg2TSBaseCamera(const Mpeg2TSBaseCamera&) = delete;
  Mpeg2TSBaseCamera& operator=(const Mpeg2TSBaseCamera&) = delete;

  virtual bool Open() = 0;
  virtual bool FollowRedirect() { return false; }
  virtual bool HasRedirect() const { return false; }
  virtual bool IsChanged(const UDPCameraInfo& settings) const = 0;
  // False: the input failed or ended.
  virtual bool OnSocketEvent(uint32_t events) = 0;
  virtual bool IsActive() { return true; }
  virtual void Close();
  virtual uint64_t GetProgramsStamp() const { return stream_.GetProgramsStamp(); }
  virtual void GetProgramsInfo(Mpeg2tsProgramsInfo& info) const { stream_.GetProgramsInfo(info); }
  virtual bool IsWaiting() const { return false; }
  virtual bool KeepsConnection() const { return false; }
  virtual int64_t GetWaitTime() const { return 0; }
  virtual bool OnWaitTimer() { return false; }
  virtual bool HasFallbackUrls() const { return false; }
  virtual bool TakeActivity() { return stream_.TakeActivity(); }

  void FeedData(const uint8_t* data, uint32_t length) { cutter_.FeedData(data, length); }
  void Resync() { cutter_.Resync(); }
  // Counts bytes that bypass the cutter (samples handed to the listener).
  void AddReceivedBytes(uint64_t n) { cutter_.AddBytes(n); }
  void Flush() { stream_.Flush(); }
  int GetSocket() const { return socket_; }
  const UDPCameraInfo& GetInfo() const { return settings_; }
  bool IsProbing() const { return probing_; }
  void StopProbing();
  void RefreshPrograms() { stream_.ExpirePrograms(); }
  // At most one sample every 11 s; false when none is due.
  bool TakeBitrateSample(int64_t now, Mpeg2tsCameraStatus& out);
  Mpeg2tsTransportStream& GetTransportStream() { return stream_; }

 protected:
  void SetSocket(int socket) {
    socket_ = socket;
    cutter_.SetSocket(socket);
  }
  OS::ISelector* GetSelector() const { return selector_; }

  UDPCameraInfo settings_;

 private:
  OS::ISelector* selector_;
  IMpeg2TSTransportListener* publish_listener_;
  int socket_ = -1;
  Mpeg2tsTransportStream stream_;
  Mpeg2tsPacketCutter cutter_;
  int64_t last_sample_ = 0;
  bool probing_ = false;
};

class Mpeg2TSUDPCamera final : public Mpeg2TSBaseCamera {
 public:
  // Datagrams read per readiness event at most: a busy camera gives the
  // other sockets of its thread a turn.
  static constexpr int kMaxDatagramsPerEvent = 32;
  static constexpr uint32_t kReceiveSize = 18800;

  Mpeg2TSUDPCamera(const UDPCameraInfo& settings, OS::ISelector* selector,
                   IMpeg2TSTransportListener* publish_listener = nullptr);

  bool Open() override;
  bool IsChanged(const UDPCameraInfo& settings) const override;
  bool OnSocketEvent(uint32_t events) override;
  // Reads what is waiting (a bounded number of datagrams); false when the
  // socket failed.
  bool Receive();

  // Why the last Open could not bind the port (the errno text), empty
  // when it did: the camera thread reports it as a listener's failure.
  const std::string& GetBindFailure() const { return bind_failure_; }

 private:
  std::string bind_failure_;
  std::string ip_;
  uint16_t port_;
  std::string miface_;
  std::string sourceaddr_;
  std::string reuse_;
};
