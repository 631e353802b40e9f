// docs/configuration.md against the section table the settings are read
// through: a section added without its description fails here, naming it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "panel/settings_sections.h"
#include "support/test_support.h"

namespace {

TEST(SettingsSectionsDocs, EverySectionIsDescribedAndEveryHeadingIsASection) {
  const std::string doc = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  const size_t from = doc.find("<!-- settings sections");
  const size_t to = doc.find("<!-- end of settings sections -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string part = doc.substr(from, to - from);

  std::set<std::string> keys;
  for (const SettingsSection& section : GetSettingsSections()) {
    keys.insert(section.key);
    EXPECT_NE(part.find("`" + std::string(section.key) + "`"), std::string::npos)
        << "settings section \"" << section.key
        << "\" is not described in docs/configuration.md: add a \"### `" << section.key
        << "`\" heading with an example under \"Settings sections\"";
  }
  const std::regex heading(R"(\n### `([A-Za-z0-9]+)`)");
  for (std::sregex_iterator it(part.begin(), part.end(), heading), end; it != end; ++it) {
    EXPECT_EQ(keys.count((*it)[1]), 1u) << "docs/configuration.md describes \"" << (*it)[1]
                                         << "\", which the server does not read";
  }
}

}  // namespace
