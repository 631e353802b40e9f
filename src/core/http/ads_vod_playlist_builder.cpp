#include "core/http/ads_vod_playlist_builder.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/http/ad_chunk_names.h"

namespace {

constexpr std::string_view kExtinf = "#EXTINF:";
constexpr std::string_view kTargetDuration = "#EXT-X-TARGETDURATION:";
constexpr std::string_view kMapUri = "#EXT-X-MAP:URI=";
constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY\n";
constexpr const char* kVodTable = "vod";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Leading decimal digits; none gives 0, too many saturate.
uint64_t ReadUnsigned(std::string_view text) {
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The URI of a map line's rest: the quoted value, or the text up to a
// comma when it is not quoted.
std::string MapUri(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const size_t end = rest.find('"');
    return std::string(rest.substr(0, end));
  }
  return std::string(rest.substr(0, rest.find(',')));
}

void AppendQuery(std::string& out, std::string_view query) {
  if (query.empty()) return;
  out += '?';
  out.append(query);
}

class Builder {
 public:
  Builder(AdsPlaylistContext& context, IAdsPlaylistHost& host, std::string_view query, bool timed_out)
      : c_(context), host_(host), query_(query), timed_out_(timed_out), fmp4_(context.IsFmp4()) {}

  AdsBuildResult Run(std::string& out) {
    for (;;) {
      while (c_.next_scheduled >= c_.scheduled.size()) {
        if (StartsWith(c_.current_line, kExtinf)) WriteHeldSegment();
        if (!c_.ReadLine(c_.current_line)) {
          Finish(out);
          return {AdsBuildOutcome::kDone, 200};
        }
        const std::string_view line = c_.current_line;
        if (fmp4_ && c_.in_header && !StartsWith(line, kExtinf)) {
          if (StartsWith(line, kTargetDuration)) {
            c_.target_duration = ReadUnsigned(line.substr(kTargetDuration.size()));
          } else if (StartsWith(line, kMapUri)) {
            c_.stream_map_uri = MapUri(line.substr(kMapUri.size()));
          } else {
            c_.header_out.append(line);
            c_.header_out += '\n';
          }
          c_.current_line.clear();
          continue;
        }
        if (StartsWith(line, kExtinf)) {
          if (fmp4_ && c_.in_header) {
            if (c_.target_duration == 0 || c_.stream_map_uri.empty()) return {AdsBuildOutcome::kError, 500};
            c_.in_header = false;
          }
          Schedule(line.substr(kExtinf.size()));
          continue;
        }
        c_.body_out.append(line);
        c_.body_out += '\n';
        c_.current_line.clear();
      }
      bool skip = false;
      const AdsBuildResult result = WriteBreak(c_.scheduled[c_.next_scheduled], skip);
      if (!skip) return result;
      ++c_.next_scheduled;
    }
  }

 private:
  void WriteHeldSegment() {
    if (fmp4_) {
      if (c_.last_written != 1) {
        if (c_.last_written == 2) c_.body_out += kDiscontinuity;
        c_.body_out += "#EXT-X-MAP:URI=\"";
        c_.body_out += c_.stream_map_uri;
        c_.body_out += "\"\n";
      }
    } else if (c_.last_written == 2) {
      c_.body_out += kDiscontinuity;
    }
    c_.last_written = 1;
    c_.body_out += c_.current_line;
    c_.body_out += '\n';
    c_.current_line.clear();
  }

  // The breaks that begin within the held segment's time span.
  void Schedule(std::string_view extinf) {
    DecimalSeconds duration;
    duration.Parse(extinf.substr(0, extinf.find(',')));
    const uint64_t start = c_.position_ms;
    const uint64_t end = SaturatingAdd(start, duration.TotalMs());
    c_.scheduled.clear();
    c_.next_scheduled = 0;
    host_.GetScheduledBreaks(c_.ad_rules, start / 1000, end / 1000, SaturatingAdd(c_.time_base, start / 1000),
                             SaturatingAdd(c_.time_base, end / 1000), c_.time_base, c_.scheduled);
    c_.position_ms = end;
  }

  int32_t PlaylistKind(const IAdvertisingVodContent& content) const {
    if (c_.video_playlist) return kAdPlaylistVideo;
    if (c_.audio_playlist) return kAdPlaylistAudio;
    if (c_.subtitle_fmp4_playlist) return c_.audio_only ? kAdPlaylistAudio : kAdPlaylistVideo;
    return content.IsAudioOnly() && !c_.mpegts_for_audio ? kAdPlaylistAudio : kAdPlaylistTs;
  }

  // skip: the break is done (written or given up) and the next one is due;
  // otherwise the result ends this pass.
  AdsBuildResult WriteBreak(const AdvertisingVodBreak& scheduled, bool& skip) {
    skip = false;
    const AdsBuildResult next;  // with skip set: go on with the next break
    const std::shared_ptr<const IAdvertisingVodContent> content =
        SelectNearestVariant(scheduled.variants, c_.stream_height);
    if (content == nullptr) {
      skip = true;
      return next;
    }
    if (!content->IsLoaded()) {
      if (content->IsFile() || timed_out_ || scheduled.wait <= 0) {
        if (scheduled.stop_on_error) return {AdsBuildOutcome::kError, 404};
        skip = true;
        return next;
      }
      if (!host_.WaitForContent(content->GetId(), scheduled.wait)) return {AdsBuildOutcome::kError, 500};
      // It may have loaded before the registration: then no notice comes.
      if (!content->IsLoaded()) return {AdsBuildOutcome::kWaiting, 0};
      host_.StopWaitingForContent();
    }
    const int32_t kind = PlaylistKind(*content);
    std::string key;
    if (!MakeAdContentKey(content->GetId(), c_.chunk_duration, kind, key)) return {AdsBuildOutcome::kError, 500};
    // A playlist that settles while this session registers is looked at
    // again at once: its notice may have gone before the registration.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<IObservableAdvertisingPlaylist> playlist;
      std::shared_ptr<IObservableAdvertisingTransmuxerRequest> build;
      switch (host_.GetAdPlaylist(content->GetId(), c_.chunk_duration, kind, playlist, build)) {
        case IAdvertisingVodPlaylists::kPlaylistReady:
          if (playlist == nullptr) return {AdsBuildOutcome::kError, 500};
          return WriteChunks(*content, *playlist, kind, scheduled, skip);
        case IAdvertisingVodPlaylists::kPlaylistCreated:
          if (playlist == nullptr || build == nullptr) return {AdsBuildOutcome::kError, 500};
          if (!host_.WaitForPlaylist(playlist)) return {AdsBuildOutcome::kError, 500};
          if (!host_.QueuePlaylistRequest(std::move(build))) {
            // The dropped job failed the playlist and told its waiters;
            // this session stops being one before it answers.
            host_.StopWaitingForPlaylist();
            return {AdsBuildOutcome::kError, 500};
          }
          if (playlist->GetState() == 0) return {AdsBuildOutcome::kWaiting, 0};
          host_.StopWaitingForPlaylist();
          break;
        case IAdvertisingVodPlaylists::kPlaylistBuilding:
          if (playlist == nullptr || !host_.WaitForPlaylist(playlist)) return {AdsBuildOutcome::kError, 500};
          if (playlist->GetState() == 0) return {AdsBuildOutcome::kWaiting, 0};
          host_.StopWaitingForPlaylist();
          break;
        default:
          return {AdsBuildOutcome::kError, 500};
      }
    }
    return {AdsBuildOutcome::kError, 500};
  }

  AdsBuildResult WriteChunks(const IAdvertisingVodContent& content, const IObservableAdvertisingPlaylist& playlist,
                             int32_t kind, const AdvertisingVodBreak& scheduled, bool& skip) {
    std::vector<DecimalSeconds> durations;
    std::string extension;
    const bool subtitle = !fmp4_ && (c_.subtitle_playlist || c_.subtitle_fmp4_playlist);
    // fMP4 and subtitle names carry extensions of their own.
    const bool has_extension = host_.GetPlaylistChunks(playlist, kind, durations, extension);
    if (subtitle) {
      extension = ".webvtt";
    } else if (!fmp4_ && (!has_extension || extension.empty())) {
      return {AdsBuildOutcome::kError, 500};
    }
    const std::string& id = content.GetId();
    for (size_t i = 0; i < durations.size(); ++i) {
      const uint32_t index = static_cast<uint32_t>(i);
      if (i == 0) {
        if (c_.last_written != 0) c_.body_out += kDiscontinuity;
        if (fmp4_) {
          c_.body_out += "#EXT-X-MAP:URI=\"";
          c_.body_out += MakeAdFmp4InitName(id, c_.video_playlist);
          AppendQuery(c_.body_out, query_);
          c_.body_out += "\"\n";
        }
      }
      c_.last_written = 2;
      const DecimalSeconds& duration = durations[i];
      const uint64_t rounded = duration.Seconds() + (duration.Milliseconds() != 0 ? 1 : 0);
      if (rounded > c_.target_duration) c_.target_duration = rounded;
      c_.body_out += "#EXTINF:";
      c_.body_out += duration.Text();
      c_.body_out += ",\n";
      ++c_.ad_sequence;
      std::string name;
      if (subtitle) {
        name = "ad_" + id + "_" + std::to_string(index) + "_" + std::to_string(c_.ad_sequence) + extension;
      } else {
        name = fmp4_ ? MakeAdFmp4SegmentName(id, c_.chunk_duration, c_.video_playlist, index, c_.ad_sequence)
                     : MakeAdChunkName(id, c_.chunk_duration, index, c_.ad_sequence, extension);
        if (c_.hls_context) c_.hls_context->AddAdChunkIfAbsent(kVodTable, name, scheduled.logger_info);
      }
      c_.body_out += name;
      AppendQuery(c_.body_out, query_);
      c_.body_out += '\n';
    }
    skip = true;
    return {};
  }

  void Finish(std::string& out) {
    out.clear();
    out.reserve(c_.header_out.size() + c_.body_out.size() + 32);
    out += c_.header_out;
    out += kTargetDuration;
    out += std::to_string(c_.target_duration);
    out += '\n';
    out += c_.body_out;
  }

  AdsPlaylistContext& c_;
  IAdsPlaylistHost& host_;
  const std::string_view query_;
  const bool timed_out_;
  const bool fmp4_;
};

}  // namespace

bool AdsPlaylistContext::ReadLine(std::string& line) {
  if (source_position >= source_text.size()) return false;
  const size_t end = source_text.find('\n', source_position);
  const size_t stop = end == std::string::npos ? source_text.size() : end;
  size_t length = stop - source_position;
  // Lists from an origin may end their lines with CR LF.
  if (length > 0 && source_text[stop - 1] == '\r') --length;
  line.assign(source_text, source_position, length);
  source_position = end == std::string::npos ? source_text.size() : end + 1;
  return true;
}

bool AdsPlaylistContext::ReadHeader(std::string& header, uint64_t& target) {
  std::string line;
  while (ReadLine(line)) {
    if (StartsWith(line, kTargetDuration)) {
      target = ReadUnsigned(std::string_view(line).substr(kTargetDuration.size()));
      return true;
    }
    header += line;
    header += '\n';
  }
  return false;
}

bool StartAdsPlaylistBuild(AdsPlaylistContext& context, std::string text, int64_t now) {
  context.source_text = std::move(text);
  context.source_position = 0;
  if (!context.IsFmp4() && !context.ReadHeader(context.header_out, context.target_duration)) return false;
  const uint64_t clock = now > 0 ? static_cast<uint64_t>(now) : 0;
  context.time_base = context.hls_context ? context.hls_context->TakeTimeBase(clock) : clock;
  return true;
}

AdsBuildResult BuildAdsVodPlaylist(AdsPlaylistContext& context, IAdsPlaylistHost& host, std::string_view query,
                                   bool timed_out, std::string& out) {
  return Builder(context, host, query, timed_out).Run(out);
}

std::shared_ptr<const IAdvertisingVodContent> SelectNearestVariant(
    const std::vector<std::shared_ptr<const IAdvertisingVodContent>>& variants, uint32_t height) {
  std::shared_ptr<const IAdvertisingVodContent> best;
  int64_t best_distance = 0;
  for (const std::shared_ptr<const IAdvertisingVodContent>& content : variants) {
    if (content == nullptr) continue;
    const int64_t distance = std::llabs(static_cast<int64_t>(content->GetHeight()) - static_cast<int64_t>(height));
    if (best == nullptr || distance < best_distance) {
      best = content;
      best_distance = distance;
    }
  }
  return best;
}

bool GetM3u8TagAttribute(std::string_view line, std::string_view tag, std::string_view prefix,
                         std::string& value) {
  if (!StartsWith(line, tag)) return false;
  std::string_view rest = line.substr(tag.size());
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (StartsWith(piece, prefix)) {
      value.assign(piece.substr(prefix.size()));
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// An unsigned number with automatic base ("0x" hexadecimal, a leading "0"
// octal); anything that is not one, or too large, reads as 0.
uint32_t ReadResolutionNumber(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || value > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(value);
}

}  // namespace

void ParseM3u8Variants(std::string_view text, std::map<std::string, std::pair<uint32_t, uint32_t>>& variants,
                       bool* audio_only) {
  if (audio_only != nullptr) *audio_only = true;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string value;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.front() != '#') {
      std::string uri(line);
      if (width != 0 && height != 0) uri = uri.substr(0, uri.find('?'));
      // A bare query names nothing; as a key it would end every path and
      // give its picture to every media list.
      if (uri.empty()) {
        width = height = 0;
        continue;
      }
      if (audio_only != nullptr && !(uri.size() >= 10 && uri.compare(uri.size() - 10, 10, "audio.m3u8") == 0)) {
        *audio_only = false;
      }
      variants.emplace(std::move(uri), std::make_pair(width, height));
      width = height = 0;
      continue;
    }
    if (GetM3u8TagAttribute(line, "#EXT-X-STREAM-INF:", "RESOLUTION=", value)) {
      const size_t x = value.find('x');
      if (x != std::string::npos) {
        width = ReadResolutionNumber(value.substr(0, x));
        height = ReadResolutionNumber(value.substr(x + 1));
      }
    } else if (audio_only != nullptr && GetM3u8TagAttribute(line, "#EXT-X-MEDIA:", "TYPE=", value) &&
               value == "VIDEO") {
      *audio_only = false;
    }
  }
}

bool PrepareVodListAds(const std::shared_ptr<AdsHlsContext>& viewer, const std::string& list, bool master,
                       bool master_fmp4, bool media_or_subtitle, const std::string& path, VodListPicture& picture) {
  picture = VodListPicture{};
  if ((master || master_fmp4) && viewer) {
    // The viewer's later media lists pick their ads by these pictures.
    std::map<std::string, std::pair<uint32_t, uint32_t>> variants;
    bool audio_only = false;
    ParseM3u8Variants(list, variants, master_fmp4 ? &audio_only : nullptr);
    viewer->StoreVodVariants(variants, audio_only);
    return false;
  }
  if (!media_or_subtitle) return false;
  if (viewer && !viewer->FindVodVariant(path, picture.width, picture.height, picture.audio_only)) {
    picture = VodListPicture{};
  }
  return true;
}
