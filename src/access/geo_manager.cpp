#include "access/geo_manager.h"

#include <maxminddb.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <vector>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

// Public addresses every country database places in a country.
constexpr char kSelfTestIpv4[] = "8.8.8.8";
constexpr char kSelfTestIpv6[] = "2001:4860:4860::8888";

// An entry stated larger than this is refused before anything is read.
constexpr zip_uint64_t kMaxEntrySize = 64ull * 1024 * 1024;

constexpr char kTrimSet[] = " \t\r\n";

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string JoinFile(const std::string& directory, const char* name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

struct GeoManager::Database {
  MMDB_s mmdb{};
  bool open = false;

  ~Database() {
    if (open) MMDB_close(&mmdb);
  }

  // Logs "failed to open GeoIP database" on failure.
  static std::shared_ptr<Database> Open(const std::string& path) {
    auto database = std::make_shared<Database>();
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &database->mmdb);
    if (status != MMDB_SUCCESS) {
      LogError("failed to open GeoIP database '%s' status=%d", path.c_str(), status);
      return nullptr;
    }
    database->open = true;
    return database;
  }

  std::string LookupCountry(const std::string& address) const {
    int gai_error = 0;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&mmdb, address.c_str(), &gai_error, &mmdb_error);
    if (gai_error != 0 || mmdb_error != MMDB_SUCCESS) {
      LogDebug("MMDB_lookup_string ip='%s' gai_error=%d mmdb_error=%d", address.c_str(), gai_error, mmdb_error);
      return std::string();
    }
    if (!result.found_entry) return std::string();
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING) {
      return std::string();
    }
    return std::string(data.utf8_string, data.data_size);
  }

  // Fails only when the IPv4 address gives no country.
  bool SelfTest() const {
    bool passed = true;
    for (const char* address : {kSelfTestIpv4, kSelfTestIpv6}) {
      const std::string country = LookupCountry(address);
      if (country.empty()) {
        LogError("failed to detect country code for '%s'", address);
        if (address == kSelfTestIpv4) passed = false;
      } else {
        LogVerbose("country code for '%s' is '%s'", address, country.c_str());
      }
    }
    return passed;
  }
};

GeoManager::GeoManager(std::string directory)
    : directory_(directory.empty() ? GetConfig().GetCachePath() : std::move(directory)),
      installed_(std::make_shared<const Installed>()) {
  auto installed = std::make_shared<Installed>();
  installed->database = OpenInstalled(installed->version);
  installed_.Publish(std::move(installed));
}

GeoManager::~GeoManager() = default;

std::shared_ptr<const GeoManager::Database> GeoManager::OpenInstalled(std::string& version) const {
  const std::string path = JoinFile(directory_, kGeoDatabaseFileName);
  const std::string version_path = JoinFile(directory_, kGeoVersionFileName);
  // A database without its version file is not trusted to be complete.
  if (!FileExists(path) || !FileExists(version_path)) return nullptr;
  std::shared_ptr<Database> database = Database::Open(path);
  if (database == nullptr) return nullptr;
  std::string text;
  Utils::ReadTextFile(version_path, &text);
  version = Utils::Trim(text, kTrimSet);
  LogInfo("opened GeoIP database='%s' version='%s'", path.c_str(), version.c_str());
  return database;
}

bool GeoManager::Reload(const std::string& path, const std::string& version) {
  // The candidate is opened and tested while lookups go on with the
  // installed database.
  {
    std::shared_ptr<Database> candidate = Database::Open(path);
    if (candidate == nullptr) return false;
    LogInfo("opened GeoIP database '%s'", path.c_str());
    if (!candidate->SelfTest()) return false;
  }
  const std::string target = JoinFile(directory_, kGeoDatabaseFileName);
  // A rename within the directory's file system replaces the installed file
  // in one step; its mapping stays valid until the swap below.
  if (::rename(path.c_str(), target.c_str()) != 0) {
    LogError("failed to move '%s' to '%s'", path.c_str(), target.c_str());
    Utils::RemoveFile(path);
  } else {
    Utils::WriteFile(JoinFile(directory_, kGeoVersionFileName), version);
  }
  auto installed = std::make_shared<Installed>();
  std::string installed_version;
  installed->database = OpenInstalled(installed_version);
  const bool open = installed->database != nullptr;
  if (open) installed->version = installed_version;
  // The old database is closed when the last thread that used it renews
  // its reference.
  installed_.Publish(std::move(installed));
  return open;
}

std::string GeoManager::GetVersion() const { return installed_.Get()->version; }

std::string GeoManager::GetCountryCode(const std::string& address) const {
  const SnapshotView<Installed> installed = installed_.Read();
  if (installed->database == nullptr) return std::string();
  return installed->database->LookupCountry(address);
}

bool ExtractFileFromZip(const std::string& archive, const std::string& entry, const std::string& target) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) {
    LogError("failed to open GeoIP database archive '%s' error=%d", archive.c_str(), error);
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip, entry.c_str(), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    LogError("failed to find '%s' in '%s'", entry.c_str(), archive.c_str());
    zip_close(zip);
    return false;
  }
  LogVerbose("found '%s' of size=%llu in '%s'", entry.c_str(), static_cast<unsigned long long>(st.size),
             archive.c_str());
  if (st.size > kMaxEntrySize) {
    LogError("'%s' in '%s' is too big size=%llu", entry.c_str(), archive.c_str(),
             static_cast<unsigned long long>(st.size));
    zip_close(zip);
    return false;
  }
  zip_file_t* file = zip_fopen(zip, entry.c_str(), 0);
  if (file == nullptr) {
    zip_close(zip);
    return false;
  }
  std::vector<char> bytes(static_cast<size_t>(st.size));
  zip_uint64_t total = 0;
  while (total < st.size) {
    const zip_int64_t got = zip_fread(file, bytes.data() + total, st.size - total);
    if (got <= 0) break;
    total += static_cast<zip_uint64_t>(got);
  }
  zip_fclose(file);
  zip_close(zip);
  if (total != st.size) {
    LogError("failed to read %s from %s", entry.c_str(), archive.c_str());
    return false;
  }
  LogInfo("read '%s' file from '%s'", entry.c_str(), archive.c_str());
  if (bytes.size() > UINT32_MAX) return false;
  return Utils::WriteFile(target, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool IsValidGeoVersion(const std::string& version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
