#include "core/base/drm_constants.h"

#include "core/base/file_locations.h"
#include "core/base/file_utils.h"

std::string LoadKeyOsCpixCertificate() {
  std::string text;
  if (!Utils::ReadTextFile(GetKeyOsCpixCertificateFilePath(), &text)) return std::string();
  return text;
}
