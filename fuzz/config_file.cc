// fuzz-links: tarvex_base
// The "tarvex.conf" loader: key = value lines, "ssl_server { ... }" blocks and
// the value parsers of every key row, on a fresh configuration per input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Config config;
  LoadConfigFile(in, config);
  return 0;
}
