#pragma once
// Readers of the panel's "Aliases" and "UserActions" members: the owners'
// records, built in local storage before the one call to the owner.
#include <string>
#include <vector>

#include "panel/alias_manager.h"

struct json_object;
class DvrManager;

// The "settings" entries of an "Aliases" member; every object entry is
// kept, whatever it holds. hash gets the member's "hash". Elements that are
// not objects are logged with text and skipped.
std::vector<AliasEntry> ReadAliasesSection(json_object* section, const std::string& text, std::string& hash);

// Runs the "UserActions" array: "deleteDvrArchive" queues the deletion of
// the named stream's archive, any other action is logged and ignored.
void RunUserActions(json_object* actions, DvrManager& dvr, const std::string& text);
