#pragma once
// The registry of the MPEG-TS inputs ("Cameras"): their settings for the
// camera threads, and per camera its last bitrate sample, state and
// program list for the management replies and the panel sync request.
//
// Four locks (settings, status, programs, SRT receivers), one at a time,
// except status then programs while the status JSON is written.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mpegts/mpeg2ts_camera_info.h"
#include "mpegts/mpeg2ts_transport_stream.h"
#include "srt/lib/srt_socket.h"

// One SRT camera's connection as last reported by its thread; a stream-id
// listener keeps one sub-state per connected publisher (by stream key).
struct SrtReceiverState {
  std::string rid;
  std::string description;
  bool connected = false;
  int retry_count = 0;
  bool has_stats = false;
  SrtStatistics stats{};
  std::string stream_key;
  std::map<std::string, SrtReceiverState> streams;
};

class Mpeg2TsCameraManager {
 public:
  // How the settings text is written: the rules file keeps secrets, the
  // management reply masks them.
  enum class SettingsForm { kRulesFile, kManagement };

  Mpeg2TsCameraManager() = default;
  Mpeg2TsCameraManager(const Mpeg2TsCameraManager&) = delete;
  Mpeg2TsCameraManager& operator=(const Mpeg2TsCameraManager&) = delete;

  void SetCameras(const std::vector<UDPCameraInfo>& cameras, const std::string& hash);
  std::string GetCamerasHash() const;
  // Leaves list and hash alone when hash equals the stored one; else hash =
  // stored hash and list = the cameras with a protocol bit in mask that
  // this thread serves.
  void GetCamerasByProtocol(std::vector<UDPCameraInfo>& list, std::string& hash, int mask, int thread_index,
                            int thread_count) const;
  uint64_t GetProgramsStamp(const std::string& id) const;
  void SetProgramsInfo(const std::string& id, const Mpeg2tsProgramsInfo& info);
  void UpdateBitrate(const std::string& id, const Mpeg2tsCameraStatus& sample);

  // "Cameras":[...] of the status report; counts "tr" once.
  std::string WriteStatusJson(int64_t now);
  // "CamerasHash":"...","Cameras":[...]
  void WriteSettingsJson(std::ostream& out, SettingsForm form = SettingsForm::kRulesFile) const;
  // "SrtReceivers":[...] in camera id order (a stream-id listener: one
  // object per publisher).
  void WriteSrtReceiversJson(std::ostream& out) const;
  // An SRT camera starts a connection: its receiver's retry count goes up.
  void CountConnectAttempt(const UDPCameraInfo& settings);
  // stats null: none read. A stream key names a stream-id publisher, whose
  // sub-state goes when it is no longer connected.
  void UpdateSrtReceiverStats(const UDPCameraInfo& settings, const std::string& rid, const std::string& description,
                              bool connected, const SrtStatistics* stats, const std::string& stream_key);
  // The receivers grouped by rid, compressed for the panel sync request.
  std::string GetSrtCameraStatsJson() const;

  // The camera ids whose restream buffers were last announced.
  std::set<std::string> GetRestreamIds() const;

 private:
  mutable std::mutex settings_lock_;
  std::string hash_;
  std::vector<UDPCameraInfo> cameras_;

  mutable std::mutex status_lock_;
  std::map<std::string, Mpeg2tsCameraStatus> status_;

  mutable std::mutex programs_lock_;
  std::map<std::string, Mpeg2tsProgramsInfo> programs_;

  mutable std::mutex srt_lock_;
  std::map<std::string, SrtReceiverState> srt_receivers_;

  // Touched only by SetCameras (one caller at a time: the settings call).
  mutable std::mutex restream_lock_;
  std::set<std::string> restream_ids_;
};

// One camera object as the settings text holds it (also the management
// reply); secrets masked when asked.
void WriteCameraJson(std::ostream& out, const UDPCameraInfo& camera, bool mask_secrets);
