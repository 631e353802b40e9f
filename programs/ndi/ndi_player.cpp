#include "programs/ndi/ndi_player.h"

#include "core/base/logger.h"
#include "programs/ndi/ndi_pipe_writer.h"

namespace {

constexpr uint32_t kWaitMs = 1000;
// Empty captures in a row after which the source list is read again.
constexpr int kMaxEmptyCaptures = 9;

enum class PlayerState { Finding, SourcesChanged, Receiving };

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string ResolveNdiSourceName(const NdiSource* sources, uint32_t count, const std::string& name) {
  if (sources == nullptr) return std::string();
  const std::string suffix = " (" + name + ")";
  std::string found;
  for (uint32_t i = 0; i < count; ++i) {
    if (sources[i].ndi_name == nullptr) continue;
    const std::string candidate = sources[i].ndi_name;
    if (candidate == name) return candidate;
    if (found.empty() && EndsWith(candidate, suffix)) found = candidate;
  }
  return found;
}

bool IsNdiSourceListed(const NdiSource* sources, uint32_t count, const std::string& name) {
  if (sources == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (sources[i].ndi_name != nullptr && name == sources[i].ndi_name) return true;
  }
  return false;
}

NdiReceiverSettings NdiReceiverFor(const std::string& full_name) {
  NdiReceiverSettings settings;
  settings.source_to_connect_to.ndi_name = full_name.c_str();
  settings.source_to_connect_to.url_address = nullptr;
  return settings;
}

int RunNdiPlayer(const NdiFunctionTable* table, int32_t id, const std::string& ndi_name, std::atomic<bool>* stop) {
  NDIPipeWriter writer(id);
  if (!writer.Open()) {
    LogError("failed to open ndi pipe id=%d", id);
    return 1;
  }
  if (!writer.WriteNoneFrame()) {
    LogError("failed to write initial ndi none frame, id=%d", id);
    return 1;
  }
  const NdiFinderSettings finder_settings;
  NdiHandle finder = table->find_create(&finder_settings);
  if (finder == nullptr) {
    LogError("failed to create ndi finder, id=%d", id);
    return 1;
  }
  PlayerState state = PlayerState::Finding;
  NdiHandle receiver = nullptr;
  std::string current;
  int empty_captures = 0;
  int result = 0;
  while (!stop->load()) {
    if (state == PlayerState::Finding) {
      if (table->find_wait_for_sources(finder, kWaitMs)) {
        state = PlayerState::SourcesChanged;
      } else if (!writer.WriteNoneFrame()) {
        LogError("failed to write none ndi none frame on finding, id=%d", id);
        break;
      }
      continue;
    }
    if (state == PlayerState::SourcesChanged) {
      uint32_t count = 0;
      const NdiSource* sources = table->find_get_current_sources(finder, &count);
      if (receiver != nullptr) {
        if (IsNdiSourceListed(sources, count, current)) {
          state = PlayerState::Receiving;
          continue;
        }
        table->recv_destroy(receiver);
        receiver = nullptr;
        LogDebug("ndi receiver stopped, id=%d, ndi_name=%s", id, current.c_str());
        current.clear();
      }
      if (sources != nullptr) {
        std::string names;
        for (uint32_t i = 0; i < count; ++i) {
          names += '\n';
          names += sources[i].ndi_name != nullptr ? sources[i].ndi_name : "";
        }
        LogDebug("ndi finder id=%d found %d ndi sources: %s", id, static_cast<int>(count), names.c_str());
      }
      const std::string full = ResolveNdiSourceName(sources, count, ndi_name);
      if (full.empty()) {
        state = PlayerState::Finding;
        continue;
      }
      if (full != ndi_name) LogDebug("found ndi full name: %s", full.c_str());
      const NdiReceiverSettings settings = NdiReceiverFor(full);
      receiver = table->recv_create(&settings);
      if (receiver == nullptr) {
        LogError("failed to create NDI receiver, id=%d", id);
        result = 1;
        break;
      }
      current = full;
      LogDebug("ndi receiver started, id=%d, ndi_name=%s", id, current.c_str());
      empty_captures = 0;
      state = PlayerState::Receiving;
      continue;
    }
    NdiVideoFrame video;
    NdiAudioFrameReceived audio;
    const int type = table->recv_capture(receiver, &video, &audio, nullptr, kWaitMs);
    if (type == kNdiFrameVideo) {
      const bool written = writer.WriteVideoFrame(video);
      table->recv_free_video(receiver, &video);
      if (!written) {
        LogError("failed to write ndi video frame, id=%d", id);
        break;
      }
      empty_captures = 0;
    } else if (type == kNdiFrameAudio) {
      const bool written = writer.WriteAudioFrame(audio);
      table->recv_free_audio(receiver, &audio);
      if (!written) {
        LogError("failed to write ndi audio frame, id=%d", id);
        break;
      }
      empty_captures = 0;
    } else if (type == kNdiFrameNone) {
      if (!writer.WriteNoneFrame()) {
        LogError("failed to write ndi none frame, id=%d", id);
        break;
      }
      if (++empty_captures > kMaxEmptyCaptures) state = PlayerState::SourcesChanged;
    }
  }
  if (receiver != nullptr) table->recv_destroy(receiver);
  table->find_destroy(finder);
  return result;
}
