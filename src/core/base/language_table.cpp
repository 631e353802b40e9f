#include "core/base/language_table.h"

#include <map>

#include "core/base/language_table_data.h"

namespace {

std::map<std::string, std::string>& LanguageNameTable() {
  // Never destroyed: worker threads may look names up until the process ends.
  static auto* table = new std::map<std::string, std::string>();
  return *table;
}

}  // namespace

void InitLanguageTable() {
  auto& table = LanguageNameTable();
  table.clear();
  for (const LanguageTableEntry& entry : kLanguageTableEntries) table.emplace(entry.code, entry.name);
  for (const LanguageTableAlias& alias : kLanguageTableAliases) {
    table.emplace(alias.code, table.at(alias.same_as));
  }
}

std::string GetLanguageName(const std::string& code) {
  const auto& table = LanguageNameTable();
  auto it = table.find(code);
  return it == table.end() ? code : it->second;
}

bool IsKnownLanguageCode(const std::string& code) { return LanguageNameTable().count(code) != 0; }
