#include "playlists/server_playlist_document.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/base/json_values.h"
#include "core/base/logger.h"

namespace {

// What a parse failure shows of a document; an HTTP reply may be large.
constexpr size_t kLoggedBodyLimit = 4096;

int64_t GetInt64(json_object* value) { return json_object_get_int64(value); }
int32_t GetInt32(json_object* value) { return Utils::JsonGetInt(value); }

std::string LoggedBody(const std::string& text) {
  return text.size() <= kLoggedBodyLimit ? text : text.substr(0, kLoggedBodyLimit) + "...";
}

// Parses text; on failure error holds json-c's description.
json_object* ParseJson(const std::string& text, std::string& error) {
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
  json_tokener_error code = json_tokener_get_error(tokener);
  if (root != nullptr && code == json_tokener_success && json_tokener_get_parse_end(tokener) < text.size()) {
    // Only blanks may follow the value.
    for (size_t i = json_tokener_get_parse_end(tokener); i < text.size(); ++i) {
      if (!std::strchr(" \t\r\n", text[i])) {
        json_object_put(root);
        root = nullptr;
        error = "unexpected text after the JSON value";
        break;
      }
    }
  } else if (root == nullptr) {
    error = code == json_tokener_continue ? "unexpected end of data" : json_tokener_error_desc(code);
  }
  json_tokener_free(tokener);
  return root;
}

void ReadStream(json_object* object, ServerPlaylistStream& entry, bool& limited) {
  json_object_object_foreach(object, key, value) {
    if (std::strcmp(key, "Type") == 0) {
      entry.Type = ParseStreamKind(Utils::JsonGetString(value));
    } else if (std::strcmp(key, "Source") == 0) {
      entry.Source = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "Start") == 0) {
      entry.Start = GetInt64(value);
    } else if (std::strcmp(key, "TotalDuration") == 0) {
      entry.TotalDuration = GetInt64(value);
      limited = true;
    } else if (std::strcmp(key, "Duration") == 0) {
      entry.Duration = GetInt64(value);
    } else if (std::strcmp(key, "MaxIterations") == 0) {
      entry.MaxIterations = GetInt32(value);
      limited = true;
    } else if (std::strcmp(key, "AudioStreamId") == 0) {
      entry.AudioStreamId = GetInt32(value);
    } else if (std::strcmp(key, "VideoStreamId") == 0) {
      entry.VideoStreamId = GetInt32(value);
    } else if (std::strcmp(key, "StreamTitle") == 0) {
      entry.StreamTitle = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "StreamUrl") == 0) {
      entry.StreamUrl = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "ResendMetadaInterval") == 0) {
      entry.ResendMetadaInterval = GetInt64(value);
    }
  }
}

void ReadDefaultStream(json_object* object, ServerPlaylistDefaultStream& stream) {
  json_object_object_foreach(object, key, value) {
    if (std::strcmp(key, "Type") == 0) {
      stream.Type = ParseStreamKind(Utils::JsonGetString(value));
    } else if (std::strcmp(key, "Source") == 0) {
      stream.Source = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "Start") == 0) {
      stream.Start = GetInt64(value);
    } else if (std::strcmp(key, "AudioStreamId") == 0) {
      stream.AudioStreamId = GetInt32(value);
    } else if (std::strcmp(key, "VideoStreamId") == 0) {
      stream.VideoStreamId = GetInt32(value);
    } else if (std::strcmp(key, "StreamTitle") == 0) {
      stream.StreamTitle = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "StreamUrl") == 0) {
      stream.StreamUrl = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "ResendMetadaInterval") == 0) {
      stream.ResendMetadaInterval = GetInt64(value);
    }
  }
}

}  // namespace

bool ReadPlaylistFile(const std::string& path, std::string& text, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= limit;
  std::string data;
  if (ok) {
    data.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    // A file that shrank meanwhile gives what it still had.
    data.resize(done);
  }
  ::close(fd);
  if (!ok) return false;
  text = std::move(data);
  return true;
}

ServerPlaylistDocumentParser::ServerPlaylistDocumentParser(int64_t configured_interval, PlaylistBlocksFileReader reader)
    : configured_interval_(configured_interval), reader_(std::move(reader)) {
  if (!reader_) {
    reader_ = [](const std::string& path, std::string& text) {
      return ReadPlaylistFile(path, text, kPlaylistFileLimit);
    };
  }
}

bool ServerPlaylistDocumentParser::ParseDocument(const std::string& text, ServerPlaylistDocument& out) const {
  out.tasks.clear();
  out.interval = configured_interval_;
  std::string error;
  json_object* root = ParseJson(text, error);
  if (root == nullptr || !json_object_is_type(root, json_type_object)) {
    LogError("failed to process response from server playlist handler body='%s'", LoggedBody(text).c_str());
    if (root != nullptr) json_object_put(root);
    return false;
  }
  json_object_object_foreach(root, key, value) {
    if (std::strcmp(key, "SyncInterval") == 0) {
      const int64_t interval = GetInt64(value);
      if (interval >= 1000 && interval <= 3600000) out.interval = interval;
    } else if (std::strcmp(key, "Tasks") == 0) {
      Utils::ForEachJsonObject(value, text, [&](json_object* object) {
        ServerPlaylistTask task;
        json_object_object_foreach(object, task_key, task_value) {
          if (std::strcmp(task_key, "Stream") == 0) {
            task.Stream = Utils::JsonGetString(task_value);
          } else if (std::strcmp(task_key, "InactivityTimeout") == 0) {
            task.InactivityTimeout = GetInt64(task_value);
          } else if (std::strcmp(task_key, "Blocks") == 0) {
            ParseBlocks(task_value, text, task);
          } else if (std::strcmp(task_key, "BlocksLocation") == 0 &&
                     json_object_is_type(task_value, json_type_string)) {
            const std::string path = json_object_get_string(task_value);
            std::string blocks;
            if (reader_(path, blocks)) ParseBlocksFile(task, path, blocks);
          }
        }
        if (task.IsValid()) {
          out.tasks.push_back(std::move(task));
        } else if (!task.Stream.empty()) {
          LogError("invalid Task stream=[%s]. Ignored", task.Stream.c_str());
        }
      });
    }
  }
  json_object_put(root);
  return true;
}

void ServerPlaylistDocumentParser::ParseBlocksFile(ServerPlaylistTask& task, const std::string& path,
                                                   const std::string& text) const {
  // The file may be anything on this machine: its text is never logged.
  std::string error;
  json_object* root = ParseJson(text, error);
  if (root == nullptr || !json_object_is_type(root, json_type_object)) {
    if (root != nullptr) error = "not a JSON object";
    LogError("failed to process server playlist blocks file='%s' error='%s'", path.c_str(), error.c_str());
    if (root != nullptr) json_object_put(root);
    return;
  }
  json_object* blocks = nullptr;
  if (json_object_object_get_ex(root, "Blocks", &blocks)) ParseBlocks(blocks, "file='" + path + "'", task);
  json_object_put(root);
}

void ServerPlaylistDocumentParser::ParseBlocks(json_object* array, const std::string& text,
                                               ServerPlaylistTask& task) const {
  Utils::ForEachJsonObject(array, text, [&](json_object* object) { ParseBlock(object, text, task); });
}

void ServerPlaylistDocumentParser::ParseBlock(json_object* object, const std::string& text,
                                              ServerPlaylistTask& task) const {
  ServerPlaylistBlock block;
  bool limited = false;
  json_object_object_foreach(object, key, value) {
    if (std::strcmp(key, "Id") == 0) {
      block.Id = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "TotalDuration") == 0) {
      block.TotalDuration = GetInt64(value);
      limited = true;
    } else if (std::strcmp(key, "Duration") == 0) {
      block.Duration = GetInt64(value);
    } else if (std::strcmp(key, "MaxIterations") == 0) {
      block.MaxIterations = GetInt32(value);
      limited = true;
    } else if (std::strcmp(key, "Start") == 0) {
      const std::string start = Utils::JsonGetString(value);
      block.Start = ParsePlaylistStartTime(start);
      // 1970 puts the block due at once.
      if (block.Start == 0) LogError("invalid start date %s", start.c_str());
    } else if (std::strcmp(key, "DefaultStream") == 0) {
      if (!json_object_is_type(value, json_type_object)) {
        LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), text.c_str());
        continue;
      }
      ServerPlaylistDefaultStream stream;
      ReadDefaultStream(value, stream);
      if (stream.IsValid()) {
        block.DefaultStream = std::move(stream);
      } else {
        LogError("invalid DefaultStream in Block id=[%s]. Ignored", block.Id.c_str());
      }
    } else if (std::strcmp(key, "Streams") == 0) {
      Utils::ForEachJsonObject(value, text, [&](json_object* element) {
        ServerPlaylistStream entry;
        bool entry_limited = false;
        ReadStream(element, entry, entry_limited);
        if (!entry_limited) entry.MaxIterations = 1;
        if (entry.IsValid()) {
          block.Streams.push_back(std::move(entry));
        } else {
          LogError("invalid Stream in Block id=[%s]. Ignored", block.Id.c_str());
        }
      });
    } else if (std::strcmp(key, "Skip") == 0) {
      ParseSkip(value, block.Skip);
    } else if (std::strcmp(key, "AudioExistsHint") == 0) {
      block.AudioExistsHint = Utils::JsonGetBool(value);
    } else if (std::strcmp(key, "VideoExistsHint") == 0) {
      block.VideoExistsHint = Utils::JsonGetBool(value);
    }
  }
  if (!limited) block.MaxIterations = 1;
  if (block.IsValid()) {
    task.blocks.push_back(std::move(block));
  } else {
    LogError("invalid Block id=[%s]. Ignored", block.Id.c_str());
  }
}

void ServerPlaylistDocumentParser::ParseSkip(json_object* value, ItemsAndTimeout& skip) {
  if (!json_object_is_type(value, json_type_object)) return;
  ItemsAndTimeout candidate;
  candidate.given = true;
  json_object_object_foreach(value, key, member) {
    if (std::strcmp(key, "items") == 0) {
      candidate.items = GetInt64(member);
      if (candidate.items < 1) return;
    } else if (std::strcmp(key, "timeout") == 0) {
      candidate.timeout = GetInt64(member);
      if (candidate.timeout < 1) return;
    }
  }
  skip = candidate;
}
