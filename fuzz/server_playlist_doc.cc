// fuzz-links: tarvex_playlists
// The server playlist document, as a file or an HTTP reply may hold it, read
// into tasks; every task's identity text is built as the sync thread does.
// No thread is started, and a BlocksLocation reads the input itself instead
// of a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "playlists/server_playlist_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int reads = 0;
  ServerPlaylistDocumentParser parser(10000, [&](const std::string&, std::string& out) {
    // One nested read per document, like one file per task in practice.
    if (++reads > 4) return false;
    out = text;
    return true;
  });
  ServerPlaylistDocument document;
  if (parser.ParseDocument(text, document)) {
    for (const ServerPlaylistTask& task : document.tasks) {
      volatile size_t length = TaskHashText(task).size();
      (void)length;
    }
  }
  return 0;
}
