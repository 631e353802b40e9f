// fuzz-links: tarvex_base
// HDS manifests from an origin and the tagged paths their players ask for:
// the input as a manifest rewritten for session 42 (signed), and as a
// path. A rewritten manifest is never empty and never grows like an
// expanded entity; a path that reads as a session never gives id 0, and
// taking tags or variant suffixes out never lengthens it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/f4m_manifest.h"
#include "core/base/url_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::string out;
  ManifestSessionInfo info;
  info.live = 5;
  if (AddSessionToF4mManifest(text, size, 42, "sig", &out, info)) {
    if (out.empty()) std::abort();
    if (info.live != 0 && info.live != 1 && info.live != 5) std::abort();
  }
  // Entities are never expanded: the output stays near the input's size
  // (serialising adds the declaration and escapes).
  if (out.size() > 64 * size + 4096) std::abort();

  const std::string path(text, size);
  uint32_t id = 0;
  std::string signature;
  if (ParseSessionIdFromPath(path, id, signature) && id == 0) std::abort();
  std::string stripped = path;
  ReplaceSessionPathToken(stripped, std::string());
  if (stripped.size() > path.size()) std::abort();
  std::string replaced = path;
  ReplaceSessionPathToken(replaced, "w$1\\");
  std::string variant = path;
  StripVariantSuffix(variant);
  if (variant.size() > path.size()) std::abort();
  (void)IsF4mContentType(path);
  return 0;
}
