// SMIL adaptive sets of local VOD (see the header).
#include "vod/vod_smil.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/base/xml_helpers.h"
#include "drm/drm_manager.h"

namespace {

constexpr size_t kMaxSmilBytes = 4u * 1024 * 1024;

bool IsElement(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int32_t ParamValue(const xmlNode* element, const char* name) {
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (!IsElement(child, "param") || Utils::XmlGetProp(child, "name") != name) continue;
    const std::string value = Utils::XmlGetProp(child, "value");
    if (value.empty() || value.size() > 10) return -1;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || parsed < 0 || parsed > INT32_MAX) return -1;
    return static_cast<int32_t>(parsed);
  }
  return -1;
}

int32_t ParseIndexText(const std::string& text) {
  if (text.empty() || text.size() > 5) return -1;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(text.c_str());
}

}  // namespace

std::shared_ptr<DashSmilInfo> ParseSmilRenditions(std::string_view bytes, const std::string& file,
                                                  const std::string& directory_prefix, int32_t video_index,
                                                  int32_t audio_index) {
  auto info = std::make_shared<DashSmilInfo>();
  if (bytes.empty() || bytes.size() > kMaxSmilBytes) {
    LogError("cannot open SMIL file='%s' or file is invalid", file.c_str());
    return info;
  }
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
  if (doc == nullptr) {
    LogError("cannot open SMIL file='%s' or file is invalid", file.c_str());
    return info;
  }
  struct DocFree {
    xmlDoc* doc;
    ~DocFree() { xmlFreeDoc(doc); }
  } guard{doc};
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsElement(root, "smil")) {
    LogError("invalid SMIL file=%s", file.c_str());
    return info;
  }
  // A head element may come first.
  const xmlNode* body = Utils::XmlFindChild(root, "body");
  if (body == nullptr) {
    LogError("invalid SMIL(first root child not body) file=%s", file.c_str());
    return info;
  }
  const xmlNode* group = Utils::XmlFindChild(body, "switch");
  if (group == nullptr) {
    LogError("invalid SMIL(switch node absent) file=%s", file.c_str());
    return info;
  }
  for (const xmlNode* node = group->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    std::string src = Utils::XmlGetProp(node, "src");
    if (src.empty()) continue;
    if (src.compare(0, 4, "mp4:") == 0) src.erase(0, 4);
    if (src.empty()) continue;
    DashSmilRendition entry;
    entry.file_name = src;
    entry.path = directory_prefix + src;
    entry.language = Utils::XmlGetProp(node, "systemLanguage");
    if (IsElement(node, "textstream")) {
      if (!EndsWith(src, ".webvtt") && !EndsWith(src, ".ttml")) continue;
      entry.subtitle = true;
    } else if (IsElement(node, "video") || IsElement(node, "audio")) {
      entry.video_index = ParamValue(node, "videoIndex");
      entry.audio_index = ParamValue(node, "audioIndex");
      entry.video_bitrate = ParamValue(node, "videoBitrate");
      entry.audio_bitrate = ParamValue(node, "audioBitrate");
      if (video_index >= 0 && entry.video_index >= 0 && entry.video_index != video_index) continue;
      if (audio_index >= 0 && entry.audio_index >= 0 && entry.audio_index != audio_index) continue;
      if (IsElement(node, "audio") && entry.video_bitrate < 0) entry.video_bitrate = -2;
    } else {
      continue;
    }
    if (info->renditions.size() >= 256) break;
    info->renditions.push_back(std::move(entry));
  }
  return info;
}

std::shared_ptr<DashSmilInfo> ReadSmilRenditions(const std::string& path, const std::string& directory_prefix,
                                                 int32_t video_index, int32_t audio_index) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) {
    bytes.resize(kMaxSmilBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  return ParseSmilRenditions(bytes, path, directory_prefix, video_index, audio_index);
}

std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const std::string& path, const std::string& directory_prefix,
                                                 const std::string& video_index, const std::string& audio_index) {
  return ReadSmilRenditions(path, directory_prefix, ParseIndexText(video_index), ParseIndexText(audio_index));
}

void KeepSmilRenditionsUnderRoot(const VodRoot& root, const std::string& smil_path, DashSmilInfo& info) {
  auto& list = info.renditions;
  // No directory: a set kept on remote storage, whose entries are objects
  // beside the SMIL file; none may name one outside the route's prefix.
  const bool remote = root.path.empty();
  for (auto it = list.begin(); it != list.end();) {
    const bool kept = remote ? it->file_name[0] != '/' && IsContainedRemoteVodPath("/" + it->file_name)
                             : IsRegularFileUnderRoot(root, it->path, nullptr);
    if (kept) {
      ++it;
      continue;
    }
    LogError("dropped SMIL entry src='%s' of file='%s': not a file under the route's directory",
             Utils::PrintableName(it->file_name).c_str(), smil_path.c_str());
    it = list.erase(it);
  }
}

std::string WriteSmilHlsMaster(const DashSmilInfo& info, bool fmp4, const std::string& base,
                               const std::string& directory, const std::string& query) {
  bool any_video = false;
  for (const auto& entry : info.renditions) any_video = any_video || (!entry.subtitle && entry.video_bitrate != -2);
  const std::string tail = query.empty() ? std::string() : "?" + query;
  std::ostringstream out;
  out << "#EXTM3U\n#EXT-X-VERSION:" << (fmp4 ? 6 : 3) << "\n";
  size_t variants = 0;
  std::string audio_token;
  for (const auto& entry : info.renditions) {
    if (entry.subtitle || entry.video_bitrate == -2) continue;
    audio_token = EncodeSmilRenditionName(entry.file_name);
    break;
  }
  if (fmp4 && !audio_token.empty()) {
    out << "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"audio\",DEFAULT=YES,AUTOSELECT=YES,URI=\"" << base
        << directory << audio_token << "_audio.m3u8" << tail << "\"\n";
  }
  for (const auto& entry : info.renditions) {
    if (entry.subtitle) continue;
    const bool video = entry.video_bitrate != -2;
    if (any_video != video) continue;
    const int64_t bandwidth = static_cast<int64_t>(entry.video_bitrate > 0 ? entry.video_bitrate : 0) +
                              (entry.audio_bitrate > 0 ? entry.audio_bitrate : 0);
    const std::string token = EncodeSmilRenditionName(entry.file_name);
    out << "#EXT-X-STREAM-INF:BANDWIDTH=" << (bandwidth > 0 ? bandwidth : 1);
    if (fmp4 && !audio_token.empty()) out << ",AUDIO=\"audio\"";
    out << "\n" << base << directory << token << (fmp4 ? "_video.m3u8" : "_chunk.m3u8") << tail << "\n";
    ++variants;
  }
  return variants == 0 ? std::string() : out.str();
}

std::shared_ptr<DashSmilInfo> VodSmilServices::LoadSmilRenditions(const VodRoot& root, const std::string& smil_path,
                                                                  const std::string& directory_prefix,
                                                                  const std::string& video_index,
                                                                  const std::string& audio_index) {
  auto info = ::LoadSmilRenditions(smil_path, directory_prefix, video_index, audio_index);
  KeepSmilRenditionsUnderRoot(root, smil_path, *info);
  return info;
}

bool VodSmilServices::MakeSmilHlsPlaylist(const VodRoot& root, bool fmp4, const std::string& smil_path,
                                          const std::string& base, const std::string& directory, std::string& out,
                                          const std::string& session_id, const std::string& signature,
                                          int32_t video_index, int32_t audio_index, const QueryParams& params) {
  const size_t slash = smil_path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : smil_path.substr(0, slash + 1);
  auto info = ::ReadSmilRenditions(smil_path, prefix, video_index, audio_index);
  KeepSmilRenditionsUnderRoot(root, smil_path, *info);
  const uint32_t id = session_id.empty() ? 0 : static_cast<uint32_t>(std::strtoul(session_id.c_str(), nullptr, 10));
  const std::string query =
      MakeSessionQuery(id, signature, video_index > 0 ? static_cast<uint32_t>(video_index) : 0,
                       audio_index > 0 ? static_cast<uint32_t>(audio_index) : 0, false, true, session_id.empty(), params);
  out = WriteSmilHlsMaster(*info, fmp4, base, directory, query);
  return !out.empty();
}

bool VodSmilServices::EnsureStreamProtection(const std::string& app, const std::string& stream) {
  return DrmManager::Instance().EnsureStreamProtection(app, stream);
}

bool VodSmilServices::IsHlsAes128Enabled(const std::string& app) {
  return DrmManager::Instance().IsHlsAes128Enabled(app);
}
