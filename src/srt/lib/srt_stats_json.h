#pragma once
// The SRT connection statistics as JSON: one connection's "stats" member,
// and the compressed groups of the panel sync request.
#include <iosfwd>
#include <map>
#include <string>

#include "srt/lib/srt_socket.h"

// "stats":{...} with no spaces and no leading comma; "recv" members for a
// receiver, "send" members for a sender.
void SrtWriteStatsJson(std::ostream& out, const SrtStatistics& record, bool receiver);

// groups: rid -> that rid's connection objects joined by ","; connected:
// rid -> flag (rids absent from it get no "connected" member). One object
// per rid in ascending order, joined by ",", no enclosing brackets; "stats"
// holds Base64 of the gzip of "[" + group + "]" (mtime 0, default level).
std::string SrtStatsToJson(const std::map<std::string, std::string>& groups,
                           const std::map<std::string, bool>& connected);
