// The track fragmenter: fragment layout and sizes, the decode timeline
// across fragments, partner re-alignment and hard resets, and protected
// fragments checked by decrypting them again.
#include "live/fmp4_track_fragmenter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/avc_syntax_bits.h"
#include "formats/duration_tracker.h"
#include "formats/isobmff_encryption.h"
#include "formats/mp4_box_tree.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Dash::ISOBMFF::kSchemeCbcs;
using Dash::ISOBMFF::kSchemeCenc;

const Cenc::Block16 kKeyId = Cenc::MakeBlock16(std::string("0123456789ABCDEF"));
const CencKey kKey(std::string("fedcba9876543210"), kKeyId);

Bytes Close(Fmp4TrackFragmenter& f, uint64_t end, uint32_t offset = 0) {
  const uint32_t size = f.PrepareSegment();
  Bytes out(size);
  const uint32_t written = f.CloseFragment(end, offset, out.data(), size);
  EXPECT_EQ(written, size);
  out.resize(written);
  return out;
}

// A length-prefixed access unit: one slice NAL of size bytes.
Bytes Slice(uint32_t size, uint8_t header = 0x65) {
  Bytes sample = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  for (uint32_t i = 0; i < size; ++i) sample.push_back(static_cast<uint8_t>(i * 13 + 7));
  sample[4] = header;
  return sample;
}

struct Parsed {
  std::vector<test::Mp4Box> boxes;
  const test::Mp4Box* moof = nullptr;
  const test::Mp4Box* traf = nullptr;
  const test::Mp4Box* mdat = nullptr;
};

Parsed Parse(const Bytes& segment) {
  Parsed p;
  p.boxes = test::ParseBoxes(segment.data(), segment.size());
  for (const auto& box : p.boxes) {
    if (box.type == "moof") p.moof = &box;
    if (box.type == "mdat") p.mdat = &box;
  }
  if (p.moof != nullptr) p.traf = p.moof->Child("traf");
  return p;
}

struct TrunRow {
  uint32_t duration, size, cto;
};

std::vector<TrunRow> Rows(const test::Mp4Box& trun) {
  const uint32_t flags = trun.Flags();
  const uint8_t* p = trun.Body();
  const uint32_t count = test::Be32(p);
  p += 8;  // count, data offset
  if (flags & 4) p += 4;
  std::vector<TrunRow> rows;
  for (uint32_t i = 0; i < count; ++i) {
    TrunRow row{test::Be32(p), test::Be32(p + 4), 0};
    p += 8;
    if (flags & 0x800) {
      row.cto = test::Be32(p);
      p += 4;
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(Fmp4Fragmenter, EmptyFragmentsAndTrunFlags) {
  Fmp4TrackFragmenter audio(false), video(true);
  EXPECT_EQ(Close(audio, 0).size(), 172u);
  const Bytes empty_video = Close(video, 0);
  ASSERT_EQ(empty_video.size(), 176u);
  Parsed p = Parse(empty_video);
  ASSERT_NE(p.traf, nullptr);
  EXPECT_EQ(test::Be32(p.traf->Child("trun")->Body()), 0u);
  EXPECT_EQ(p.mdat->size, 8u);

  struct Case {
    bool video;
    std::vector<uint32_t> ctos;
    uint32_t flags;
    size_t row_bytes;
  } cases[] = {{true, {0, 0, 0}, 0x000305, 8}, {true, {0, 40, 0}, 0x000B05, 12}, {false, {0, 0, 0}, 0x000301, 8}};
  for (const Case& c : cases) {
    Fmp4TrackFragmenter f(c.video);
    f.SetBaseTime(1000, c.ctos[0], 1000);
    uint64_t t = 1000;
    for (uint32_t cto : c.ctos) {
      const Bytes s = Slice(100);
      if (c.video) {
        f.AddVideoSample(s.data(), static_cast<uint32_t>(s.size()), t, cto);
      } else {
        f.AddAudioSample(s.data(), static_cast<uint32_t>(s.size()), t);
      }
      t += 40;
    }
    const Bytes segment = Close(f, t, c.ctos[0]);
    Parsed parsed = Parse(segment);
    const test::Mp4Box* trun = parsed.traf->Child("trun");
    EXPECT_EQ(trun->Flags(), c.flags);
    EXPECT_EQ(trun->payload_size, 4 + 4 + 4 + (c.video ? 4 : 0) + 3 * c.row_bytes);
    EXPECT_EQ(parsed.mdat->size, 8 + 3 * 104u);
    for (const TrunRow& row : Rows(*trun)) EXPECT_EQ(row.duration, 40u);
  }
}

TEST(Fmp4Fragmenter, TimelineAcrossFragments) {
  Fmp4TrackFragmenter f(false);
  f.SetBaseTime(5000, 0, 48000);
  const Bytes s = Slice(10);
  // 5000, 6024, 7048, then a step back to 6000: the previous duration stays.
  for (uint64_t t : {5000, 6024, 7048, 6000}) f.AddAudioSample(s.data(), 14, t);
  Bytes first = Close(f, 7048);
  Parsed p = Parse(first);
  std::vector<TrunRow> rows = Rows(*p.traf->Child("trun"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].duration, 1024u);
  EXPECT_EQ(rows[1].duration, 1024u);
  EXPECT_EQ(rows[2].duration, 1024u);
  EXPECT_EQ(rows[3].duration, 1048u);  // 7048 - 6000
  EXPECT_EQ(test::Be64(p.traf->Child("tfdt")->Body()), 5000u);
  EXPECT_EQ(f.GetLastFragmentDuration(), 4120u);
  const uint64_t end = f.GetDecodeTime();

  f.Reset(7048, 0, false);
  // The first sample after the reset starts at the fragment's tfdt.
  f.AddAudioSample(s.data(), 14, 7048);
  f.AddAudioSample(s.data(), 14, 8072);
  Bytes second = Close(f, 9096);
  Parsed q = Parse(second);
  EXPECT_EQ(test::Be64(q.traf->Child("tfdt")->Body()), end);
  EXPECT_EQ(test::Be32(q.moof->Child("mfhd")->Body()), 1u);
  rows = Rows(*q.traf->Child("trun"));
  EXPECT_EQ(rows[0].duration, 1024u);
  // sidx earliest presentation time = tfdt for audio.
  const test::Mp4Box& sidx = q.boxes[1];
  ASSERT_EQ(sidx.type, "sidx");
  EXPECT_EQ(sidx.Version(), 1);
  EXPECT_EQ(test::Be64(sidx.Body() + 8), end);

  uint64_t seconds = 0, ms = 0;
  Fmp4TrackFragmenter v(true);
  v.SetBaseTime(0, 0, 90000);
  v.AddVideoSample(s.data(), 14, 0, 0);
  Close(v, 183000);
  v.GetLastFragmentDurationSecMs(seconds, ms);
  EXPECT_EQ(seconds, 2u);
  EXPECT_EQ(ms, 33u);

  // A close into no storage advances the timeline and writes nothing.
  Fmp4TrackFragmenter n(false);
  n.SetBaseTime(0, 0, 1000);
  n.AddAudioSample(s.data(), 14, 0);
  EXPECT_EQ(n.CloseFragment(500, 0, nullptr, 0), 0u);
  EXPECT_EQ(n.GetDecodeTime(), 500u);
  EXPECT_EQ(n.GetLastFragmentDuration(), 0u);
}

TEST(Fmp4Fragmenter, PartnersRealignAfterAStepBack) {
  test::MainLog log(kLogDebug);
  const Bytes s = Slice(10);
  {
    Fmp4TrackFragmenter audio(false), video(true);
    audio.SetPartner(&video);
    video.SetPartner(&audio);
    audio.SetLogName("live/t", 2);
    video.SetLogName("live/t", 2);
    audio.SetBaseTime(480000, 0, 48000);  // 10 s
    video.SetBaseTime(900000, 0, 90000);  // 10 s
    audio.AddAudioSample(s.data(), 14, 480000);
    video.AddVideoSample(s.data(), 14, 900000, 0);
    audio.CloseFragment(576000, 0, nullptr, 0);  // decode time 2 s after the start
    video.CloseFragment(1080000, 0, nullptr, 0);
    // The source restarts at 0: audio resets first, video follows.
    audio.Reset(0, 0, false);
    EXPECT_EQ(audio.GetDecodeTime(), 576000u);
    video.Reset(0, 0, false);
    // 0 + (576000 - 0) x 90000 / 48000 = 1080000.
    EXPECT_EQ(video.GetDecodeTime(), 1080000u);
    EXPECT_EQ(video.GetBaseDecodeTime(), 1080000u);
  }
  {
    Fmp4TrackFragmenter audio(false), video(true);
    audio.SetPartner(&video);
    video.SetPartner(&audio);
    audio.SetLogName("live/t", 2);
    video.SetLogName("live/t", 5);
    audio.SetBaseTime(10000, 0, 1000);
    video.SetBaseTime(10000, 0, 1000);
    audio.CloseFragment(12000, 0, nullptr, 0);
    video.CloseFragment(12100, 0, nullptr, 0);
    audio.Reset(500, 0, false);
    video.Reset(400, 0, false);
    // e = 400 + 12000 >= 500: decode time 11900.
    EXPECT_EQ(video.GetDecodeTime(), 11900u);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("dash_audio_fmp4::reset(live/t, 0, 576000)"), std::string::npos) << text;
  EXPECT_NE(text.find("dash_video_fmp4_overrun::reset(live/t, 400, 12100, 11900, 12000, 500)"), std::string::npos)
      << text;
}

TEST(Fmp4Fragmenter, HardResets) {
  test::MainLog log(kLogDebug);
  Fmp4TrackFragmenter f(true);
  f.SetLogName("live/h", 1);
  f.EnableHardReset();
  f.SetBaseTime(0, 0, 1000);
  f.CloseFragment(2000, 0, nullptr, 0);
  f.Reset(2000, 0, false);
  EXPECT_FALSE(f.HadHardReset());
  f.CloseFragment(4000, 0, nullptr, 0);
  f.Reset(9000, 0, false);
  EXPECT_TRUE(f.HadHardReset());
  EXPECT_EQ(f.GetDecodeTime(), 4000u);  // left for the owner to restart
  f.SetBaseTime(9000, 0, 0);
  EXPECT_FALSE(f.HadHardReset());
  f.Reset(1, 0, true);
  EXPECT_FALSE(f.HadHardReset());
  EXPECT_NE(log.Text().find("hls_video_fmp4::hard_reset(live/h, 9000, 4000)"), std::string::npos);
}

// ---- Protection ----

Bytes CtrDecrypt(const uint8_t* iv8, const Bytes& in) {
  uint8_t iv[16] = {};
  std::memcpy(iv, iv8, 8);
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.key.data(), iv);
  int n = 0;
  if (!in.empty()) EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A syntax parser with a crafted SPS and PPS, and a length-prefixed IDR
// sample of size bytes whose slice header takes 35 bits (5 bytes).
std::shared_ptr<const AvcSyntaxParser> CraftedParser() {
  auto parser = std::make_shared<AvcSyntaxParser>();
  int32_t id = 0;
  NalUnit nalu;
  const Bytes sps = test::AvcSpsUnit(test::AvcSpsDraft());
  const Bytes pps = test::AvcPpsUnit(test::AvcPpsDraft());
  EXPECT_TRUE(nalu.Parse(NalUnitCodec::H264, sps.data(), sps.size()));
  EXPECT_EQ(parser->ReadSeqParameterSet(nalu, &id), SyntaxParseStatus::Ok);
  EXPECT_TRUE(nalu.Parse(NalUnitCodec::H264, pps.data(), pps.size()));
  EXPECT_EQ(parser->ReadPicParameterSet(nalu, &id), SyntaxParseStatus::Ok);
  return parser;
}

Bytes IdrSample(uint32_t size) {
  test::Bits header;
  header.UE(0).UE(7).UE(0).Put(0, 4).UE(20).Put(0, 6).Flag(false).Flag(false).SE(-3);
  EXPECT_EQ(header.Count(), 35u);
  Bytes body;
  for (uint32_t i = 0; i < size; ++i) body.push_back(static_cast<uint8_t>(i * 13 + 7));
  Bytes unit = test::AvcSliceUnit(0x65, header, body);
  unit.resize(size);
  Bytes sample = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  sample.insert(sample.end(), unit.begin(), unit.end());
  return sample;
}

CencSegmentParams Params(uint32_t scheme, bool pssh) {
  CencSegmentParams params;
  params.enabled = true;
  params.scheme = scheme;
  params.keys.push_back(kKey);
  if (pssh) {
    const std::string box = Dash::ISOBMFF::MakePsshBox(Cenc::MakeBlock16(std::string("SYSTEM-ID-012345")).data(),
                                                       std::string("data"));
    params.pssh = box;
  }
  return params;
}

TEST(Fmp4Fragmenter, PreparedSizeIsWhatIsWritten) {
  for (bool video : {false, true}) {
    for (uint32_t scheme : {0u, kSchemeCenc, kSchemeCbcs}) {
      for (bool pssh : {false, true}) {
        for (uint32_t samples : {0u, 1u, 7u}) {
          SCOPED_TRACE(std::to_string(video) + " " + std::to_string(scheme) + " " + std::to_string(pssh) + " " +
                       std::to_string(samples));
          Fmp4TrackFragmenter f(video);
          f.SetBaseTime(0, 0, 90000);
          if (scheme != 0) {
            f.SetCodec(Dash::ISOBMFF::FourCC("avc1"), scheme);
            f.SetCencParams(Params(scheme, pssh));
          }
          for (uint32_t i = 0; i < samples; ++i) {
            const Bytes s = Slice(50 + 37 * i);
            if (video) {
              f.AddVideoSample(s.data(), static_cast<uint32_t>(s.size()), i * 3600, i % 2 ? 3600 : 0);
            } else {
              f.AddAudioSample(s.data(), static_cast<uint32_t>(s.size()), i * 1920);
            }
          }
          const uint32_t size = f.PrepareSegment();
          ASSERT_GT(size, 0u);
          Bytes out(size + 64, 0xAB);
          EXPECT_EQ(f.CloseFragment(samples * 3600, 0, out.data(), size), size);
          test::ParseBoxes(out.data(), size);  // fills exactly
          Parsed p = Parse(Bytes(out.begin(), out.begin() + size));
          EXPECT_EQ(p.moof->Child("pssh") != nullptr, scheme != 0 && pssh);
        }
      }
    }
  }
}

TEST(Fmp4Fragmenter, CencSamplesDecryptWithConsecutiveIvs) {
  std::set<std::string> all_ivs;
  for (bool video : {false, true}) {
    Fmp4TrackFragmenter f(video);
    f.SetCodec(Dash::ISOBMFF::FourCC("avc1"), kSchemeCenc);
    f.SetBaseTime(0, 0, 1000);
    std::vector<Bytes> clear;
    for (int segment = 0; segment < 2; ++segment) {
      f.SetCencParams(Params(kSchemeCenc, false));  // a fresh record per segment: a fresh random IV
      clear.clear();
      for (uint32_t i = 0; i < 5; ++i) {
        clear.push_back(Slice(200 + 31 * i, i == 0 ? 0x65 : 0x41));
        if (video) {
          f.AddVideoSample(clear.back().data(), static_cast<uint32_t>(clear.back().size()), i * 40, 0);
        } else {
          f.AddAudioSample(clear.back().data(), static_cast<uint32_t>(clear.back().size()), i * 40);
        }
      }
      const Bytes seg = Close(f, 200);
      f.Reset(200, 0, false);
      Parsed p = Parse(seg);
      const test::Mp4Box* sgpd = p.traf->Child("sgpd");
      ASSERT_NE(sgpd, nullptr);
      EXPECT_EQ(sgpd->size, 44u);
      // reserved, pattern, isProtected 1, IV size 8, the key id.
      const uint8_t* entry = sgpd->Body() + 12;
      EXPECT_EQ(entry[2], 1);
      EXPECT_EQ(entry[3], 8);
      EXPECT_TRUE(std::equal(kKeyId.begin(), kKeyId.end(), entry + 4));
      EXPECT_EQ(p.traf->Child("tfhd")->Flags(), 0x020000u);
      const test::Mp4Box* senc = p.traf->Child("senc");
      ASSERT_NE(senc, nullptr);
      EXPECT_EQ(senc->Flags(), video ? 2u : 0u);
      const uint8_t* q = senc->Body();
      ASSERT_EQ(test::Be32(q), 5u);
      q += 4;
      size_t mdat_pos = 0;
      uint64_t previous_iv = 0;
      for (uint32_t i = 0; i < 5; ++i) {
        const uint8_t* iv = q;
        const uint64_t value = test::Be64(iv);
        if (i > 0) {
          EXPECT_EQ(value, previous_iv + 1);
        }
        previous_iv = value;
        EXPECT_TRUE(all_ivs.insert(std::string(iv, iv + 8)).second) << "IV repeated";
        q += 8;
        const Bytes enc(p.mdat->payload + mdat_pos, p.mdat->payload + mdat_pos + clear[i].size());
        Bytes decrypted;
        if (!video) {
          decrypted = CtrDecrypt(iv, enc);
        } else {
          const uint32_t count = test::Be16(q);
          q += 2;
          Bytes protected_bytes;
          std::vector<std::pair<uint32_t, uint32_t>> map;
          size_t pos = 0;
          for (uint32_t k = 0; k < count; ++k, q += 6) {
            map.emplace_back(test::Be16(q), test::Be32(q + 2));
            pos += map.back().first;
            protected_bytes.insert(protected_bytes.end(), enc.begin() + pos, enc.begin() + pos + map.back().second);
            pos += map.back().second;
          }
          EXPECT_EQ(pos, enc.size());
          const Bytes plain = CtrDecrypt(iv, protected_bytes);
          decrypted = enc;
          pos = 0;
          size_t taken = 0;
          for (const auto& [c, n] : map) {
            pos += c;
            std::copy(plain.begin() + taken, plain.begin() + taken + n, decrypted.begin() + pos);
            pos += n;
            taken += n;
          }
          EXPECT_NE(enc, clear[i]);
        }
        EXPECT_EQ(decrypted, clear[i]) << "sample " << i;
        mdat_pos += clear[i].size();
      }
    }
  }
}

TEST(Fmp4Fragmenter, CbcsVideoPatternAndConstantIv) {
  Fmp4TrackFragmenter f(true);
  f.SetCodec(Dash::ISOBMFF::FourCC("avc1"), kSchemeCbcs);
  f.SetAvcParameterSets(CraftedParser());
  CencSegmentParams params = Params(kSchemeCbcs, false);
  params.iv = Cenc::MakeBlock16(std::string("constant-iv-abcd"));
  f.SetCencParams(params);
  f.SetBaseTime(0, 0, 1000);
  const Bytes clear = IdrSample(400);
  f.AddVideoSample(clear.data(), static_cast<uint32_t>(clear.size()), 0, 0);
  const Bytes seg = Close(f, 40);
  Parsed p = Parse(seg);
  const test::Mp4Box* sgpd = p.traf->Child("sgpd");
  ASSERT_NE(sgpd, nullptr);
  EXPECT_EQ(sgpd->size, 61u);
  const uint8_t* entry = sgpd->Body() + 12;
  EXPECT_EQ(entry[1], 0x19);
  EXPECT_EQ(entry[3], 0);  // no per-sample IV
  EXPECT_EQ(entry[20], 16);
  EXPECT_TRUE(std::equal(params.iv->begin(), params.iv->end(), entry + 21));
  // 4-byte size + NAL header + 5-byte slice header clear, then the pattern:
  // bytes 0-15, 160-175, ... of the 394 protected bytes are encrypted.
  const uint8_t* mdat = p.mdat->payload;
  const size_t start = 4 + 1 + 5;
  EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + start, mdat));
  for (size_t off = 0; off + start < clear.size(); off += 16) {
    const bool encrypted = (off % 160) == 0 && off + 16 <= clear.size() - start;
    EXPECT_EQ(std::equal(clear.begin() + start + off, clear.begin() + start + std::min(off + 16, clear.size() - start),
                         mdat + start + off),
              !encrypted)
        << off;
  }
  // The senc entries carry subsamples only.
  const test::Mp4Box* senc = p.traf->Child("senc");
  ASSERT_NE(senc, nullptr);
  EXPECT_EQ(test::Be16(senc->Body() + 4), 1u);
  EXPECT_EQ(test::Be16(senc->Body() + 6), 10u);
  EXPECT_EQ(test::Be32(senc->Body() + 8), 394u);
}

TEST(Fmp4Fragmenter, UnprotectableFragmentsAreRefusedNotSentClear) {
  // An AV1 track under 'cbcs': no subsample map.
  {
    Fmp4TrackFragmenter f(true);
    f.SetCodec(Dash::ISOBMFF::FourCC("av01"), kSchemeCbcs);
    f.SetCencParams(Params(kSchemeCbcs, false));
    const Bytes s = Slice(100);
    f.AddVideoSample(s.data(), static_cast<uint32_t>(s.size()), 0, 0);
    EXPECT_EQ(f.PrepareSegment(), 0u);
    Bytes out(4096);
    EXPECT_EQ(f.CloseFragment(40, 0, out.data(), 4096), 0u);
    EXPECT_TRUE(f.LastCloseFailed());
  }
  // 'cbcs' H.264 and H.265 without a parser (no usable configuration):
  // written, the fixed 31-byte slice header clear after the NAL header.
  for (const bool hevc : {false, true}) {
    Fmp4TrackFragmenter f(true);
    f.SetCodec(Dash::ISOBMFF::FourCC(hevc ? "hvc1" : "avc1"), kSchemeCbcs);
    f.SetCencParams(Params(kSchemeCbcs, false));
    Bytes s = Slice(100, hevc ? 0x02 : 0x65);
    if (hevc) s[5] = 0x01;  // TRAIL_R, temporal id 0
    f.AddVideoSample(s.data(), static_cast<uint32_t>(s.size()), 0, 0);
    const Bytes seg = Close(f, 40);
    const Parsed parsed = Parse(seg);
    const test::Mp4Box* senc = parsed.traf->Child("senc");
    ASSERT_NE(senc, nullptr);
    const uint32_t nal_header = hevc ? 2 : 1;
    EXPECT_EQ(test::Be16(senc->Body() + 6), 4u + nal_header + 31);
    EXPECT_EQ(test::Be32(senc->Body() + 8), 100u - nal_header - 31);
  }
  // Enabled without a key: clear samples, isProtected 0.
  Fmp4TrackFragmenter f(false);
  CencSegmentParams params;
  params.enabled = true;
  params.scheme = kSchemeCenc;
  f.SetCencParams(params);
  const Bytes s = Slice(100);
  f.AddAudioSample(s.data(), static_cast<uint32_t>(s.size()), 0);
  const Bytes seg = Close(f, 40);
  Parsed p = Parse(seg);
  EXPECT_EQ(p.traf->Child("senc"), nullptr);
  ASSERT_NE(p.traf->Child("sgpd"), nullptr);
  EXPECT_EQ(p.traf->Child("sgpd")->Body()[12 + 2], 0);
  EXPECT_TRUE(std::equal(s.begin(), s.end(), p.mdat->payload));
}

}  // namespace
