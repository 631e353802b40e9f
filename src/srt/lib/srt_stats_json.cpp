#include "srt/lib/srt_stats_json.h"

#include <zlib.h>

#include <ostream>
#include <sstream>

#include "core/base/base64.h"
#include "core/base/json_writer.h"
#include "core/base/string_utils.h"

void SrtWriteStatsJson(std::ostream& out, const SrtStatistics& r, bool receiver) {
  out << "\"stats\":{\"time\":" << r.msTimeStamp << ",\"window\":{\"flow\":" << r.pktFlowWindow
      << ",\"congestion\":" << r.pktCongestionWindow << ",\"flight\":" << r.pktFlightSize
      << "},\"link\":{\"rtt\":" << r.msRTT << ",\"mbpsBandwidth\":" << r.mbpsBandwidth
      << ",\"mbpsMaxBandwidth\":" << r.mbpsMaxBW << "},";
  if (receiver) {
    out << "\"recv\":{\"packetsReceived\":" << r.pktRecv << ",\"packetsReceivedRetransmitted\":" << r.pktRcvRetrans
        << ",\"packetsLost\":" << r.pktRcvLoss << ",\"packetsDropped\":" << r.pktRcvDrop
        << ",\"packetsBelated\":" << r.pktRcvBelated << ",\"NAKsSent\":" << r.pktSentNAK
        << ",\"bytesReceived\":" << r.byteRecv << ",\"bytesLost\":" << r.byteRcvLoss
        << ",\"bytesDropped\":" << r.byteRcvDrop << ",\"mbpsRate\":" << r.mbpsRecvRate << '}';
  } else {
    out << "\"send\":{\"packetsSent\":" << r.pktSent << ",\"packetsLost\":" << r.pktSndLoss
        << ",\"packetsDropped\":" << r.pktSndDrop << ",\"packetsRetransmitted\":" << r.pktRetrans
        << ",\"NAKsReceived\":" << r.pktRecvNAK << ",\"bytesSent\":" << r.byteSent
        << ",\"bytesDropped\":" << r.byteSndDrop << ",\"bytesRetransmitted\":" << r.byteRetrans
        << ",\"mbpsRate\":" << r.mbpsSendRate << '}';
  }
  out << '}';
}

namespace {

// gzip with an empty name and comment and modification time 0, so the same
// statistics give the same bytes.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string();
  }
  gz_header header{};
  header.time = 0;
  header.os = 255;
  deflateSetHeader(&stream, &header);
  std::string result;
  unsigned char buffer[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  int status;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    status = deflate(&stream, Z_FINISH);
    result.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - stream.avail_out);
  } while (status == Z_OK || (status == Z_BUF_ERROR && stream.avail_out == 0));
  deflateEnd(&stream);
  return status == Z_STREAM_END ? result : std::string();
}

}  // namespace

std::string SrtStatsToJson(const std::map<std::string, std::string>& groups,
                           const std::map<std::string, bool>& connected) {
  std::ostringstream out;
  bool first = true;
  for (const auto& [rid, group] : groups) {
    if (!first) out << ',';
    first = false;
    out << "{\"rid\":\"" << Utils::JsonEscape(rid) << '"';
    auto flag = connected.find(rid);
    if (flag != connected.end()) out << ",\"connected\":" << (flag->second ? "true" : "false");
    out << ",\"stats\":\"" << Utils::Base64Encode(Gzip("[" + group + "]")) << "\"}";
  }
  return out.str();
}
