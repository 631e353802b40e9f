#pragma once
// Hand-built MP4 bytes for the loader's edge cases: boxes, a small movie
// whose every part can be swapped, and media segments of the fragmenter's
// shape with each field open to change.
#include <cstdint>
#include <string>
#include <vector>

namespace vodtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void Put64(Bytes& b, uint64_t v) {
  Put32(b, uint32_t(v >> 32));
  Put32(b, uint32_t(v));
}
inline void PutType(Bytes& b, const std::string& type) { b.insert(b.end(), type.begin(), type.begin() + 4); }
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes b;
  Put32(b, uint32_t(8 + payload.size()));
  PutType(b, type);
  Append(b, payload);
  return b;
}
inline Bytes LargeBox(const std::string& type, const Bytes& payload) {
  Bytes b;
  Put32(b, 1);
  PutType(b, type);
  Put64(b, 16 + payload.size());
  Append(b, payload);
  return b;
}
inline Bytes FullBox(const std::string& type, uint8_t version, uint32_t flags, const Bytes& payload) {
  Bytes p;
  Put32(p, (uint32_t(version) << 24) | flags);
  Append(p, payload);
  return Box(type, p);
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& part : parts) Append(b, part);
  return b;
}

inline Bytes Ftyp(const std::string& major = "isom") {
  Bytes p;
  PutType(p, major);
  Put32(p, 0x200);
  PutType(p, "isom");
  return Box("ftyp", p);
}

inline Bytes Mvhd() {
  Bytes p(8, 0);
  Put32(p, 1000);
  Put32(p, 0);
  p.resize(p.size() + 16 + 36 + 24 + 4, 0);
  return FullBox("mvhd", 0, 0, p);
}

inline Bytes Tkhd() { return FullBox("tkhd", 0, 3, Bytes(20 + 16 + 36 + 8, 0)); }

inline Bytes Mdhd(uint16_t language = 0x55C4, uint32_t timescale = 90000) {
  Bytes p(8, 0);
  Put32(p, timescale);
  Put32(p, 0);
  Put16(p, language);
  Put16(p, 0);
  return FullBox("mdhd", 0, 0, p);
}

inline Bytes Hdlr(const std::string& handler) {
  Bytes p(4, 0);
  PutType(p, handler);
  p.resize(p.size() + 12 + 1, 0);
  return FullBox("hdlr", 0, 0, p);
}

inline Bytes Table(const std::string& type, uint32_t count, const Bytes& entries) {
  Bytes p;
  Put32(p, count);
  Append(p, entries);
  return FullBox(type, 0, 0, p);
}

// The tables of three samples of 10, 20 and 30 bytes in one chunk at 1000.
struct Tables {
  Bytes stts = Table("stts", 1, {0, 0, 0, 3, 0, 0, 0, 40});
  Bytes stsc = Table("stsc", 1, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1});
  Bytes stsz = [] {
    Bytes p;
    Put32(p, 0);
    Put32(p, 3);
    Put32(p, 10);
    Put32(p, 20);
    Put32(p, 30);
    return FullBox("stsz", 0, 0, p);
  }();
  Bytes stco = Table("stco", 1, {0, 0, 0x03, 0xE8});
};

inline Bytes Stsd(const Bytes& entry) {
  Bytes p;
  Put32(p, 1);
  Append(p, entry);
  return FullBox("stsd", 0, 0, p);
}

inline Bytes VisualEntry(const std::string& type, const Bytes& children, uint16_t frames = 1) {
  Bytes p(6, 0);
  Put16(p, 1);
  p.resize(p.size() + 16, 0);
  Put16(p, 320);
  Put16(p, 240);
  p.resize(p.size() + 12, 0);
  Put16(p, frames);
  p.resize(p.size() + 36, 0);
  Append(p, children);
  return Box(type, p);
}

// An avcC whose parameter sets (one SPS, one PPS) end at record byte end.
inline Bytes AvcC(uint32_t end = 0) {
  Bytes p = {1, 0x64, 0, 0x1E, 0xFF, 0xE1};
  const uint32_t pps_length = 4;
  const uint32_t sps_length = end != 0 ? end - 6 - 2 - 1 - 2 - pps_length : 8;
  Put16(p, sps_length);
  p.push_back(0x67);
  p.resize(p.size() + sps_length - 1, 0x11);
  p.push_back(1);
  Put16(p, pps_length);
  p.push_back(0x68);
  p.resize(p.size() + pps_length - 1, 0x22);
  return Box("avcC", p);
}

inline Bytes Esds(uint8_t channel_configuration, uint32_t dsi_length = 2) {
  Bytes dsi = {uint8_t((2 << 3) | (4 >> 1)), uint8_t(((4 & 1) << 7) | (channel_configuration << 3))};
  dsi.resize(dsi_length, 0x5A);
  Bytes p = {0, 0, 0, 0, 3, 0x80, 0x80, 0x80, 0x22, 0, 1, 0, 4, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15};
  p.resize(p.size() + 11, 0);
  p.push_back(5);
  // The length in four 7-bit groups.
  p.push_back(uint8_t(0x80 | ((dsi_length >> 21) & 0x7F)));
  p.push_back(uint8_t(0x80 | ((dsi_length >> 14) & 0x7F)));
  p.push_back(uint8_t(0x80 | ((dsi_length >> 7) & 0x7F)));
  p.push_back(uint8_t(dsi_length & 0x7F));
  Append(p, dsi);
  return Box("esds", p);
}

inline Bytes AudioEntry(const std::string& type, const Bytes& children, uint16_t version = 0,
                        uint32_t extra = 0) {
  Bytes p(6, 0);
  Put16(p, 1);
  Put16(p, version);
  p.resize(p.size() + 18, 0);
  p.resize(p.size() + extra, 0);
  Append(p, children);
  return Box(type, p);
}

inline Bytes Dac3(uint8_t fscod, uint8_t acmod, uint8_t lfeon) {
  // fscod(2) bsid(5) bsmod(3) acmod(3) lfeon(1) bit_rate_code(5) reserved(5)
  const uint32_t bits = (uint32_t(fscod) << 22) | (8u << 17) | (uint32_t(acmod) << 11) | (uint32_t(lfeon) << 10);
  return Box("dac3", {uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)});
}

// edts: the whole edts box between tkhd and mdia, or nothing.
inline Bytes Trak(const std::string& handler, const Bytes& entry, const Tables& tables = Tables(),
                  uint16_t language = 0x55C4, const Bytes& edts = {}) {
  const Bytes stbl = Box("stbl", Cat({Stsd(entry), tables.stts, tables.stsc, tables.stsz, tables.stco}));
  const Bytes minf = Box("minf", stbl);
  return Box("trak", Cat({Tkhd(), edts, Box("mdia", Cat({Mdhd(language), Hdlr(handler), minf}))}));
}

inline Bytes VideoTrak(const Bytes& entry = VisualEntry("avc1", AvcC())) { return Trak("vide", entry); }
inline Bytes AudioTrak(const Bytes& entry = AudioEntry("mp4a", Esds(2))) { return Trak("soun", entry); }

inline Bytes Movie(const Bytes& traks) { return Cat({Ftyp(), Box("moov", Cat({Mvhd(), traks}))}); }

// A media segment of the fragmenter's shape, every field open.
struct Segment {
  bool styp = true;
  bool sidx = true;
  uint8_t sidx_version = 1;
  uint16_t references = 1;
  uint64_t first_offset = 0;
  uint32_t reference_type = 0;
  uint32_t sap = 0x90000000u;
  bool tfdt = true;
  uint32_t track = 1;
  uint32_t trun_flags = 0x000B05;
  uint32_t first_sample_flags = 0;
  uint32_t samples = 2;
  bool second_traf = false;
  bool large_mdat = false;
  bool extra_free = false;

  Bytes Traf(uint64_t decode_time, uint32_t samples_in_run) const {
    Bytes tfhd;
    Put32(tfhd, track);
    Bytes trun;
    Put32(trun, samples_in_run);
    Put32(trun, 0);
    if (trun_flags & 4) Put32(trun, first_sample_flags);
    for (uint32_t i = 0; i < samples_in_run; ++i) {
      Put32(trun, 1000);
      Put32(trun, 4);
      if (trun_flags & 0x800) Put32(trun, 2000 + i);
    }
    Bytes dt;
    Put64(dt, decode_time);
    return Box("traf", Cat({FullBox("tfhd", 0, 0, tfhd), tfdt ? FullBox("tfdt", 1, 0, dt) : Bytes(),
                            FullBox("trun", 0, trun_flags, trun)}));
  }
  Bytes Build() const {
    Bytes out;
    if (styp) Append(out, Box("styp", {'m', 's', 'd', 'h', 0, 0, 0, 0}));
    if (sidx) {
      Bytes p;
      Put32(p, 1);
      Put32(p, 90000);
      if (sidx_version == 1) {
        Put64(p, 180000);
        Put64(p, first_offset);
      } else {
        Put32(p, 180000);
        Put32(p, uint32_t(first_offset));
      }
      Put16(p, 0);
      Put16(p, references);
      for (uint16_t r = 0; r < references; ++r) {
        Put32(p, (reference_type << 31) | 100);
        Put32(p, 2000);
        Put32(p, sap);
      }
      Append(out, FullBox("sidx", sidx_version, 0, p));
    }
    Bytes mfhd;
    Put32(mfhd, 7);
    Bytes moof = Cat({FullBox("mfhd", 0, 0, mfhd), Traf(5000, samples)});
    if (second_traf) Append(moof, Traf(9000, 1));
    Append(out, Box("moof", moof));
    if (extra_free) Append(out, Box("free", {}));
    Bytes media(size_t(samples) * 4, 0xAB);
    Append(out, large_mdat ? LargeBox("mdat", media) : Box("mdat", media));
    return out;
  }
};

}  // namespace vodtest
