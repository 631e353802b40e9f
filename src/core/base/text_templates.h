#pragma once
// Fixed markup emitted byte for byte, and the HLS tag prefixes the readers
// of HLS lists recognise (the pull client's of other servers' lists, HLS
// push's of this server's own).
#include <string_view>

// Returned for any request path ending in "clientaccesspolicy.xml".
inline constexpr char kClientAccessPolicyXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<access-policy>\n"
    "  <cross-domain-access>\n"
    "    <policy>\n"
    "      <allow-from http-request-headers=\"*\">\n"
    "        <domain uri=\"*\"/>\n"
    "      </allow-from>\n"
    "      <grant-to>\n"
    "        <resource path=\"/\" include-subpaths=\"true\"/>\n"
    "      </grant-to>\n"
    "    </policy>\n"
    "  </cross-domain-access>\n"
    "</access-policy>\n";

// Put into every AdaptationSet of an encrypted DASH manifest: the CENC
// signalling element, then the Widevine and PlayReady system ids.
inline constexpr char kDashCencContentProtection[] =
    "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
    "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
    "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";

// Prefixes matched exactly, case included, at the start of a list line
// (the tags) or attribute (the upper-case names with "="); the value is
// what follows. The four SCTE-35 tags count only with scte35 processing on
// (in pulled lists).
struct HlsListTags {
  std::string_view header = "#EXTM3U";
  std::string_view version = "#EXT-X-VERSION:";
  std::string_view discontinuity = "#EXT-X-DISCONTINUITY";  // the whole line
  std::string_view discontinuity_sequence = "#EXT-X-DISCONTINUITY-SEQUENCE:";
  std::string_view playlist_type = "#EXT-X-PLAYLIST-TYPE:";
  std::string_view independent_segments = "#EXT-X-INDEPENDENT-SEGMENTS";
  std::string_view start = "#EXT-X-START:";
  std::string_view server_control = "#EXT-X-SERVER-CONTROL:";
  std::string_view part_inf = "#EXT-X-PART-INF:";
  std::string_view allow_cache = "#EXT-X-ALLOW-CACHE:";
  std::string_view gap = "#EXT-X-GAP";  // the whole line
  std::string_view inf = "#EXTINF:";
  std::string_view stream_inf = "#EXT-X-STREAM-INF:";
  std::string_view end_list = "#EXT-X-ENDLIST";
  std::string_view target_duration = "#EXT-X-TARGETDURATION:";
  std::string_view media_sequence = "#EXT-X-MEDIA-SEQUENCE:";
  std::string_view key = "#EXT-X-KEY:";
  std::string_view method = "METHOD=";
  std::string_view uri = "URI=";
  std::string_view iv = "IV=";
  std::string_view map = "#EXT-X-MAP:";
  std::string_view media = "#EXT-X-MEDIA:";
  std::string_view type = "TYPE=";
  std::string_view daterange = "#EXT-X-DATERANGE:";
  std::string_view cue_out = "#EXT-X-CUE-OUT";  // no colon: bare and valued tags match
  std::string_view cue_in = "#EXT-X-CUE-IN";
  std::string_view splicepoint_scte35 = "#EXT-X-SPLICEPOINT-SCTE35:";
  std::string_view scte35_cmd = "SCTE35-CMD=";
  std::string_view scte35_out = "SCTE35-OUT=";
  std::string_view scte35_in = "SCTE35-IN=";
  std::string_view duration = "DURATION=";
};
inline constexpr HlsListTags kHlsListTags{};
