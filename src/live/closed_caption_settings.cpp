#include "live/closed_caption_settings.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "core/base/logger.h"

namespace {

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The non-empty stretches of text between separators (any of them).
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts_found;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of(separators, begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) parts_found.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts_found;
}

bool ParseNumber(std::string_view text, uint16_t& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The language goes into quoted playlist attributes and XML attribute
// values: a character that would end or break them is refused.
bool IsSafeLanguage(std::string_view language) {
  for (char c : language) {
    if (c == '"' || c == '&' || c == '<' || c == '>' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool ParseItem(std::string_view item, uint16_t& number, ClosedCaptionEntry& entry) {
  const std::vector<std::string_view> sides = Split(item, "=");
  if (sides.size() != 2) return false;
  std::string_view left = sides[0];
  entry.kind = 0;
  const size_t dot = left.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view kind = left.substr(0, dot);
    if (kind == "708") {
      entry.kind = 1;
    } else if (kind != "608") {
      return false;
    }
    left = left.substr(dot + 1);
  }
  if (!ParseNumber(left, number) || !IsSafeLanguage(sides[1])) return false;
  entry.language.assign(sides[1]);
  return true;
}

void BuildHls(ClosedCaptionEntries& record, const std::string& group_id) {
  if (record.hls_built) return;
  record.hls_built = true;
  for (const auto& [number, entry] : record.entries) {
    record.hls_text += "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"";
    record.hls_text += group_id;
    record.hls_text += entry.kind == 0 ? "\",INSTREAM-ID=\"CC" : "\",INSTREAM-ID=\"SERVICE";
    record.hls_text += std::to_string(number);
    record.hls_text += "\",NAME=\"Closed Captions\",LANGUAGE=\"";
    record.hls_text += entry.language;
    record.hls_text += "\"\n";
  }
}

void BuildDash(ClosedCaptionEntries& record) {
  if (record.dash_built) return;
  record.dash_built = true;
  for (uint8_t kind = 0; kind <= 1; ++kind) {
    std::string values;
    for (const auto& [number, entry] : record.entries) {
      if (entry.kind != kind) continue;
      if (!values.empty()) values += ';';
      if (kind == 0) values += "CC";
      values += std::to_string(number);
      values += kind == 0 ? "=" : "=lang:";
      values += entry.language;
    }
    if (values.empty()) continue;
    record.dash_text += kind == 0 ? "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-608:2015\" value=\""
                                  : "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-708:2015\" value=\"";
    record.dash_text += values;
    record.dash_text += "\"/>";
  }
}

}  // namespace

bool ClosedCaptionSettings::Parse(const std::string& text, const std::string& hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hash.empty() && hash == hash_) return false;
  defaults_ = ClosedCaptionEntries();
  applications_.clear();
  hash_ = hash;
  text_ = text;
  for (std::string_view token : Split(text, " \t\r\n")) {
    token = Trim(token);
    if (token.empty()) continue;
    std::string_view target;
    std::string_view items = token;
    const size_t colon = token.find(':');
    const bool has_target = colon != std::string_view::npos;
    if (has_target) {
      target = token.substr(0, colon);
      items = token.substr(colon + 1);
    }
    std::map<uint16_t, ClosedCaptionEntry> entries;
    for (std::string_view item : Split(items, ";")) {
      uint16_t number = 0;
      ClosedCaptionEntry entry;
      if (!ParseItem(item, number, entry)) {
        LogError("invalid parameter value: %s (%s)", text.c_str(), std::string(item).c_str());
        continue;
      }
      entries[number] = std::move(entry);
    }
    if (entries.empty()) continue;
    ClosedCaptionEntries* record = &defaults_;
    if (has_target) {
      const size_t slash = target.find('/');
      ClosedCaptionAppEntries& application = applications_[std::string(target.substr(0, slash))];
      record = slash == std::string_view::npos ? &application.own
                                               : &application.streams[std::string(target.substr(slash + 1))];
    }
    *record = ClosedCaptionEntries();
    record->entries = std::move(entries);
  }
  return true;
}

bool ClosedCaptionSettings::HasAny() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !defaults_.entries.empty() || !applications_.empty();
}

ClosedCaptionEntries* ClosedCaptionSettings::Lookup(const std::string& app, const std::string& stream) {
  if (defaults_.entries.empty() && applications_.empty()) return nullptr;
  auto application = applications_.find(app);
  if (application == applications_.end()) return &defaults_;
  auto own_stream = application->second.streams.find(stream);
  if (own_stream != application->second.streams.end()) {
    ClosedCaptionEntries& record = own_stream->second;
    if (!record.entries.empty()) return &record;
  }
  return &application->second.own;
}

std::string ClosedCaptionSettings::GetDashAccessibility(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClosedCaptionEntries* record = Lookup(app, stream);
  if (record == nullptr) return std::string();
  BuildDash(*record);
  return record->dash_text;
}

std::string ClosedCaptionSettings::GetHlsMediaLines(const std::string& app, const std::string& stream,
                                                    const std::string& group_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClosedCaptionEntries* record = Lookup(app, stream);
  if (record == nullptr) return std::string();
  BuildHls(*record, group_id);
  return record->hls_text;
}

std::string ClosedCaptionSettings::GetHash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hash_;
}

std::string ClosedCaptionSettings::GetText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

ClosedCaptionSettings& GetClosedCaptionSettings() {
  // Never destroyed: readers may run until the process ends.
  static auto* settings = new ClosedCaptionSettings();
  return *settings;
}
