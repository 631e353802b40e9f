#pragma once
// Named groups of user-agent and of referer patterns from the panel
// ("UserAgentGroupSettings", "RefererGroupSettings"). A hotlink-protection
// rule names groups whose patterns deny a viewer when one is found in its
// User-Agent or Referer header. Matching runs on every viewer thread,
// through the thread's own reference to the installed groups (no lock, no
// shared count); installation (the settings processor) replaces them
// whole.
#include <iosfwd>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "access/search_pattern.h"
#include "core/base/thread_snapshot.h"

struct json_object;

// One group as the settings gave it.
struct QorauthGroup {
  std::string id;
  std::vector<std::string> rules;

  bool operator==(const QorauthGroup&) const = default;
};

class BaseQorauthGroupManager {
 public:
  BaseQorauthGroupManager();
  virtual ~BaseQorauthGroupManager();
  BaseQorauthGroupManager(const BaseQorauthGroupManager&) = delete;
  BaseQorauthGroupManager& operator=(const BaseQorauthGroupManager&) = delete;

  // The section's key in the settings and in the rules file.
  virtual const char* SettingsKey() const = 0;

  // Installs a section. The index of compiled patterns is rebuilt from
  // nothing, so a group the new settings dropped stops denying at once.
  // A pattern that does not compile is logged and left out.
  void ApplySettings(const std::string& hash, std::vector<QorauthGroup> groups);
  // A pattern of one of the groups is found in value (not anchored).
  bool Match(const std::string& value, const std::set<std::string>& ids) const;
  // The same over ids sorted and without repeats (the viewer check gathers
  // them without building a set).
  bool Match(const std::string& value, std::span<const std::string* const> ids) const;
  std::string GetHash() const;
  std::vector<QorauthGroup> GetGroups() const;
  // "<key>":{"hash":"..","settings":[{"id":"..","rules":[..]},..]}; groups
  // whose patterns did not compile are written back all the same.
  void ToJson(std::ostream& out) const;

 private:
  struct Installed {
    std::string hash;
    std::vector<QorauthGroup> groups;
    // The compiled patterns by group id.
    std::map<std::string, std::vector<SearchPattern>, std::less<>> index;
  };

  static bool MatchId(const Installed& installed, const std::string& value, const std::string& id);

  ThreadSnapshot<Installed> installed_;
};

class UserAgentGroupManager final : public BaseQorauthGroupManager {
 public:
  static UserAgentGroupManager& Instance();
  const char* SettingsKey() const override { return "UserAgentGroupSettings"; }
};

class RefererGroupManager final : public BaseQorauthGroupManager {
 public:
  static RefererGroupManager& Instance();
  const char* SettingsKey() const override { return "RefererGroupSettings"; }
};

// Reads a group section ({"hash", "settings": [{"id", "rules"}]}). Keeps
// only groups with an id and at least one rule. False (logged with
// log_text, the text being applied) when the section is not an object.
bool ReadQorauthGroupSection(json_object* section, const std::string& log_text, std::string& hash,
                             std::vector<QorauthGroup>& groups);
