#pragma once
// The fixed contents of the language table: the main entries in ascending
// code order and the terminologic aliases. Read only by the table itself
// and its tests.
#include <cstddef>

struct LanguageTableEntry {
  const char* code;
  const char* name;
};

struct LanguageTableAlias {
  const char* code;     // terminologic code
  const char* same_as;  // bibliographic code of the main entry
};

inline constexpr size_t kLanguageTableEntryCount = 486;
inline constexpr size_t kLanguageTableAliasCount = 20;

extern const LanguageTableEntry kLanguageTableEntries[kLanguageTableEntryCount];
extern const LanguageTableAlias kLanguageTableAliases[kLanguageTableAliasCount];
