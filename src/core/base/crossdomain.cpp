// The crossdomain.xml policy kept in Config: generated once from the
// configured domain, or read from the configured file and re-read when the
// file's modification time changes.
#include <sys/stat.h>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"

namespace {

constexpr int64_t kCrossdomainCheckInterval = 10;  // seconds

bool ReadModificationTime(const std::string& path, int64_t& time_ns) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  time_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

void Config::GenerateCrossdomainPolicy() {
  crossdomain_content_ = "<?xml version=\"1.0\" ?>\n<cross-domain-policy>\n<allow-access-from domain=\"" +
                         crossdomain_xml_allow_access_from_domain_ + "\" />\n</cross-domain-policy>\n";
}

bool Config::LoadCrossdomainFile(const std::string& path) {
  std::string content;
  int64_t file_time = 0;
  if (!ReadModificationTime(path, file_time) || !Utils::ReadTextFile(path, &content)) {
    LogError("failed to load crossdomain.xml content from '%s'", path.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(crossdomain_mutex_);
  crossdomain_xml_ = path;
  crossdomain_content_ = std::move(content);
  crossdomain_file_time_ = file_time;
  crossdomain_last_check_ = crossdomain_clock_();
  return true;
}

std::string Config::LoadCrossdomainXml() const {
  std::lock_guard<std::mutex> lock(crossdomain_mutex_);
  if (crossdomain_xml_.empty()) return crossdomain_content_;
  const int64_t now = crossdomain_clock_();
  if (now >= crossdomain_last_check_ && now - crossdomain_last_check_ < kCrossdomainCheckInterval) {
    return crossdomain_content_;
  }
  crossdomain_last_check_ = now;
  int64_t file_time = 0;
  if (!ReadModificationTime(crossdomain_xml_, file_time)) {
    LogError("failed to get last write time for '%s'", crossdomain_xml_.c_str());
    return crossdomain_content_;
  }
  if (file_time == crossdomain_file_time_) return crossdomain_content_;
  std::string content;
  if (!Utils::ReadTextFile(crossdomain_xml_, &content)) {
    LogError("failed to load crossdomain.xml content from '%s'", crossdomain_xml_.c_str());
    return crossdomain_content_;
  }
  crossdomain_content_ = std::move(content);
  crossdomain_file_time_ = file_time;
  return crossdomain_content_;
}

std::string LoadCrossdomainXml() { return GetConfig().LoadCrossdomainXml(); }
