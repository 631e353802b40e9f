#include "core/base/drm_constants.h"

#include <fstream>
#include <sstream>

#include "core/base/file_locations.h"

std::string LoadKeyOsCpixCertificate() {
  std::ifstream in(GetKeyOsCpixCertificateFilePath(), std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
