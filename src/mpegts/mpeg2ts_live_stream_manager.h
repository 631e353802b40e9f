#pragma once
// The one listener of every regular MPEG-TS input: holds the "Streams"
// settings, keeps one MPEG2TSLiveStream per entry, routes each input's
// payloads to the streams that use it, makes streams for transient inputs
// (an "app/stream" key) and remembers which app/stream names republish an
// input's whole transport stream.
//
// The main lock and the restream lock are never held together. Payloads are
// handed to the streams outside the main lock.
#include <atomic>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mpegts/mpeg2ts_live_stream.h"
#include "mpegts/mpeg2ts_transport_stream.h"

class LiveStreamManager;

class MPEG2TSLiveStreamManager final : public IMpeg2TSTransportListener {
 public:
  static MPEG2TSLiveStreamManager& Instance();
  // registry: where streams register and app settings are read (the
  // process-wide one when null); tests make their own managers.
  explicit MPEG2TSLiveStreamManager(LiveStreamManager* registry = nullptr) : registry_(registry) {}
  MPEG2TSLiveStreamManager(const MPEG2TSLiveStreamManager&) = delete;
  MPEG2TSLiveStreamManager& operator=(const MPEG2TSLiveStreamManager&) = delete;

  void SetStreams(const std::vector<Mpeg2tsStreamSettings>& streams, const std::string& hash);
  std::string GetStreamsHash() const;
  // "StreamsHash":"...","Streams":[...]
  void WriteSettingsJson(std::ostream& out) const;
  void CheckStreams();
  void Clear();

  // For tests and the management replies.
  std::shared_ptr<MPEG2TSLiveStream> FindStream(const std::string& id) const;
  std::set<std::string> GetRestreamNames(const std::string& camera) const;
  // (app, stream) of every configured stream made of camera's transport
  // stream (its video, its audio or its restream).
  std::set<std::pair<std::string, std::string>> GetCameraStreams(const std::string& camera) const;

  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                   int64_t dts, bool random_access) override;
  void OnPesEnd(const std::string& name, uint16_t pid) override;
  void OnSpliceInfoSection(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size) override;
  void OnCueMarker(const std::string& name, bool is_in, uint64_t duration) override;
  void OnProgramsUpdated(Mpeg2tsTransportStream& stream, const Mpeg2tsTypeMap& types,
                         const Mpeg2tsDescriptorMap& codec_descriptors,
                         const Mpeg2tsDescriptorMap& language_descriptors,
                         const Mpeg2tsExtraDescriptorMap& extra_descriptors, Mpeg2tsPidSet& selected) override;
  bool OnTransportStreamOpened(const std::string& name, std::atomic<bool>* update_flag, bool transient,
                               std::atomic<bool>* names_changed, const std::string& publisher_address) override;
  void OnTransportStreamClosed(const std::string& name, bool transient) override;
  void GetRestreamNames(Mpeg2tsTransportStream& stream, std::set<std::string>& names) override;
  void OnVideoFrame(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts,
                    int64_t dts) override;
  void OnAudioFrame(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts) override;

 private:
  using StreamPtr = std::shared_ptr<MPEG2TSLiveStream>;
  using StreamSet = std::set<StreamPtr>;

  // Copy of the camera's streams, or none (then the input is told to
  // rebuild its program list so its payloads stop).
  bool CopyStreams(const std::string& camera, StreamSet& out);
  StreamPtr MakeStream(const Mpeg2tsStreamSettings& settings) const;
  // Main lock held.
  void RecreateStream(std::map<std::string, StreamPtr>::iterator position);
  bool AddTransientStream(const Mpeg2tsStreamSettings& settings, const std::string& address);
  bool IsSoleUser(const MPEG2TSLiveStream& stream) const;
  void RaiseUpdate(const std::string& camera);

  LiveStreamManager* registry_;

  mutable std::mutex lock_;
  std::string hash_;
  std::vector<Mpeg2tsStreamSettings> settings_;
  std::map<std::string, StreamPtr> streams_by_id_;
  std::map<std::string, StreamSet> streams_by_camera_;
  std::map<std::string, std::atomic<bool>*> update_flags_;
  std::map<std::string, std::string> addresses_;
  std::set<std::string> transient_ids_;

  mutable std::mutex restream_lock_;
  std::map<std::string, std::atomic<bool>*> restream_flags_;
  std::map<std::string, std::set<std::string>> restream_names_;
};
