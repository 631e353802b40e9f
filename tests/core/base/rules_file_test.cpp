// The rules file: written whole behind its comment line, never half
// replaced, left alone when "--rules=" fixed it.
#include "core/base/rules_file.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

const char kJson[] = "{\"Routes\":[{\"Name\":\"a\",\"Password\":\"p\\u00e9\"}],\n\"ServerSettings\":{\"x\":1}}";

class RulesFileTest : public MainLogTest {
 protected:
  void SetUp() override {}  // each test names its own options
  void Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--conf-dir=" + dir_.path());
    OpenMainLog(extra, kLogDebug);
  }
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RulesFileTest, SavedFileIsCommentLineThenJsonAndReadsBack) {
  Start();
  ASSERT_TRUE(SaveRulesFile(kJson));
  const std::string path = dir_.File("rules.conf");
  EXPECT_EQ(GetRulesFilePath(), path);
  const std::string content = test::ReadFile(path);
  EXPECT_EQ(content,
            "/* please do not modify this file, all changes will be overwritten by volmarek agent */\n" +
                std::string(kJson));
  EXPECT_NE(Log().find("D: saving file: " + path + "\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "route credentials stay private";

  std::string text = "untouched";
  ASSERT_TRUE(ReadRulesFile(text));
  EXPECT_EQ(text, content + "\n");
  // json-c takes the whole file, comment included.
  json_tokener* tok = json_tokener_new();
  json_object* parsed = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  EXPECT_EQ(json_tokener_get_error(tok), json_tokener_success);
  ASSERT_NE(parsed, nullptr);
  json_object* settings = nullptr;
  EXPECT_TRUE(json_object_object_get_ex(parsed, "ServerSettings", &settings));
  json_object_put(parsed);
  json_tokener_free(tok);

  // A second save replaces it and leaves no temporary file behind.
  ASSERT_TRUE(SaveRulesFile("{}"));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"rules.conf", "tarvex.log"}));
}

TEST_F(RulesFileTest, HandWrittenFileWithoutCommentReadsTheSame) {
  Start();
  test::WriteFile(dir_.File("rules.conf"), "{\"a\":\r\n1}");
  std::string text;
  ASSERT_TRUE(ReadRulesFile(text));
  EXPECT_EQ(text, "{\"a\":\n1}\n");
}

TEST_F(RulesFileTest, MissingFileReadsAsFailure) {
  Start();
  std::string text = "kept";
  EXPECT_FALSE(ReadRulesFile(text));
  EXPECT_EQ(text, "kept");
}

TEST_F(RulesFileTest, FixedRulesFileIsNeverWritten) {
  const std::string fixed = dir_.File("fixed.conf");
  test::WriteFile(fixed, "{\"mine\":true}\r\n");
  Start({"--rules=" + fixed});
  EXPECT_TRUE(SaveRulesFile(kJson));
  EXPECT_EQ(test::ReadFile(fixed), "{\"mine\":true}\r\n");
  std::string text;
  ASSERT_TRUE(ReadRulesFile(text));
  EXPECT_EQ(text, "{\"mine\":true}\n");
}

TEST_F(RulesFileTest, UnwritableDirectoryKeepsOldFile) {
  Start();
  const std::string path = dir_.File("missing/rules.conf");
  EXPECT_FALSE(WriteRulesFile(path, kJson));
  EXPECT_NE(Log().find("E: failed to open rules file for writing: " + path + "\n"), std::string::npos);
}

// A write cut short by the file size limit must not report success nor
// replace the previous file.
TEST_F(RulesFileTest, ShortWriteKeepsOldFile) {
  Start();
  const std::string path = dir_.File("rules.conf");
  ASSERT_TRUE(WriteRulesFile(path, "{\"old\":1}"));
  const std::string before = test::ReadFile(path);
  const std::string big(64 * 1024, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(WriteRulesFile(path, "\"" + big + "\"") ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(test::ReadFile(path), before);
  EXPECT_NE(Log().find("E: failed to write rules file: " + path + "\n"), std::string::npos);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"rules.conf", "tarvex.log"}));
}

}  // namespace
