// Ports a test gives another process come from FreeTcpPort, FreeUdpPort or
// FreeRtpPorts. A picker of a test's own, which binds port 0, reads the
// port and closes the socket, hands out a port of the ephemeral range that
// any socket of a test running alongside may take before the server binds
// it (a UDP camera failed so at start, and its test waited 40 s for a
// playlist). Sockets a test keeps, whose port it reads, are fine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The pickers of a file's text: what each is, with the line it starts on.
std::vector<std::string> PickersIn(const std::string& text, bool python) {
  static const std::vector<std::pair<std::regex, const char*>> kCpp = {
      // getsockname(fd, ...) and close(fd) before the port is handed back.
      {std::regex(R"(getsockname\(\s*(\w+)[^;]*;(?:[^;{}]*;){0,2}?\s*(?:::)?close\(\s*\1\s*\);\s*return[^;]*port)"),
       "binds port 0, closes and returns the port"},
      {std::regex(R"((?:^|\n)\s*(?:static\s+)?(?:int|uint16_t|in_port_t)\s+(?:\w+::)?\w*(?:Free|Unused|Spare)\w*Port\w*\s*\()"),
       "a port picker of its own"},
  };
  static const std::vector<std::pair<std::regex, const char*>> kPython = {
      {std::regex(R"(\.bind\(\(\s*["'][0-9.]*["']\s*,\s*0\s*\)\)(?:\n[^\n]*){0,2}?getsockname\(\)\[1\](?:\n[^\n]*){0,2}?\.close\(\))"),
       "binds port 0, closes and uses the port"},
  };
  std::vector<std::string> found;
  for (const auto& [pattern, what] : python ? kPython : kCpp) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      size_t at = static_cast<size_t>(it->position());
      if (text[at] == '\n') ++at;  // the line the match starts after
      const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
      found.push_back(std::string(what) + " at line " + std::to_string(line));
    }
  }
  return found;
}

TEST(PortPickers, TheCheckFindsAPickerOfATestsOwn) {
  EXPECT_EQ(PickersIn("int FreeUdpPort() {\n  const int fd = socket(AF_INET, SOCK_DGRAM, 0);\n"
                      "  bind(fd, a, sizeof(address));\n  socklen_t length = sizeof(address);\n"
                      "  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);\n  close(fd);\n"
                      "  return ntohs(address.sin_port);\n}\n",
                      false)
                .size(),
            2u);
  EXPECT_EQ(PickersIn("    probe.bind((\"127.0.0.1\", 0))\n    port = probe.getsockname()[1]\n    probe.close()\n", true)
                .size(),
            1u);
  // A listener the test keeps reads its port.
  EXPECT_TRUE(PickersIn("  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);\n"
                        "  port_ = ntohs(address.sin_port);\n}\n~Server() { close(listener_); }\n",
                        false)
                  .empty());
  EXPECT_TRUE(PickersIn("server.bind((\"127.0.0.1\", 0))\nserver.listen(4)\nout.write(str(server.getsockname()[1]))\n",
                        true)
                  .empty());
}

TEST(PortPickers, NoTestOutsideTheSupportPicksItsOwnPorts) {
  const std::filesystem::path tests = std::filesystem::path(TARVEX_SOURCE_DIR) / "tests";
  ASSERT_TRUE(std::filesystem::is_directory(tests)) << tests;
  std::string found;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tests)) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file() || path.parent_path() == tests / "support") continue;
    const std::string extension = path.extension().string();
    if (extension != ".cpp" && extension != ".h" && extension != ".py") continue;
    ++files;
    for (const std::string& picker : PickersIn(test::ReadFile(path.string()), extension == ".py")) {
      found += std::filesystem::relative(path, tests).string() + ": " + picker + "\n";
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_EQ(found, "") << "take the port from test::FreeTcpPort, FreeUdpPort or FreeRtpPorts instead";
}

}  // namespace
