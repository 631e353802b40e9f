#pragma once
// The description of an Icecast stream that its HTTP responses announce in
// their "icy-" and "ice-" header lines.
#include <cstdint>
#include <string>

struct IcecastStreamInfo {
  std::string bitrate;      // icy-br
  std::string audio_info;   // ice-audio-info
  std::string description;  // icy-description
  std::string genre;        // icy-genre
  std::string name;         // icy-name
  int32_t private_flag = -1;  // icy-private; -1: not given
  int32_t public_flag = -1;   // icy-pub; -1: not given
  std::string url;            // icy-url
  uint64_t metadata_interval = 0;  // icy-metaint; 0: none
  std::string stream_title;
  std::string source_name;
  // bitrate is a stand-in (nothing declared one): the measured rate of the
  // stream's audio replaces it once known.
  bool bitrate_estimated = false;

  bool operator==(const IcecastStreamInfo&) const = default;
};
