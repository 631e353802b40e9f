// fuzz-links: tarvex_panel
// The control panel's small replies: the statistics recovery reply and the
// logger thread's reply (its settings go into a log buffer of this input,
// which then takes and writes a line). Any text must give an answer.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/base/panel_log_buffer.h"
#include "panel/sync_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParseStatsRecoveryReply(text);
  LogDetails settings;
  if (ParseLoggerReply(text, settings) == LoggerReply::kApplied) {
    PanelLogBuffer buffer;
    buffer.ApplySettings(settings);
    buffer.Append(text.substr(0, 64), true);
    buffer.Append("line", false);
    std::ostringstream out;
    buffer.ToJson(out);
  }
  return 0;
}
