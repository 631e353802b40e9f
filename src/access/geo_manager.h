#pragma once
// Country of a viewer's address from a GeoLite2 country database (read with
// libmaxminddb, memory-mapped), and the installation of a new database
// that the update thread downloaded. Lookups run on every viewer thread,
// each through its thread's own reference to the installed database (no
// lock, no shared count); a new database is opened and tested aside and
// then installed whole, so lookups never wait.
#include <memory>
#include <string>

#include "core/base/thread_snapshot.h"

inline constexpr char kGeoDatabaseFileName[] = "GeoLite2-Country.mmdb";
inline constexpr char kGeoVersionFileName[] = "GeoLite2-Country.mmdb.version";

class GeoManager {
 public:
  // directory: where the installed database and its version file live
  // (empty: the configured cache path). Opens the installed database.
  explicit GeoManager(std::string directory = std::string());
  virtual ~GeoManager();
  GeoManager(const GeoManager&) = delete;
  GeoManager& operator=(const GeoManager&) = delete;

  // Tests the database at path (which must lie in the same file system as
  // the installed one) and, when it passes, installs it with version. True
  // when a database is open afterwards: the new one, or the old one when
  // the new one could not be moved into place. False when the new one did
  // not open or failed the self-test (the old one stays).
  virtual bool Reload(const std::string& path, const std::string& version);
  // The installed database's version; empty when none is open.
  virtual std::string GetVersion() const;
  // ISO country code, or empty when unknown or no database is open.
  virtual std::string GetCountryCode(const std::string& address) const;

  const std::string& GetDirectory() const { return directory_; }

 private:
  struct Database;
  struct Installed {
    std::shared_ptr<const Database> database;  // null when none is open
    std::string version;
  };
  // The installed database, or null (logged) when it is missing or does
  // not open.
  std::shared_ptr<const Database> OpenInstalled(std::string& version) const;

  const std::string directory_;
  ThreadSnapshot<Installed> installed_;
};

// Reads entry of the ZIP archive into target (replaced atomically). False
// (logged) when the archive does not open, lacks the entry, states a size
// above 64 MiB or gives fewer bytes than it states.
bool ExtractFileFromZip(const std::string& archive, const std::string& entry, const std::string& target);

// A version the panel may name: 1 to 64 of [A-Za-z0-9._-], not "." or "..".
// It becomes part of a file name and of a request path.
bool IsValidGeoVersion(const std::string& version);
