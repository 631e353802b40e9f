#include "playlists/server_playlist_status.h"

#include "core/base/trusted_time_source.h"

namespace {

// Names and paths as they are: only what JSON requires is escaped (the
// shared writer also escapes '/', which readers of this list compare
// literally).
void AppendText(std::string& out, const char* key, const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  out += key;
  out += "\":\"";
  for (const char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendSeconds(std::string& out, const char* key, int64_t nanoseconds) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(static_cast<int32_t>(nanoseconds / 1000000000));
}

}  // namespace

ServerPlaylistStatus& ServerPlaylistStatus::Instance() {
  static ServerPlaylistStatus instance;
  return instance;
}

void ServerPlaylistStatus::Update(const std::string& name, ServerPlaylistStatusEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    entry.blockStart = entry.mainStart = entry.defaultStart = entry.reportTime;
    entries_.emplace(name, std::move(entry));
    return;
  }
  const ServerPlaylistStatusEntry& old = found->second;
  if (entry.block_id != old.block_id) {
    entry.blockStart = entry.mainStart = entry.defaultStart = entry.reportTime;
  } else if (entry.main_stream != old.main_stream || entry.main_stream_type != old.main_stream_type) {
    entry.blockStart = old.blockStart;
    entry.mainStart = entry.defaultStart = entry.reportTime;
  } else if (entry.default_stream != old.default_stream || entry.default_stream_type != old.default_stream_type) {
    entry.blockStart = old.blockStart;
    entry.mainStart = old.mainStart;
    entry.defaultStart = entry.reportTime;
  } else {
    entry.blockStart = old.blockStart;
    entry.mainStart = old.mainStart;
    entry.defaultStart = old.defaultStart;
  }
  found->second = std::move(entry);
}

void ServerPlaylistStatus::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(name);
}

std::string ServerPlaylistStatus::ToJson(int64_t now) const {
  std::map<std::string, ServerPlaylistStatusEntry> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = entries_;
  }
  std::string out = "[";
  bool first = true;
  for (const auto& [name, entry] : copy) {
    if (!first) out += ',';
    first = false;
    out += '{';
    AppendText(out, "stream", name);
    out += ',';
    AppendText(out, "block_id", entry.block_id);
    out += ',';
    AppendSeconds(out, "block_duration", now - entry.blockStart);
    out += ',';
    AppendText(out, "main_stream", entry.main_stream);
    out += ',';
    AppendText(out, "main_stream_type", entry.main_stream_type);
    out += ',';
    AppendSeconds(out, "main_stream_duration", now - entry.mainStart);
    if (!entry.default_stream.empty()) {
      out += ',';
      AppendText(out, "default_stream", entry.default_stream);
      out += ',';
      AppendText(out, "default_stream_type", entry.default_stream_type);
      out += ',';
      AppendSeconds(out, "default_stream_duration", now - entry.defaultStart);
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string ServerPlaylistStatusToJson() {
  DefaultTrustedSystemTimeSource clock;
  return ServerPlaylistStatus::Instance().ToJson(clock.SteadyNow());
}
