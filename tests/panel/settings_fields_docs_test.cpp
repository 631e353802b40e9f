// docs/configuration.md against the keys the settings readers look up: the
// examples of its settings sections are applied, and every key a reader
// asked for on the way must be named in the section's description. A field
// read without its line in the docs fails here, naming it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/base/json_values.h"
#include "settings_test_support.h"
#include "support/test_support.h"

namespace {

TEST(SettingsFieldsDocs, EveryFieldTheReadersTakeIsDescribed) {
  paneltest::Directories dirs;
  const std::string doc = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  const size_t from = doc.find("<!-- settings sections");
  const size_t to = doc.find("<!-- end of settings sections -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string part = doc.substr(from, to - from);

  const std::regex marked(R"(<!-- settings-example -->\n```json\n([\s\S]*?)```)");
  std::string members;
  for (std::sregex_iterator it(part.begin(), part.end(), marked), end; it != end; ++it) {
    std::string example = (*it)[1];
    while (!example.empty() && std::isspace(static_cast<unsigned char>(example.back()))) example.pop_back();
    members += (members.empty() ? "" : ",\n") + example;
  }
  ASSERT_FALSE(members.empty());
  paneltest::Owners owners;
  Utils::JsonKeyLog keys;
  owners.Apply("{\"SyncResponse\": {\"status\": \"success\",\n" + members + "\n}}", false);
  ASSERT_GE(keys.Keys().size(), 20u) << "the readers looked up almost nothing";

  for (const std::string& entry : keys.Keys()) {
    const std::string section = entry.substr(0, entry.find('.'));
    const std::string key = entry.substr(entry.find('.') + 1);
    // The description of the section: from its heading to the next one.
    size_t heading = part.find("### `" + section + "`");
    if (heading == std::string::npos) heading = part.find("`" + section + "`");
    ASSERT_NE(heading, std::string::npos) << section;
    const size_t next = part.find("\n### ", heading + 1);
    const std::string text = part.substr(heading, next == std::string::npos ? std::string::npos : next - heading);
    EXPECT_TRUE(text.find("`" + key + "`") != std::string::npos || text.find("\"" + key + "\"") != std::string::npos)
        << "the " << section << " reader takes `" << key
        << "`, which docs/configuration.md does not name under \"### `" << section << "`\"";
  }
}

}  // namespace
