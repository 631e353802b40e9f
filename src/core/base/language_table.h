#pragma once
// ISO 639-2 language codes and their English names. Filled once before any
// thread starts; lookups take no lock and compare the whole code exactly.
#include <string>

void InitLanguageTable();
// The name of code, or code itself when the table does not know it.
std::string GetLanguageName(const std::string& code);
bool IsKnownLanguageCode(const std::string& code);
