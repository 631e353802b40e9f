#include "icecast/icecast_http_live_manager.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <ostream>
#include <string_view>
#include <utility>

#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "formats/id3_timestamp.h"

namespace {

constexpr uint32_t kMaxIcyText = 4080;
constexpr uint32_t kFrameHeadSize = 12;
constexpr uint32_t kIndexEntryHeadSize = 9;

bool IsUsableBlock(const std::string& text) {
  return !text.empty() && text.size() <= kMaxIcyText && text.size() % 16 == 0;
}

// The fixed title as an ICY block: zero-padded to 16 bytes.
std::string TitleBlock(const std::string& title) {
  std::string text = "StreamTitle='" + title + "';StreamUrl='';";
  if (text.size() > kMaxIcyText) text.resize(kMaxIcyText);
  text.resize((text.size() + 15) / 16 * 16, '\0');
  return text;
}

void PutLe64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The panel's values over the stream's own: a text the panel left empty
// and a flag it left at -1 were not given.
void OverlayPanelValues(const IcecastStreamInfo& panel, IcecastStreamInfo& info) {
  auto take = [](const std::string& given, std::string& field) {
    if (!given.empty()) field = given;
  };
  take(panel.bitrate, info.bitrate);
  take(panel.audio_info, info.audio_info);
  take(panel.description, info.description);
  take(panel.genre, info.genre);
  take(panel.name, info.name);
  take(panel.url, info.url);
  if (panel.private_flag != -1) info.private_flag = panel.private_flag;
  if (panel.public_flag != -1) info.public_flag = panel.public_flag;
}

void WriteParam(std::ostream& out, bool& first, const char* name, const std::string& value) {
  if (!first) out << ',';
  first = false;
  out << '{';
  JsonWriteStringField(out, "name", name) << ',';
  JsonWriteStringField(out, "value", value) << '}';
}

}  // namespace

IcecastHttpLiveManager& IcecastHttpLiveManager::Instance() {
  static IcecastHttpLiveManager manager;
  return manager;
}

IcecastHttpLiveManager::IcecastHttpLiveManager() : BaseHTTPLiveManager(kHttpLiveKindIcecast) {}

void IcecastHttpLiveManager::UnregisterStream(const std::string& key) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    metadata_.erase(key);
    stream_infos_.erase(key);
  }
  BaseHTTPLiveManager::UnregisterStream(key);
}

void IcecastHttpLiveManager::SetIcyMetadata(const std::string& app, const std::string& stream, const uint8_t* block,
                                            uint32_t length, const void*, bool parse, bool) {
  if (block == nullptr || length == 0 || length > kMaxIcyText || length % 16 != 0) return;
  const std::string text(reinterpret_cast<const char*>(block), length);
  std::lock_guard<std::mutex> guard(mutex_);
  IcyState& state = metadata_[app + "/" + stream];
  state.block = text;
  if (parse) {
    // The block is zero-padded: only the text before the padding counts.
    const std::string_view metadata(text.c_str());
    ParseIcyMetadataField(metadata, "StreamTitle='", state.title);
    ParseIcyMetadataField(metadata, "StreamUrl='", state.url);
  }
}

bool IcecastHttpLiveManager::GetIcyMetadata(const std::string& key, std::string& block) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return false;
  block = it->second.block;
  return true;
}

bool IcecastHttpLiveManager::GetIcyTitle(const std::string& key, std::string& title, std::string& url) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return false;
  title = it->second.title;
  url = it->second.url;
  return true;
}

void IcecastHttpLiveManager::SetStreamInfo(const std::string& app, const std::string& stream,
                                           const IcecastStreamInfo& info, const std::string& source_name) {
  IcecastStreamInfo kept = info;
  kept.source_name = source_name;
  if (!source_name.empty()) kept.stream_title = source_name;
  std::lock_guard<std::mutex> guard(mutex_);
  stream_infos_[app + "/" + stream] = std::move(kept);
}

int IcecastHttpLiveManager::GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = stream_infos_.find(key);
  if (it == stream_infos_.end()) return 0;
  info = it->second;
  // The title the stream carries now (its metadata), unless it has a fixed
  // one.
  if (info.stream_title.empty()) {
    auto metadata = metadata_.find(key);
    if (metadata != metadata_.end()) info.stream_title = metadata->second.title;
  }
  auto panel = panel_settings_.find(key);
  if (panel != panel_settings_.end()) OverlayPanelValues(panel->second, info);
  return 1;
}

void IcecastHttpLiveManager::SetMeasuredBitrate(const std::string& key, uint64_t kbps) {
  if (kbps == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = stream_infos_.find(key);
  if (it == stream_infos_.end() || !it->second.bitrate_estimated) return;
  IcecastStreamInfo& info = it->second;
  const std::string old_audio_info = "bitrate=" + info.bitrate;
  info.bitrate = std::to_string(kbps);
  if (info.audio_info.empty() || info.audio_info == old_audio_info) info.audio_info = "bitrate=" + info.bitrate;
}

bool IcecastHttpLiveManager::DropControlBytes(std::string& text) {
  const size_t before = text.size();
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return text.size() != before;
}

void IcecastHttpLiveManager::SetStreamSettings(const std::string& hash,
                                               std::map<std::string, IcecastStreamInfo> settings) {
  for (auto& [name, info] : settings) {
    for (std::string* text : {&info.bitrate, &info.audio_info, &info.description, &info.genre, &info.name,
                              &info.url}) {
      DropControlBytes(*text);
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  panel_settings_received_ = true;
  panel_settings_hash_ = hash;
  panel_settings_ = std::move(settings);
}

void IcecastHttpLiveManager::ResetStreamSettings() {
  std::lock_guard<std::mutex> guard(mutex_);
  panel_settings_received_ = false;
  panel_settings_hash_.clear();
  panel_settings_.clear();
}

std::string IcecastHttpLiveManager::GetStreamSettingsHash() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return panel_settings_hash_;
}

std::map<std::string, IcecastStreamInfo> IcecastHttpLiveManager::GetPanelStreamSettings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return panel_settings_;
}

bool IcecastHttpLiveManager::WriteStreamSettingsJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!panel_settings_received_) return false;
  out << "\"IcecastStreamSettings\":{";
  JsonWriteStringField(out, "hash", panel_settings_hash_) << ",\"settings\":[";
  bool first_stream = true;
  for (const auto& [name, info] : panel_settings_) {
    if (!first_stream) out << ',';
    first_stream = false;
    out << '{';
    JsonWriteStringField(out, "stream_name", name) << ",\"params\":[";
    bool first = true;
    const std::pair<const char*, const std::string*> texts[] = {
        {"icy-br", &info.bitrate}, {"ice-audio-info", &info.audio_info}, {"icy-description", &info.description},
        {"icy-genre", &info.genre}, {"icy-name", &info.name},
    };
    for (const auto& [param, value] : texts) {
      if (!value->empty()) WriteParam(out, first, param, *value);
    }
    if (info.private_flag != -1) WriteParam(out, first, "icy-private", std::to_string(info.private_flag));
    if (info.public_flag != -1) WriteParam(out, first, "icy-pub", std::to_string(info.public_flag));
    if (!info.url.empty()) WriteParam(out, first, "icy-url", info.url);
    out << "]}";
  }
  out << "]}";
  return true;
}

uint64_t IcecastHttpLiveManager::GetFraming(const std::string& key, std::string* title) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = stream_infos_.find(key);
  if (it == stream_infos_.end()) return 0;
  if (title != nullptr) *title = it->second.stream_title;
  return it->second.metadata_interval;
}

void IcecastHttpLiveManager::AddChunkWithTitle(const std::string& app, const std::string& stream, uint64_t start,
                                               uint64_t duration_s, uint64_t duration_ms, const uint8_t* data,
                                               uint32_t size, int kind,
                                               const std::vector<std::pair<uint64_t, uint64_t>>& frames) {
  std::string title;
  if (GetFraming(app + "/" + stream, &title) == 0) {
    AddChunk(app, stream, start, duration_s, duration_ms, data, size, kind);
    return;
  }
  const uint64_t first = frames.empty() ? 0 : frames.front().first;
  std::vector<IcyMetadataBlock> blocks(1);
  blocks[0].position = first;
  blocks[0].text = TitleBlock(title);
  AddFramedChunk(app, stream, start, duration_s, duration_ms, data, size, kind, blocks, first);
}

void IcecastHttpLiveManager::AddOpenChunkAudio(const std::string& app, const std::string& stream, const uint8_t* data,
                                             uint32_t size, uint32_t offset, uint64_t first_position, int kind,
                                             const std::vector<IcyMetadataBlock>& blocks) {
  std::string title;
  const std::string key = app + "/" + stream;
  if (GetFraming(key, &title) == 0) {
    BaseHTTPLiveManager::AppendOpenChunk(app, stream, data, size, offset, first_position, kind, nullptr);
    return;
  }
  std::vector<std::pair<uint64_t, std::string>> entries;
  auto add = [&entries](uint64_t position, const std::string& text) {
    std::string block(1, static_cast<char>(text.size() / 16));
    block += text;
    entries.emplace_back(position, std::move(block));
  };
  if (!title.empty()) {
    // Made once, with the chunk's first bytes.
    if (offset == 0) add(first_position, TitleBlock(title));
  } else {
    for (const IcyMetadataBlock& block : blocks) {
      if (IsUsableBlock(block.text)) add(block.position, block.text);
    }
  }
  BaseHTTPLiveManager::AppendOpenChunk(app, stream, data, size, offset, first_position, kind,
                                       entries.empty() ? nullptr : &entries);
}

void IcecastHttpLiveManager::AddChunkWithMetadata(const std::string& app, const std::string& stream, uint64_t start,
                                                  uint64_t duration_s, uint64_t duration_ms, const uint8_t* data,
                                                  uint32_t size, int kind, const std::vector<IcyMetadataBlock>& blocks,
                                                  uint64_t first_position) {
  if (GetFraming(app + "/" + stream, nullptr) == 0) {
    AddChunk(app, stream, start, duration_s, duration_ms, data, size, kind);
    return;
  }
  AddFramedChunk(app, stream, start, duration_s, duration_ms, data, size, kind, blocks, first_position);
}

void IcecastHttpLiveManager::AddFramedChunk(const std::string& app, const std::string& stream, uint64_t start,
                                            uint64_t duration_s, uint64_t duration_ms, const uint8_t* data,
                                            uint32_t size, int kind, const std::vector<IcyMetadataBlock>& blocks,
                                            uint64_t first_position) {
  const uint64_t audio = data == nullptr ? 0 : size;
  std::vector<uint8_t> index;
  std::vector<uint8_t> chunk;
  try {
    uint64_t index_size = 0;
    for (const IcyMetadataBlock& block : blocks) {
      if (IsUsableBlock(block.text)) index_size += kIndexEntryHeadSize + block.text.size();
    }
    index.resize(index_size);
    size_t at = 0;
    for (const IcyMetadataBlock& block : blocks) {
      if (!IsUsableBlock(block.text)) continue;
      PutLe64(index, at, block.position);
      index[at + 8] = static_cast<uint8_t>(block.text.size() / 16);
      std::copy(block.text.begin(), block.text.end(), index.begin() + static_cast<std::ptrdiff_t>(at + 9));
      at += kIndexEntryHeadSize + block.text.size();
    }
  } catch (const std::bad_alloc&) {
    LogError("cannot allocate generated_metadata buffer for [%s/%s]", app.c_str(), stream.c_str());
    return;
  }
  const uint64_t total = kFrameHeadSize + audio + index.size();
  // The index offset is 32 bits, and the store takes 32-bit sizes.
  if (total > UINT32_MAX) {
    LogError("cannot allocate generated_chunk buffer for [%s/%s]", app.c_str(), stream.c_str());
    return;
  }
  try {
    chunk.resize(total);
  } catch (const std::bad_alloc&) {
    LogError("cannot allocate generated_chunk buffer for [%s/%s]", app.c_str(), stream.c_str());
    return;
  }
  PutLe64(chunk, 0, first_position);
  const uint64_t index_offset = kFrameHeadSize + audio;
  for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<uint8_t>(index_offset >> (8 * i));
  if (audio != 0) std::copy(data, data + audio, chunk.begin() + kFrameHeadSize);
  std::copy(index.begin(), index.end(), chunk.begin() + static_cast<std::ptrdiff_t>(index_offset));
  AddChunk(app, stream, start, duration_s, duration_ms, chunk.data(), static_cast<uint32_t>(chunk.size()), kind);
}
