#pragma once
// The rules file: the control panel's settings as last applied, one JSON
// text behind a comment line, so the server starts with them while the
// panel is unreachable.
#include <string>

// The first line of the file; the JSON reader skips it as a comment.
inline constexpr char kRulesFileHeader[] =
    "/* please do not modify this file, all changes will be overwritten by volmarek agent */";

// The whole rules file, each line followed by "\n"; false when it cannot be
// opened.
bool ReadRulesFile(std::string& text);
// Writes json to the rules file, or nothing (and true) when "--rules="
// fixed the file.
bool SaveRulesFile(const std::string& json);
// The header line, LF, then json unchanged, replacing path as a whole: a
// failure leaves the previous file as it was. The file is readable by its
// owner only (it holds route credentials).
bool WriteRulesFile(const std::string& path, const std::string& json);
