#include "core/base/version.h"

std::string GetVersionString() { return kVersionText; }

const std::string kServerName = std::string("Tarvex/") + kVersionText;
