// fuzz-links: tarvex_core_http
// The local VOD path resolver on a fixed directory tree (a root with files,
// a SMIL set, a link out of the root and a link to its parent, and a canary
// file beside the root): the input is the viewer's part of the URL, mapped
// and rewritten the way the session does ("mp4:" prefixes, SMIL rendition
// tokens, side files). Every path the resolver accepts lies under the root
// as written and, links followed, under its realpath; the canary is never
// accepted.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/vod_local_paths.h"

namespace {

struct Tree {
  VodRoot root;
  std::string canary_real;
};

void Touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("x", f);
    std::fclose(f);
  }
}

const Tree& GetTree() {
  static const Tree tree = [] {
    Tree t;
    char base[] = "/tmp/tarvex-fuzz-vod-XXXXXX";
    if (::mkdtemp(base) == nullptr) std::abort();
    static const std::string dir = base;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    const std::string root = dir + "/root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    Touch(root + "/movie.mp4");
    Touch(root + "/movie.webvtt");
    Touch(root + "/set.smil");
    Touch(root + "/sub/inner.mp4");
    Touch(dir + "/canary.mp4");
    Touch(dir + "/canary.webvtt");
    if (::symlink("../canary.mp4", (root + "/link.mp4").c_str()) != 0) std::abort();
    if (::symlink("..", (root + "/up").c_str()) != 0) std::abort();
    if (!MakeVodRoot(root + "/", t.root)) std::abort();
    char real[PATH_MAX];
    if (::realpath((dir + "/canary.mp4").c_str(), real) == nullptr) std::abort();
    t.canary_real = real;
    return t;
  }();
  return tree;
}

void Check(const Tree& tree, const std::string& path) {
  if (IsLexicallyUnder(tree.root, path)) {
    if (path.compare(0, tree.root.path.size(), tree.root.path) != 0) std::abort();
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) std::abort();
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) std::abort();
  }
  std::string real;
  if (ResolveUnderRoot(tree.root, path, &real)) {
    if (real.compare(0, tree.root.real.size(), tree.root.real) != 0) std::abort();
    char again[PATH_MAX];
    if (::realpath(real.c_str(), again) == nullptr || real != again) std::abort();
    if (real == tree.canary_real) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& tree = GetTree();
  if (size > 4096) return 0;
  const std::string tail(reinterpret_cast<const char*>(data), size);
  std::string path = PercentDecode(Utils::StripQuery(tree.root.path + tail));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  Check(tree, path);
  if (!StripMediaPrefix(path, "mp4") && !StripMediaPrefix(path, "mp3")) StripMediaPrefix(path, "aac");
  Check(tree, path);
  const VodNameClass name_class = ClassifyVodName(path);
  std::string rendition;
  if (name_class == VodNameClass::kDashVttSideFile || name_class == VodNameClass::kDashTtmlSideFile) {
    std::string file = path.substr(0, path.rfind('/'));
    StripSmilFromUrl(file);
    Check(tree, file);
  } else if (name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist) {
    if (IsSmilUrl(path)) Check(tree, path.substr(0, path.rfind('/')));
  } else if (name_class == VodNameClass::kFmp4Segment) {
    StripSmilFromUrl(path);
  } else {
    MapSmilUrlToMediaUrl(path, rendition);
  }
  Check(tree, path);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) Check(tree, path.substr(0, slash));
  return 0;
}
