#include "platform/install_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

struct InstallPathCase {
  const char* component;
  const char* variable;
  const char* value;  // null: unset
  const char* expected;
};

TEST(InstallPath, ComesFromTheComponentsVariableOnly) {
  const InstallPathCase cases[] = {
      {"srt", "TARVEX_SRT_PATH", "/opt/srt", "/opt/srt"},
      {"srt", "TARVEX_SRT_PATH", "", ""},
      {"srt", "TARVEX_SRT_PATH", nullptr, ""},
      {"transcoder", "TARVEX_TRANSCODER_PATH", "/opt/codecs", "/opt/codecs"},
      {"transcoder", "TARVEX_TRANSCODER_PATH", nullptr, ""},
      // Another component never reads either variable.
      {"ndi", "TARVEX_SRT_PATH", "/opt/srt", ""},
  };
  for (const InstallPathCase& c : cases) {
    unsetenv("TARVEX_SRT_PATH");
    unsetenv("TARVEX_TRANSCODER_PATH");
    if (c.value != nullptr) setenv(c.variable, c.value, 1);
    EXPECT_EQ(Platform::GetInstallPath(c.component), c.expected) << c.component << " " << c.variable;
  }
  // One component's variable does not leak into the other's answer.
  unsetenv("TARVEX_TRANSCODER_PATH");
  setenv("TARVEX_SRT_PATH", "/opt/srt", 1);
  EXPECT_EQ(Platform::GetInstallPath("transcoder"), "");
  unsetenv("TARVEX_SRT_PATH");
}

}  // namespace
