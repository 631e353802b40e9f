#include "core/sessions/recovery_stats.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/base/json_file_reader.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days older than this many hours are dropped from both lists.
constexpr int64_t kKeepHours = 768;
// Pending days this many hours old become ready.
constexpr int64_t kReadyHours = 48;

// The counter fields in the order of the files, with their keys.
struct CounterField {
  const char* key;
  uint64_t RecoveryCounters::*field;
  bool always;  // written even when 0
};
constexpr CounterField kCounterFields[] = {
    {"pd", &RecoveryCounters::pd, false},         {"rtmp", &RecoveryCounters::rtmp, false},
    {"rtsp", &RecoveryCounters::rtsp, false},     {"hls", &RecoveryCounters::hls, false},
    {"smo", &RecoveryCounters::smo, false},       {"hds", &RecoveryCounters::hds, false},
    {"dash", &RecoveryCounters::dash, false},     {"ice", &RecoveryCounters::ice, false},
    {"mgh", &RecoveryCounters::mgh, false},       {"kwiq", &RecoveryCounters::kwiq, false},
    {"playtime", &RecoveryCounters::playtime, true}, {"in", &RecoveryCounters::in, true},
    {"out", &RecoveryCounters::out, true},        {"outRate", &RecoveryCounters::out_rate, true},
};

// Protocol names of the disconnection records and the counter each adds to.
struct ProtocolCounter {
  std::string_view name;
  uint64_t RecoveryCounters::*field;
};
constexpr ProtocolCounter kProtocolCounters[] = {
    {"PD", &RecoveryCounters::pd},     {"SMO", &RecoveryCounters::smo},  {"HLS", &RecoveryCounters::hls},
    {"SAN", &RecoveryCounters::hds},   {"DASH", &RecoveryCounters::dash}, {"ICE", &RecoveryCounters::ice},
    {"MGH", &RecoveryCounters::mgh},   {"RTMP", &RecoveryCounters::rtmp}, {"RTSP", &RecoveryCounters::rtsp},
    {"KWIQ", &RecoveryCounters::kwiq},
};

// A session duration of a record: decimal digits after an optional sign; 0
// for anything else and for negative values (playtime only grows).
uint64_t ParseDuration(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (end == copy.c_str() || value <= 0) return 0;
  return static_cast<uint64_t>(value > INT32_MAX ? INT32_MAX : value);
}

uint64_t ReadCounter(json_object* value) {
  const int64_t number = json_object_get_int64(value);
  return number > 0 ? static_cast<uint64_t>(number) : 0;
}

}  // namespace

RecoveryStats& RecoveryStats::Instance() {
  static RecoveryStats instance;
  return instance;
}

RecoveryStats::Day RecoveryStats::DayOf(int64_t seconds) {
  Day day = seconds / kSecondsPerDay;
  if (seconds % kSecondsPerDay < 0) --day;
  return day;
}

void RecoveryStats::Prune(int64_t now) {
  const Day cut = DayOf(now - kKeepHours * 3600);
  for (List* list : {&pending_, &ready_}) {
    list->erase(list->begin(), list->lower_bound(cut));
  }
}

void RecoveryStats::MergeDay(Slices& into, const Slices& from) {
  for (const auto& [id, counters] : from) {
    RecoveryCounters& target = into[id];
    for (const CounterField& field : kCounterFields) {
      if (field.field == &RecoveryCounters::out_rate) continue;
      target.*field.field += counters.*field.field;
    }
    if (counters.out_rate > target.out_rate) target.out_rate = counters.out_rate;
  }
}

void RecoveryStats::AddItemBytes(RecoveryCounters& counters, const StatisticsItem& item) {
  counters.in += item.GetInBytes();
  counters.out += item.GetOutBytes();
  counters.out_rate += item.GetOutRate();
}

void RecoveryStats::CountProtocols(RecoveryCounters& counters, const StatisticsItem& stream) {
  std::string_view text = stream.GetDisconnectedText();
  while (!text.empty()) {
    const size_t end = text.find(';');
    const std::string_view record = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // ip#protocol#user-agent-code#seconds, and the user-agent hash when the
    // panel counts unique visitors: the first four fields count either way.
    std::string_view fields[4];
    size_t count = 0;
    std::string_view rest = record;
    for (;;) {
      const size_t hash = rest.find('#');
      if (count < 4) fields[count] = rest.substr(0, hash);
      ++count;
      if (hash == std::string_view::npos) break;
      rest = rest.substr(hash + 1);
    }
    if (count < 4) continue;
    for (const ProtocolCounter& protocol : kProtocolCounters) {
      if (fields[1] == protocol.name) {
        ++(counters.*protocol.field);
        break;
      }
    }
    counters.playtime += ParseDuration(fields[3]);
  }
}

void RecoveryStats::AddReport(const std::vector<StatisticsItem::Ptr>& report, int64_t now) {
  Prune(now);
  List local;
  std::set<std::string> tags;
  std::vector<DataSliceMatch> matches;
  for (const StatisticsItem::Ptr& host : report) {
    for (const auto& app : host->GetChildren()) {
      for (const auto& stream : app.second->GetChildren()) {
        matches.clear();
        if (slices_ != nullptr) slices_->Match(app.first, stream.first, matches);
        for (const DataSliceMatch& match : matches) {
          RecoveryCounters& counters = local[DayOf(now + static_cast<int64_t>(match.tz) * 60)][match.id];
          if (match.per_stream) {
            AddItemBytes(counters, *stream.second);
          } else if (tags.insert(match.id + "/" + app.first).second) {
            // An application's bytes count once per slice, whatever the host.
            AddItemBytes(counters, *app.second);
          }
          CountProtocols(counters, *stream.second);
        }
      }
    }
  }
  for (const auto& [day, slices] : local) MergeDay(pending_[day], slices);
}

void RecoveryStats::MoveToReady(int64_t now) {
  Prune(now);
  const Day cut = DayOf(now - kReadyHours * 3600);
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= cut;) {
    MergeDay(ready_[it->first], it->second);
    it = pending_.erase(it);
  }
}

std::string RecoveryStats::ToJson(const List& list, bool quoted) {
  std::string out = "[";
  bool first_day = true;
  for (const auto& [day, slices] : list) {
    if (!first_day) out += ',';
    first_day = false;
    out += '{';
    JsonUInt64FieldAppend(out, "date", static_cast<uint64_t>(day * kSecondsPerDay * 1000), quoted);
    out += ",\"items\":[";
    bool first_item = true;
    for (const auto& [id, counters] : slices) {
      if (!first_item) out += ',';
      first_item = false;
      // Slice ids come from the panel: escaped, or one quote would spoil
      // the file and the daily request.
      out += "{\"id\":\"";
      Utils::JsonEscapeAppend(out, id);
      out += '"';
      for (const CounterField& field : kCounterFields) {
        const uint64_t value = counters.*field.field;
        if (value == 0 && !field.always) continue;
        out += ',';
        JsonUInt64FieldAppend(out, field.key, value, quoted);
      }
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

bool RecoveryStats::WriteFile(const std::string& path, const std::string& text) {
  // A new file beside the old one, renamed over it: a failed write keeps
  // what was there (logged by the writer).
  return Utils::WriteFile(path, text);
}

bool RecoveryStats::SavePending() { return WriteFile(GetRecoveredStatsFilePath(), ToJson(pending_, true)); }

bool RecoveryStats::SaveReady() { return WriteFile(GetRecoveredReadyStatsFilePath(), ToJson(ready_, true)); }

void RecoveryStats::Clear() {
  pending_.clear();
  ready_.clear();
  Load(GetRecoveredStatsFilePath(), pending_);
  Load(GetRecoveredReadyStatsFilePath(), ready_);
}

void RecoveryStats::Load(const std::string& path, List& list) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    LogInfo("Recovery stats file '%s' does not exist", path.c_str());
    return;
  }
  LogInfo("Loading Recovery stats from '%s'", path.c_str());
  const JsonObjectPtr root = ReadJoinedJsonFile(path);
  if (!root) return;
  if (json_object_is_type(root.get(), json_type_array)) {
    const size_t days = json_object_array_length(root.get());
    for (size_t i = 0; i < days; ++i) {
      json_object* element = json_object_array_get_idx(root.get(), i);
      if (!json_object_is_type(element, json_type_object)) continue;
      bool has_date = false;
      int64_t date = 0;
      Slices slices;
      json_object_object_foreach(element, key, value) {
        const std::string_view name(key);
        if (name == "date") {
          has_date = true;
          date = json_object_get_int64(value);
        } else if (name == "items" && json_object_is_type(value, json_type_array)) {
          const size_t items = json_object_array_length(value);
          for (size_t j = 0; j < items; ++j) {
            json_object* item = json_object_array_get_idx(value, j);
            if (!json_object_is_type(item, json_type_object)) continue;
            std::string id;
            RecoveryCounters counters;
            json_object_object_foreach(item, item_key, item_value) {
              const std::string_view member(item_key);
              if (member == "id") {
                const char* text = json_object_get_string(item_value);
                id = text != nullptr ? text : "";
                continue;
              }
              for (const CounterField& field : kCounterFields) {
                if (member == field.key) counters.*field.field = ReadCounter(item_value);
              }
            }
            if (!id.empty()) slices[id] = counters;
          }
        }
      }
      // A date before 1970 is not one this server wrote.
      if (has_date && date >= 0 && !slices.empty()) list[DayOf(date / 1000)] = std::move(slices);
    }
  }
  LogInfo("Finished loading stats %s", path.c_str());
}
