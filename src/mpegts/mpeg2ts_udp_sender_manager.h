#pragma once
// The one owner of the MPEG-TS outputs: the validated targets of the
// "UDPSenderSettings" section, the live streams registered right now, and a
// generation that moves with either so the sender threads can poll for a
// change. It sends nothing itself. It also keeps the status of the SRT
// outputs and of the callers of SRT listen outputs, and the restream
// buffers through which a camera's raw stream reaches the outputs.
//
// Lock order: settings before status, settings before restream; status and
// restream are never held together. The stream registry calls the observer
// operations under its own lock, which therefore comes before settings.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "mpegts/mpeg2ts_output_settings.h"
#include "mpegts/mpeg2ts_restream_buffer.h"
#include "srt/lib/srt_socket.h"

struct SrtOutputStatus {
  std::string rid;
  std::string description;
  bool connected = false;
  uint32_t retryCount = 0;
  SrtStatistics statistics{};
  Mpeg2tsOutputSendMode sendMode = kMpeg2tsSendListen;
};

struct SrtListenerClientStatus {
  std::string rid;
  SrtStatistics statistics{};
};

class DrmManager;

class Mpeg2tsUDPSenderManager : public LiveStreamObserver {
 public:
  using StreamMap = std::map<std::string, RtmpStreamBufferPtr>;

  static Mpeg2tsUDPSenderManager& Instance();
  // Tests build their own; the server uses Instance().
  Mpeg2tsUDPSenderManager() = default;
  virtual ~Mpeg2tsUDPSenderManager() = default;

  void RegisterObserver();

  // outputs: the entries that passed IsValid. An unchanged hash is a no-op.
  void ApplySettings(const std::string& hash, std::vector<Mpeg2tsOutputSettings> outputs);
  std::string GetSettingsHash() const;
  // False when generation is current (it takes in ProtectionGeneration).
  // Otherwise copies the outputs whose protocol is in mask and every
  // registered stream, but for a protected application's streams and the
  // camera forwarding ("cam") of a camera feeding one.
  bool GetSettings(uint64_t& generation, std::vector<Mpeg2tsOutputSettings>& outputs, StreamMap& streams,
                   uint8_t mask) const;

  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override;
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override;

  void SetSrtSenderStatus(const Mpeg2tsOutputSettings& output, const std::string& description, bool connected,
                          const SrtStatistics* statistics);
  void RemoveSrtSenderStatus(const std::string& id);
  void IncrementRetryCount(const std::string& id);
  // Without statistics the client's entry goes.
  void SetListenerClientStatus(const std::string& description, const std::string& rid,
                               const SrtStatistics* statistics);

  // "UDPSenderSettings":{...} for the rules file.
  void WriteSettingsJson(std::ostream& out) const;
  // "SrtSenders":[...] for the management API.
  void WriteSrtSendersJson(std::ostream& out) const;
  // The per-rid groups of the panel's sync request.
  std::string BuildSrtSenderStats() const;

  void AddRestreamBuffers(const std::set<std::string>& ids);
  void RemoveRestreamBuffers(const std::set<std::string>& ids);
  // With start, the buffer begins to fill (an output forwards it); the
  // demultiplexer only feeds it and takes it without.
  std::shared_ptr<Mpeg2TsRestreamBuffer> GetRestreamBuffer(const std::string& id, bool start = false) const;
  void StopRestreamBuffers(const std::set<std::string>& ids);

 private:
  static void WriteOutputJson(std::ostream& out, const Mpeg2tsOutputSettings& output);
  // A stream made of camera belongs to a protected application.
  bool RefusesCamera(DrmManager& drm, const std::string& camera) const;
  static void WriteSenderStatusJson(std::ostream& out, const SrtOutputStatus& status);
  static void WriteListenerClientJson(std::ostream& out, const std::string& description,
                                      const SrtListenerClientStatus& status);

  mutable std::mutex settings_lock_;
  std::string settings_hash_;
  std::vector<Mpeg2tsOutputSettings> outputs_;
  StreamMap streams_;
  uint64_t generation_ = 0;
  std::set<std::string> restream_cameras_;

  mutable std::mutex status_lock_;
  std::map<std::string, SrtOutputStatus> output_status_;
  std::map<std::string, SrtListenerClientStatus> listener_clients_;

  mutable std::mutex restream_lock_;
  std::map<std::string, std::shared_ptr<Mpeg2TsRestreamBuffer>> restream_buffers_;
};
