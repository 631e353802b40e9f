#include "core/base/rules_file.h"

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"

bool ReadRulesFile(std::string& text) { return Utils::ReadTextFile(GetRulesFilePath(), &text); }

bool SaveRulesFile(const std::string& json) {
  if (GetConfig().HasFixedRulesFile()) return true;
  return WriteRulesFile(GetRulesFilePath(), json);
}

bool WriteRulesFile(const std::string& path, const std::string& json) {
  LogDebug("saving file: %s", path.c_str());
  std::string content;
  content.reserve(sizeof(kRulesFileHeader) + json.size());
  content += kRulesFileHeader;
  content += '\n';
  content += json;
  switch (Utils::ReplaceFileContents(path, content, 0600)) {
    case Utils::FileReplaceResult::kOk:
      return true;
    case Utils::FileReplaceResult::kOpenFailed:
      LogError("failed to open rules file for writing: %s", path.c_str());
      return false;
    case Utils::FileReplaceResult::kWriteFailed:
      break;
  }
  LogError("failed to write rules file: %s", path.c_str());
  return false;
}
