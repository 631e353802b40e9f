// The user documentation against the tables the server runs on, so that it
// cannot drift: every tarvex.conf key has its row in docs/configuration.md,
// every management route and method its heading in docs/management-api.md,
// and the README shows the program's own usage line. A key or route added
// without its line fails here, naming it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/file_locations.h"
#include "core/base/lookup_tables.h"
#include "support/test_support.h"

namespace {

std::string Doc(const std::string& name) { return test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/" + name); }

// The text between the two marker comments (which must both be there).
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
  const size_t from = text.find(start);
  const size_t to = from == std::string::npos ? std::string::npos : text.find(end, from);
  if (to == std::string::npos) {
    ADD_FAILURE() << "markers \"" << start << "\" and \"" << end << "\" not found";
    return std::string();
  }
  return text.substr(from, to - from);
}

TEST(UserDocs, EveryConfigKeyHasItsRowAndEveryRowItsKey) {
  const std::string doc = Doc("docs/configuration.md");
  ASSERT_FALSE(doc.empty());
  const std::string list = Between(doc, "<!-- tarvex.conf keys", "<!-- end of tarvex.conf keys -->");
  // Rows are "| `key` | default | meaning |".
  const std::regex row(R"(\n\| `([a-z0-9_]+)` \|[^|\n]*\|[^\n]*\S[^\n]*\|)");
  std::map<std::string, int> documented;
  for (std::sregex_iterator it(list.begin(), list.end(), row), end; it != end; ++it) ++documented[(*it)[1]];

  std::set<std::string> keys;
  for (const ConfigKeyRow& key_row : ConfigKeyTable::AllRows()) {
    const std::string key(key_row.key);
    keys.insert(key);
    EXPECT_EQ(documented.count(key), 1u)
        << "tarvex.conf key `" << key << "` has no row in docs/configuration.md: add \"| `" << key
        << "` | default | meaning |\" to its area's table";
  }
  for (const auto& [key, count] : documented) {
    EXPECT_EQ(keys.count(key), 1u) << "docs/configuration.md lists `" << key << "`, which tarvex.conf does not take";
    EXPECT_EQ(count, 1) << "docs/configuration.md lists `" << key << "` " << count << " times";
  }
}

TEST(UserDocs, EveryManagementRouteAndMethodHasItsHeading) {
  const std::string doc = Doc("docs/management-api.md");
  ASSERT_FALSE(doc.empty());
  const std::pair<uint8_t, const char*> kMethods[] = {
      {kManagementGet, "GET"}, {kManagementPost, "POST"}, {kManagementDelete, "DELETE"}};
  // A heading opens "### `METHOD /manage/..."; a parameter form follows
  // the path with "/", and has a heading of its own as well.
  auto documented = [&](const char* method, const std::string& path) {
    return doc.find("### `" + std::string(method) + " " + path) != std::string::npos;
  };
  for (const ManagementPath& route : kManagementPaths) {
    const std::string path(route.path);
    for (const auto& [bit, method] : kMethods) {
      if ((route.methods & bit) != 0) {
        EXPECT_NE(doc.find("### `" + std::string(method) + " " + path), std::string::npos)
            << "management route " << method << " " << path << " has no heading in docs/management-api.md: add \"### `"
            << method << " " << path << "`\"";
      }
      if ((route.subpath_methods & bit) != 0) {
        EXPECT_TRUE(documented(method, path + "/"))
            << "management route " << method << " " << path << "/... has no heading in docs/management-api.md";
      }
    }
  }
  // And every heading is a route the server serves with that method.
  const std::regex heading(R"(\n### `(GET|POST|DELETE) (/manage/[^` ]*)`)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), heading), end; it != end; ++it) {
    const std::string method = (*it)[1], path = (*it)[2];
    std::string_view parameter;
    bool subpath = false;
    const ManagementPath* route = FindManagementPath(path, &parameter, &subpath);
    ASSERT_NE(route, nullptr) << "docs/management-api.md names " << path << ", which the server does not serve";
    uint8_t bit = 0;
    for (const auto& [method_bit, name] : kMethods) {
      if (method == name) bit = method_bit;
    }
    EXPECT_NE((subpath ? route->subpath_methods : route->methods) & bit, 0)
        << "docs/management-api.md: " << path << " does not take " << method;
  }
}

TEST(UserDocs, ReadmeShowsTheProgramsUsage) {
  char program[] = "tarvex";
  char help[] = "--help";
  char* argv[] = {program, help};
  Config config;
  std::ostringstream usage;
  ASSERT_FALSE(ParseCommandLine(2, argv, config, usage));
  const std::string text = usage.str();
  const std::string first_line = text.substr(0, text.find('\n'));
  // The README gives it as "build/tarvex ..." or "tarvex ..." in a block.
  const std::string readme = Doc("README.md");
  const std::string options = first_line.substr(std::string("Usage: tarvex").size());
  EXPECT_NE(readme.find("tarvex" + options + "\n"), std::string::npos)
      << "README.md does not show the usage line `tarvex" << options << "`";
}

}  // namespace
