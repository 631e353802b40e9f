#include "core/sessions/statistics.h"

#include <boost/regex.hpp>
#include <stdexcept>

#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/string_utils.h"
#include "core/base/time_service.h"

StatisticsItem::StatisticsItem(std::string name, const Ptr& parent, int64_t now)
    : parent_(parent), name_(std::move(name)), rate_time_(now) {}

StatisticsItem::~StatisticsItem() = default;

Statistics::Statistics(ITimeService* time_service) : time_service_(time_service) {
  if (time_service_ == nullptr) throw std::invalid_argument("time_service_ == NULL");
}

Statistics::~Statistics() = default;

const Statistics::Ptr* Statistics::FindStream(const std::string& host, const std::string& app,
                                              const std::string& stream, StatisticsItem** app_item,
                                              StatisticsItem** host_item) {
  const auto h = hosts_.find(host);
  if (h == hosts_.end()) return nullptr;
  const auto a = h->second->children_.find(app);
  if (a == h->second->children_.end()) return nullptr;
  const auto s = a->second->children_.find(stream);
  if (s == a->second->children_.end()) return nullptr;
  *host_item = h->second.get();
  *app_item = a->second.get();
  return &s->second;
}

void Statistics::MarkChanged(const Ptr& item) {
  if (item->in_changed_) return;
  changed_items_.insert(item);
  item->in_changed_ = true;
}

bool Statistics::AppendCapped(StatisticsItem& stream, std::string& text, std::string_view entry,
                              const std::string& host, const std::string& app) {
  const size_t needed = text.size() + (text.empty() ? 0 : 1) + entry.size();
  if (needed > kMaxClientListText) {
    // Without reports (no panel) nothing would ever empty the lists.
    if (!stream.text_cap_logged_) {
      LogError("statistics of %s:%s:%s keep at most %zu bytes of client lists until the next report, dropping entries",
               host.c_str(), app.c_str(), stream.name_.c_str(), kMaxClientListText);
      stream.text_cap_logged_ = true;
    }
    return false;
  }
  if (!text.empty()) text += ';';
  text.append(entry);
  return true;
}

void Statistics::Connected(const std::string& ip, const std::string& host, const std::string& app,
                           const std::string& stream, bool shared) {
  if (app.empty() || stream.empty()) {
    LogError("Statistics::Connected invalid app='%s' stream='%s' shared=%d", app.c_str(), stream.c_str(),
             shared ? 1 : 0);
    return;
  }
  const int64_t now = time_service_->Now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) {
    // The management API's totals count on without a panel.
    if (!shared) ++total_connections_;
    return;
  }
  Ptr& host_item = hosts_[host];
  if (!host_item) host_item = std::make_shared<StatisticsItem>(host, nullptr, now);
  Ptr& app_item = host_item->children_[app];
  if (!app_item) app_item = std::make_shared<StatisticsItem>(app, host_item, now);
  Ptr& stream_item = app_item->children_[stream];
  if (!stream_item) stream_item = std::make_shared<StatisticsItem>(stream, app_item, now);

  LogDebug("StatisticsItem::Connect(%s) [%s]", ip.c_str(), stream_item->connected_text_.c_str());
  if (!ip.empty()) {
    AppendCapped(*stream_item, stream_item->connected_text_, ip, host, app);
    stream_item->ips_.insert(ip);
    ++stream_item->connected_;
    ++app_item->connected_;
    ++host_item->connected_;
  }
  stream_item->unreported_rounds_ = 0;
  if (shared) {
    if (!stream_item->in_shared_) {
      shared_items_.insert(stream_item);
      stream_item->in_shared_ = true;
    }
  } else {
    MarkChanged(stream_item);
  }
  LogDebug("[Stat] ip='%s' connected to %s:%s:%s (%s) cisz=%llu", ip.c_str(), host.c_str(), app.c_str(),
           stream.c_str(), stream_item->connected_text_.c_str(),
           static_cast<unsigned long long>(changed_items_.size()));
  if (!shared) ++total_connections_;
}

void Statistics::Disconnected(int32_t protocol, const std::string& ip, const std::string& host,
                              const std::string& app, const std::string& stream,
                              const std::string& user_agent_code, const std::string& user_agent_hash,
                              int32_t duration_seconds) {
  const char* protocol_name = StatisticsProtocolName(protocol);
  if (app.empty() || stream.empty()) {
    LogError("Statistics::Disconnected invalid app='%s' stream='%s' protocol=%d", app.c_str(), stream.c_str(),
             protocol);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) {
    if (total_connections_ != 0) --total_connections_;
    return;
  }
  StatisticsItem* app_item = nullptr;
  StatisticsItem* host_item = nullptr;
  const Ptr* found = FindStream(host, app, stream, &app_item, &host_item);
  if (found == nullptr) {
    LogError("Statistics::Disconnected statistics item not found for ip='%s' host='%s' app='%s' stream='%s'",
             ip.c_str(), host.c_str(), app.c_str(), stream.c_str());
    return;
  }
  const Ptr& stream_item = *found;

  std::string record;
  record.reserve(ip.size() + user_agent_code.size() + user_agent_hash.size() + 24);
  record += ip;
  record += '#';
  record += protocol_name;
  record += '#';
  record += user_agent_code;
  record += '#';
  record += std::to_string(duration_seconds);
  if (unique_visitors_ && !user_agent_hash.empty()) {
    record += '#';
    record += user_agent_hash;
  }
  AppendCapped(*stream_item, stream_item->disconnected_text_, record, host, app);
  LogDebug("Disconnect removed ip='%s' from '%s' ('%s'/'%s')", ip.c_str(), stream_item->name_.c_str(),
           stream_item->connected_text_.c_str(), stream_item->disconnected_text_.c_str());
  const auto entry = stream_item->ips_.find(ip);
  if (entry != stream_item->ips_.end()) stream_item->ips_.erase(entry);
  if (stream_item->connected_ == 0) {
    LogError("StatisticsItem name_='%s' disconnecting client ip='%s' but connected=%u", stream_item->name_.c_str(),
             ip.c_str(), stream_item->connected_);
  } else {
    --stream_item->connected_;
  }
  for (StatisticsItem* ancestor : {app_item, host_item}) {
    if (ancestor->connected_ == 0) {
      LogError("StatisticsItem p_name_='%s' disconnecting client ip='%s' but connected=%u", ancestor->name_.c_str(),
               ip.c_str(), stream_item->connected_);
    } else {
      --ancestor->connected_;
    }
  }
  LogDebug("[Stat] '%s#%s' disconnected from '%s:%s:%s' (%s) cisz=%llu", ip.c_str(), protocol_name, host.c_str(),
           app.c_str(), stream.c_str(), stream_item->connected_text_.c_str(),
           static_cast<unsigned long long>(changed_items_.size()));
  if (total_connections_ == 0) {
    LogError("Statistics: disconnecting client ip='%s' host='%s' app='%s' stream='%s' but %u clients connected",
             ip.c_str(), host.c_str(), app.c_str(), stream.c_str(), total_connections_);
  } else {
    --total_connections_;
  }
  MarkChanged(stream_item);
}

bool Statistics::NamesTraffic(const std::string& app, const std::string& stream) {
  if (!app.empty() && !stream.empty()) return true;
  LogError("Statistics::UpdateSessionStatistics invalid app='%s' stream='%s'", app.c_str(), stream.c_str());
  return false;
}

void Statistics::UpdateSessionStatistics(const std::string&, const std::string& host, const std::string& app,
                                         const std::string& stream, uint64_t in_bytes, uint64_t out_bytes) {
  if (!NamesTraffic(app, stream)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  AddTraffic(host, app, stream, in_bytes, out_bytes);
}

bool Statistics::TryUpdateSessionStatistics(const std::string& host, const std::string& app,
                                            const std::string& stream, uint64_t in_bytes, uint64_t out_bytes) {
  // Traffic without a stream name is dropped (logged), not left for later.
  if (!NamesTraffic(app, stream)) return true;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  AddTraffic(host, app, stream, in_bytes, out_bytes);
  return true;
}

void Statistics::AddTraffic(const std::string& host, const std::string& app, const std::string& stream,
                            uint64_t in_bytes, uint64_t out_bytes) {
  if (!enabled_) {
    if (out_bytes == 0) return;
    if (window_out_bytes_ == 0) window_start_ = time_service_->Now();
    window_out_bytes_ += out_bytes;
    return;
  }
  StatisticsItem* app_item = nullptr;
  StatisticsItem* host_item = nullptr;
  const Ptr* found = FindStream(host, app, stream, &app_item, &host_item);
  if (found == nullptr) return;
  StatisticsItem& stream_item = **found;
  stream_item.in_bytes_ += in_bytes;
  stream_item.out_bytes_ += out_bytes;
  app_item->in_bytes_ += in_bytes;
  app_item->out_bytes_ += out_bytes;
  host_item->in_bytes_ += in_bytes;
  host_item->out_bytes_ += out_bytes;
  stream_item.idle_rounds_ = 0;
  MarkChanged(*found);
}

void Statistics::MarkConnectedItems() {
  for (auto& host : hosts_) {
    for (auto& app : host.second->children_) {
      for (auto& stream : app.second->children_) {
        if (!stream.second->ips_.empty()) MarkChanged(stream.second);
      }
    }
  }
}

void Statistics::ComputeOutRates(std::vector<Ptr>& report, bool full, uint32_t* connections) {
  report.clear();
  const int64_t now = time_service_->Now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (full) MarkConnectedItems();
  full_report_ = full;

  // Copies the counters of a live item, computes its rate and restarts it.
  auto take = [now](StatisticsItem& live, const std::string& name) {
    auto copy = std::make_shared<StatisticsItem>(name, nullptr, now);
    copy->in_bytes_ = live.in_bytes_;
    copy->out_bytes_ = live.out_bytes_;
    const int64_t elapsed = now - live.rate_time_;
    if (elapsed > 0) {
      live.out_rate_ = live.out_bytes_ / static_cast<uint64_t>(elapsed);
      copy->out_rate_ = live.out_rate_;
    }
    live.in_bytes_ = 0;
    live.out_bytes_ = 0;
    live.rate_time_ = now;
    return copy;
  };

  std::unordered_map<std::string, Ptr> host_copies;
  for (const Ptr& stream : changed_items_) {
    const Ptr app = stream->parent_.lock();
    if (!app) continue;
    const Ptr host = app->parent_.lock();
    if (!host) continue;
    Ptr& host_copy = host_copies[host->name_];
    if (!host_copy) {
      host_copy = take(*host, host->name_);
      LogVerbose("host='%s' outrate=%llu", host->name_.c_str(), static_cast<unsigned long long>(host_copy->out_rate_));
      report.push_back(host_copy);
    }
    Ptr& app_copy = host_copy->children_[app->name_];
    if (!app_copy) {
      app_copy = take(*app, app->name_);
      LogVerbose("app='%s' outrate=%llu", app->name_.c_str(), static_cast<unsigned long long>(app_copy->out_rate_));
    }
    Ptr& stream_copy = app_copy->children_[stream->name_];
    if (!stream_copy) {
      stream_copy = take(*stream, stream->name_);
      stream_copy->connected_ = stream->connected_;
      if (full) {
        for (const std::string& ip : stream->ips_) {
          if (!stream_copy->connected_text_.empty()) stream_copy->connected_text_ += ';';
          stream_copy->connected_text_ += ip;
        }
      } else {
        stream_copy->connected_text_ = std::move(stream->connected_text_);
      }
      stream_copy->disconnected_text_ = std::move(stream->disconnected_text_);
      stream->connected_text_.clear();
      stream->disconnected_text_.clear();
      stream->text_cap_logged_ = false;
      LogVerbose("stream='%s' outrate=%llu", stream->name_.c_str(),
                 static_cast<unsigned long long>(stream_copy->out_rate_));
    }
    stream->unreported_rounds_ = 0;
  }
  if (connections != nullptr) *connections = total_connections_;

  uint64_t total_rate = 0;
  for (const Ptr& host_copy : report) {
    for (const auto& app_copy : host_copy->children_) total_rate += app_copy.second->out_rate_;
  }
  total_out_rate_ = total_rate;

  for (auto it = changed_items_.begin(); it != changed_items_.end();) {
    const Ptr item = *it;
    if (item->connected_ != 0) {
      ++it;
      continue;
    }
    it = changed_items_.erase(it);
    item->in_changed_ = false;
    if (!item->in_shared_) RemoveItem(item);
  }
}

void Statistics::RemoveItem(Ptr item) {
  for (;;) {
    const Ptr parent = item->parent_.lock();
    auto& siblings = parent ? parent->children_ : hosts_;
    const auto it = siblings.find(item->name_);
    if (it != siblings.end() && it->second == item) siblings.erase(it);
    if (!parent || !parent->children_.empty()) return;
    item = parent;
  }
}

std::string Statistics::WriteReportJson(const std::vector<Ptr>& report) const {
  std::string out;
  out += "\"Fullreport\":\"";
  out += full_report_.load() ? "true" : "false";
  out += "\",\"Statistics\":{";
  auto figures = [&out](const StatisticsItem& item) {
    JsonUInt64FieldAppend(out, "InBytes", item.GetInBytes(), true);
    out += ',';
    JsonUInt64FieldAppend(out, "OutBytes", item.GetOutBytes(), true);
    out += ',';
    JsonUInt64FieldAppend(out, "OutRate", item.GetOutRate(), true);
  };
  auto name = [&out](const std::string& text) {
    out += '"';
    Utils::JsonEscapeAppend(out, text);
    out += "\":{";
  };
  bool first_host = true;
  for (const Ptr& host : report) {
    if (!first_host) out += ',';
    first_host = false;
    name(host->GetName());
    bool first_app = true;
    for (const auto& app : host->GetChildren()) {
      if (!first_app) out += ',';
      first_app = false;
      name(app.first);
      figures(*app.second);
      for (const auto& stream : app.second->GetChildren()) {
        out += ',';
        name(stream.first);
        figures(*stream.second);
        // Addresses may come from a forwarded header: escaped like names.
        out += ",\"Connected\":\"";
        Utils::JsonEscapeAppend(out, stream.second->GetConnectedText());
        out += "\",\"Disconnected\":\"";
        Utils::JsonEscapeAppend(out, stream.second->GetDisconnectedText());
        out += "\"}";
      }
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

bool Statistics::MatchName(const boost::regex* expression, const std::string& name) {
  if (expression == nullptr || expression->empty() || expression->size() == 0) return true;
  try {
    return boost::regex_match(name, *expression);
  } catch (const std::exception& e) {
    LogError("std::exception caught re='%s' s='%s' what='%s'", expression->str().c_str(), name.c_str(), e.what());
    return false;
  }
}

std::pair<uint32_t, uint64_t> Statistics::GetUsage(const boost::regex* host, const boost::regex* app,
                                                   const boost::regex* stream) {
  auto given = [](const boost::regex* expression) {
    return expression != nullptr && !expression->empty() && expression->size() != 0;
  };
  const int depth = given(stream) ? 3 : given(app) ? 2 : given(host) ? 1 : 0;
  const int64_t now = depth == 0 ? time_service_->Now() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (depth == 0) {
    if (!enabled_) CloseTotalsWindow(now);
    return {total_connections_, total_out_rate_};
  }
  uint32_t connections = 0;
  uint64_t rate = 0;
  auto add = [&connections, &rate](const StatisticsItem& item) {
    connections += item.connected_;
    rate += item.out_rate_;
  };
  for (const auto& h : hosts_) {
    if (!MatchName(host, h.first)) continue;
    if (depth == 1) {
      add(*h.second);
      continue;
    }
    for (const auto& a : h.second->children_) {
      if (!MatchName(app, a.first)) continue;
      if (depth == 2) {
        add(*a.second);
        continue;
      }
      for (const auto& s : a.second->children_) {
        if (MatchName(stream, s.first)) add(*s.second);
      }
    }
  }
  return {connections, rate};
}

void Statistics::CloseTotalsWindow(int64_t now) {
  const int64_t elapsed = now - window_start_;
  if (window_out_bytes_ == 0) {
    // Nothing sent since the last window closed (or ever).
    if (window_start_ == 0 || elapsed >= kTotalsRateSeconds) total_out_rate_ = 0;
    return;
  }
  if (elapsed < kTotalsRateSeconds) return;
  total_out_rate_ = window_out_bytes_ / static_cast<uint64_t>(elapsed);
  window_out_bytes_ = 0;
  window_start_ = now;
}

void Statistics::GetTotals(uint32_t* connections, uint64_t* out_rate) {
  const int64_t now = time_service_->Now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) CloseTotalsWindow(now);
  if (connections != nullptr) *connections = total_connections_;
  if (out_rate != nullptr) *out_rate = total_out_rate_;
}

void Statistics::Disable() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
}

void Statistics::SetUniqueVisitors(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  unique_visitors_ = enabled;
}

bool Statistics::GetUniqueVisitors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unique_visitors_;
}

bool Statistics::ExpireSharedItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool removed = false;
  for (auto it = shared_items_.begin(); it != shared_items_.end();) {
    const Ptr item = *it;
    if (++item->idle_rounds_ > 2 && !item->in_changed_) {
      RemoveItem(item);
      item->in_shared_ = false;
      it = shared_items_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // Streams nobody watches any more leave with the next report; when no
  // report comes (no panel), they would stay forever, and every Host header
  // a viewer sent would keep its host.
  std::vector<Ptr> stale;
  for (const auto& host : hosts_) {
    for (const auto& app : host.second->children_) {
      for (const auto& stream : app.second->children_) {
        StatisticsItem& item = *stream.second;
        if (item.in_shared_ || item.connected_ != 0) continue;
        if (++item.unreported_rounds_ > 2) stale.push_back(stream.second);
      }
    }
  }
  for (const Ptr& item : stale) {
    if (item->in_changed_) {
      changed_items_.erase(item);
      item->in_changed_ = false;
    }
    LogVerbose("statistics of stream '%s' removed: no connections and no report for three sweeps",
               item->name_.c_str());
    RemoveItem(item);
    removed = true;
  }
  return removed;
}
