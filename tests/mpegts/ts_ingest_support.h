#pragma once
// Fixtures made by the Debian ffmpeg, their ffprobe packet lists, and runs of
// the ts_ingest tool with its ring item lines read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tsingest {

// 4 s of testsrc2 320x240 at 25 fps and a 48 kHz sine, PMT PID 0x1000,
// elementary PIDs from 0x100. extra_inputs must be lavfi sources too: the
// file is encoded once for every test process that asks for the same one.
inline bool MakeFixture(const std::string& path, const std::vector<std::string>& codec_args,
                        const std::vector<std::string>& extra_inputs = {}) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000"};
  args.insert(args.end(), extra_inputs.begin(), extra_inputs.end());
  args.insert(args.end(), {"-t", "4"});
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  args.insert(args.end(), {"-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100"});
  std::string error;
  const bool made = test::FfmpegFixture(args, "ts", path, &error);
  if (!made) ADD_FAILURE() << error;
  return made;
}

struct ProbePacket {
  int64_t pts = -1;
  int64_t dts = -1;
  bool key = false;
};

// selector: "v", "a", or "v:1" and the like.
inline std::vector<ProbePacket> Probe(const std::string& path, const std::string& selector) {
  test::RunResult r = test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", selector, "-show_entries",
                                            "packet=pts,dts,flags", "-of", "csv=p=0", path});
  std::vector<ProbePacket> packets;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(',') == std::string::npos) continue;
    ProbePacket p;
    std::istringstream fields(line);
    std::string pts, dts, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, flags, ',');
    p.pts = pts == "N/A" || pts.empty() ? -1 : std::stoll(pts);
    p.dts = dts == "N/A" || dts.empty() ? -1 : std::stoll(dts);
    p.key = flags.find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

struct Item {
  uint32_t type = 0;
  uint64_t timestamp = 0;
  uint32_t composition = 0;
  uint32_t size = 0;
};

struct IngestRun {
  int exit_code = -1;
  std::string stdout_text;
  std::string raw;  // the item lines
  std::vector<Item> items;
};

inline IngestRun Ingest(const std::string& out, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), out);
  // Options first: the tool reads them anywhere, but keep files last.
  std::vector<std::string> ordered;
  std::vector<std::string> files;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("--", 0) == 0) {
      ordered.push_back(all[i]);
      const bool flag = all[i] == "--rtp" || all[i] == "--expire" || all[i] == "--hls" || all[i] == "--hold";
      if (!flag && i + 1 < all.size()) ordered.push_back(all[++i]);
    } else {
      files.push_back(all[i]);
    }
  }
  ordered.insert(ordered.end(), files.begin(), files.end());
  IngestRun run;
  test::RunResult r = test::Run(test::ToolPath("ts_ingest"), ordered, std::chrono::seconds(120));
  run.exit_code = r.exit_code;
  run.stdout_text = r.output;
  run.raw = test::FileExists(out) ? test::ReadFile(out) : "";
  std::istringstream in(run.raw);
  Item item;
  while (in >> item.type >> item.timestamp >> item.composition >> item.size) run.items.push_back(item);
  return run;
}

inline std::vector<Item> OfTypes(const std::vector<Item>& items, std::initializer_list<uint32_t> types) {
  std::vector<Item> out;
  for (const Item& item : items) {
    for (uint32_t t : types) {
      if (item.type == t) out.push_back(item);
    }
  }
  return out;
}

}  // namespace tsingest
