#include "playlists/server_playlist_records.h"

#include <ctime>

namespace {

const char* BoolText(bool value) { return value ? "true" : "false"; }

void Field(std::string& out, const std::string& text) {
  out += '#';
  out += text;
}

void Field(std::string& out, int64_t value) { Field(out, std::to_string(value)); }

}  // namespace

bool ServerPlaylistStream::IsValid() const {
  return Type != kPlaylistStreamNone && !Source.empty() && Start >= 0 && TotalDuration >= 0 && Duration >= 0 &&
         MaxIterations >= 0 && AudioStreamId >= -2 && VideoStreamId >= -2;
}

bool ServerPlaylistDefaultStream::IsValid() const {
  return Type != kPlaylistStreamNone && !Source.empty() && Start >= 0 && AudioStreamId >= -2 && VideoStreamId >= -2;
}

bool ServerPlaylistBlock::IsValid() const {
  return !Id.empty() && TotalDuration >= 0 && Duration >= 0 && MaxIterations >= 0 && !Streams.empty();
}

void ServerPlaylistBlock::Clear() {
  // MaxIterations and the default stream's metadata survive on purpose:
  // a cleared block is only ever tested for validity.
  Id.clear();
  Streams.clear();
  TotalDuration = 0;
  Duration = 0;
  Start = 0;
  DefaultStream.Type = kPlaylistStreamNone;
  DefaultStream.Source.clear();
  DefaultStream.Start = 0;
  DefaultStream.AudioStreamId = -1;
  DefaultStream.VideoStreamId = -1;
  Skip = ItemsAndTimeout{};
  AudioExistsHint = false;
  VideoExistsHint = false;
}

bool ServerPlaylistTask::IsValid() const {
  std::string app, stream;
  return !Stream.empty() && InactivityTimeout >= 0 && SplitStreamName(Stream, app, stream);
}

PlaylistStreamKind ParseStreamKind(const std::string& text) {
  if (text == "vod") return kPlaylistStreamVod;
  if (text == "live") return kPlaylistStreamLive;
  return kPlaylistStreamNone;
}

const char* StreamKindText(PlaylistStreamKind kind) {
  if (kind == kPlaylistStreamLive) return "live";
  if (kind == kPlaylistStreamVod) return "vod";
  return "undefined";
}

int64_t ParsePlaylistStartTime(const std::string& text) {
  struct tm parts {};
  if (strptime(text.c_str(), "%Y-%m-%d %T", &parts) == nullptr) return 0;
  const time_t seconds = timegm(&parts);
  if (seconds == static_cast<time_t>(-1)) return 0;
  return static_cast<int64_t>(seconds) * 10000000;
}

bool SplitStreamName(const std::string& name, std::string& app, std::string& stream) {
  const size_t slash = name.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) return false;
  app = name.substr(0, slash);
  stream = name.substr(slash + 1);
  return true;
}

std::set<std::string> LiveSourceApps(const std::vector<ServerPlaylistTask>& tasks) {
  std::set<std::string> apps;
  auto add = [&apps](PlaylistStreamKind kind, const std::string& source) {
    std::string app, stream;
    if (kind == kPlaylistStreamLive && SplitStreamName(source, app, stream)) apps.insert(app);
  };
  for (const ServerPlaylistTask& task : tasks) {
    for (const ServerPlaylistBlock& block : task.blocks) {
      for (const ServerPlaylistStream& entry : block.Streams) add(entry.Type, entry.Source);
      add(block.DefaultStream.Type, block.DefaultStream.Source);
    }
  }
  return apps;
}

std::string StreamHashText(const ServerPlaylistStream& entry) {
  std::string out = StreamKindText(entry.Type);
  Field(out, entry.Source);
  Field(out, entry.Start);
  Field(out, entry.TotalDuration);
  Field(out, entry.Duration);
  Field(out, entry.MaxIterations);
  Field(out, entry.AudioStreamId);
  Field(out, entry.VideoStreamId);
  return out;
}

std::string DefaultStreamHashText(const ServerPlaylistDefaultStream& stream) {
  std::string out = StreamKindText(stream.Type);
  Field(out, stream.Source);
  Field(out, stream.Start);
  Field(out, stream.AudioStreamId);
  Field(out, stream.VideoStreamId);
  return out;
}

std::string BlockHashText(const ServerPlaylistBlock& block) {
  std::string out = block.Id;
  Field(out, block.TotalDuration);
  Field(out, block.Duration);
  Field(out, block.MaxIterations);
  Field(out, block.Start);
  Field(out, DefaultStreamHashText(block.DefaultStream));
  Field(out, BoolText(block.Skip.given));
  Field(out, block.Skip.items);
  Field(out, block.Skip.timeout);
  Field(out, BoolText(block.AudioExistsHint));
  Field(out, BoolText(block.VideoExistsHint));
  for (const ServerPlaylistStream& entry : block.Streams) Field(out, StreamHashText(entry));
  return out;
}

std::string TaskHashText(const ServerPlaylistTask& task) {
  std::string out = task.Stream;
  for (const ServerPlaylistBlock& block : task.blocks) Field(out, BlockHashText(block));
  return out;
}
